// LauncherToolConfig: the settings both tools share and the switch parser.
//
// A front end hands the configuration an argument vector (a console program
// its argc/argv, a GUI program one built from its form). The switch map made
// from it holds three kinds of entry:
//   "-name=value"   name -> value: everything after the first "=", so a
//                   value may itself hold "=" (a folder path, say)
//   "-name" "-name="  name -> kSwitchMarker (one byte 0x01)
//   position i      decimal i -> the raw argument, for i in [0, argc)
// Names are compared exactly ("-E" is not "-e"). A value given as the next
// argument is not taken: that argument stands alone as a bare switch.
//
// The build the tools act as (the setting LAUNCHER_PLATFORM, "W" or "M")
// fixes the platform number and letter at construction. A setting that
// holds anything else is refused by every parse, before any other switch is
// read and so before any job can start.
//
// Every parse hands the environment to the command-line manager, which sets
// the server and upload base URLs. The configuration carries no lock: the
// front end parses only while no job runs.
//
// Held by value next to its tool; there is no virtual destructor.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace KOVA::Service {

struct LauncherToolConfig {
    // The value of a switch given without one.
    static inline const std::string kSwitchMarker = std::string(1, '\x01');
    // The environment of a fresh configuration: the live server.
    static inline const std::string kDefaultEnvironment = "LIVE(Real)";

    // The code of a parse refused because of the platform setting.
    static constexpr int kPlatformSettingRefused = -1;

    // Asks the platform layer once each for the OS name and language.
    LauncherToolConfig();

    // Parses a vector of arguments (the GUI form); same as the array form.
    virtual int parse(std::vector<char*> arguments);

    // Sets the environment (upper-cased, from "-e", else "-envi"; kept from
    // the previous parse when neither is given), the base URLs, the run-batch
    // flag, the application id and the version. Derived parsers call this
    // first and then read their own switches. Returns 0, or, changing
    // nothing else, kPlatformSettingRefused with the error text
    // "[ERROR] LAUNCHER_PLATFORM must be ..." when the platform setting is
    // neither "W" nor "M"; derived parsers end with that result. Null
    // entries of argv read as empty arguments.
    virtual int parse(int argc, char** argv);

    // The switch map of an argument array (see the top of this file). The
    // first argument (the program) is never taken as a bare switch; an
    // argument with nothing before its first "=" is ignored.
    static std::map<std::string, std::string> parseArguments(int argc, char** argv);

    // Splits text into tokens at any of the delimiter characters; each
    // delimiter is a one-character token of its own, empty tokens are never
    // produced ("-appid=abc" gives "-appid", "=", "abc"). Replaces the
    // contents of tokens and returns their count.
    static std::size_t splitByAnyOf(const std::string& text, const std::string& delimiters,
                                    std::vector<std::string>& tokens);

    std::string environment = kDefaultEnvironment;
    std::string appId;
    // For the patch maker, the previous version.
    std::string version;
    // 0 Windows, 1 macOS.
    int platform = 0;
    // "W" or "M": the system the tool runs on.
    std::string platformLetter;
    // Run without confirmations.
    bool runBatch = false;
    // The user's preferred language tag.
    std::string language;
    // Text of the last parse failure (set by derived parsers).
    std::string errorText;
    // Code of the last parse, 0 on success.
    int result = 0;
};

}  // namespace KOVA::Service
