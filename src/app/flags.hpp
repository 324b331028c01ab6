#pragma once

#include <string>
#include <vector>

namespace uploader::app {

// One command-line option, parsed as Go's flag package does.
struct FlagSpec {
    std::string name;
    bool isSwitch = false;
    std::string help;
};

enum class FlagOutcome { Ok, Help, Error };

struct FlagResult {
    FlagOutcome outcome = FlagOutcome::Ok;
    std::string error;                         // set for FlagOutcome::Error
    std::vector<std::pair<std::string, std::string>> values;  // name -> value, in order seen
    std::vector<std::string> rest;             // arguments after parsing stopped
};

FlagResult ParseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);
// "Usage of <program>:" followed by every option in name order.
std::string Usage(const std::string& program, std::vector<FlagSpec> specs);
// Go's strconv.ParseBool.
bool ParseBool(const std::string& text, bool& value);

}  // namespace uploader::app
