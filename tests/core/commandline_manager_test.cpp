/*
 * Tests the launcher command-line manager: how it builds the API and upload base URLs from an
 * "envi" argument and host settings, how it turns the system language into a short tag, how it
 * picks the launch URL out of the program arguments, and how it reads the launch parameters from
 * that URL's query. Host settings and locale come from environment variables, so each test holds a
 * ScopedEnv for its whole body and the old values come back when it ends. InspectableManager opens
 * the protected members, so a test reads the parsed state directly. Each case builds a fresh
 * manager; only the last test touches the process-wide instance.
 */
#include "core/commandline_manager.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/url.h"

namespace {

using KOVA::Core::LauncherCommandlineManager;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable for the test instead of setting it to an empty string.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is saved before it is overwritten; if the variable was unset, old_ stays
        // empty and the destructor removes it again instead of leaving an empty value behind.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copying is refused so that the old value is put back exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; every caller here passes a
    // literal or a named constant.
    const char* name_;
    std::optional<std::string> old_;
};

// A private manager (not the process-wide one) whose launch parameters the
// tests can read.
struct InspectableManager : LauncherCommandlineManager {
    using LauncherCommandlineManager::findLaunchUrlArgument;
    using LauncherCommandlineManager::parseLaunchText;

    using LauncherCommandlineManager::appId_;
    using LauncherCommandlineManager::customPath_;
    using LauncherCommandlineManager::devMode_;
    using LauncherCommandlineManager::environment_;
    using LauncherCommandlineManager::folderName_;
    using LauncherCommandlineManager::gameImageUrl_;
    using LauncherCommandlineManager::gameInstallPath_;
    using LauncherCommandlineManager::gameName_;
    using LauncherCommandlineManager::gameUrl_;
    using LauncherCommandlineManager::imageGiven_;
    using LauncherCommandlineManager::instantExecution_;
    using LauncherCommandlineManager::inviteCode_;
    using LauncherCommandlineManager::launchUrl_;
    using LauncherCommandlineManager::multipleExecution_;
    using LauncherCommandlineManager::otherArguments_;
    using LauncherCommandlineManager::parseStatus_;
    using LauncherCommandlineManager::shortcutLink_;
    using LauncherCommandlineManager::startPoint_;
    using LauncherCommandlineManager::webUrl_;
};

// --- Base URLs ----------------------------------------------------------

struct EnvironmentCase {
    const char* envi;
    const char* prefix;  // what goes between "https://" and the host
};

TEST(CommandlineManagerServerUrls, EachEnvironmentPrefixesBothConfiguredHosts)
{
    const ScopedEnv api(KOVA::Core::Settings::kApiHostVar, "api.example.test:9443");
    const ScopedEnv upload(KOVA::Core::Settings::kUploadHostVar, "up.example.test");

    const EnvironmentCase cases[] = {
        {"DEV", "dev-"},
        {"TEST", "test-"},
        {"SANDBOX", "sandbox-"},
        {"dev", "dev-"},
        {"Sandbox", "sandbox-"},
        {"%44EV", "dev-"},          // percent-encoded name is decoded first
        {"%73andbox", "sandbox-"},  // lower-case escape, mixed text
        {"LIVE(REAL)", ""},
        {"LIVE(Real)", ""},
        {"live", ""},
        {"", ""},
        {"\x01", ""},     // a bare -e switch
        {"devx", ""},     // only the exact names select a prefix
        {" dev", ""},
        {"dev-", ""},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(std::string("envi=") + c.envi);
        // A fresh manager for each case, so URLs chosen by an earlier case cannot leak into the
        // next one.
        LauncherCommandlineManager manager;
        // The map is not const because setServerUrls may add an entry to it, as the third test
        // shows.
        std::map<std::string, std::string> arguments{{"envi", c.envi}};
        manager.setServerUrls(arguments);
        EXPECT_EQ(manager.getServerUrl(), std::string("https://") + c.prefix + "api.example.test:9443");
        EXPECT_EQ(manager.getUploadUrl(), std::string("https://") + c.prefix + "up.example.test");
    }
}

// With both host variables unset the Settings defaults are used, and the environment prefix is
// still put in front.
TEST(CommandlineManagerServerUrls, DefaultHostsWhenSettingsAreUnset)
{
    const ScopedEnv api(KOVA::Core::Settings::kApiHostVar, nullptr);
    const ScopedEnv upload(KOVA::Core::Settings::kUploadHostVar, nullptr);

    LauncherCommandlineManager manager;
    std::map<std::string, std::string> arguments{{"envi", "TEST"}};
    manager.setServerUrls(arguments);
    EXPECT_EQ(manager.getServerUrl(),
              std::string("https://test-") + KOVA::Core::Settings::kDefaultApiHost);
    EXPECT_EQ(manager.getUploadUrl(),
              std::string("https://test-") + KOVA::Core::Settings::kDefaultUploadHost);
}

TEST(CommandlineManagerServerUrls, EmptyUntilSetAndReplacedByEveryCall)
{
    const ScopedEnv api(KOVA::Core::Settings::kApiHostVar, "api.h");
    const ScopedEnv upload(KOVA::Core::Settings::kUploadHostVar, "up.h");

    InspectableManager manager;
    EXPECT_EQ(manager.getServerUrl(), "");
    EXPECT_EQ(manager.getUploadUrl(), "");

    std::map<std::string, std::string> dev{{"envi", "DEV"}};
    manager.setServerUrls(dev);
    // The environment is stored in lower case: "DEV" becomes "dev".
    EXPECT_EQ(manager.environment_, "dev");

    // An argument map without "envi" selects the live server and gains an
    // empty entry.
    std::map<std::string, std::string> none;
    // This second call replaces everything the DEV call set: the prefix goes from both URLs and
    // the stored environment becomes empty.
    manager.setServerUrls(none);
    EXPECT_EQ(manager.getServerUrl(), "https://api.h");
    EXPECT_EQ(manager.getUploadUrl(), "https://up.h");
    EXPECT_EQ(manager.environment_, "");
    // The caller's map is changed: it now holds "envi" with an empty value.
    ASSERT_EQ(none.count("envi"), 1U);
    EXPECT_EQ(none.at("envi"), "");
}

// --- Language tags --------------------------------------------------------

TEST(CommandlineManagerLanguageTag, ChineseByScriptOrRegionOtherLanguagesAlone)
{
    // Chinese is decided by script (Hans or Hant) or, without one, by region: CN and SG give
    // simplified; TW, HK, MO and a bare "zh" give traditional. Other languages keep only their
    // first subtag, in lower case, so "EN-gb" gives "en". '_' is read like '-', and an empty input
    // stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"zh-CN", "zh-hans"},      {"zh-SG", "zh-hans"},      {"zh-Hans-CN", "zh-hans"},
        {"zh_CN", "zh-hans"},      {"zh-hans", "zh-hans"},    {"ZH-HANS-SG", "zh-hans"},
        {"zh-TW", "zh-hant"},      {"zh-HK", "zh-hant"},      {"zh-Hant-TW", "zh-hant"},
        {"zh", "zh-hant"},         {"zh_TW", "zh-hant"},      {"zh-MO", "zh-hant"},
        {"en-US", "en"},           {"pt_BR", "pt"},           {"de", "de"},
        {"EN-gb", "en"},           {"sr-Latn-RS", "sr"},      {"", ""},
    };
    for (const auto& [osLanguage, tag] : cases) {
        SCOPED_TRACE(osLanguage);
        EXPECT_EQ(LauncherCommandlineManager::makeLanguageTag(osLanguage), tag);
    }
}

TEST(CommandlineManagerLanguageTag, ReadsTheUsersLanguageFromTheSystem)
{
    // LC_ALL is cleared for the test so that it cannot take precedence over the LANGUAGE value
    // that each case sets.
    const ScopedEnv lcAll("LC_ALL", nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"zh_TW.UTF-8", "zh-hant"},
        {"zh_SG", "zh-hans"},
        {"pt_BR.UTF-8", "pt"},
        {"C", "en"},
    };
    for (const auto& [language, tag] : cases) {
        SCOPED_TRACE(language);
        const ScopedEnv env("LANGUAGE", language);
        // The instance overload reads the system language itself; an encoding suffix such as
        // ".UTF-8" does not change the result, and the "C" locale gives "en".
        EXPECT_EQ(LauncherCommandlineManager().makeLanguageTag(), tag);
    }
}

// --- Launch URL ------------------------------------------------------------

struct FindCase {
    const char* name;
    // The first entry is the program and is never searched.
    std::vector<std::string> arguments;  // program first
    std::string launchUrl;
    std::vector<std::string> others;
};

// The last full-scheme argument wins and is taken out of otherArguments_. A short-scheme argument
// is used only when no full-scheme one exists; it is rewritten to the full scheme but also stays
// in otherArguments_. The "stale" seed shows that otherArguments_ is replaced, not appended to.
TEST(CommandlineManagerLaunchUrl, FindsTheLaunchArgument)
{
    const FindCase cases[] = {
        {"none", {"prog", "-x", "y"}, "", {"-x", "y"}},
        {"program only", {"prog"}, "", {}},
        {"full scheme", {"prog", "-a", "kovalauncher://run?app_id=1", "-b"},
         "kovalauncher://run?app_id=1", {"-a", "-b"}},
        {"last full scheme wins", {"prog", "kovalauncher://a", "kovalauncher://b"}, "kovalauncher://b", {}},
        {"short scheme rewritten", {"prog", "kova://run?app_id=2", "-a"},
         "kovalauncher://run?app_id=2", {"kova://run?app_id=2", "-a"}},
        {"full scheme beats short", {"prog", "kovalauncher://full", "kova://short"},
         "kovalauncher://full", {"kova://short"}},
        {"program never searched", {"kovalauncher://self"}, "", {}},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.name);
        InspectableManager manager;
        manager.otherArguments_ = {"stale"};
        EXPECT_EQ(manager.findLaunchUrlArgument(c.arguments), c.launchUrl);
        EXPECT_EQ(manager.otherArguments_, c.others);
    }
}

TEST(CommandlineManagerLaunchUrl, ReadsTheLaunchParametersFromTheQuery)
{
    InspectableManager manager;
    // Every value is percent-decoded. The game name "My:Game? \"X\"" loses its space and quotes
    // ("My:Game?X"), and the folder name also drops ':' and '?' and gains the environment suffix:
    // "MyGameX-dev". The install path gets the same suffix, game_url is dropped because an image
    // URL was given, and "ON", "True" and even "xtruex" all read as true.
    manager.parseLaunchText(
        "kovalauncher://run?app_id=%41pp1&envi=dev&web_url=https%3A%2F%2Fweb&"
        "game_name=My:Game%3F \"X\"&game_img_url=https%3A%2F%2Fimg&game_url=ignored&"
        "game_install_path=%2Fgames&game_install_path_type=custom_path&invite_code=IC&"
        "start_point=2&shortcut_link=lnk&multiple_execution=ON&game_instant_execution=True&"
        "dev_mode=xtruex",
        "");

    // 0 is the status every accepted case gives; the failing cases give 4.
    EXPECT_EQ(manager.parseStatus_, 0);
    ASSERT_NE(manager.launchUrl_, nullptr);
    EXPECT_EQ(manager.launchUrl_->getScheme(), "kovalauncher");
    EXPECT_EQ(manager.appId_, "App1");
    EXPECT_EQ(manager.environment_, "dev");
    EXPECT_NE(manager.getServerUrl(), "");
    EXPECT_EQ(manager.webUrl_, "https://web");
    EXPECT_EQ(manager.gameName_, "My:Game?X");
    EXPECT_EQ(manager.folderName_, "MyGameX-dev");
    EXPECT_EQ(manager.gameImageUrl_, "https://img");
    EXPECT_EQ(manager.gameUrl_, "");
    EXPECT_TRUE(manager.imageGiven_);
    EXPECT_EQ(manager.gameInstallPath_, "/games-dev");
    EXPECT_TRUE(manager.customPath_);
    EXPECT_EQ(manager.inviteCode_, "IC");
    EXPECT_EQ(manager.startPoint_, 2);
    EXPECT_EQ(manager.shortcutLink_, "lnk");
    EXPECT_TRUE(manager.multipleExecution_);
    EXPECT_TRUE(manager.instantExecution_);
    EXPECT_TRUE(manager.devMode_);
}

struct LaunchCase {
    const char* name;
    std::string launchText;
    std::string appIdEntry;
    int parseStatus;
    std::string appId;
    int startPoint;
    bool imageGiven;
    std::string gameUrl;
    std::string folderName;
};

// Without start_point the value is 5. A start_point that is not a whole decimal number in range
// gives status 4 and start point 0, but an app_id read earlier survives ("a" in the second case).
// The app id entry replaces an app_id pair wherever it sits; without an app_id key to replace,
// parsing fails and imageGiven_ stays false.
TEST(CommandlineManagerLaunchUrl, EdgeCases)
{
    const LaunchCase cases[] = {
        {"no start point gives 5", "kovalauncher://r?app_id=a", "", 0, "a", 5, true, "", ""},
        {"non-numeric start point fails", "kovalauncher://r?app_id=a&start_point=x2", "", 4, "a", 0, true, "", ""},
        {"start point with trailing text fails", "kovalauncher://r?start_point=2x", "", 4, "", 0, true, "", ""},
        {"out of range start point fails", "kovalauncher://r?start_point=99999999999", "", 4, "", 0, true, "", ""},
        {"game url without image", "kovalauncher://r?game_url=g%2Fu", "", 0, "", 5, false, "g/u", ""},
        {"live environment adds no suffix", "kovalauncher://r?game_name=a%3Ab&envi=LIVE", "", 0, "", 5, true, "",
         "ab"},
        {"app id entry replaces the app_id pair", "kovalauncher://r?app_id=old&x=1", "app_id=new", 0, "new", 5,
         true, "", ""},
        {"app id entry at the end", "kovalauncher://r?x=1&app_id=old", "app_id=z", 0, "z", 5, true, "", ""},
        {"app id entry without app_id key fails", "kovalauncher://r?x=1", "app_id=z", 4, "", 0, false, "", ""},
    };
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        InspectableManager manager;
        manager.parseLaunchText(c.launchText, c.appIdEntry);
        EXPECT_EQ(manager.parseStatus_, c.parseStatus);
        EXPECT_EQ(manager.appId_, c.appId);
        EXPECT_EQ(manager.startPoint_, c.startPoint);
        EXPECT_EQ(manager.imageGiven_, c.imageGiven);
        EXPECT_EQ(manager.gameUrl_, c.gameUrl);
        EXPECT_EQ(manager.folderName_, c.folderName);
    }
}

// Once setServerUrls has chosen TEST, an envi in the launch text changes neither the server URL
// nor the install-path suffix: "p" becomes "p-test", not "p-dev".
TEST(CommandlineManagerLaunchUrl, KeepsBaseUrlsAlreadyChosen)
{
    const ScopedEnv api(KOVA::Core::Settings::kApiHostVar, "api.h");
    InspectableManager manager;
    std::map<std::string, std::string> test{{"envi", "TEST"}};
    manager.setServerUrls(test);

    manager.parseLaunchText("kovalauncher://r?envi=dev&game_install_path=p", "");
    EXPECT_EQ(manager.getServerUrl(), "https://test-api.h");
    EXPECT_EQ(manager.gameInstallPath_, "p-test");
}

// Every call returns the same pointer.
TEST(CommandlineManagerInstance, OneInstanceForTheProcess)
{
    LauncherCommandlineManager* first = LauncherCommandlineManager::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(LauncherCommandlineManager::getInstance(), first);
}

}  // namespace
