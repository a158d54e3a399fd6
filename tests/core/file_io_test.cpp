/*
 * Exercises the file helpers against a fresh temporary folder made for each test: getFileSize,
 * byte and text reads, and writes under each FileWriteMode. Expected conditions, such as a missing
 * file for Overwrite or Append or an existing one for CreateNew, come back through the error_code
 * argument, while a failed open or write raises std::ios_base::failure and leaves that code clear.
 * Replacing writes are checked to keep permission bits, never to write through a link at the path,
 * and to leave the old file whole when the disk fills. Steps that need the superuser run in a
 * child process or skip when the mount is refused.
 */
#include "core/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <optional>
#include <set>
#include <string>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using KOVA::Core::FileWriteMode;
using KOVA::Core::getFileSize;
using KOVA::Core::readFileBytes;
using KOVA::Core::readFileText;
using KOVA::Core::writeFile;
using KOVA::Core::writeFileBytes;
using KOVA::Core::writeFileText;

// Generic-category codes, compared directly with the code each call leaves in its error_code
// argument.
const std::error_code kNotFound = std::make_error_code(std::errc::no_such_file_or_directory);
const std::error_code kExists = std::make_error_code(std::errc::file_exists);

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when set and non-empty; mkdtemp replaces the trailing XXXXXX in
        // place, which is why the buffer of pattern is passed and pattern then names the made
        // folder.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova_file_io_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp failed: " << errno;
        dir_ = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        // Gives the owner every bit on the folder first so removal can list and empty it whatever
        // bits a test left; errors are ignored so teardown itself never fails a test.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }

    fs::path put(const std::string& name, const std::string& contents)
    {
        const fs::path path = dir_ / name;
        // The unnamed stream is flushed and closed at the end of this statement, so the file is
        // complete when put returns; binary mode writes the bytes unchanged.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    static std::string contentsOf(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(FileIoTest, FileSizeOfRegularFilesOnly)
{
    put("five", "12345");
    put("empty", "");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "five", dir_ / "link-to-five");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    struct Case {
        const char* name;
        int64_t size;
    };
    // -1 marks a path that is no regular file: missing, a folder, or a link that leads nowhere; a
    // link to a file gives that file's size.
    const Case cases[] = {
        {"five", 5}, {"empty", 0}, {"missing", -1}, {"folder", -1}, {"link-to-five", 5}, {"dangling", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getFileSize(dir_ / c.name), c.size);
    }
}

TEST_F(FileIoTest, ReadGivesBytesUnchanged)
{
    // The length is given because the literal holds a NUL that would end it early; the CR LF pair
    // shows no line-end translation happens on reading.
    const std::string binary("a\r\nb\0\xFF\n", 7);
    put("binary", binary);
    put("empty", "");
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {{"binary", binary}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        const std::vector<char> bytes = readFileBytes(dir_ / c.name, ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.contents);
        EXPECT_EQ(readFileText(dir_ / c.name, ec), c.contents);
        EXPECT_FALSE(ec);
    }
}

TEST_F(FileIoTest, ReadOfNoRegularFileSetsNotFound)
{
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "folder", dir_ / "link-to-folder");
    put("file", "x");
    // A link to a folder and a path that runs through a regular file are reported the same as a
    // missing file.
    for (const char* name : {"missing", "folder", "link-to-folder", "file/child"}) {
        SCOPED_TRACE(name);
        std::error_code ec;
        EXPECT_TRUE(readFileBytes(dir_ / name, ec).empty());
        EXPECT_EQ(ec, kNotFound);
        std::error_code textEc;
        EXPECT_EQ(readFileText(dir_ / name, textEc), "");
        EXPECT_EQ(textEc, kNotFound);
    }
}

TEST_F(FileIoTest, ReadOfUnreadableFileRaises)
{
    const fs::path path = put("locked", "secret");
    fs::permissions(path, fs::perms::none);
    // Permission bits do not bind the superuser (CI runs as root), so the
    // read is made in a child that has become an ordinary user; the folder is
    // opened to others so that only the file's own bits refuse the read.
    fs::permissions(dir_, fs::perms::others_exec, fs::perm_options::add);
    constexpr unsigned kNobody = 65534;
    // The block runs in a child process: 2 means the identity could not be dropped, 3 another
    // exception, 1 no exception; only 0, the read raising std::ios_base::failure, passes.
    // Supplementary groups and the group are changed before the user, as a process that has given
    // up root can no longer change them.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(2);
            std::error_code ec;
            try {
                readFileBytes(path, ec);
            } catch (const std::ios_base::failure&) {
                _exit(0);
            } catch (...) {
                _exit(3);
            }
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FileIoTest, WriteModesFollowTheirPreconditions)
{
    struct Case {
        const char* name;
        FileWriteMode mode;
        std::optional<std::string> before;  // nullopt: no file
        std::error_code error;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"create or truncate, existing", FileWriteMode::CreateOrTruncate, "old contents", {}, "new"},
        {"create or truncate, missing", FileWriteMode::CreateOrTruncate, std::nullopt, {}, "new"},
        {"overwrite, existing longer", FileWriteMode::Overwrite, "old contents", {}, "new"},
        {"overwrite, missing", FileWriteMode::Overwrite, std::nullopt, kNotFound, std::nullopt},
        {"create new, missing", FileWriteMode::CreateNew, std::nullopt, {}, "new"},
        {"create new, existing", FileWriteMode::CreateNew, "old", kExists, "old"},
        {"append, existing", FileWriteMode::Append, "old", {}, "oldnew"},
        {"append, missing", FileWriteMode::Append, std::nullopt, kNotFound, std::nullopt},
        {"unknown mode", static_cast<FileWriteMode>(4), "old", std::make_error_code(std::errc::invalid_argument),
         "old"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file so no case sees what an earlier one wrote.
        const fs::path path = dir_ / ("case" + std::to_string(index++));
        // put joins its name onto dir_, so only the file name is passed.
        if (c.before)
            put(path.filename(), *c.before);
        std::error_code ec;
        writeFileText("new", path, c.mode, ec);
        // An empty expected code means the write must succeed.
        EXPECT_EQ(ec, c.error);
        if (c.after)
            EXPECT_EQ(contentsOf(path), *c.after);
        else
            EXPECT_FALSE(fs::exists(path));
    }
}

TEST_F(FileIoTest, FolderCountsAsMissingForWriting)
{
    const fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    // A folder is not the existing file these modes require, so each reports kNotFound without
    // writing.
    for (const FileWriteMode mode : {FileWriteMode::Overwrite, FileWriteMode::Append}) {
        std::error_code ec;
        writeFileText("x", folder, mode, ec);
        EXPECT_EQ(ec, kNotFound);
    }
    // The precondition of CreateNew holds, so the open itself fails.
    std::error_code ec;
    EXPECT_THROW(writeFileText("x", folder, FileWriteMode::CreateNew, ec), std::ios_base::failure);
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(FileIoTest, WriteThatFailsRaises)
{
    struct Case {
        const char* name;
        fs::path path;
    };
    const Case cases[] = {
        {"open fails: folder missing", dir_ / "no-such-folder" / "file"},
        // Every write to this device fails with ENOSPC, as on a full disk.
        {"write fails: device full", "/dev/full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine without the device fails this case rather than skipping it.
        if (c.path == "/dev/full" && !fs::is_character_file(c.path)) {
            ADD_FAILURE() << "this machine has no /dev/full";
            continue;
        }
        std::error_code ec;
        // Both an open that fails and a write that fails raise, and neither sets the error code.
        EXPECT_THROW(writeFileText(std::string(100, 'x'), c.path, ec), std::ios_base::failure);
        EXPECT_FALSE(ec);
    }
}

// A link standing at the path is never written through: the replacing
// modes put a file in its place, the others fail to open; the link's target
// stays as it was.
TEST_F(FileIoTest, WritesNeverGoThroughALink)
{
    struct Case {
        const char* name;
        FileWriteMode mode;
        bool toAFile;  // the link leads to an existing file, else to a missing one
        bool raises;
    };
    const Case cases[] = {
        {"create or truncate, link to a file", FileWriteMode::CreateOrTruncate, true, false},
        {"create or truncate, link to a missing file", FileWriteMode::CreateOrTruncate, false, false},
        {"overwrite, link to a file", FileWriteMode::Overwrite, true, false},
        {"create new, link to a missing file", FileWriteMode::CreateNew, false, true},
        {"append, link to a file", FileWriteMode::Append, true, true},
    };
    const fs::path outside = dir_ / "outside";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh outside folder holding only kept.txt and a fresh link at
        // the written path.
        fs::remove_all(outside);
        fs::create_directories(outside);
        put("outside/kept.txt", "kept");
        const fs::path path = dir_ / "written";
        fs::remove(path);
        // toAFile picks a link to the existing kept.txt or to made.txt, which does not exist.
        fs::create_symlink(c.toAFile ? outside / "kept.txt" : outside / "made.txt", path);
        std::error_code ec;
        if (c.raises) {
            EXPECT_THROW(writeFileText("new", path, c.mode, ec), std::ios_base::failure);
            EXPECT_TRUE(fs::is_symlink(path));
        } else {
            writeFileText("new", path, c.mode, ec);
            // The replacing modes leave a regular file where the link stood.
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_EQ(contentsOf(path), "new");
        }
        EXPECT_FALSE(ec);
        EXPECT_EQ(contentsOf(outside / "kept.txt"), "kept");
        // No mode may create the missing file the link points to.
        EXPECT_FALSE(fs::exists(outside / "made.txt"));
    }
}

TEST_F(FileIoTest, ReplacedFileKeepsItsPermissionBits)
{
    const fs::path path = put("settings", "old");
    // Owner read and write plus group read, bits a newly created file would not normally get, so
    // keeping them is visible.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const FileWriteMode mode : {FileWriteMode::CreateOrTruncate, FileWriteMode::Overwrite}) {
        std::error_code ec;
        writeFileText("new", path, mode, ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(contentsOf(path), "new");
        // The exact bits must survive each replacing mode, not only the contents.
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
}

// A disk that fills up during a write (a small file system of its own;
// mounting it needs root): the old file is as it was and nothing partial is
// left.
TEST_F(FileIoTest, AFullDiskKeepsTheOldFile)
{
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk);
    // A 64 KiB file system of its own, so a 256 KiB write cannot fit.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string big(256 * 1024, 'x');
    struct Case {
        const char* name;
        FileWriteMode mode;
        bool oldFile;
    };
    const Case cases[] = {
        {"create or truncate over a file", FileWriteMode::CreateOrTruncate, true},
        {"overwrite", FileWriteMode::Overwrite, true},
        {"create or truncate, new file", FileWriteMode::CreateOrTruncate, false},
        {"create new", FileWriteMode::CreateNew, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(disk / "file");
        if (c.oldFile)
            put("disk/file", "old contents");
        std::error_code ec;
        EXPECT_THROW(writeFileText(big, disk / "file", c.mode, ec), std::ios_base::failure);
        // Every name left on the disk is collected to catch any partial or temporary file the
        // failed write left behind.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk))
            names.insert(entry.path().filename().string());
        if (c.oldFile) {
            EXPECT_EQ(contentsOf(disk / "file"), "old contents");
            EXPECT_EQ(names, std::set<std::string>{"file"});
        } else {
            // A failed write of a new file must leave no file at all.
            EXPECT_TRUE(names.empty());
        }
    }
    ::umount2(disk.c_str(), MNT_DETACH);
}

TEST_F(FileIoTest, CodeSetOnEntryWritesNothing)
{
    const fs::path path = dir_ / "untouched";
    // A code already set on entry makes the write return at once, leaving both the code and the
    // file system as they were.
    std::error_code ec = kExists;
    writeFileText("x", path, ec);
    EXPECT_EQ(ec, kExists);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileIoTest, WrittenBytesAreStoredUnchanged)
{
    const fs::path path = dir_ / "lf";
    std::error_code ec;
    // Each character is stored as one byte, so the newline gives a size of 3.
    writeFileBytes({'a', '\n', 'b'}, path, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(getFileSize(path), 3);
    EXPECT_EQ(contentsOf(path), "a\nb");

    // The length is given because the literal starts with a NUL.
    const std::string binary("\0\r\n\xFF", 4);
    writeFileText(binary, path, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(readFileText(path, ec), binary);
}

TEST_F(FileIoTest, AppendAfterCreateBuildsTheFile)
{
    // The log writer's road: create when missing, then append line by line.
    const fs::path path = dir_ / "daily.log";
    std::error_code ec;
    // Empty contents with CreateNew make the empty file first; Append on a missing file would
    // report kNotFound instead of writing.
    writeFile({}, path, FileWriteMode::CreateNew, ec);
    for (const std::string line : {"first\n", "second\n"})
        writeFileText(line, path, FileWriteMode::Append, ec);
    // One check at the end covers every step, since a code set by any step stays set and stops the
    // later writes.
    EXPECT_FALSE(ec);
    EXPECT_EQ(contentsOf(path), "first\nsecond\n");
}

}  // namespace
