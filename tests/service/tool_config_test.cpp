/*
 * Tests for LauncherToolConfig. splitByAnyOf cuts text into tokens and keeps each delimiter as a
 * token of its own. parseArguments turns an argument vector into a map of switches and positions.
 * parse reads that map into environment, appId, version and runBatch, and points the process-wide
 * server and upload base URLs at the chosen environment. The parse tests pin the API and upload
 * hosts so that the expected URLs are fixed strings. The platform tests show that the platform
 * setting is read when a config is built and is checked before any switch is read.
 */
#include "service/tool_config.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commandline_manager.h"
#include "core/settings.h"
#include "support/test_util.h"

namespace {

using KOVA::Service::LauncherToolConfig;
using kova_test::Argv;

// The value a switch gets when it has no value of its own, whether it stands bare or ends in "=".
const std::string kMarker = LauncherToolConfig::kSwitchMarker;

// --- splitByAnyOf -----------------------------------------------------------

TEST(ToolConfigSplit, DelimitersBecomeTokensOfTheirOwn)
{
    // One input, the characters that count as delimiters, and the exact tokens expected in order.
    struct Case {
        std::string text;
        std::string delimiters;
        std::vector<std::string> tokens;
    };
    // Any character of the delimiter set can split, not only the first. Adjacent delimiters yield
    // no empty token between them: "==" gives two "=" tokens. Empty text gives no tokens at all.
    const Case cases[] = {
        {"-appid=abc", "=", {"-appid", "=", "abc"}},
        {"k=", "=", {"k", "="}},
        {"a=b=c", "=", {"a", "=", "b", "=", "c"}},
        {"=x", "=", {"=", "x"}},
        {"==", "=", {"=", "="}},
        {"", "=", {}},
        {"plain", "=", {"plain"}},
        {"a,b;;c", ",;", {"a", ",", "b", ";", ";", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The vector is seeded with "stale", so the check proves that splitByAnyOf replaces the
        // output rather than appending to it.
        std::vector<std::string> tokens{"stale"};
        // The return value is the number of tokens written, so it must match the size of the
        // expected vector.
        EXPECT_EQ(LauncherToolConfig::splitByAnyOf(c.text, c.delimiters, tokens), c.tokens.size());
        EXPECT_EQ(tokens, c.tokens);
    }
}

// --- parseArguments -----------------------------------------------------------

TEST(ToolConfigSwitchMap, EntriesForValuesBareSwitchesAndPositions)
{
    // Each case gives the full map expected, so any extra or missing entry fails it.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> expected;
    };
    // Every argument, the program name included, is also stored under its decimal position. A
    // switch name maps to the text after its first "=", or to kMarker when nothing follows.
    // Positions are written last, so "1=z" at position 1 leaves "1" holding the whole argument
    // rather than "z". An argument with no name before "=" and an empty argument add only their
    // positions.
    const Case cases[] = {
        {"bare switch and positions", {"prog", "-x"}, {{"-x", kMarker}, {"0", "prog"}, {"1", "-x"}}},
        {"valued switch", {"prog", "-appid=abc"}, {{"-appid", "abc"}, {"0", "prog"}, {"1", "-appid=abc"}}},
        {"name followed by = is bare", {"prog", "-e="}, {{"-e", kMarker}, {"0", "prog"}, {"1", "-e="}}},
        {"value is everything after the first =", {"prog", "--filepath=C:\\data=1"},
         {{"--filepath", "C:\\data=1"}, {"0", "prog"}, {"1", "--filepath=C:\\data=1"}}},
        {"value that ends in =", {"prog", "-k=a="}, {{"-k", "a="}, {"0", "prog"}, {"1", "-k=a="}}},
        {"value that is only =", {"prog", "-k=="}, {{"-k", "="}, {"0", "prog"}, {"1", "-k=="}}},
        {"no name is ignored", {"prog", "=x", "="}, {{"0", "prog"}, {"1", "=x"}, {"2", "="}}},
        {"empty argument is ignored", {"prog", ""}, {{"0", "prog"}, {"1", ""}}},
        {"later value overwrites", {"prog", "-appid=a", "-appid=b"},
         {{"-appid", "b"}, {"0", "prog"}, {"1", "-appid=a"}, {"2", "-appid=b"}}},
        {"separate value stands alone", {"prog", "-v", "1.0"},
         {{"-v", kMarker}, {"1.0", kMarker}, {"0", "prog"}, {"1", "-v"}, {"2", "1.0"}}},
        {"program path is not a switch", {"/opt/sbflupl", "/opt/sbflupl"}, {{"0", "/opt/sbflupl"}, {"1", "/opt/sbflupl"}}},
        {"positions overwrite a switch of that name", {"prog", "1=z"}, {{"0", "prog"}, {"1", "1=z"}}},
        {"vector without a program", {"-appid=x", "-runbatch"},
         {{"-appid", "x"}, {"-runbatch", kMarker}, {"0", "-appid=x"}, {"1", "-runbatch"}}},
        {"no arguments", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Argv args(c.arguments);
        // Argv builds an argc/argv pair from the case's strings.
        EXPECT_EQ(LauncherToolConfig::parseArguments(args.argc(), args.argv()), c.expected);
    }
}

// --- parse ----------------------------------------------------------------------

// Pins the hosts so the base URLs can be checked, and restores them.
class ToolConfigParse : public ::testing::Test {
protected:
    // The third argument, 1, lets setenv replace a value already in the environment, so the hosts
    // are the same on every machine.
    void SetUp() override
    {
        ::setenv(KOVA::Core::Settings::kApiHostVar, "api.cfg.test", 1);
        ::setenv(KOVA::Core::Settings::kUploadHostVar, "up.cfg.test", 1);
    }
    // The variables are removed so that later tests see the default hosts again.
    void TearDown() override
    {
        ::unsetenv(KOVA::Core::Settings::kApiHostVar);
        ::unsetenv(KOVA::Core::Settings::kUploadHostVar);
    }

    // Both URLs come from the LauncherCommandlineManager singleton, so a parse changes
    // process-wide state that outlives the config that made it.
    static std::string serverUrl() { return KOVA::Core::LauncherCommandlineManager::getInstance()->getServerUrl(); }
    static std::string uploadUrl() { return KOVA::Core::LauncherCommandlineManager::getInstance()->getUploadUrl(); }
};

TEST_F(ToolConfigParse, SharedSwitches)
{
    // One parse result per case, including the server URL that the environment selects.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string environment;
        std::string appId;
        std::string version;
        bool runBatch;
        std::string serverUrl;
    };
    const Case cases[] = {
        {"plain run", {"prog", "-appid=abc", "-v=1.0.0"}, "LIVE(Real)", "abc", "1.0.0", false, "https://api.cfg.test"},
        {"-e upper-cased", {"prog", "-e=dev"}, "DEV", "", "", false, "https://dev-api.cfg.test"},
        {"bare -e gives the marker", {"prog", "-e="}, kMarker, "", "", false, "https://api.cfg.test"},
        {"-envi without -e", {"prog", "-envi=sandbox"}, "SANDBOX", "", "", false, "https://sandbox-api.cfg.test"},
        {"-e before -envi", {"prog", "-envi=dev", "-e=Test"}, "TEST", "", "", false, "https://test-api.cfg.test"},
        {"live name selects no prefix", {"prog", "-e=live(real)"}, "LIVE(REAL)", "", "", false, "https://api.cfg.test"},
        {"-E is not -e", {"prog", "-E=dev"}, "LIVE(Real)", "", "", false, "https://api.cfg.test"},
        {"--appid", {"prog", "--appid=x"}, "LIVE(Real)", "x", "", false, "https://api.cfg.test"},
        {"-appid before --appid", {"prog", "--appid=x", "-appid=y"}, "LIVE(Real)", "y", "", false, "https://api.cfg.test"},
        {"last -appid wins", {"prog", "-appid=a", "-appid=b"}, "LIVE(Real)", "b", "", false, "https://api.cfg.test"},
        {"bare -appid gives the marker", {"prog", "-appid"}, "LIVE(Real)", kMarker, "", false, "https://api.cfg.test"},
        {"-v= gives the marker", {"prog", "-v="}, "LIVE(Real)", "", kMarker, false, "https://api.cfg.test"},
        {"-version before --version", {"prog", "--version=3", "-version=2"}, "LIVE(Real)", "", "2", false,
         "https://api.cfg.test"},
        {"--version alone", {"prog", "--version=3"}, "LIVE(Real)", "", "3", false, "https://api.cfg.test"},
        {"-runbatch with any value", {"prog", "-runbatch=no"}, "LIVE(Real)", "", "", true, "https://api.cfg.test"},
        {"--runbatch", {"prog", "--runbatch"}, "LIVE(Real)", "", "", true, "https://api.cfg.test"},
        {"value holding =", {"prog", "-appid=a=b"}, "LIVE(Real)", "a=b", "", false, "https://api.cfg.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // errorText and result start with stale values, so the checks below show that a successful
        // parse resets them to "" and 0.
        LauncherToolConfig config;
        config.errorText = "stale";
        config.result = 7;
        Argv args(c.arguments);
        // A parse with a valid platform setting returns 0.
        EXPECT_EQ(config.parse(args.argc(), args.argv()), 0);
        EXPECT_EQ(config.environment, c.environment);
        EXPECT_EQ(config.appId, c.appId);
        EXPECT_EQ(config.version, c.version);
        EXPECT_EQ(config.runBatch, c.runBatch);
        EXPECT_EQ(config.errorText, "");
        EXPECT_EQ(config.result, 0);
        // The base URL is checked after every case because each parse rewrites it.
        EXPECT_EQ(serverUrl(), c.serverUrl);
    }
}

// The environment a config holds is kept by a parse that gives none, while appId, version and
// runBatch go back to empty and false.
TEST_F(ToolConfigParse, EnvironmentOutlivesAParseWithoutItOtherSettingsDoNot)
{
    LauncherToolConfig config;
    Argv first({"prog", "-e=test", "-appid=a", "-v=1", "-runbatch"});
    ASSERT_EQ(config.parse(first.argc(), first.argv()), 0);

    // Another parse elsewhere moves the process-wide base URLs away.
    LauncherToolConfig other;
    Argv live({"prog", "-e=LIVE"});
    // A LIVE parse on another config moves the shared server URL to the plain host, so the next
    // check proves that config re-applies its own TEST environment.
    ASSERT_EQ(other.parse(live.argc(), live.argv()), 0);
    ASSERT_EQ(serverUrl(), "https://api.cfg.test");

    // Only the program name is given, so no switch is present.
    Argv second({"prog"});
    ASSERT_EQ(config.parse(second.argc(), second.argv()), 0);
    EXPECT_EQ(config.environment, "TEST");
    EXPECT_EQ(serverUrl(), "https://test-api.cfg.test");
    EXPECT_EQ(uploadUrl(), "https://test-up.cfg.test");
    EXPECT_EQ(config.appId, "");
    EXPECT_EQ(config.version, "");
    EXPECT_FALSE(config.runBatch);
}

// The vector form has no program name, so its first element is read as a switch, and the value of
// --filepath keeps its inner "=".
TEST_F(ToolConfigParse, VectorFormWithoutProgramName)
{
    LauncherToolConfig config;
    Argv args({"-appid=game", "-version=2.1", "--filepath=/data/a=b", "-e=SANDBOX", "-runbatch"});
    EXPECT_EQ(config.parse(args.vector()), 0);
    EXPECT_EQ(config.appId, "game");
    EXPECT_EQ(config.version, "2.1");
    EXPECT_EQ(config.environment, "SANDBOX");
    EXPECT_TRUE(config.runBatch);
    EXPECT_EQ(uploadUrl(), "https://sandbox-up.cfg.test");
}

// A derived parser sees the base settings and the same switch map.
struct ExtraSwitchConfig : LauncherToolConfig {
    // The base parse runs first, then the same switch map is rebuilt to read a switch the base
    // does not handle.
    int parse(int argc, char** argv) override
    {
        // The base parse's return value is ignored here.
        LauncherToolConfig::parse(argc, argv);
        folder = parseArguments(argc, argv)["--filepath"];
        return 0;
    }
    using LauncherToolConfig::parse;
    std::string folder;
};

TEST_F(ToolConfigParse, VectorFormReachesTheDerivedParser)
{
    ExtraSwitchConfig config;
    Argv args({"-appid=g", "--filepath=/srv/x=1/y"});
    // Calling the vector form through a base reference shows that it dispatches to the virtual
    // argc/argv parse, since only the override sets folder.
    LauncherToolConfig& base = config;
    EXPECT_EQ(base.parse(args.vector()), 0);
    EXPECT_EQ(config.appId, "g");
    EXPECT_EQ(config.folder, "/srv/x=1/y");
}

TEST_F(ToolConfigParse, NullArgumentsReadAsEmpty)
{
    std::string appid = "-appid=n";
    // Null entries, the program slot included, are read as empty strings, so the switch between
    // them is still parsed.
    std::vector<char*> arguments{nullptr, appid.data(), nullptr};
    LauncherToolConfig config;
    EXPECT_EQ(config.parse(static_cast<int>(arguments.size()), arguments.data()), 0);
    EXPECT_EQ(config.appId, "n");
}

// --- the build the tools act as ---------------------------------------------

TEST(ToolConfigPlatform, SettingGivesThePlatformNumberAndLetter)
{
    // The platform setting, left unset by nullopt, and the platform number and letter the config
    // must report.
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        int platform;
        std::string letter;
    };
    // An unset or empty setting falls back to the Windows build, number 0 and letter W. "M" gives
    // number 1 and letter M.
    const Case cases[] = {
        {"unset: the Windows build", std::nullopt, 0, "W"},
        {"empty: the Windows build", "", 0, "W"},
        {"W", "W", 0, "W"},
        {"M: the macOS build", "M", 1, "M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ScopedEnv sets or clears the variable for this iteration only. The config is built
        // inside that scope, and its platform fields are checked before any parse, so they are
        // fixed at construction.
        kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, c.setting);
        LauncherToolConfig config;
        EXPECT_EQ(config.platform, c.platform);
        EXPECT_EQ(config.platformLetter, c.letter);
        Argv args({"prog", "-appid=a", "-v=1"});
        EXPECT_EQ(config.parse(args.argc(), args.argv()), 0);
        EXPECT_EQ(config.errorText, "");
    }
}

// A setting of neither build stops the tools at their first parse, which
// every front end makes before a job can send anything.
TEST(ToolConfigPlatform, ParseRefusesASettingOfNeitherBuild)
{
    // Only the exact strings "W" and "M" are accepted. Lower case, a second letter, a leading
    // space or a full name are all refused.
    for (const char* value : {"m", "w", "X", "MW", " M", "macOS"}) {
        SCOPED_TRACE(value);
        kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, value);
        LauncherToolConfig config;
        Argv args({"prog", "-appid=a", "-v=1", "-e=dev", "-runbatch"});
        // The refusal is returned as kPlatformSettingRefused, and the error text quotes the
        // rejected value exactly as given.
        EXPECT_EQ(config.parse(args.argc(), args.argv()), LauncherToolConfig::kPlatformSettingRefused);
        EXPECT_NE(config.result, 0);
        EXPECT_EQ(config.errorText, std::string("[ERROR] LAUNCHER_PLATFORM must be \"W\" (the Windows build) or "
                                                "\"M\" (the macOS build), not \"") +
                                        value + "\".");
        // Nothing else was read.
        EXPECT_EQ(config.appId, "");
        // The environment stays at kDefaultEnvironment even though -e=dev was passed, which shows
        // the check happens before any switch is read.
        EXPECT_EQ(config.environment, LauncherToolConfig::kDefaultEnvironment);
        EXPECT_FALSE(config.runBatch);
    }
}

}  // namespace
