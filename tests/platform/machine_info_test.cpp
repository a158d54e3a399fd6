/*
 * Tests the machine-information helpers in KOVA::Platform::Misc, along with the Info, FileSystem
 * and LauncherPlatform entry points that answer the same questions. Most tests give a pure helper
 * a table of cases and compare its answer: the helpers take route-table text, interface lists,
 * locale strings or folder sources. The remaining tests set environment variables through
 * ScopedEnv, or run on a fresh thread, and check that the wrapper reads those sources the same
 * way. Each ScopedEnv lives for a single loop pass, so no case inherits the previous case's
 * setting.
 */
#include "platform/machine_info.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;

using kova_test::ScopedEnv;

// Runs `body` on a thread of its own, so thread-local state starts fresh
// and the test thread's is left alone.
void onFreshThread(const std::function<void()>& body)
{
    // std::thread copies the callable. Joining before returning keeps anything the body captured
    // by reference alive while it runs, such as the loop's current case.
    std::thread thread(body);
    thread.join();
}

// --- string resources and the thread's UI language ----------------------

TEST(UILanguage, NormalisationKeepsListedLanguagesAndMapsChineseByRegion)
{
    struct Case {
        unsigned short in;
        unsigned short out;
        const char* what;
    };
    // The rule these cases trace: Chinese ids become 0x0404 for Hong Kong, Taiwan and Macao, and
    // 0x0804 otherwise, including neutral 0x0004 and 0x7C04. Any other id keeps its full value,
    // sub-language included, only while its primary language lies between Arabic and Vietnamese.
    // Everything else, such as Polish or id 0, becomes 0x0009.
    const Case cases[] = {
        {0x0C04, 0x0404, "Chinese, Hong Kong SAR -> Traditional"},
        {0x0404, 0x0404, "Chinese, Taiwan -> Traditional"},
        {0x1404, 0x0404, "Chinese, Macao SAR -> Traditional"},
        {0x1004, 0x0804, "Chinese, Singapore -> Simplified"},
        {0x0804, 0x0804, "Chinese, PRC -> Simplified"},
        {0x0004, 0x0804, "Chinese, neutral -> Simplified"},
        {0x7C04, 0x0804, "Chinese Traditional neutral -> Simplified (sub-language 31)"},
        {0x0412, 0x0412, "Korean kept"},
        {0x0419, 0x0419, "Russian kept"},
        {0x0809, 0x0809, "English, United Kingdom kept with its sub-language"},
        {0x0401, 0x0401, "Arabic, lowest kept primary"},
        {0x042A, 0x042A, "Vietnamese, highest kept primary"},
        {0x0415, 0x0009, "Polish (21) -> English neutral"},
        {0x002B, 0x0009, "Armenian (43), above the kept range -> English"},
        {0x0000, 0x0009, "neutral language id -> English"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Misc::normalizeUILanguage(c.in), c.out);
    }
}

// Each case runs on a new thread, which starts at 0x0409. getString must then settle the thread's
// language to its normalised form as a side effect (0x0C04 becomes 0x0404). No id here yields
// text, whether numeric, empty, trailing letters or too large for any integer.
TEST(UILanguage, GetStringSettlesTheCallingThreadsLanguageAndFindsNoText)
{
    struct Case {
        unsigned short threadLanguage;
        const char* id;
        unsigned short settled;
    };
    const Case cases[] = {
        {0x0C04, "100", 0x0404}, {0x1004, "132", 0x0804}, {0x0412, "200", 0x0412},
        {0x0419, "315", 0x0419}, {0x0415, "abc", 0x0009}, {0x0409, "", 0x0409},
        {0x0409, "120x", 0x0409}, {0x0409, "99999999999999999999", 0x0409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("id '") + c.id + "'");
        onFreshThread([&] {
            EXPECT_EQ(Misc::getThreadUILanguage(), 0x0409) << "a new thread starts in English (US)";
            Misc::setThreadUILanguage(c.threadLanguage);
            EXPECT_EQ(Misc::getString(c.id), "");
            EXPECT_EQ(Misc::getThreadUILanguage(), c.settled);
        });
    }
}

// Reads the test thread's language, changes it only on a helper thread, then expects the test
// thread to be unchanged, so the setting is per thread. The LauncherPlatform entry point must
// settle Polish to 0x0009 just as Misc::getString does.
TEST(UILanguage, LanguageChangeStaysOnTheCallingThread)
{
    const unsigned short before = Misc::getThreadUILanguage();
    onFreshThread([] {
        Misc::setThreadUILanguage(0x0415);
        EXPECT_EQ(KOVA::Core::LauncherPlatform::getString("100"), "");
        EXPECT_EQ(Misc::getThreadUILanguage(), 0x0009);
    });
    EXPECT_EQ(Misc::getThreadUILanguage(), before);
}

// --- executable folder ----------------------------------------------------

TEST(ExecutableFolder, CutsAtTheLastSlash)
{
    struct Case {
        const char* path;
        const char* folder;
    };
    // The folder is everything before the last '/'. A path whose only slash is the first character
    // keeps "/", and a path without any slash gives an empty folder. Bytes after the cut, such as
    // UTF-8 letters, play no part.
    const Case cases[] = {
        {"/opt/kova/bin/sbflupl", "/opt/kova/bin"},
        {"/a/b/tool", "/a/b"},
        {"/tool", "/"},
        {"/dir with blank/t\xC3\xA4ol", "/dir with blank"},
        {"tool", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Misc::executableFolder(c.path), c.folder);
    }
}

TEST(ExecutableFolder, CurrentPathIsTheFolderHoldingThisProgram)
{
    // Checked against the real file system: an absolute folder without a trailing slash that holds
    // a file named after this test binary (glibc's program_invocation_short_name).
    const std::string folder = Misc::getCurrentPath();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_NE(folder.back(), '/');
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(fs::path(folder) / program_invocation_short_name))
        << folder << " should hold " << program_invocation_short_name;
    EXPECT_EQ(KOVA::Core::LauncherPlatform::getCurrentPath(), folder);
}

// --- local IPv4 address ---------------------------------------------------

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(LocalAddress, DefaultGatewayInterfacesFromRouteTable)
{
    struct Case {
        const char* what;
        std::string table;
        std::vector<std::string> interfaces;
    };
    const std::string header = kRouteHeader;
    // The rows use the kernel route file's tab-separated layout. Per these cases, an interface
    // counts only for a row with zero destination and mask and flags 0003 (up and gateway bits
    // both set). Short rows and rows with non-hex fields are skipped. Each name is listed once, in
    // the order of its first qualifying row.
    const Case cases[] = {
        {"default route through a gateway, plus the local net",
         header + "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "eth0\t0002000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         {"eth0"}},
        {"default route without a gateway (point to point)",
         header + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
        {"default route that is down",
         header + "eth0\t00000000\t0102000A\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", {}},
        {"gateway to a subnet only",
         header + "eth0\t0000A8C0\t0102000A\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n", {}},
        {"two default routes, table order, each name once",
         header + "wg0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "wg0\t00000000\t0201A8C0\t0003\t0\t0\t60\t00000000\t0\t0\t0\n",
         {"wg0", "eth0"}},
        {"malformed rows are skipped",
         header + "eth1\t00000000\t0102000A\n"
                  "eth2\t00000000\tzz02000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                  "eth3\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         {"eth3"}},
        {"a header alone", header, {}},
        {"no table at all", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Misc::defaultGatewayInterfaces(c.table), c.interfaces);
    }
}

TEST(LocalAddress, FirstInterfaceWithAddressAndGatewayWins)
{
    struct Case {
        const char* what;
        std::vector<std::string> order;
        std::vector<Misc::InterfaceAddress> addresses;
        std::vector<std::string> gateways;
        const char* expected;
    };
    const Case cases[] = {
        {"only connected interface has no gateway", {"lo", "eth0"},
         {{"lo", "127.0.0.1"}, {"eth0", "192.0.2.10"}}, {}, "127.0.0.1"},
        {"VPN listed first with address and gateway wins", {"lo", "tun0", "eth0"},
         {{"eth0", "192.0.2.10"}, {"tun0", "198.51.100.7"}}, {"eth0", "tun0"}, "198.51.100.7"},
        {"interface order decides, not route order", {"eth0", "wlan0"},
         {{"wlan0", "203.0.113.5"}, {"eth0", "192.0.2.10"}}, {"wlan0", "eth0"}, "192.0.2.10"},
        {"gateway interface without IPv4 address is passed over", {"eth0", "eth1"},
         {{"eth1", "192.0.2.11"}}, {"eth0", "eth1"}, "192.0.2.11"},
        {"first address 0.0.0.0 passes the interface over", {"eth0", "eth1"},
         {{"eth0", "0.0.0.0"}, {"eth0", "192.0.2.10"}, {"eth1", "192.0.2.11"}}, {"eth0", "eth1"},
         "192.0.2.11"},
        {"only the first address of an interface counts", {"eth0"},
         {{"eth0", "192.0.2.10"}, {"eth0", "192.0.2.99"}}, {"eth0"}, "192.0.2.10"},
        {"gateway interface missing from the interface list", {"eth0"},
         {{"eth9", "192.0.2.10"}}, {"eth9"}, "127.0.0.1"},
        {"no interfaces at all", {}, {}, {}, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Misc::pickLocalIPaddress(c.order, c.addresses, c.gateways), c.expected);
    }
}

TEST(LocalAddress, MachineAddressIsADottedQuad)
{
    const std::string address = Misc::getLocalIPaddress();
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_NE(address, "0.0.0.0");
}

TEST(LocalAddress, IntegerFormOfAddressText)
{
    struct Case {
        const char* text;
        unsigned int value;
    };
    const Case cases[] = {
        {"127.0.0.1", 2130706433u},
        {"192.168.0.10", 3232235530u},
        {"255.255.255.255", 4294967295u},
        {"0.0.0.0", 0u},
        {"", 0u},
        {"7", 7u},
        {"1.2.3", (1u << 24) + (2u << 16) + 3u},
        {"10x.1.2.3", (10u << 24) + (1u << 16) + (2u << 8) + 3u},
        {"1.2.3.4.5", 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Misc::getIntegerIPAddress(c.text), c.value);
    }
}

TEST(LocalAddress, IntegerFormRejectsPiecesThatAreNotNumbers)
{
    // A piece without a leading digit, or an empty piece in the middle or at the end, throws
    // std::invalid_argument, while a lone "abc" throws too. A piece too large for the integer
    // range throws std::out_of_range instead.
    for (const char* text : {"a.b.c.d", "1.2..4", "1.2.3.", "abc"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Misc::getIntegerIPAddress(text), std::invalid_argument);
    }
    EXPECT_THROW(Misc::getIntegerIPAddress("99999999999.1.2.3"), std::out_of_range);
}

// --- platform letter ------------------------------------------------------

// The setting chooses the build; a value the tool configuration refuses
// answers as the default here, so nothing runs a road of neither build.
TEST(Platform, LetterFollowsTheSetting)
{
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        const char* letter;
    };
    // Only an exact "M" selects the macOS letter. Unset, empty, lower case, other letters and a
    // trailing blank all answer "W".
    const Case cases[] = {
        {"unset is the Windows build", std::nullopt, "W"},
        {"empty is the Windows build", "", "W"},
        {"W", "W", "W"},
        {"M is the macOS build", "M", "M"},
        {"lower case is no letter of a build", "m", "W"},
        {"another letter", "L", "W"},
        {"more than the letter", "M ", "W"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv setting("LAUNCHER_PLATFORM", c.setting);
        EXPECT_EQ(Misc::getPlatform(), c.letter);
        // Info::getOsName must agree with Misc::getPlatform for every setting, not only the
        // default.
        EXPECT_EQ(KOVA::Platform::Info::getOsName(), c.letter);
    }
}

// --- language tag ---------------------------------------------------------

TEST(Language, TagFromLocaleVariables)
{
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* tag;
    };
    // Precedence: first the first non-empty entry of the colon-separated LANGUAGE, then LC_ALL,
    // LC_MESSAGES and LANG, skipping empty values. The codeset after '.' and the modifier after
    // '@' are dropped, and '_' becomes '-', so "de_DE.UTF-8@euro" gives "de-DE". C, POSIX,
    // C.UTF-8, or nothing left gives "en-US".
    const Case cases[] = {
        {"", "", "", "", "en-US"},
        {"", "", "", "C", "en-US"},
        {"", "", "", "POSIX", "en-US"},
        {"", "", "", "C.UTF-8", "en-US"},
        {"", "", "", ".UTF-8", "en-US"},
        {"", "", "", "de_DE.UTF-8", "de-DE"},
        {"", "", "", "de_DE.UTF-8@euro", "de-DE"},
        {"", "", "", "sr_RS@latin", "sr-RS"},
        {"", "", "", "zh_CN.GB18030", "zh-CN"},
        {"", "", "", "en", "en"},
        {"", "", "fr_CA.UTF-8", "de_DE.UTF-8", "fr-CA"},
        {"", "ko_KR.UTF-8", "fr_CA.UTF-8", "de_DE.UTF-8", "ko-KR"},
        {"pt_BR:pt", "ko_KR.UTF-8", "", "de_DE.UTF-8", "pt-BR"},
        {":ja_JP", "", "", "de_DE.UTF-8", "ja-JP"},
        {"", "C", "", "de_DE.UTF-8", "en-US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + "|" + c.lcAll + "|" + c.lcMessages + "|" + c.lang);
        EXPECT_EQ(Misc::languageTagFromLocale(c.language, c.lcAll, c.lcMessages, c.lang), c.tag);
    }
}

TEST(Language, OsLanguageReadsTheEnvironment)
{
    struct Case {
        std::optional<std::string> language, lcAll, lcMessages, lang;
        const char* tag;
    };
    // Each case adds one higher-ranked variable on top of the previous ones, so the newest
    // variable must decide. Both Misc::getLanguage and Info::getOsLanguage are held to that
    // answer.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en-US"},
        {std::nullopt, std::nullopt, std::nullopt, "it_IT.UTF-8", "it-IT"},
        {std::nullopt, std::nullopt, "es_MX.UTF-8", "it_IT.UTF-8", "es-MX"},
        {std::nullopt, "tr_TR.UTF-8", "es_MX.UTF-8", "it_IT.UTF-8", "tr-TR"},
        {"th_TH", "tr_TR.UTF-8", "es_MX.UTF-8", "it_IT.UTF-8", "th-TH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ScopedEnv language("LANGUAGE", c.language);
        ScopedEnv lcAll("LC_ALL", c.lcAll);
        ScopedEnv lcMessages("LC_MESSAGES", c.lcMessages);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(Misc::getLanguage(), c.tag);
        EXPECT_EQ(KOVA::Platform::Info::getOsLanguage(), c.tag);
    }
}

// --- local application data folder ------------------------------------------

TEST(LocalData, FolderFromItsSources)
{
    struct Case {
        const char* xdg;
        const char* home;
        const char* userDatabaseHome;
        const char* folder;
    };
    // The XDG value is used only when it is absolute. Otherwise "/.local/share" is appended to
    // HOME, or to the user-database home when HOME is empty. With all three sources empty, the
    // result is the bare "/.local/share".
    const Case cases[] = {
        {"/x/data", "/home/u", "/db/u", "/x/data"},
        {"relative/data", "/home/u", "/db/u", "/home/u/.local/share"},
        {"", "/home/u", "/db/u", "/home/u/.local/share"},
        {"", "", "/db/u", "/db/u/.local/share"},
        {"", "", "", "/.local/share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.xdg) + "|" + c.home + "|" + c.userDatabaseHome);
        EXPECT_EQ(Misc::localDataFolder(c.xdg, c.home, c.userDatabaseHome), fs::path(c.folder));
    }
}

TEST(LocalData, ApplicationSupportDirectoryReadsTheEnvironment)
{
    // Takes the user-database home from the account record, so the expected folder matches this
    // machine when HOME is unset or empty.
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string userHome = user->pw_dir;

    struct Case {
        std::optional<std::string> xdg, home;
        std::string folder;
    };
    // An unset variable and an empty one must behave alike: both fall back to the next source, as
    // the last two cases show.
    const Case cases[] = {
        {"/srv/xdg-data", "/home/someone", "/srv/xdg-data"},
        {"not/absolute", "/home/someone", "/home/someone/.local/share"},
        {std::nullopt, "/home/someone", "/home/someone/.local/share"},
        {std::nullopt, std::nullopt, userHome + "/.local/share"},
        {"", "", userHome + "/.local/share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(KOVA::Platform::FileSystem::applicationSupportDirectory(), fs::path(c.folder));
    }
}

}  // namespace
