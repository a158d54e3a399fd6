/*
 * Tests the Misc helpers that use the key store: the launcher's version and install location under
 * its uninstall key, the comparison of an installed runtime version against a wanted one, and
 * per-game uninstall entries. RegistryTest cases run in a DesktopHome fixture, so every write
 * lands in a store under the test's own home, which holds nothing until a test writes to it. The
 * put and get helpers go to the LocalMachine hive through KeyStore directly, both to seed values
 * Misc must read and to check what Misc wrote. The failure cases first break the store and then
 * check the result and the diagnostics.
 */
#include "platform/misc_registry.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_home.h"
#include "platform/key_store.h"
#include "support/test_util.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace KeyStore = KOVA::Platform::KeyStore;
using KeyStore::Hive;
using KeyStore::Status;
using KeyStore::Value;

class RegistryTest : public kova_test::DesktopHome {
protected:
    // An ASSERT in a void helper returns from the helper only, so a failed write is recorded but
    // the calling test goes on.
    static void put(const std::string& key, const std::string& name, Value value)
    {
        ASSERT_EQ(KeyStore::writeValues(Hive::LocalMachine, key, {{name, std::move(value)}}, true), Status::Ok);
    }
    // A failed read is recorded with its key and name, and the default Value returned makes the
    // caller's comparison fail as well.
    static Value get(const std::string& key, const std::string& name)
    {
        Value value;
        EXPECT_EQ(KeyStore::readValue(Hive::LocalMachine, key, name, value), Status::Ok) << key << " " << name;
        return value;
    }
};

TEST_F(RegistryTest, LauncherVersionIsMissingUntilSet)
{
    int major = -1, minor = -1, patch = -1, build = -1;
    EXPECT_FALSE(Misc::getAppRegVersion(major, minor, patch, build));
    EXPECT_EQ(major, -1);  // outputs untouched

    // After a set, all four parts read back, and the build is stored as a 32-bit unsigned number
    // named VersionBuild, not as text.
    ASSERT_TRUE(Misc::setAppRegVersion(3, 14, 15, 926));
    ASSERT_TRUE(Misc::getAppRegVersion(major, minor, patch, build));
    EXPECT_EQ((std::vector<int>{major, minor, patch, build}), (std::vector<int>{3, 14, 15, 926}));
    EXPECT_EQ(get(Misc::kLauncherUninstallKey, "VersionBuild"), Value(std::uint32_t{926}));
}

TEST_F(RegistryTest, LauncherVersionReadsZeroForMissingOrTextValues)
{
    // Only major is a stored number, minor is absent and patch is the text "7"; the absent and the
    // text parts both read as 0 while the call still reports success.
    put(Misc::kLauncherUninstallKey, "VersionMajor", std::uint32_t{2});
    put(Misc::kLauncherUninstallKey, "VersionPatch", std::string("7"));
    int major = -1, minor = -1, patch = -1, build = -1;
    ASSERT_TRUE(Misc::getAppRegVersion(major, minor, patch, build));
    EXPECT_EQ((std::vector<int>{major, minor, patch, build}), (std::vector<int>{2, 0, 0, 0}));
}

// A version that is not stored is reported as a failure, and what the store
// held stays as it was.
TEST_F(RegistryTest, SettingTheVersionFailsWhenTheWriteIsLost)
{
    // Text that does not parse as the store's document; the read afterwards shows the failed set
    // left the file byte for byte as it was.
    const std::string damaged = "{ not a document";
    kova_test::writeFile(KeyStore::hiveFile(Hive::LocalMachine), damaged);
    EXPECT_FALSE(Misc::setAppRegVersion(1, 2, 3, 4));
    EXPECT_EQ(kova_test::readAll(KeyStore::hiveFile(Hive::LocalMachine)), damaged);
}

// An entry that cannot be opened or created is reported with its own
// message and the number of the failure.
TEST_F(RegistryTest, SettingTheVersionWithoutAnEntryNamesTheFailure)
{
    struct Case {
        const char* name;
        void (*spoil)(const std::filesystem::path& home);
        int error;
    };
    // Each case breaks the store in one way and names the errno its diagnostic must carry: ENOTDIR
    // when the store folder's path runs through a file, EBADMSG for a document that does not
    // parse, ELOOP when the hive's lock file is a symlink.
    const Case cases[] = {
        {"store folder below a file",
         [](const std::filesystem::path& home) { kova_test::writeFile(home / ".config/skyharbor-launcher", "x"); },
         ENOTDIR},
        {"document damaged",
         [](const std::filesystem::path&) { kova_test::writeFile(KeyStore::hiveFile(Hive::LocalMachine), "{"); },
         EBADMSG},
        {"lock is a link",
         [](const std::filesystem::path& home) {
             std::filesystem::create_directories(KeyStore::storeFolder());
             std::filesystem::create_symlink(home / "elsewhere",
                                             KeyStore::storeFolder() / "HKEY_LOCAL_MACHINE.lock");
         },
         ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing .config before each case keeps one case's damage from causing the next case's
        // error.
        std::filesystem::remove_all(home() / ".config");
        c.spoil(home());
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(Misc::setAppRegVersion(1, 2, 3, 4));
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        // The number after "Error: " must be the case's errno printed as a decimal integer.
        EXPECT_TRUE(kova_test::inOrder(kova_test::splitLines(diagnostics),
                                       {"Failed to open or create key. Error: " + std::to_string(c.error)}))
            << diagnostics;
    }
}

TEST_F(RegistryTest, InstallLocationIsTheLauncherEntrysText)
{
    // An empty string is the answer both when nothing is set and when the value is not text; a
    // numeric InstallLocation is not converted.
    EXPECT_EQ(Misc::getInstalledLauncherPath(), "");
    put(Misc::kLauncherUninstallKey, "InstallLocation", std::string("/opt/Skyharbor Launcher"));
    EXPECT_EQ(Misc::getInstalledLauncherPath(), "/opt/Skyharbor Launcher");
    put(Misc::kLauncherUninstallKey, "InstallLocation", std::uint32_t{5});
    EXPECT_EQ(Misc::getInstalledLauncherPath(), "");  // not text
}

TEST(VCRuntimeCheck, ComparesMajorAndMinorAsOneVersion)
{
    struct Case {
        const char* name;
        unsigned installedMajor, installedMinor;
        int major, minor;
        int expected;
    };
    // The result is 1 unless the installed version is strictly newer. Major decides first and
    // minor counts only when the majors are equal: installed 14.20 against wanted 13.90 gives 0,
    // installed 13.90 against 14.30 gives 1, and equal versions give 1.
    const Case cases[] = {
        {"newer minor installed", 14, 40, 14, 30, 0},
        {"older minor installed", 14, 20, 14, 30, 1},
        {"same version installed", 14, 30, 14, 30, 1},
        {"nothing installed", 0, 0, 14, 30, 1},
        {"newer major, lower minor installed", 14, 20, 13, 90, 0},
        {"13.90 installed is lower than 14.30", 13, 90, 14, 30, 1},
        {"older minor of the same major installed", 13, 50, 13, 90, 1},
        {"newer major installed", 15, 0, 14, 99, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Misc::vcRuntimeVersionLower(c.installedMajor, c.installedMinor, c.major, c.minor), c.expected)
            << c.name;
}

TEST_F(RegistryTest, VCRuntimeCheckReadsTheStore)
{
    // Major and Minor are read from kVCRuntimeKey; with neither stored the answer is 1, the same
    // as installed 0.0 in the pure comparison.
    EXPECT_EQ(Misc::isInstalledVCRedistVersionLower(14, 30), 1);  // none installed
    put(Misc::kVCRuntimeKey, "Major", std::uint32_t{14});
    put(Misc::kVCRuntimeKey, "Minor", std::uint32_t{40});
    EXPECT_EQ(Misc::isInstalledVCRedistVersionLower(14, 30), 0);
    // Asking for exactly the stored 14.40 gives 1, because equal counts as lower.
    EXPECT_EQ(Misc::isInstalledVCRedistVersionLower(14, 40), 1);
    EXPECT_EQ(Misc::isInstalledVCRedistVersionLower(13, 90), 0);
    EXPECT_EQ(Misc::isInstalledVCRedistVersionLower(15, 0), 1);
}

TEST_F(RegistryTest, GameEntriesAreNamedByEntryAndVersion)
{
    struct Case {
        const char* entry;
        const char* version;
        const char* key;
    };
    // The key is the entry and the version joined by a dot under kGameUninstallRoot, and an empty
    // version leaves the entry name alone, with no trailing dot.
    const Case cases[] = {
        {"GameOne", "1.2.0", "GameOne.1.2.0"},
        {"GameTwo", "", "GameTwo"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Misc::regUninstaller(c.entry, c.version, "Game Display", "/opt/game/uninstall --quiet",
                                         "/opt/game", "/opt/game/icon.png"));
        const std::string key = std::string(Misc::kGameUninstallRoot) + c.key;
        std::vector<std::string> names;
        ASSERT_EQ(KeyStore::valueNames(Hive::LocalMachine, key, names), Status::Ok) << key;
        // The vector comparison fixes the order of the five names as well as which names are
        // present.
        EXPECT_EQ(names, (std::vector<std::string>{"Publisher", "UninstallString", "DisplayName", "DisplayIcon",
                                                   "InstallLocation"}));
        // Publisher is not a parameter of regUninstaller: the same fixed text is written for every
        // game.
        EXPECT_EQ(get(key, "Publisher"), Value(std::string("Brisko Platform corporation")));
        EXPECT_EQ(get(key, "UninstallString"), Value(std::string("/opt/game/uninstall --quiet")));
        EXPECT_EQ(get(key, "DisplayName"), Value(std::string("Game Display")));
        EXPECT_EQ(get(key, "DisplayIcon"), Value(std::string("/opt/game/icon.png")));
        EXPECT_EQ(get(key, "InstallLocation"), Value(std::string("/opt/game")));
    }
}

TEST_F(RegistryTest, GameEntryFailsWhenTheStoreCannotBeWritten)
{
    // A plain file at the store folder's path makes the store unwritable, and regUninstaller
    // reports this only as false.
    kova_test::writeFile(home() / ".config/skyharbor-launcher", "a file, not a folder");
    EXPECT_FALSE(Misc::regUninstaller("Game", "1", "Game", "u", "/opt/game", "i"));
}

}  // namespace
