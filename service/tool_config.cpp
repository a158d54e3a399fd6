/*
 * Implements LauncherToolConfig, which turns an argument array into settings. The constructor
 * fixes the platform number and letter from the OS name. Each parse first checks the platform
 * setting and stops with kPlatformSettingRefused if it is refused. Otherwise it builds the switch
 * map with parseArguments (which tokenises each argument with splitByAnyOf), then sets the
 * environment, base URLs, run-batch flag, application id and version from that map.
 */
#include "service/tool_config.h"

#include <initializer_list>
#include <stdexcept>

#include "core/commandline_manager.h"
#include "core/settings.h"
#include "core/string_util.h"
#include "platform/machine_info.h"

namespace KOVA::Service {

namespace {

// The only delimiter, so each "=" in an argument becomes a token of its own.
const std::string kDelimiter = "=";

// The map lookup that reads an absent switch as the empty text.
std::string valueOf(const std::map<std::string, std::string>& switches, const std::string& name)
{
    const auto found = switches.find(name);
    return found == switches.end() ? std::string() : found->second;
}

// The first non-empty value among the given switch names.
std::string firstValueOf(const std::map<std::string, std::string>& switches,
                         std::initializer_list<const char*> names)
{
    // An empty value counts as absent and the next name is tried; a bare switch maps to the
    // non-empty kSwitchMarker, so it is returned.
    for (const char* name : names) {
        std::string value = valueOf(switches, name);
        if (!value.empty())
            return value;
    }
    return std::string();
}

}  // namespace

LauncherToolConfig::LauncherToolConfig()
{
    // Any OS name other than "W" gives platform 1 and letter 'M'.
    const bool windows = Platform::Info::getOsName() == "W";
    platform = windows ? 0 : 1;
    platformLetter.assign(1, windows ? 'W' : 'M');
    language = Platform::Info::getOsLanguage();
}

int LauncherToolConfig::parse(std::vector<char*> arguments)
{
    return parse(static_cast<int>(arguments.size()), arguments.data());
}

int LauncherToolConfig::parse(int argc, char** argv)
{
    try {
        // Called only for its possible throw, and before anything else, so a refused setting
        // leaves every field but errorText and result unchanged.
        Core::Settings::platform();
    } catch (const std::invalid_argument& refused) {
        errorText = std::string("[ERROR] ") + refused.what() + ".";
        result = kPlatformSettingRefused;
        return result;
    }

    const std::map<std::string, std::string> switches = parseArguments(argc, argv);

    // Seeded with the current environment so the manager still gets the kept value when neither
    // switch is given.
    std::map<std::string, std::string> environmentMap{{"envi", environment}};
    if (switches.count("-e") != 0 || switches.count("-envi") != 0) {
        std::string value = firstValueOf(switches, {"-e", "-envi"});
        Core::StringUtil::changeLetterCase(value, Core::StringUtil::Upper);
        environment = value;
        environmentMap["envi"] = value;
    }
    Core::LauncherCommandlineManager::getInstance()->setServerUrls(environmentMap);

    // Presence alone sets the flag; a value such as "-runbatch=0" still sets it.
    runBatch = switches.count("-runbatch") != 0 || switches.count("--runbatch") != 0;
    appId = firstValueOf(switches, {"-appid", "--appid"});
    version = firstValueOf(switches, {"-v", "-version", "--version"});

    // Clears the text of an earlier failed parse.
    errorText.clear();
    result = 0;
    return 0;
}

std::map<std::string, std::string> LauncherToolConfig::parseArguments(int argc, char** argv)
{
    std::vector<std::string> arguments;
    // Guards the cast against a negative argc.
    arguments.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");

    std::map<std::string, std::string> switches;
    std::vector<std::string> tokens;
    for (const std::string& argument : arguments) {
        const size_t count = splitByAnyOf(argument, kDelimiter, tokens);
        // A count of 0 means an empty argument; a first token of "=" means nothing stands before
        // it, as in "=x".
        if (count == 0 || tokens[0] == kDelimiter)
            continue;
        if (count == 1) {
            // Compares text, not position, so any argument equal to the first one is skipped too.
            if (argument != arguments.front())
                switches[tokens[0]] = kSwitchMarker;
            continue;
        }
        // tokens[1] is the first "="; the value is everything after it.
        std::string value;
        // "-dir=a=b" gives "-dir", "=", "a", "=", "b", and the value "a=b"; for "-dir=" the count
        // is 2 and the value is kSwitchMarker.
        for (size_t i = 2; i < count; ++i)
            value += tokens[i];
        switches[tokens[0]] = value.empty() ? kSwitchMarker : value;
    }

    // Added last, so a switch named like a position, such as "0=x", is overwritten by the raw
    // argument.
    for (size_t i = 0; i < arguments.size(); ++i)
        switches[std::to_string(i)] = arguments[i];
    return switches;
}

std::size_t LauncherToolConfig::splitByAnyOf(const std::string& text, const std::string& delimiters,
                                             std::vector<std::string>& tokens)
{
    tokens.clear();
    std::string current;
    for (const char c : text) {
        if (delimiters.find(c) == std::string::npos) {
            current += c;
            continue;
        }
        if (!current.empty()) {
            tokens.push_back(current);
            current.clear();
        }
        // Adjacent delimiters such as "==" give two "=" tokens and no empty token between them.
        tokens.emplace_back(1, c);
    }
    if (!current.empty())
        tokens.push_back(current);
    return tokens.size();
}

}  // namespace KOVA::Service
