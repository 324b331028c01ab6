/*
 * Feeds argument lists to the parser with one shared set of flag specs and compares outcome,
 * collected values and error text for each. A second test fixes the exact layout of the usage
 * text.
 */
#include <gtest/gtest.h>

#include "app/flags.hpp"

using uploader::app::FlagOutcome;
using uploader::app::ParseFlags;

namespace {
// The boolean marks a switch: "-debug" alone yields "true", while "-data" without a value is an
// error.
const std::vector<uploader::app::FlagSpec> specs = {
    {"config", false, "c"}, {"data", false, "d"}, {"debug", true, "x"}, {"version", true, "v"}};
}

TEST(ParseFlags, GoFlagForms) {
    const struct {
        std::vector<std::string> args;
        FlagOutcome outcome;
        std::vector<std::pair<std::string, std::string>> values;
        std::string error;
    } cases[] = {
        {{"-config", "a.json"}, FlagOutcome::Ok, {{"config", "a.json"}}, ""},
        {{"-config=a.json"}, FlagOutcome::Ok, {{"config", "a.json"}}, ""},
        {{"--config", "a.json"}, FlagOutcome::Ok, {{"config", "a.json"}}, ""},
        {{"-config="}, FlagOutcome::Ok, {{"config", ""}}, ""},
        {{"-debug"}, FlagOutcome::Ok, {{"debug", "true"}}, ""},
        {{"-debug=false"}, FlagOutcome::Ok, {{"debug", "false"}}, ""},
        {{"-debug=T"}, FlagOutcome::Ok, {{"debug", "true"}}, ""},
        {{"-debug", "false"}, FlagOutcome::Ok, {{"debug", "true"}}, ""},  // a switch takes no separate value
        {{"x", "-debug"}, FlagOutcome::Ok, {}, ""},
        {{"--", "-debug"}, FlagOutcome::Ok, {}, ""},
        {{"-"}, FlagOutcome::Ok, {}, ""},
        {{"-h"}, FlagOutcome::Help, {}, ""},
        {{"--help"}, FlagOutcome::Help, {}, ""},
        {{"-nope"}, FlagOutcome::Error, {}, "flag provided but not defined: -nope"},
        {{"-data"}, FlagOutcome::Error, {}, "flag needs an argument: -data"},
        {{"-debug=yes"}, FlagOutcome::Error, {}, "invalid boolean value \"yes\" for -debug: parse error"},
        {{"-=x"}, FlagOutcome::Error, {}, "bad flag syntax: -=x"},
    };
    // The first argument that is no flag ends the parsing, so "x", "--" and "-" give Ok without
    // values even when "-debug" follows. Switch values are normalised: "T" is stored as "true",
    // and "yes" is refused.
    for (const auto& c : cases) {
        const auto r = ParseFlags(specs, c.args);
        EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(r.values, c.values) << c.args[0];
        EXPECT_EQ(r.error, c.error) << c.args[0];
    }
}

TEST(Usage, ListsOptionsByNameWithTabIndent) {
    // The specs go in as version, config and come out sorted by name; an option that takes a value
    // is followed by "string", a switch by nothing.
    EXPECT_EQ(uploader::app::Usage("./uploader", {{"version", true, "V"}, {"config", false, "C"}}),
              "Usage of ./uploader:\n  -config string\n    \tC\n  -version\n    \tV\n");
}
