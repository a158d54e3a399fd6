/*
 * Tests for validateFileSize. It walks a folder and its subfolders, logs one line per file it
 * checks and skips files with the extensions .sh and .DS_Store. It returns -1 at the first file
 * larger than kMaxFileSize, or when a stop future is already ready. Each test gets a fresh folder
 * made with mkdtemp, and files are given their size with resize_file instead of being written.
 * With the platform setting "M", nothing is checked and 0 is returned even for a folder that does
 * not exist.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "service/launcher_tool.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using KOVA::Service::kMaxFileSize;
using KOVA::Service::validateFileSize;

// One byte over the limit, the smallest size that must fail.
constexpr unsigned long long kTooLarge = kMaxFileSize + 1;

// A private folder under $TMPDIR (or /tmp), removed afterwards. Large files
// are made sparse, so they cost no disk space.
class FileSizeCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TMPDIR is used only when it is set and not empty. Otherwise the folder goes under /tmp.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kova-size-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the path of the
        // created folder. A null return fails the setup.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps a cleanup failure from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path makeFile(const std::string& relative, unsigned long long size)
    {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        // Creates an empty file, with its parent folders made just before. The stream is closed at
        // once so that resize_file sets the length of a file nobody holds open.
        std::ofstream(path).close();
        fs::resize_file(path, size);
        return path;
    }

    // Runs the check and collects what it logged.
    int check(std::future<int>* stopFuture = nullptr)
    {
        logLines_.clear();
        // The first callback's output is discarded. The second collects the log lines, and
        // stopFuture may be null for a walk that cannot be stopped.
        return validateFileSize(
            root_.string(), [](std::string) {}, [this](std::string line) { logLines_.push_back(std::move(line)); },
            stopFuture);
    }

    // Log lines carry only the file name, not its path, as the subfolder test shows for "c" under
    // data/deep.
    static std::string validating(const std::string& name) { return " Validating file size : " + name; }
    static std::string exceeded(const std::string& name)
    {
        return "\nExceeded the allowed size (4294967295): " + name;
    }

    fs::path root_;
    std::vector<std::string> logLines_;
};

TEST_F(FileSizeCheck, EmptyFolderPasses)
{
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(logLines_.empty());
}

TEST_F(FileSizeCheck, LogsEveryCheckedFileByNameInSubfolders)
{
    makeFile("a.pak", 10);
    makeFile("data/b.bin", 0);
    makeFile("data/deep/c", 3);
    makeFile("data/run.sh", 5);           // ignored extension
    makeFile("skip.DS_Store", 5);         // ignored extension
    // std::filesystem gives a name that starts with its only dot an empty extension, so
    // ".gitignore" matches no ignored extension.
    makeFile(".gitignore", 5);            // no extension: checked
    fs::create_directories(root_ / "empty");

    EXPECT_EQ(check(), 0);
    // Compared as a set because the order of the walk is not fixed.
    const std::set<std::string> logged(logLines_.begin(), logLines_.end());
    EXPECT_EQ(logged, (std::set<std::string>{validating("a.pak"), validating("b.bin"), validating("c"),
                                              validating(".gitignore")}));
    // Equal sizes prove that no file was logged twice.
    EXPECT_EQ(logLines_.size(), logged.size());
}

struct SizeCase {
    const char* name;
    unsigned long long size;
    int code;
    bool checked;
};

TEST_F(FileSizeCheck, SizeLimitAndIgnoredExtensions)
{
    // A file of exactly kMaxFileSize passes, so only a size strictly above the limit fails.
    // Ignored files get no log line at all. ".sh" has no extension, and "a.SH" does not match
    // ".sh", so both are checked.
    const SizeCase cases[] = {
        {"big.pak", kMaxFileSize, 0, true},          // exactly the limit passes
        {"big.pak", kTooLarge, -1, true},
        {"data.sh", kTooLarge, 0, false},            // ignored, never looked at
        {"x.DS_Store", kTooLarge, 0, false},
        {".sh", kTooLarge, -1, true},                // no extension
        {".gitignore", kTooLarge, -1, true},
        {"a.SH", kTooLarge, -1, true},               // extensions compare case-sensitively
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        const fs::path file = makeFile(c.name, c.size);

        EXPECT_EQ(check(), c.code);
        std::vector<std::string> expected;
        if (c.checked)
            expected.push_back(validating(c.name));
        if (c.code != 0)
            expected.push_back(exceeded(c.name));
        EXPECT_EQ(logLines_, expected);
        // The file is removed so that the next case's folder holds only its own file.
        fs::remove(file);
    }
}

// Two files over the limit, in different folders.
TEST_F(FileSizeCheck, StopsAtTheFirstFileTooLarge)
{
    makeFile("sub/huge.bin", kTooLarge);
    makeFile("sub/after/other.bin", kTooLarge);

    EXPECT_EQ(check(), -1);
    ASSERT_FALSE(logLines_.empty());
    // rfind with a start position of 0 checks that the text begins with the prefix.
    EXPECT_EQ(logLines_.back().rfind("\nExceeded the allowed size (4294967295): ", 0), 0U);
    // Exactly one "Exceeded" line proves that the walk ends at the first failure, whichever file
    // it reaches first.
    EXPECT_EQ(std::count_if(logLines_.begin(), logLines_.end(),
                            [](const std::string& l) { return l.rfind("\nExceeded", 0) == 0; }),
              1);
}

// A stop that is already requested when the walk begins.
TEST_F(FileSizeCheck, StopAlreadyRequestedEndsAtTheFirstEntryWithoutMessage)
{
    makeFile("a.bin", 1);
    std::promise<int> stop;
    std::future<int> stopFuture = stop.get_future();
    // The promise is fulfilled before the check runs, so the future is ready at the first entry
    // and the walk ends with -1 before logging anything.
    stop.set_value(1);

    EXPECT_EQ(check(&stopFuture), -1);
    EXPECT_TRUE(logLines_.empty());
}

// A future that is never fulfilled is not ready, so the walk runs to the end.
TEST_F(FileSizeCheck, StopNotRequestedDoesNotEndTheWalk)
{
    makeFile("a.bin", 1);
    std::promise<int> stop;
    std::future<int> stopFuture = stop.get_future();

    EXPECT_EQ(check(&stopFuture), 0);
    EXPECT_EQ(logLines_, std::vector<std::string>{validating("a.bin")});
}

TEST_F(FileSizeCheck, MissingFolderIsAFilesystemError)
{
    // With null callbacks and a missing folder, the failure surfaces as a thrown filesystem_error
    // rather than a return code.
    EXPECT_THROW(validateFileSize((root_ / "absent").string(), nullptr, nullptr, nullptr), fs::filesystem_error);
}

// The macOS build checks no size: not even a folder it could not walk or a
// file too large stops it.
TEST_F(FileSizeCheck, TheMacBuildChecksNothing)
{
    // With the setting "M", neither the oversized file nor the missing folder below changes the
    // result.
    kova_test::ScopedEnv setting(KOVA::Core::Settings::kPlatformVar, "M");
    makeFile("big.pak", kTooLarge);
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(logLines_.empty());
    EXPECT_EQ(validateFileSize((root_ / "absent").string(), nullptr, nullptr, nullptr), 0);
}

}  // namespace
