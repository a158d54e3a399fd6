#include "service/patch_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine_info.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using KOVA::Service::LauncherPatchToolConfig;
using kova_test::Argv;

namespace {

std::string replaceDir(std::string text, const std::string& dir)
{
    const std::string key = "{dir}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), dir);
    return text;
}

class PatchConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("patchconfig");
        for (const char* name : {"old", "new", "out", "with=sign"})
            fs::create_directory(fs::path(dir_) / name);
        std::ofstream(fs::path(dir_) / "file.bin") << "x";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
};

}  // namespace

TEST(PatchConfigDefaults, FoldersBesideTheExecutableExistAndPass)
{
    LauncherPatchToolConfig config;
    const fs::path exeFolder = KOVA::Platform::Misc::getCurrentPath();
    EXPECT_EQ(config.prePath, exeFolder / "Pre_Version_Folder");
    EXPECT_EQ(config.nextPath, exeFolder / "Cur_Version_Folder");
    EXPECT_EQ(config.patchPath, exeFolder / "Patch_Files_Folder");
    for (const fs::path& folder : {config.prePath, config.nextPath, config.patchPath})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;

    Argv args({"sbflPtc", "-appid=game", "-v=1.0.0"});
    EXPECT_EQ(config.parse(args.argc(), args.argv()), 0);
    EXPECT_EQ(config.errorText, "");
    EXPECT_EQ(config.appId, "game");
    EXPECT_EQ(config.version, "1.0.0");
}

TEST_F(PatchConfigTest, FolderSwitches)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int code;
        std::string errorText;
    };
    const Case cases[] = {
        {"all three exist", {"-prePath={dir}/old", "-nextPath={dir}/new", "-patchPath={dir}/out"}, 0, ""},
        {"missing current folder", {"-prePath={dir}/old", "-nextPath={dir}/missing"}, -102,
         "{dir}/missing directory does not exist!"},
        {"previous decides before patch", {"-prePath={dir}/gone", "-patchPath={dir}/lost"}, -101,
         "{dir}/gone directory does not exist!"},
        {"missing patch folder", {"-patchPath={dir}/lost"}, -103, "{dir}/lost directory does not exist!"},
        {"switch without value is the marker", {"-patchPath="}, -103,
         LauncherPatchToolConfig::kSwitchMarker + " directory does not exist!"},
        {"a file counts as existing", {"-prePath={dir}/file.bin"}, 0, ""},
        {"value holding an equals sign", {"-nextPath={dir}/with=sign"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherPatchToolConfig config;
        std::vector<std::string> args{"sbflPtc"};
        for (const std::string& a : c.args)
            args.push_back(replaceDir(a, dir_));
        Argv argv(args);
        EXPECT_EQ(config.parse(argv.argc(), argv.argv()), c.code);
        EXPECT_EQ(config.result, c.code);
        EXPECT_EQ(config.errorText, replaceDir(c.errorText, dir_));
    }
}

TEST_F(PatchConfigTest, LaterParseKeepsFoldersAndClearsAnEarlierFailure)
{
    LauncherPatchToolConfig config;
    Argv first({"sbflPtc", "-prePath=" + dir_ + "/old", "-nextPath=" + dir_ + "/new",
                "-patchPath=" + dir_ + "/missing"});
    ASSERT_EQ(config.parse(first.argc(), first.argv()), -103);

    // The vector form is the one the windowed program uses.
    Argv second({"sbflPtc", "-patchPath=" + dir_ + "/out"});
    EXPECT_EQ(config.parse(second.vector()), 0);
    EXPECT_EQ(config.errorText, "");
    EXPECT_EQ(config.prePath, fs::path(dir_) / "old");
    EXPECT_EQ(config.nextPath, fs::path(dir_) / "new");
    EXPECT_EQ(config.patchPath, fs::path(dir_) / "out");
}

// The walk reads the version folders and writes the patch folder; a patch
// folder that is one of them, or lies inside one, would be read back.
TEST_F(PatchConfigTest, APatchFolderInsideAVersionFolderIsRefused)
{
    fs::create_directories(fs::path(dir_) / "new/out");
    fs::create_directory(fs::path(dir_) / "old2");
    fs::create_directory_symlink(fs::path(dir_) / "old", fs::path(dir_) / "old_link");
    fs::create_directory_symlink(dir_, fs::path(dir_) / "new/out/back");
    const std::string outside = "; the patch folder must lie outside both version folders!";
    struct Case {
        std::string name;
        std::string patch;
        std::string errorText;  // "" when the folder is accepted
    };
    const Case cases[] = {
        {"the previous folder itself", "{dir}/old", "{dir}/old is the previous version folder {dir}/old" + outside},
        {"inside the current folder", "{dir}/new/out",
         "{dir}/new/out lies inside the current version folder {dir}/new" + outside},
        {"the current folder through dot components", "{dir}/old/../new",
         "{dir}/old/../new is the current version folder {dir}/new" + outside},
        {"the previous folder through a link", "{dir}/old_link",
         "{dir}/old_link is the previous version folder {dir}/old" + outside},
        {"the previous folder with a trailing separator", "{dir}/old/",
         "{dir}/old/ is the previous version folder {dir}/old" + outside},
        {"the folder holding both", "{dir}", "{dir} holds the previous version folder {dir}/old" + outside},
        {"the folder holding both, through a link below one of them", "{dir}/new/out/back",
         "{dir}/new/out/back holds the previous version folder {dir}/old" + outside},
        {"a sibling whose name starts alike", "{dir}/old2", ""},
        {"a folder of its own", "{dir}/out", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherPatchToolConfig config;
        Argv argv({"sbflPtc", "-prePath=" + dir_ + "/old", "-nextPath=" + dir_ + "/new",
                   "-patchPath=" + replaceDir(c.patch, dir_)});
        const int expected = c.errorText.empty() ? 0 : LauncherPatchToolConfig::kMissingPatchPath;
        EXPECT_EQ(config.parse(argv.argc(), argv.argv()), expected);
        EXPECT_EQ(config.errorText, replaceDir(c.errorText, dir_));
        EXPECT_EQ(config.patchFolderProblem(), config.errorText);
    }
}

TEST_F(PatchConfigTest, ARefusedPlatformSettingEndsTheParseBeforeTheFolders)
{
    kova_test::ScopedEnv platform("LAUNCHER_PLATFORM", "X");
    LauncherPatchToolConfig config;
    Argv args({"sbflPtc", "-appid=game", "-v=1.0", "-prePath=" + dir_ + "/missing"});
    EXPECT_NE(config.parse(args.argc(), args.argv()), 0);
    EXPECT_NE(config.errorText.find("LAUNCHER_PLATFORM"), std::string::npos) << config.errorText;
}
