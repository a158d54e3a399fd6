/*
 * Fills the launcher's command-line state. setServerUrls sets the environment and the two base
 * URLs, findLaunchUrlArgument picks the launch text out of /proc/self/cmdline and records the
 * other arguments, and parseLaunchText reads the launch parameters from that text's query map;
 * parseLaunchUrl runs these two in turn. parseLaunchText calls setServerUrls only while no server
 * URL is set, so base URLs set earlier win over the launch URL's "envi". The install path and
 * folder name get the suffix of whichever environment is then in force.
 */
#include "core/commandline_manager.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "base/machine_facts.h"
#include "core/constants.h"
#include "core/settings.h"
#include "core/string_util.h"
#include "core/url.h"

namespace KOVA::Core {

namespace {

// The short form of the launch scheme that some shortcuts carry.
const std::string kShortLaunchScheme = "kova:";

// Characters a folder name may not hold.
const std::string kForbiddenFolderCharacters = "\\/:*?\"<>|";

std::string lowerCase(std::string text)
{
    StringUtil::changeLetterCase(text, StringUtil::Lower);
    return text;
}

// The map lookup that reads an absent key as the empty text.
std::string valueOf(const std::map<std::string, std::string>& query, const std::string& key)
{
    const auto found = query.find(key);
    return found == query.end() ? std::string() : found->second;
}

std::string baseUrl(const std::string& environment, const std::string& host)
{
    std::string url = "https://" + environment;
    if (!environment.empty())
        url += "-";
    return url + host;
}

// The process's arguments, program first, as the kernel recorded them.
std::vector<std::string> processArguments()
{
    // Each argument is followed by a NUL, so an empty argument comes out as an empty string, and
    // the push after the loop only runs for a last argument without its NUL. An unreadable file
    // gives an empty list, and no launch URL is found.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (const char c : raw) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        arguments.push_back(current);
    return arguments;
}

// Decimal int of the whole text; throws for anything else.
int parseStartPoint(const std::string& text)
{
    int value = 0;
    const char* end = text.data() + text.size();
    // from_chars accepts a leading minus but no plus sign or spaces: "12" gives 12, "12a" stops
    // early and is rejected, and "99999999999" overflows int.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc::result_out_of_range)
        throw std::out_of_range("start_point out of range: " + text);
    if (error != std::errc() || stop != end)
        throw std::invalid_argument("start_point is not a number: " + text);
    return value;
}

}  // namespace

LauncherCommandlineManager::LauncherCommandlineManager() = default;

LauncherCommandlineManager::~LauncherCommandlineManager() = default;

void LauncherCommandlineManager::setServerUrls(std::map<std::string, std::string>& arguments)
{
    // operator[] inserts an empty "envi" when the key is absent, which selects the live server;
    // "DEV" and "%64ev" both become "dev".
    std::string environment = lowerCase(percentDecode(arguments["envi"]));
    if (environment != "dev" && environment != "test" && environment != "sandbox")
        environment.clear();
    environment_ = environment;
    serverUrl_ = baseUrl(environment_, Settings::apiHost());
    uploadUrl_ = baseUrl(environment_, Settings::uploadHost());
}

std::string LauncherCommandlineManager::getServerUrl() const { return serverUrl_; }

std::string LauncherCommandlineManager::getUploadUrl() const { return uploadUrl_; }

std::string LauncherCommandlineManager::makeLanguageTag() const
{
    return makeLanguageTag(Platform::Info::getOsLanguage());
}

std::string LauncherCommandlineManager::makeLanguageTag(const std::string& osLanguage)
{
    // "pt_BR" is split again into "pt" and "br" and returns "pt". "zh-Hans-CN" has region "hans"
    // and gives "zh-hans", and "zh_TW" gives "zh-hant", as does any other region or none.
    const std::vector<std::string> pieces = StringUtil::splitString(lowerCase(osLanguage), '-');
    const std::string& first = pieces.front();

    std::string language = first;
    std::string region = pieces.size() > 1 ? pieces[1] : std::string();
    if (first.find('_') != std::string::npos) {
        const std::vector<std::string> parts = StringUtil::splitString(first, '_');
        language = parts.front();
        region = parts.size() > 1 ? parts[1] : std::string();
    }

    if (language != "zh")
        return language;
    if (region == "hans" || region == "cn" || region == "sg")
        return "zh-hans";
    return "zh-hant";
}

std::string LauncherCommandlineManager::findLaunchUrlArgument()
{
    return findLaunchUrlArgument(processArguments());
}

std::string LauncherCommandlineManager::findLaunchUrlArgument(const std::vector<std::string>& arguments)
{
    const std::string& scheme = LauncherFamily::launchUrlScheme;
    otherArguments_.clear();

    std::string launchText;
    bool found = false;
    // Index 0, the program, is skipped. If several arguments hold the full scheme, the last one
    // wins.
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].find(scheme) != std::string::npos) {
            launchText = arguments[i];
            found = true;
        } else {
            otherArguments_.push_back(arguments[i]);
        }
    }
    if (found)
        return launchText;

    // Runs only when no argument holds the full scheme. The last short-scheme argument wins, and
    // it stays in otherArguments_.
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].find(kShortLaunchScheme) != std::string::npos)
            launchText = StringUtil::replaceAll(arguments[i], kShortLaunchScheme, scheme);
    }
    return launchText;
}

void LauncherCommandlineManager::parseLaunchUrl(std::string appIdEntry)
{
    std::string launchText;
    try {
        launchText = findLaunchUrlArgument();
    } catch (...) {
        parseStatus_ = kLaunchParseFailed;
        return;
    }
    parseLaunchText(std::move(launchText), appIdEntry);
}

void LauncherCommandlineManager::parseLaunchText(std::string launchText, const std::string& appIdEntry)
{
    try {
        if (!appIdEntry.empty()) {
            // The whole pair from "app_id=" up to the next '&' is replaced, key included:
            // "x?app_id=1&envi=dev" with the entry "app_id=7" becomes "x?app_id=7&envi=dev".
            const size_t key = launchText.find("app_id=");
            if (key == std::string::npos)
                throw std::invalid_argument("launch URL has no app_id");
            const size_t next = launchText.find('&', key);
            const size_t length = next == std::string::npos ? std::string::npos : next - key;
            launchText.replace(key, length, appIdEntry);
        }
        // Removes every double quote and space, including those inside values.
        launchText = StringUtil::replaceAll(launchText, "\"", "");
        launchText = StringUtil::replaceAll(launchText, " ", "");

        launchUrl_ = std::make_shared<URL>(launchText);
        std::map<std::string, std::string> query = launchUrl_->getQueryParameters();

        appId_ = percentDecode(valueOf(query, "app_id"));
        if (serverUrl_.empty())
            setServerUrls(query);

        webUrl_ = percentDecode(valueOf(query, "web_url"));
        gameName_ = percentDecode(valueOf(query, "game_name"));

        // game_img_url comes before game_url. With neither, the image is cleared but still counted
        // as given. gameUrl_ is written only by the middle branch.
        if (query.count("game_img_url") != 0) {
            gameImageUrl_ = percentDecode(query["game_img_url"]);
            imageGiven_ = true;
        } else if (query.count("game_url") != 0) {
            gameUrl_ = percentDecode(query["game_url"]);
            imageGiven_ = false;
        } else {
            gameImageUrl_.clear();
            imageGiven_ = true;
        }

        customPath_ = valueOf(query, "game_install_path_type") == "custom_path";

        gameInstallPath_ = percentDecode(valueOf(query, "game_install_path"));
        if (!gameInstallPath_.empty() && !environment_.empty())
            gameInstallPath_ += "-" + environment_;

        inviteCode_ = percentDecode(valueOf(query, "invite_code"));

        const std::string startPoint = valueOf(query, "start_point");
        // An absent start_point keeps the value from an earlier parse and falls back to
        // kDefaultStartPoint only while none is set. A non-numeric value throws into the catch
        // after the fields above have been stored.
        if (!startPoint.empty())
            startPoint_ = parseStartPoint(startPoint);
        else if (startPoint_ == 0)
            startPoint_ = kDefaultStartPoint;

        // "My:Game?" with the environment "test" becomes "MyGame-test". A name made only of
        // forbidden characters stays empty and gets no suffix.
        folderName_ = gameName_;
        for (const char c : kForbiddenFolderCharacters)
            StringUtil::removeCharacter(folderName_, c);
        if (!folderName_.empty() && !environment_.empty())
            folderName_ += "-" + environment_;

        shortcutLink_ = percentDecode(valueOf(query, "shortcut_link"));

        // Ignoring case, multiple_execution must be exactly "on" and game_instant_execution
        // exactly "true", but dev_mode only needs to contain "true".
        multipleExecution_ = lowerCase(valueOf(query, "multiple_execution")) == "on";
        instantExecution_ = lowerCase(valueOf(query, "game_instant_execution")) == "true";
        devMode_ = lowerCase(valueOf(query, "dev_mode")).find("true") != std::string::npos;
    } catch (...) {
        parseStatus_ = kLaunchParseFailed;
    }
}

}  // namespace KOVA::Core
