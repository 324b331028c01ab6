/*
 * Parses command-line options against a list of specs and formats their help text. ParseFlags
 * walks the arguments once, collecting name and value pairs until it meets an error, a help
 * request or the first argument that is not an option. Values stay text; switches are checked
 * through ParseBool first.
 */
#include "app/flags.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace uploader::app {

// Accepts just these spellings, so "yes" or "tRUE" fails. On failure value is left unchanged.
bool ParseBool(const std::string& text, bool& value) {
    static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (const char* y : yes) {
        if (text == y) return value = true, true;
    }
    for (const char* n : no) {
        if (text == n) return value = false, true;
    }
    return false;
}

FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
    FlagResult result;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as an ordinary argument; it ends parsing and stays in rest.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                // The "--" terminator itself is skipped, so rest begins after it.
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            result.outcome = FlagOutcome::Error;
            result.error = "bad flag syntax: " + arg;
            return result;
        }
        bool hasValue = false;
        std::string value;
        // Splits at the first "=" only: "-url=a=b" gives the name "url" and the value "a=b". An
        // empty value after "=" still counts as given.
        if (const auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const auto flag = std::find_if(specs.begin(), specs.end(), [&](const FlagSpec& s) { return s.name == name; });
        if (flag == specs.end()) {
            // Reached only when no spec has this name, so a program can define its own "h" or
            // "help".
            if (name == "help" || name == "h") {
                result.outcome = FlagOutcome::Help;
                return result;
            }
            result.outcome = FlagOutcome::Error;
            result.error = "flag provided but not defined: -" + name;
            return result;
        }
        if (flag->isSwitch) {
            // A switch never takes the next argument: in "-debug false" it becomes true, and
            // "false" then ends parsing.
            bool b = true;
            if (hasValue && !ParseBool(value, b)) {
                result.outcome = FlagOutcome::Error;
                result.error = "invalid boolean value " + core::Quote(value) + " for -" + name + ": parse error";
                return result;
            }
            result.values.emplace_back(name, b ? "true" : "false");
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                result.outcome = FlagOutcome::Error;
                result.error = "flag needs an argument: -" + name;
                return result;
            }
            // The next argument is taken as it is, even if it starts with a dash.
            value = args[++i];
        }
        // Repeated options are all kept, so the caller decides which one counts.
        result.values.emplace_back(name, value);
    }
    result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return result;
}

std::string Usage(const std::string& program, std::vector<FlagSpec> specs) {
    std::sort(specs.begin(), specs.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
    std::string out = "Usage of " + program + ":\n";
    for (const FlagSpec& s : specs) {
        std::string line = "  -" + s.name;
        if (!s.isSwitch) line += " string";
        // Only a switch with a one-letter name fits in four characters ("  -x"); its help follows
        // on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        std::string help = s.help;
        // The replacement is six characters long; stepping over it keeps the search from finding
        // the newline just inserted.
        for (std::size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
        out += line + help + "\n";
    }
    return out;
}

}  // namespace uploader::app
