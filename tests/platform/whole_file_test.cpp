#include "platform/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() /
                ("kova-whole-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    mode_t modeOf(const fs::path& file) const
    {
        struct stat status{};
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(WholeFile, ReadsToTheEndWhateverTheSizeSays)
{
    const std::string bytes = kova_test::noise(100000, 7) + std::string("\0end", 4);
    kova_test::writeFile(root_ / "big.bin", bytes);
    EXPECT_EQ(KOVA::Platform::readFileToEnd(root_ / "big.bin"), bytes);

    // The kernel says 0 bytes for its own files.
    EXPECT_EQ(fs::file_size("/proc/self/cmdline"), 0u);
    const std::optional<std::string> cmdline = KOVA::Platform::readFileToEnd("/proc/self/cmdline");
    ASSERT_TRUE(cmdline.has_value());
    EXPECT_NE(cmdline->find("kova_platform_tests"), std::string::npos) << *cmdline;

    int error = 0;
    EXPECT_EQ(KOVA::Platform::readFileToEnd(root_ / "missing", &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(KOVA::Platform::readFileToEnd(root_, &error), std::nullopt) << "a folder has no bytes to read";
    EXPECT_EQ(error, EISDIR);
}

TEST_F(WholeFile, WritesTheWholeTextWithTheMode)
{
    struct Case {
        const char* name;
        const char* old;  // nullptr: no file before
        std::string text;
        mode_t mode;
    };
    const Case cases[] = {
        {"new file", nullptr, "first\n", 0644},
        {"replaces an existing file", "a much longer old text\n", "new", 0600},
        {"empty text", "old", "", 0640},
        {"bytes kept as they are", nullptr, std::string("a\0b\r\n\xff", 6), 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / "file.txt";
        fs::remove(file);
        if (c.old != nullptr)
            kova_test::writeFile(file, c.old);
        EXPECT_EQ(KOVA::Platform::replaceFile(file, c.text, c.mode), 0);
        EXPECT_EQ(kova_test::readAll(file), c.text);
        EXPECT_EQ(modeOf(file), c.mode);
        EXPECT_EQ(kova_test::filesBelow(root_), std::set<std::string>{"file.txt"}) << "no temporary file left";
    }
}

TEST_F(WholeFile, AFailureLeavesTheOldFileAndNoTemporaryFile)
{
    EXPECT_EQ(KOVA::Platform::replaceFile(root_ / "missing" / "file.txt", "x", 0644), ENOENT);
    EXPECT_FALSE(fs::exists(root_ / "missing"));

    // A folder in the file's place cannot be renamed over.
    kova_test::writeFile(root_ / "taken" / "inside.txt", "kept");
    EXPECT_EQ(KOVA::Platform::replaceFile(root_ / "taken", "x", 0644), EISDIR);
    EXPECT_EQ(kova_test::readAll(root_ / "taken" / "inside.txt"), "kept");
    EXPECT_EQ(kova_test::filesBelow(root_), std::set<std::string>{"taken/inside.txt"});
}

}  // namespace
