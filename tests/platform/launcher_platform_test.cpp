/*
 * Tests the launcher platform facade inside the fixture's private desktop home, where the key
 * store, the applications folder and mimeapps.list all live below home(). Each registry test seeds
 * keys straight through KeyStore, calls the facade, then reads the store and the written desktop
 * files back. The put and text helpers of RegistryInfoTest wrap those store calls, so checks
 * compare plain strings. The icon tests check both the icon text taken from a meta JSON file and
 * the exact error text of each failure.
 */
#include "platform/launcher_platform.h"

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_home.h"
#include "platform/key_store.h"
#include "platform/misc_registry.h"
#include "platform/misc_shell.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
namespace KeyStore = KOVA::Platform::KeyStore;
using KOVA::Core::LauncherPlatform;
using KeyStore::Hive;
using KeyStore::Status;
using KeyStore::Value;

class LauncherPlatformTest : public kova_test::DesktopHome {};

TEST_F(LauncherPlatformTest, IconPathIsTheIconText)
{
    kova_test::writeFile(root() / "meta.json", R"({"name": "Game", "icon": "icons/game one.png"})");
    EXPECT_EQ(LauncherPlatform::extractIconPathFromMetaJson(root() / "meta.json"), "icons/game one.png");
}

// The expected strings are the whole what() text of the thrown exception. Parse errors are matched
// by their start only: rfind(message, 0) returns 0 only when what() begins with message.
TEST_F(LauncherPlatformTest, IconPathFailuresCarryTheirErrorText)
{
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        std::string message;   // the whole message, or its start when `prefixOnly`
        bool prefixOnly;
    };
    const Case cases[] = {
        {"missing file", nullptr, "fail to read to file -  (: 200 - 110-2", false},
        {"no icon member", R"({"name": "Game"})", " (: 200 - 111 - 002- Bad any_cast", false},
        {"icon is a number", R"({"icon": 42})", " (: 200 - 111 - 002- Bad any_cast", false},
        {"empty file", "", " (: 200 - 111 - 002- Bad any_cast", false},
        {"not JSON", "icon = game.png", " (: 200 - 110- [json.exception.parse_error.", true},
        {"cut short", R"({"icon": "game.png")", " (: 200 - 110- [json.exception.parse_error.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root() / "meta.json";
        // Every case reuses one file name, so it is removed first; otherwise the nullptr case
        // would still find the previous case's file.
        fs::remove(file);
        if (c.contents)
            kova_test::writeFile(file, c.contents);
        try {
            LauncherPlatform::extractIconPathFromMetaJson(file);
            // Reached only when no exception is thrown. A throw whose type does not derive from
            // std::exception escapes the catch and fails the test instead.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            if (c.prefixOnly)
                EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
            else
                EXPECT_EQ(what, c.message);
        }
    }
}

// kMatching is a cache value name that joins the updater and helper paths with '|'. kUpdaterOnly
// names the updater alone. The pair shows that the update renames only the first one.
class RegistryInfoTest : public LauncherPlatformTest {
protected:
    static constexpr const char* kSpacedKey =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Skyharbor Launcher_is1";
    static constexpr const char* kSchemeKey = "kovalauncher\\shell\\open\\command";
    static constexpr const char* kCacheKey = "Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache";
    static constexpr const char* kMatching =
        "C:\\Launcher\\Kova_Updater.exe|C:\\Launcher\\SkyharborLauncherHelper.exe.FriendlyAppName";
    static constexpr const char* kUpdaterOnly = "C:\\Launcher\\Kova_Updater.exe.FriendlyAppName";

    // An ASSERT inside a void helper returns only from the helper, so the calling test keeps
    // running after a failed put.
    static void put(Hive hive, const std::string& key, const std::string& name, const std::string& text)
    {
        ASSERT_EQ(KeyStore::writeValues(hive, key, {{name, text}}, true), Status::Ok);
    }
    // "<missing>" covers every status other than Ok. std::get throws bad_variant_access if the
    // stored value is a number instead of text.
    static std::string text(Hive hive, const std::string& key, const std::string& name)
    {
        Value value;
        if (KeyStore::readValue(hive, key, name, value) != Status::Ok)
            return "<missing>";
        return std::get<std::string>(value);
    }
    static bool update()
    {
        // The spaces in both paths check quoting. The scheme command is expected with the program
        // quoted and "%1" after it.
        return LauncherPlatform::updateLauncherRegstryInfo("Skyharbor Launcher", "2.1.0", "/opt/Skyharbor Launcher",
                                                           "/opt/Skyharbor Launcher/Kova_Launcher.exe");
    }
    fs::path handlerFile() const { return home() / ".local/share/applications" / KOVA::Platform::Misc::kSchemeHandlerFile; }
};

TEST_F(RegistryInfoTest, WritesIntoExistingKeysOnly)
{
    // On an empty store the update still reports success, yet it creates no key and no handler
    // file. It only rewrites keys that already exist.
    EXPECT_TRUE(update());
    for (const char* key : {kSpacedKey, KOVA::Platform::Misc::kLauncherUninstallKey})
        EXPECT_EQ(KeyStore::openKey(Hive::LocalMachine, key), Status::NoKey) << key;
    EXPECT_EQ(KeyStore::openKey(Hive::ClassesRoot, kSchemeKey), Status::NoKey);
    EXPECT_FALSE(fs::exists(handlerFile()));
}

TEST_F(RegistryInfoTest, RewritesTheLauncherEntries)
{
    put(Hive::LocalMachine, kSpacedKey, "DisplayName", "old");
    put(Hive::LocalMachine, KOVA::Platform::Misc::kLauncherUninstallKey, "DisplayVersion", "1.0");
    // The scheme key exists but holds no value; the update must fill its default value, named "".
    ASSERT_EQ(KeyStore::createKey(Hive::ClassesRoot, kSchemeKey), Status::Ok);
    put(Hive::ClassesRoot, kCacheKey, kMatching, "Kova Updater");
    put(Hive::ClassesRoot, kCacheKey, kUpdaterOnly, "Kova Updater");

    EXPECT_TRUE(update());

    EXPECT_EQ(text(Hive::LocalMachine, kSpacedKey, "DisplayName"), "Skyharbor Launcher");
    EXPECT_EQ(text(Hive::LocalMachine, kSpacedKey, "DisplayVersion"), "2.1.0");
    // The uninstall key with the spaced name gets name and version but no InstallLocation; only
    // the launcher's own key gets all three.
    EXPECT_EQ(text(Hive::LocalMachine, kSpacedKey, "InstallLocation"), "<missing>");
    const char* launcherKey = KOVA::Platform::Misc::kLauncherUninstallKey;
    EXPECT_EQ(text(Hive::LocalMachine, launcherKey, "DisplayName"), "Skyharbor Launcher");
    EXPECT_EQ(text(Hive::LocalMachine, launcherKey, "DisplayVersion"), "2.1.0");
    EXPECT_EQ(text(Hive::LocalMachine, launcherKey, "InstallLocation"), "/opt/Skyharbor Launcher");
    EXPECT_EQ(text(Hive::ClassesRoot, kSchemeKey, ""), "\"/opt/Skyharbor Launcher/Kova_Launcher.exe\" \"%1\"");
    // Only the cache value whose name matches both programs takes the new name. The updater-only
    // entry keeps its old text.
    EXPECT_EQ(text(Hive::ClassesRoot, kCacheKey, kMatching), "Skyharbor Launcher");
    EXPECT_EQ(text(Hive::ClassesRoot, kCacheKey, kUpdaterOnly), "Kova Updater");

    // The desktop hands kovalauncher: addresses to the launcher.
    const std::string handler = kova_test::readAll(handlerFile());
    EXPECT_NE(handler.find("\nExec=\"/opt/Skyharbor Launcher/Kova_Launcher.exe\" %u\n"), std::string::npos) << handler;
    EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/kovalauncher;\n"), std::string::npos) << handler;
    EXPECT_EQ(kova_test::readAll(home() / ".config/mimeapps.list"),
              std::string("[Default Applications]\nx-scheme-handler/kovalauncher=") +
                  KOVA::Platform::Misc::kSchemeHandlerFile + ";\n");
}

// The result follows the cache renaming. It is true when there is nothing to rename, and false
// when the ClassesRoot document cannot be read. In that case the damaged document is left byte for
// byte.
TEST_F(RegistryInfoTest, ResultIsTheShellCacheRenaming)
{
    put(Hive::ClassesRoot, kCacheKey, kUpdaterOnly, "Kova Updater");
    EXPECT_TRUE(update());  // nothing to rename
    EXPECT_EQ(text(Hive::ClassesRoot, kCacheKey, kUpdaterOnly), "Kova Updater");

    const std::string damaged = "{ damaged";
    kova_test::writeFile(KeyStore::hiveFile(Hive::ClassesRoot), damaged);
    EXPECT_FALSE(update());
    EXPECT_EQ(kova_test::readAll(KeyStore::hiveFile(Hive::ClassesRoot)), damaged);
}

// The facade hands each call to the layer below unchanged.
TEST_F(LauncherPlatformTest, ForwardersReachTheLayerBelow)
{
    // With nothing installed, any required runtime version counts as lower.
    EXPECT_TRUE(LauncherPlatform::isVCRedistVersionLower(14, 30));  // nothing installed
    EXPECT_TRUE(LauncherPlatform::setAppRegVersion(1, 2, 3, 4));
    // The version is written by setAppRegVersion and read back through the store, so 1, 2, 3, 4
    // must arrive in the same order.
    int v[4] = {};
    EXPECT_TRUE(LauncherPlatform::getAppRegVersion(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(LauncherPlatform::regUninstaller("Game", "", "Game", "u", "/opt/game", "i"));
    EXPECT_EQ(LauncherPlatform::getInstalledLauncherPath(), "");

    EXPECT_TRUE(LauncherPlatform::createLauncherShortCut("Game", "", "--run"));
    EXPECT_TRUE(LauncherPlatform::isLauncherShortCutLnk("Game"));
    LauncherPlatform::deleteLauncherShortCut("Game");
    EXPECT_FALSE(LauncherPlatform::isLauncherShortCutLnk("Game"));

    kova_test::writeFile(root() / "a.txt", "a");
    EXPECT_TRUE(LauncherPlatform::copyFile((root() / "a.txt").string(), (root() / "b.txt").string(), true));
    // The same copy a second time, with b.txt now present and the same flag, returns false. The
    // content of b.txt is checked at the end.
    EXPECT_FALSE(LauncherPlatform::copyFile((root() / "a.txt").string(), (root() / "b.txt").string(), true));
    EXPECT_EQ(LauncherPlatform::getDefaultInstallPath(), (home() / ".local/share").string());
    // Only checks that the disk holding root() reports some free space.
    EXPECT_GT(LauncherPlatform::getDiskRemainSize(root().string()), 0.0);
    LauncherPlatform::changeFilePermission((root() / "a.txt").string());
    EXPECT_EQ(kova_test::readAll(root() / "b.txt"), "a");
}

}  // namespace
