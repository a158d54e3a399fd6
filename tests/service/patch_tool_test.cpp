/*
 * Tests `LauncherPatchMakerTool` by calling its steps one at a time after `init` has been given a
 * configuration pointer. Each test works in its own temporary folder. `StandinProcess` from test
 * support plays the server from a JSON scenario and records each request it gets, so a test can
 * check how far the tool went. Calling `stop()` before a step makes that step return -1 with the
 * abort message. `refusedListedPath` and `printablePath` are checked directly as plain functions.
 */
#include "service/patch_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/patch_config.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using KOVA::Service::LauncherPatchMakerTool;
using KOVA::Service::LauncherPatchToolConfig;
using KOVA::Service::refusedListedPath;

namespace {

class PatchToolTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = kova_test::makeTempDir("patchtool"); }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

}  // namespace

TEST(PatchToolIdentity, NameAndVersion)
{
    LauncherPatchMakerTool tool;
    EXPECT_EQ(tool.getName(), "Patch File Maker App");
    // The `rfind` at position 0 checks only the prefix; the rest of the text follows it and is not
    // compared.
    EXPECT_EQ(tool.getVersionText().rfind("Patch File Maker App 1.0.8.0 Compiled on ", 0), 0u);
}

TEST_F(PatchToolTest, CountFilesCountsFolderLinksOnMacBuildsOnly)
{
    fs::create_directories(dir_ / "cur/sub/cache");
    std::ofstream(dir_ / "cur/a.bin") << "a";
    std::ofstream(dir_ / "cur/sub/b.bin") << "b";
    std::ofstream(dir_ / "cur/sub/cache/c.bin") << "c";  // counted, though the walk skips it
    fs::create_symlink("a.bin", dir_ / "cur/file_link");
    fs::create_directory_symlink("sub", dir_ / "cur/folder_link");

    struct Case {
        int platform;
        int count;
    };
    // Platform 0 counts 4: the three regular files, the cache one included, plus the file link.
    // Platform 1 also counts the folder link, giving 5. The link is counted once and not followed,
    // since `b.bin` and `c.bin` would otherwise be counted twice.
    for (const Case c : {Case{0, 4}, Case{1, 5}}) {
        SCOPED_TRACE(c.platform);
        LauncherPatchToolConfig config;
        config.platform = c.platform;
        LauncherPatchMakerTool tool;
        tool.init(&config);
        EXPECT_EQ(tool.countFiles(dir_ / "cur"), c.count);
    }
}

TEST_F(PatchToolTest, CountFilesEndsAtAStop)
{
    fs::create_directories(dir_ / "cur");
    std::ofstream(dir_ / "cur/a.bin") << "a";
    LauncherPatchToolConfig config;
    LauncherPatchMakerTool tool;
    tool.init(&config);
    // `stop()` is called before the step, so `countFiles` returns -1 at once and sets the abort
    // message.
    tool.stop();
    EXPECT_EQ(tool.countFiles(dir_ / "cur"), -1);
    EXPECT_EQ(tool.getErrorMessage(), "[ERROR] Abort to the process....");
}

TEST_F(PatchToolTest, StopEndsValidationBeforeTheFirstRecord)
{
    kova_test::writeFile(dir_ / "prev/a.bin", "a");
    fs::create_directories(dir_ / "cur");
    fs::create_directories(dir_ / "out");
    const nlohmann::json scenario = {
        {"applications",
         {{"mygame", {{"builds", {{"1.0", {{"folder", (dir_ / "prev").string()}}}}}}}}}};
    kova_test::StandinProcess service(scenario.dump());
    service.applyEnv();

    LauncherPatchToolConfig config;
    // The first argument stands for the program name, as in a real argv. `parse` returns 0 on
    // success, and `errorText` is shown on failure.
    kova_test::Argv args({"sbflPtc", "-appid=mygame", "-v=1.0", "-prePath=" + (dir_ / "prev").string(),
                          "-nextPath=" + (dir_ / "cur").string(), "-patchPath=" + (dir_ / "out").string()});
    ASSERT_EQ(config.parse(args.argc(), args.argv()), 0) << config.errorText;
    LauncherPatchMakerTool tool;
    std::vector<std::string> lines;
    tool.setLogCallback([&lines](std::string& line) { lines.push_back(line); });
    tool.init(&config);
    tool.stop();

    EXPECT_EQ(tool.validatePreviousFiles(), -1);
    EXPECT_EQ(tool.getErrorMessage(), "[ERROR] Abort to the process....");
    // The only line logged is the stopping notice; no file gets a line.
    EXPECT_EQ(lines, std::vector<std::string>{"Stopping the process...."});
    EXPECT_EQ(service.records().size(), 1u);  // the list was fetched, no file checked
}

TEST_F(PatchToolTest, ListedPathsThatMayNotBeOpened)
{
    fs::create_directories(dir_ / "prev/data");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "prev/escape");
    fs::create_directory_symlink("data", dir_ / "prev/inner");

    struct Case {
        std::string path;
        std::string refusal;  // "" when the path may be opened
    };
    // Relative paths that stay inside the folder pass, even when the target is missing or a link
    // ("inner") leads back inside. Absolute paths, any climb through "..", control characters, and
    // a link leading out are each refused with their own text. "data/.." is refused even though it
    // ends at the folder itself.
    const Case cases[] = {
        {"data/a.pak", ""},
        {"./data/./a.pak", ""},
        {"missing/deeper/file", ""},
        {"inner/a.pak", ""},
        {"/etc/passwd", "is absolute"},
        {"../secret", "leads out of its folder through \"..\""},
        {"data/../../secret", "leads out of its folder through \"..\""},
        {"data/..", "leads out of its folder through \"..\""},
        {"bad\nname", "holds a control character"},
        {std::string("nul\0byte", 8), "holds a control character"},
        {"escape/file", "leads outside the previous version folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refusedListedPath(dir_ / "prev", c.path), c.refusal);
    }
    // Control characters come out as \x followed by two uppercase hex digits: the newline becomes
    // \x0A and ESC becomes \x1B.
    EXPECT_EQ(KOVA::Service::printablePath("a\nb\x1b"), "a\\x0Ab\\x1B");
}

TEST_F(PatchToolTest, StepsWithoutAPatchConfigurationFail)
{
    // A plain `LauncherToolConfig` is not a patch configuration, so `run` fails with the message
    // below instead of working from it.
    KOVA::Service::LauncherToolConfig plain;
    LauncherPatchMakerTool tool;
    tool.init(&plain);
    EXPECT_NE(tool.run(false), 0);
    EXPECT_EQ(tool.getErrorMessage(), "[ERROR] The patch tool was started without its configuration.");
}

// A front end that fills the folders itself, without a parse, is refused by
// the tool before it asks the server anything or writes a file.
TEST_F(PatchToolTest, APatchFolderInsideTheCurrentFolderEndsTheRunBeforeAnyRequest)
{
    kova_test::writeFile(dir_ / "prev/a.bin", "a");
    kova_test::writeFile(dir_ / "cur/a.bin", "changed");
    const nlohmann::json scenario = {
        {"applications",
         {{"mygame", {{"builds", {{"1.0", {{"folder", (dir_ / "prev").string()}}}}}}}}}};
    kova_test::StandinProcess service(scenario.dump());
    service.applyEnv();

    LauncherPatchToolConfig config;
    config.appId = "mygame";
    config.version = "1.0";
    config.prePath = dir_ / "prev";
    config.nextPath = dir_ / "cur";
    // The patch folder is the current folder itself.
    config.patchPath = dir_ / "cur";
    LauncherPatchMakerTool tool;
    std::vector<std::string> lines;
    tool.setLogCallback([&lines](std::string& line) { lines.push_back(line); });
    tool.init(&config);

    // The check ends the run with `kMissingPatchPath`, and the message names the folder that holds
    // the patch folder.
    EXPECT_EQ(tool.run(false), LauncherPatchToolConfig::kMissingPatchPath);
    EXPECT_EQ(tool.getErrorMessage(), "[ERROR] " + (dir_ / "cur").string() + " is the current version folder " +
                                          (dir_ / "cur").string() +
                                          "; the patch folder must lie outside both version folders!");
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(service.records().empty());
    EXPECT_EQ(kova_test::filesBelow(dir_ / "cur"), std::set<std::string>{"a.bin"});
}
