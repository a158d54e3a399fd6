/*
 * Tests LauncherPatchToolConfig: its default folders, how parse turns switches into folders, app
 * id, version, a result code and an error text, and how the patch folder is checked against the
 * two version folders, including under low open-descriptor limits. The fixture makes a fresh
 * temporary folder holding old, new, out and with=sign folders plus a one-byte file.bin, and
 * removes it all afterwards. Case tables write paths with a {dir} placeholder that replaceDir
 * turns into that folder before parse sees them and before the expected error text is compared.
 */
#include "service/patch_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/machine_info.h"
#include "support/descriptor_limit.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using KOVA::Service::LauncherPatchToolConfig;
using kova_test::Argv;

namespace {

// Replaces every {dir} in text with dir, so "{dir}/old" with dir "/tmp/p" gives "/tmp/p/old"; text
// without the key comes back unchanged.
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
        // with=sign lets a case check that only the first equals sign splits a switch from its
        // value.
        for (const char* name : {"old", "new", "out", "with=sign"})
            fs::create_directory(fs::path(dir_) / name);
        // A regular file, so a case can show that a file given as a folder switch still counts as
        // existing.
        std::ofstream(fs::path(dir_) / "file.bin") << "x";
    }
    // remove_all also takes away the links and nested chains that single tests add below the
    // folder.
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
    // The defaults must name folders that are present, or the parse below could not pass without
    // folder switches.
    for (const fs::path& folder : {config.prePath, config.nextPath, config.patchPath})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;

    // Only app id and version are given, so parse has to accept the default folders unchanged.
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
    // Missing previous, current and patch folders give -101, -102 and -103; with both previous and
    // patch missing the previous folder is reported, so previous is checked first. An empty value
    // leaves kSwitchMarker as the path.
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
        // parse also keeps its return code in result, so both are compared.
        EXPECT_EQ(config.result, c.code);
        EXPECT_EQ(config.errorText, replaceDir(c.errorText, dir_));
    }
}

TEST_F(PatchConfigTest, LaterParseKeepsFoldersAndClearsAnEarlierFailure)
{
    LauncherPatchToolConfig config;
    Argv first({"sbflPtc", "-prePath=" + dir_ + "/old", "-nextPath=" + dir_ + "/new",
                "-patchPath=" + dir_ + "/missing"});
    // The second parse only means something after a failed first one, so the test stops here if it
    // did not fail.
    ASSERT_EQ(config.parse(first.argc(), first.argv()), -103);

    // The vector form is the one the windowed program uses.
    Argv second({"sbflPtc", "-patchPath=" + dir_ + "/out"});
    EXPECT_EQ(config.parse(second.vector()), 0);
    EXPECT_EQ(config.errorText, "");
    // Folders not named by the second parse keep the values from the first.
    EXPECT_EQ(config.prePath, fs::path(dir_) / "old");
    EXPECT_EQ(config.nextPath, fs::path(dir_) / "new");
    EXPECT_EQ(config.patchPath, fs::path(dir_) / "out");
}

// The walk reads the version folders and writes the patch folder; a patch
// folder that is one of them, or lies inside one, would be read back.
TEST_F(PatchConfigTest, APatchFolderInsideAVersionFolderIsRefused)
{
    // new/out lies inside the current folder, old_link reaches old through a link, and
    // new/out/back leads back up to the test folder, so through it the patch folder holds both
    // version folders.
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
        // Accepted cases expect 0; every refused one expects kMissingPatchPath.
        const int expected = c.errorText.empty() ? 0 : LauncherPatchToolConfig::kMissingPatchPath;
        EXPECT_EQ(config.parse(argv.argc(), argv.argv()), expected);
        EXPECT_EQ(config.errorText, replaceDir(c.errorText, dir_));
        // patchFolderProblem has to give the same text that parse stored.
        EXPECT_EQ(config.patchFolderProblem(), config.errorText);
    }
}

// Three levels of 400 folders side by side in the current version under a
// limit of 256 open descriptors: folders waiting their turn hold none, so
// the check compares every folder of both versions, and the folders it
// hands the sweep are all of them.
TEST_F(PatchConfigTest, EveryFolderOfAWideVersionIsComparedUnderALowDescriptorLimit)
{
    const fs::path dir(dir_);
    kova_test::makeNestedLevels(dir / "new", 3, 400);
    fs::create_directories(dir / "old/a/b");
    std::vector<KOVA::Core::FileId> expected;
    for (const char* version : {"old", "new"}) {
        // stat follows links, so each folder's FileId is that of the folder itself.
        const auto idOf = [](const fs::path& folder) {
            struct stat status {};
            EXPECT_EQ(::stat(folder.c_str(), &status), 0) << folder;
            return KOVA::Core::FileId::of(status);
        };
        expected.push_back(idOf(dir / version));
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir / version))
            expected.push_back(idOf(entry.path()));
    }
    // Sorted, because versionFolders is compared as a whole and has to come back in the same
    // order.
    std::sort(expected.begin(), expected.end());
    // 3 for old, old/a and old/a/b, 1 for new and 3 * 400 below new, so 1204 folders and no files.
    ASSERT_EQ(expected.size(), 3u + 1 + 3 * 400);

    LauncherPatchToolConfig config;
    config.prePath = dir / "old";
    config.nextPath = dir / "new";
    config.patchPath = dir / "out";
    LauncherPatchToolConfig::PatchFolderCheck check;
    {
        // The limit lasts only for this block and is lifted before the comparisons; applied is
        // asserted so the test never passes without the limit in force.
        const kova_test::ScopedDescriptorLimit limit(256);
        ASSERT_TRUE(limit.applied());
        check = config.checkPatchFolder();
    }
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.versionFolders, expected);
}

// A folder the check cannot open for want of descriptors (a chain of
// folders deeper than the descriptors left), in a version folder or below
// the patch folder, is a problem that names it, not a folder passed by.
TEST_F(PatchConfigTest, AFolderThatCannotBeOpenedForWantOfDescriptorsIsAProblem)
{
    struct Row {
        const char* name;
        const char* chainIn;  // below the test's folder
    };
    const Row rows[] = {
        {"in the current version", "new"},
        {"below the patch folder", "out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path below;
        // A chain 40 folders deep, deeper than the descriptors limitLeaving(10) allows.
        for (int level = 0; level < 40; ++level)
            below /= "d";
        fs::create_directories(fs::path(dir_) / row.chainIn / below);
        LauncherPatchToolConfig config;
        config.prePath = fs::path(dir_) / "old";
        config.nextPath = fs::path(dir_) / "new";
        config.patchPath = fs::path(dir_) / "out";

        LauncherPatchToolConfig::PatchFolderCheck check;
        {
            const kova_test::ScopedDescriptorLimit limit(kova_test::limitLeaving(10));
            ASSERT_TRUE(limit.applied());
            check = config.checkPatchFolder();
        }
        // (/d)+ takes any depth, since how far down the open fails depends on the descriptors at
        // hand.
        const std::regex expected(dir_ + "/" + row.chainIn +
                                  "(/d)+ could not be opened to compare the patch folder with the version folders: "
                                  "Too many open files; nothing is written until every folder can be compared!");
        EXPECT_TRUE(std::regex_match(check.problem, expected)) << check.problem;
        // With the limit lifted the same folders compare without a problem, so the earlier problem
        // came only from the lack of descriptors.
        EXPECT_EQ(config.patchFolderProblem(), "") << "with descriptors enough, the folders are compared";
        // The chain goes away so that the next row starts without it.
        fs::remove_all(fs::path(dir_) / row.chainIn / "d");
    }
}

TEST_F(PatchConfigTest, ARefusedPlatformSettingEndsTheParseBeforeTheFolders)
{
    // ScopedEnv sets LAUNCHER_PLATFORM for this test only; the value X is refused.
    kova_test::ScopedEnv platform("LAUNCHER_PLATFORM", "X");
    LauncherPatchToolConfig config;
    Argv args({"sbflPtc", "-appid=game", "-v=1.0", "-prePath=" + dir_ + "/missing"});
    // prePath is missing as well, yet the error has to name the platform setting, so that setting
    // is checked before the folders.
    EXPECT_NE(config.parse(args.argc(), args.argv()), 0);
    EXPECT_NE(config.errorText.find("LAUNCHER_PLATFORM"), std::string::npos) << config.errorText;
}
