// The previous-file check's way to a listed file: opened below the previous
// folder where the kernel resolves it there on its own, looked at by its
// path (refusedListedPath, existence, digest) everywhere else, with the
// same outcome either way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/new_file.h"
#include "service/patch_config.h"
#include "service/patch_tool.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using KOVA::Core::Descriptor;
using KOVA::Service::LauncherPatchMakerTool;
using KOVA::Service::LauncherPatchToolConfig;
using KOVA::Service::openListedFile;
using KOVA::Service::refusedListedPath;

namespace {

// prev/ holds a file, links that stay inside, links that lead out, one that
// leads out and comes back, a named pipe and a dangling link.
class ListedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kova_test::makeTempDir("listedfile");
        prev_ = dir_ / "prev";
        kova_test::writeFile(prev_ / "data/a.pak", "a");
        kova_test::writeFile(dir_ / "elsewhere/x.pak", "x");
        fs::create_directory_symlink("data", prev_ / "inner");
        fs::create_symlink("data/a.pak", prev_ / "alink");
        fs::create_directory_symlink(dir_ / "elsewhere", prev_ / "escape");
        fs::create_symlink("../elsewhere/x.pak", prev_ / "outlink");
        fs::create_directory_symlink("../prev/data", prev_ / "roundabout");
        fs::create_symlink((prev_ / "data/a.pak").string(), prev_ / "absolute_inside");
        fs::create_symlink("data/missing", prev_ / "dangling");
        ASSERT_EQ(::mkfifo((prev_ / "pipe").c_str(), 0600), 0);
        folder_ = Descriptor(::open(prev_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folder_.fd(), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, prev_;
    Descriptor folder_;
};

}  // namespace

TEST_F(ListedFileTest, OpensOnlyFilesTheKernelFindsBelowTheFolder)
{
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {"data/a.pak", true},
        {"./data/./a.pak", true},
        {"data//a.pak", true},
        {"inner/a.pak", true},
        {"alink", true},
        // Accepted by the path check, but the kernel alone does not take
        // them: the caller looks at them by their path.
        {"roundabout/a.pak", false},
        {"absolute_inside", false},
        // Refused either way.
        {"escape/x.pak", false},
        {"outlink", false},
        {"/etc/passwd", false},
        {"../elsewhere/x.pak", false},
        {"data/../../elsewhere/x.pak", false},
        {"bad\nname", false},
        {std::string("data/a.pak\0x", 12), false},
        // Nothing to digest there.
        {"", false},
        {"data", false},
        {"data/a.pak/", false},
        {"pipe", false},  // never waited on
        {"dangling", false},
        {"missing/a.pak", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Descriptor file = openListedFile(folder_.fd(), c.path);
        ASSERT_EQ(file.fd() >= 0, c.opens);
        if (!c.opens)
            continue;
        // What it opens is what the path names, and the path check takes it.
        EXPECT_EQ(refusedListedPath(prev_, c.path), "");
        struct stat opened {}, named {};
        ASSERT_EQ(::fstat(file.fd(), &opened), 0);
        ASSERT_EQ(::stat((prev_.string() + "/" + c.path).c_str(), &named), 0);
        EXPECT_EQ(opened.st_dev, named.st_dev);
        EXPECT_EQ(opened.st_ino, named.st_ino);
        char byte = 0;
        EXPECT_EQ(::read(file.fd(), &byte, 1), 1);
        EXPECT_EQ(byte, 'a');
    }
}

// The whole check, files reached by either way: the same lines and the
// same outcome as a check by path alone gives.
TEST_F(ListedFileTest, PreviousFileCheckGivesTheSameOutcomeEitherWay)
{
    const std::string a = kova_test::sha1Hex("a");
    const auto record = [](const std::string& path, const std::string& hash) {
        return nlohmann::json{{"path", path}, {"fileHash", hash}, {"fileSize", 1}};
    };
    struct Case {
        const char* name;
        std::vector<nlohmann::json> files;
        int result;
        std::string error;  // the error text's start; "" for none
        int lines;          // checking lines logged
    };
    const std::string where = prev_.string() + "/";
    const Case cases[] = {
        {"every way in",
         {record("data/a.pak", a), record("inner/a.pak", a), record("alink", a), record("roundabout/a.pak", a),
          record("absolute_inside", a)},
         0,
         "",
         5},
        {"changed file opened below the folder",
         {record("data/a.pak", a), record("inner/a.pak", kova_test::sha1Hex("b"))},
         LauncherPatchMakerTool::kHashMismatch,
         "Failed to hash check previous file: " + where + "inner/a.pak",
         2},
        {"changed file looked at by its path",
         {record("roundabout/a.pak", kova_test::sha1Hex("b"))},
         LauncherPatchMakerTool::kHashMismatch,
         "Failed to hash check previous file: " + where + "roundabout/a.pak",
         1},
        {"missing file", {record("data/missing.pak", a)}, LauncherPatchMakerTool::kPreviousFileMissing,
         "Failed to find file: " + where + "data/missing.pak", 1},
        {"folder", {record("data", a)}, LauncherPatchMakerTool::kHashMismatch,
         "Failed to hash check previous file: " + where + "data", 1},
        {"link out of the folder", {record("data/a.pak", a), record("outlink", kova_test::sha1Hex("x"))},
         LauncherPatchMakerTool::kFileListFailed,
         "Failed to get game file information according to appid and game version.\nThe file list names "
         "the path \"outlink\", which leads outside the previous version folder.",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json scenario = {
            {"applications", {{"mygame", {{"builds", {{"1.0", {{"files", c.files}}}}}}}}}};
        kova_test::StandinProcess service(scenario.dump());
        service.applyEnv();
        LauncherPatchToolConfig config;
        kova_test::Argv args({"sbflPtc", "-appid=mygame", "-v=1.0", "-prePath=" + prev_.string(),
                              "-nextPath=" + (dir_ / "cur").string(), "-patchPath=" + (dir_ / "out").string()});
        fs::create_directories(dir_ / "cur");
        fs::create_directories(dir_ / "out");
        ASSERT_EQ(config.parse(args.argc(), args.argv()), 0) << config.errorText;
        LauncherPatchMakerTool tool;
        std::vector<std::string> lines;
        tool.setLogCallback([&lines](std::string& line) { lines.push_back(line); });
        tool.init(&config);

        EXPECT_EQ(tool.validatePreviousFiles(), c.result);
        if (c.error.empty())
            EXPECT_EQ(tool.getErrorMessage(), "[ERROR] ");
        else
            EXPECT_EQ(tool.getErrorMessage().find(c.error), std::string("[ERROR] ").size())
                << tool.getErrorMessage();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines));
        for (int i = 0; i < c.lines; ++i) {
            EXPECT_EQ(lines[i], "[" + std::to_string(i + 1) + "/" + std::to_string(c.files.size()) +
                                    "] Checking file validity : " + c.files[i]["path"].get<std::string>());
        }
    }
}
