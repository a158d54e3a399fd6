#include "platform/misc_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <iostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/desktop_home.h"
#include "platform/private_tmp.h"
#include "support/test_util.h"

namespace {

namespace Misc = KOVA::Platform::Misc;
namespace fs = std::filesystem;

class FilesTest : public kova_test::DesktopHome {};

TEST_F(FilesTest, CopyFollowsTheFailIfExistsFlag)
{
    struct Case {
        const char* name;
        bool targetExists;
        bool failIfExists;
        bool result;
        const char* targetAfter;
    };
    const Case cases[] = {
        {"new target", false, true, true, "source"},
        {"new target, overwrite allowed", false, false, true, "source"},
        {"existing target kept", true, true, false, "old"},
        {"existing target replaced", true, false, true, "source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = root() / "from.bin";
        const fs::path to = root() / "to.bin";
        fs::remove(to);
        kova_test::writeFile(from, "source");
        if (c.targetExists)
            kova_test::writeFile(to, "old");
        EXPECT_EQ(Misc::copyFile(from.string(), to.string(), c.failIfExists), c.result);
        EXPECT_EQ(kova_test::readAll(to), c.targetAfter);
    }
}

// The copy is made beside the target and given its name when whole: what
// stands at the target is replaced as a name, never written through, and
// with failIfExists it is left alone, whatever it is.
TEST_F(FilesTest, CopyNeverWritesThroughALinkAtTheTarget)
{
    struct Case {
        const char* name;
        bool linkToAFile;  // else a link to a missing file
        bool failIfExists;
        bool result;
    };
    const Case cases[] = {
        {"link to a file, replaced", true, false, true},
        {"link to a missing file, replaced", false, false, true},
        {"link to a file, kept", true, true, false},
        {"link to a missing file, kept", false, true, false},
    };
    const fs::path outside = root() / "outside";
    const fs::path from = root() / "from.bin";
    const fs::path to = work() / "to.bin";
    kova_test::writeFile(from, "source");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(outside);
        fs::remove(to);
        kova_test::writeFile(outside / "kept.txt", "kept");
        const fs::path linkTarget = c.linkToAFile ? outside / "kept.txt" : outside / "made.txt";
        fs::create_symlink(linkTarget, to);

        EXPECT_EQ(Misc::copyFile(from.string(), to.string(), c.failIfExists), c.result);
        EXPECT_EQ(fs::is_symlink(to), !c.result);
        if (c.result) {
            EXPECT_EQ(kova_test::readAll(to), "source");
        }
        EXPECT_EQ(kova_test::filesBelow(outside), (std::set<std::string>{"kept.txt"}));
        EXPECT_EQ(kova_test::readAll(outside / "kept.txt"), "kept");
        EXPECT_EQ(kova_test::filesBelow(work()), (std::set<std::string>{"to.bin"})) << "no temporary file is left";
    }
}

TEST_F(FilesTest, CopyGivesTheSourcesPermissionBits)
{
    const fs::path from = root() / "tool.sh";
    kova_test::writeFile(from, "#!/bin/sh\n");
    for (const mode_t mode : {0750u, 0604u, 0777u}) {
        ASSERT_EQ(::chmod(from.c_str(), mode), 0);
        ASSERT_TRUE(Misc::copyFile(from.string(), (root() / "copy.sh").string(), false));
        struct stat status{};
        ASSERT_EQ(::stat((root() / "copy.sh").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }
}

// As `cp` without `-p`: the permission bits, never the set-user-ID,
// set-group-ID or sticky bit, so root copying another user's program does
// not make a program that runs as root.
TEST_F(FilesTest, CopyNeverCarriesTheSetIdBits)
{
    struct Case {
        const char* name;
        mode_t mode;
        bool anotherUsers;  // owned by nobody (needs root)
    };
    const Case cases[] = {
        {"own program, set-user-ID and set-group-ID", 06755, false},
        {"own program, set-group-ID", 02750, false},
        {"own file, sticky", 01644, false},
        {"another user's program, set-user-ID and set-group-ID", 06755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.anotherUsers && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << '\n';
            continue;
        }
        const fs::path from = root() / "program";
        const fs::path to = work() / "copy";
        fs::remove(from);
        fs::remove(to);
        kova_test::writeFile(from, "#!/bin/sh\n");
        if (c.anotherUsers) {
            ASSERT_EQ(::chown(from.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(from.c_str(), c.mode), 0);  // after chown, which drops the set-ID bits
        struct stat status{};
        ASSERT_EQ(::stat(from.c_str(), &status), 0);
        ASSERT_EQ(status.st_mode & 07777, c.mode);

        ASSERT_TRUE(Misc::copyFile(from.string(), to.string(), true));
        ASSERT_EQ(::stat(to.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode & 0777);
        EXPECT_EQ(status.st_uid, ::geteuid());
    }
}

// Holds every read of one file until released: the moment at which a copy
// has made its new file and has not yet read a byte of its source.
// Needs CAP_SYS_ADMIN (fanotify permission events).
class ReadGate {
public:
    explicit ReadGate(const fs::path& file)
    {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Closing the group lets every read still held go on.
    ~ReadGate() { release(); }
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    bool armed() const { return fd_ >= 0; }

    // Waits for the first read of the file, which stays held.
    bool waitForRead()
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1)
            return false;
        fanotify_event_metadata event{};
        if (::read(fd_, &event, sizeof(event)) < static_cast<ssize_t>(sizeof(event)))
            return false;
        held_ = event.fd;
        return true;
    }

    void release()
    {
        if (held_ >= 0) {
            const fanotify_response allow{held_, FAN_ALLOW};
            if (::write(fd_, &allow, sizeof(allow)) != sizeof(allow))
                ADD_FAILURE() << "the held read could not be let go: " << std::strerror(errno);
            ::close(held_);
            held_ = -1;
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int held_ = -1;
};

// While the copy is written (held here before it has read a byte of its
// source), another user, whom the source keeps out, cannot read it.
TEST_F(FilesTest, ACopyBeingWrittenIsTheOwnersAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a read held by fanotify, and the user nobody through setpriv";
    fs::permissions(root(), fs::perms(0755));  // nobody may reach the target's folder
    const fs::path from = root() / "secret.bin";
    kova_test::writeFile(from, kova_test::noise(1 << 20, 5));
    ASSERT_EQ(::chmod(from.c_str(), 0600), 0);
    ReadGate gate(from);
    if (!gate.armed())
        GTEST_SKIP() << "no fanotify permission events here";

    const fs::path to = work() / "copy.bin";
    auto copied = std::async(std::launch::async, [&] { return Misc::copyFile(from.string(), to.string(), false); });
    ASSERT_TRUE(gate.waitForRead());
    const std::set<std::string> names = kova_test::filesBelow(work());
    ASSERT_EQ(names.size(), 1u);
    const fs::path beingWritten = work() / *names.begin();
    struct stat status{};
    ASSERT_EQ(::stat(beingWritten.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u) << std::oct << (status.st_mode & 07777);
    std::string refusal;
    KOVA::Platform::ChildOptions options;
    options.onStderrLine = [&refusal](const std::string& line) { refusal += line; };
    KOVA::Platform::ChildProcess reader;
    ASSERT_TRUE(reader.start(kova_test::asNobody({"cat", beingWritten.string()}), options));
    const auto read = reader.wait();
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->succeeded()) << "another user read the copy while it was written";
    EXPECT_NE(refusal.find("Permission denied"), std::string::npos) << refusal;

    gate.release();
    ASSERT_TRUE(copied.get());
    ASSERT_EQ(::stat(to.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(kova_test::readAll(to), kova_test::readAll(from));
}

// Only a regular file is copied; a FIFO is refused at once rather than
// waited on.
TEST_F(FilesTest, CopyRefusesASourceThatIsNotARegularFile)
{
    ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
    for (const fs::path& source : {root() / "fifo", fs::path("/dev/null"), root()}) {
        EXPECT_FALSE(Misc::copyFile(source.string(), (work() / "to.bin").string(), false)) << source;
        EXPECT_FALSE(fs::exists(work() / "to.bin"));
    }
}

TEST_F(FilesTest, CopyFailsWithoutASourceOrATargetFolder)
{
    kova_test::writeFile(root() / "from.bin", "source");
    EXPECT_FALSE(Misc::copyFile((root() / "missing.bin").string(), (root() / "to.bin").string(), false));
    EXPECT_FALSE(Misc::copyFile(root().string(), (root() / "to.bin").string(), false));  // a folder
    EXPECT_FALSE(Misc::copyFile((root() / "from.bin").string(), (root() / "no/folder/to.bin").string(), false));
    EXPECT_FALSE(fs::exists(root() / "to.bin"));
}

// Long paths are used whole: a deep path the system takes is copied to
// exactly that path, and a name the system refuses is not copied to some
// shortened name instead.
TEST_F(FilesTest, CopyNeverShortensAPath)
{
    fs::path deep = root();
    for (int i = 0; i < 6; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    kova_test::writeFile(root() / "from.bin", "source");
    const fs::path target = deep / "target-file.bin";
    ASSERT_GT(target.string().size(), 300u);
    EXPECT_TRUE(Misc::copyFile((root() / "from.bin").string(), target.string(), true));
    EXPECT_EQ(kova_test::readAll(target), "source");

    const fs::path tooLong = root() / std::string(300, 'n');  // one name above the system's 255
    EXPECT_FALSE(Misc::copyFile((root() / "from.bin").string(), tooLong.string(), false));
    EXPECT_EQ(kova_test::filesBelow(root()).size(), 2u);  // the source and the deep copy only
}

TEST_F(FilesTest, ReadOnlyFlagIsTheOwnerWriteBit)
{
    const fs::path file = root() / "locked.txt";
    kova_test::writeFile(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    Misc::removeFileReadonlyAttribute(file.string());
    struct stat status{};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);  // nothing but the owner write bit changed

    Misc::removeFileReadonlyAttribute((root() / "missing").string());  // no failure to report
    EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(FilesTest, FreeSpaceOfARealFolderMatchesDf)
{
    std::string dfOutput;
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) { dfOutput += line; };
    KOVA::Platform::ChildProcess df;
    ASSERT_TRUE(df.start({"df", "-B1", "--output=avail", root().string()}, options));
    const auto exit = df.wait();
    ASSERT_TRUE(exit && exit->succeeded());
    const auto lines = kova_test::splitLines(dfOutput);
    ASSERT_EQ(lines.size(), 2u) << dfOutput;
    const double dfGiB = std::stod(lines[1]) / (1024.0 * 1024.0 * 1024.0);

    const double ours = Misc::getDiskRemainSize(root().string());
    EXPECT_GT(ours, 0.0);
    // Other programs write to the same disk meanwhile.
    EXPECT_NEAR(ours, dfGiB, 0.5);
}

// A folder still to be made counts by the nearest folder above it that
// exists; a path that can never be made, or none at all, has no space.
TEST_F(FilesTest, FreeSpaceOfAPathToBeMadeIsThatOfTheNearestFolderAbove)
{
    kova_test::writeFile(root() / "file", "x");
    const double existing = Misc::getDiskRemainSize(root().string());
    ASSERT_GT(existing, 0.0);
    struct Case {
        const char* name;
        std::string path;
        bool answered;
    };
    const Case cases[] = {
        {"missing folders below an existing one", (root() / "no/such/folder").string(), true},
        {"missing folder with a slash at its end", (root() / "new/").string(), true},
        {"relative path below the current folder", "no/such/folder", true},
        {"file standing where a folder belongs", (root() / "file/inner").string(), false},
        {"empty path", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double free = Misc::getDiskRemainSize(c.path);
        if (c.answered)
            EXPECT_NEAR(free, existing, 0.5);  // other programs write to the same disk meanwhile
        else
            EXPECT_EQ(free, 0.0);
    }
    EXPECT_FALSE(fs::exists(root() / "no"));
}

// A small file system of its own (mount needs root).
class SmallDiskTest : public FilesTest {
protected:
    static constexpr std::size_t kDiskBytes = 256 * 1024;

    void SetUp() override
    {
        FilesTest::SetUp();
        disk_ = root() / "small";
        fs::create_directories(disk_);
        const std::string options = "size=" + std::to_string(kDiskBytes) + ",mode=0755";
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            GTEST_SKIP() << "mounting a small file system needs root: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(disk_.c_str(), MNT_DETACH);
        FilesTest::TearDown();
    }
    const fs::path& disk() const { return disk_; }

private:
    fs::path disk_;
    bool mounted_ = false;
};

// A disk that fills up during the copy: false, the old target as it was,
// and no partial file left on the disk.
TEST_F(SmallDiskTest, AFullDiskLeavesTheTargetAsItWas)
{
    const fs::path big = root() / "big.bin";
    const std::string bytes = kova_test::noise(4 * kDiskBytes, 3);
    kova_test::writeFile(big, bytes);
    struct Case {
        const char* name;
        const char* old;  // nullptr: no target before
        bool failIfExists;
    };
    const Case cases[] = {
        {"existing target, overwrite allowed", "old target\n", false},
        {"new target", nullptr, false},
        {"new target, must not exist", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(disk() / "to.bin");
        if (c.old)
            kova_test::writeFile(disk() / "to.bin", c.old);
        EXPECT_FALSE(Misc::copyFile(big.string(), (disk() / "to.bin").string(), c.failIfExists));
        if (c.old) {
            EXPECT_EQ(kova_test::readAll(disk() / "to.bin"), c.old);
            EXPECT_EQ(kova_test::filesBelow(disk()), (std::set<std::string>{"to.bin"}));
        } else {
            EXPECT_TRUE(kova_test::filesBelow(disk()).empty());
        }
    }
    // What fits is copied.
    kova_test::writeFile(root() / "small.bin", "fits");
    EXPECT_TRUE(Misc::copyFile((root() / "small.bin").string(), (disk() / "to.bin").string(), false));
    EXPECT_EQ(kova_test::readAll(disk() / "to.bin"), "fits");
}

// On a disk of its own nobody else writes to, the answer for a folder still
// to be made is exactly the disk's free space.
TEST_F(SmallDiskTest, FreeSpaceOfAFolderToBeMadeIsItsDisks)
{
    const double expected = static_cast<double>(kDiskBytes) / (1024.0 * 1024.0 * 1024.0);
    EXPECT_EQ(Misc::getDiskRemainSize(disk().string()), expected);
    EXPECT_EQ(Misc::getDiskRemainSize((disk() / "Games/New Game").string()), expected);
    EXPECT_FALSE(fs::exists(disk() / "Games"));
}

TEST_F(FilesTest, DefaultInstallFolderIsTheLocalDataFolder)
{
    EXPECT_EQ(Misc::getDefaultInstallPath(), (home() / ".local/share").string());
    set("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(Misc::getDefaultInstallPath(), (home() / ".local/share").string());
    set("XDG_DATA_HOME", "/srv/apps");
    EXPECT_EQ(Misc::getDefaultInstallPath(), "/srv/apps");
}

TEST_F(FilesTest, UserFoldersComeFromUserDirsOrTheirDefault)
{
    EXPECT_EQ(Misc::userDirectory("DESKTOP", "Desktop"), home() / "Desktop");
    kova_test::writeFile(home() / ".config/user-dirs.dirs",
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                         "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
                         "XDG_MUSIC_DIR=\"relative\"\n"
                         "XDG_PICTURES_DIR=\"$HOME\"\n");
    EXPECT_EQ(Misc::userDirectory("DESKTOP", "Desktop"), home() / "Bureau");
    EXPECT_EQ(Misc::userDirectory("DOCUMENTS", "Documents"), fs::path("/data/docs"));
    EXPECT_EQ(Misc::userDirectory("MUSIC", "Music"), home() / "Music");  // not a usable setting
    EXPECT_EQ(Misc::userDirectory("PICTURES", "Pictures"), home());
    EXPECT_EQ(Misc::userDirectory("VIDEOS", "Videos"), home() / "Videos");
}

}  // namespace
