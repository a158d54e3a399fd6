/*
 * Tests readFileToEnd and replaceFile in a fresh temporary folder that SetUp makes and TearDown
 * removes for each test. The reading tests cover a file whose reported size is wrong, embedded
 * zero bytes, and refusing file kinds other than the one asked for, with the errno given back. The
 * writing tests check that the text arrives byte for byte with the exact mode. They also check
 * that success or failure leaves no temporary file behind and leaves an old file or folder as it
 * was.
 */
#include "platform/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must live in a writable
        // buffer; a non-const data() gives one.
        std::string pattern = (fs::temp_directory_path() / "kova-whole-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // Runs even when a test body failed, so no kova-whole folder outlives its test.
    void TearDown() override { fs::remove_all(root_); }

    mode_t modeOf(const fs::path& file) const
    {
        // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
        // return void.
        struct stat status{};
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        // Keeps only the permission, setuid, setgid and sticky bits, so a regular file reported as
        // 0100644 compares as 0644 against a case's mode.
        return status.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(WholeFile, ReadsToTheEndWhateverTheSizeSays)
{
    // The four-character string constructor keeps the zero byte that a C string would end at, so
    // the comparison proves that reading stops neither at a zero byte nor after one short read.
    const std::string bytes = kova_test::noise(100000, 7) + std::string("\0end", 4);
    kova_test::writeFile(root_ / "big.bin", bytes);
    EXPECT_EQ(KOVA::Platform::readFileToEnd(root_ / "big.bin"), bytes);

    // The kernel says 0 bytes for its own files.
    EXPECT_EQ(fs::file_size("/proc/self/cmdline"), 0u);
    const std::optional<std::string> cmdline = KOVA::Platform::readFileToEnd("/proc/self/cmdline");
    ASSERT_TRUE(cmdline.has_value());
    EXPECT_NE(cmdline->find("kova_platform_tests"), std::string::npos) << *cmdline;

    int error = 0;
    // The error out-parameter receives the errno of the failure, here ENOENT for a name that does
    // not exist.
    EXPECT_EQ(KOVA::Platform::readFileToEnd(root_ / "missing", &error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(KOVA::Platform::readFileToEnd(root_, &error), std::nullopt) << "a folder has no bytes to read";
    EXPECT_EQ(error, EISDIR);
}

// A reader that asks for a regular file gets one, or a failure at once: a
// FIFO standing there never keeps it waiting for a writer.
TEST_F(WholeFile, ReadsOnlyTheKindOfFileAskedFor)
{
    using KOVA::Platform::FileKind;
    kova_test::writeFile(root_ / "file.txt", "text");
    fs::create_symlink(root_ / "file.txt", root_ / "link.txt");
    fs::create_directories(root_ / "folder");
    fs::create_directory_symlink(root_, root_ / "linked-folder");
    // Reading an ordinary FIFO would block until a writer opens it, so the FIFO cases below would
    // hang the test rather than fail if the kind check came too late.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path file;
        FileKind kind;
        int error;  // 0: read whole
    };
    // RegularNotLink refuses a link only as the last part of the path: "linked-folder/file.txt"
    // reads, but "link.txt" fails with ELOOP. The kernel's /proc/self/comm reads even though its
    // reported size is zero.
    const Case cases[] = {
        {"regular file", root_ / "file.txt", FileKind::Regular, 0},
        {"regular file, not a link", root_ / "file.txt", FileKind::RegularNotLink, 0},
        {"link followed", root_ / "link.txt", FileKind::Regular, 0},
        {"link refused", root_ / "link.txt", FileKind::RegularNotLink, ELOOP},
        {"link in a folder above followed", root_ / "linked-folder/file.txt", FileKind::RegularNotLink, 0},
        {"FIFO", root_ / "fifo", FileKind::Regular, EINVAL},
        {"FIFO, not a link", root_ / "fifo", FileKind::RegularNotLink, EINVAL},
        {"folder", root_ / "folder", FileKind::Regular, EINVAL},
        {"device", "/dev/null", FileKind::Regular, EINVAL},
        {"missing", root_ / "missing", FileKind::RegularNotLink, ENOENT},
        {"kernel file", "/proc/self/comm", FileKind::Regular, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int error = 0;
        const std::optional<std::string> text = KOVA::Platform::readFileToEnd(c.file, &error, c.kind);
        // The optional has a value exactly in the cases that expect an error of 0.
        EXPECT_EQ(text.has_value(), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(error, c.error);
        } else if (c.file.filename() == "file.txt" || c.file.filename() == "link.txt") {
            EXPECT_EQ(text, "text");
        }
    }
}

TEST_F(WholeFile, WritesTheWholeTextWithTheMode)
{
    struct Case {
        const char* name;
        const char* old;  // nullptr: no file before
        std::string text;
        mode_t mode;
    };
    // The longer old text in the second case would leave trailing bytes if replaceFile wrote over
    // it without truncating. The last case carries a zero byte, CR LF and 0xff, none of which may
    // change.
    const Case cases[] = {
        {"new file", nullptr, "first\n", 0644},
        {"replaces an existing file", "a much longer old text\n", "new", 0600},
        {"empty text", "old", "", 0640},
        {"bytes kept as they are", nullptr, std::string("a\0b\r\n\xff", 6), 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / "file.txt";
        // Starts each case without the file, so only a case with an old text has one; removing a
        // missing file just returns false.
        fs::remove(file);
        if (c.old != nullptr)
            kova_test::writeFile(file, c.old);
        EXPECT_EQ(KOVA::Platform::replaceFile(file, c.text, c.mode), 0);
        EXPECT_EQ(kova_test::readAll(file), c.text);
        // The exact mode is compared, so 0600 and 0640 must come out as given rather than as a
        // default.
        EXPECT_EQ(modeOf(file), c.mode);
        // filesBelow lists paths relative to root_; a set holding only file.txt shows that no
        // temporary file stayed beside it.
        EXPECT_EQ(kova_test::filesBelow(root_), std::set<std::string>{"file.txt"}) << "no temporary file left";
    }
}

TEST_F(WholeFile, AFailureLeavesTheOldFileAndNoTemporaryFile)
{
    // A missing parent folder makes replaceFile return ENOENT without creating that folder.
    EXPECT_EQ(KOVA::Platform::replaceFile(root_ / "missing" / "file.txt", "x", 0644), ENOENT);
    EXPECT_FALSE(fs::exists(root_ / "missing"));

    // A folder in the file's place cannot be renamed over.
    kova_test::writeFile(root_ / "taken" / "inside.txt", "kept");
    // A folder holding a file sits where the file should go, so replaceFile returns EISDIR and the
    // folder's content must survive.
    EXPECT_EQ(KOVA::Platform::replaceFile(root_ / "taken", "x", 0644), EISDIR);
    EXPECT_EQ(kova_test::readAll(root_ / "taken" / "inside.txt"), "kept");
    // Besides the kept file, nothing else, such as a temporary file, may remain below root_.
    EXPECT_EQ(kova_test::filesBelow(root_), std::set<std::string>{"taken/inside.txt"});
}

}  // namespace
