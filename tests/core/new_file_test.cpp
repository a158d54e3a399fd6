// New files beside their targets and folders opened below a root: a link or
// file planted on the way is never written through, and a file that is not
// committed leaves nothing behind.
#include "core/new_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptor_limit.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using KOVA::Core::FolderBelow;
using KOVA::Core::NewFile;
using kova_test::readAll;
using kova_test::writeFile;

// Content of outside/victim.txt; every check compares it afterwards, so a write that went through
// a planted link would show up here as changed bytes.
constexpr const char* kOutsideBytes = "outside, never to change\n";

// Each test gets a fresh root made by mkdtemp, holding target/, where files are made, and
// outside/, holding victim.txt and an empty folder: the places that planted links point at.
class NewFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the six trailing X's in place, so the pattern must be a writable
        // buffer, which std::string::data() gives; the ASSERT stops the test when no folder could
        // be made.
        std::string pattern = (fs::temp_directory_path() / "kova-newfile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "target");
        writeFile(root_ / "outside" / "victim.txt", kOutsideBytes);
        fs::create_directories(root_ / "outside" / "folder");
    }
    // remove_all deletes a link itself, not what it points at, so clearing the root never reaches
    // past a planted link.
    void TearDown() override { fs::remove_all(root_); }

    fs::path target() const { return root_ / "target"; }
    fs::path outside() const { return root_ / "outside"; }

    // Names in `folder`, the hidden temporary ones included.
    static std::vector<std::string> namesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        // directory_iterator yields neither "." nor "..", so only real entries are listed; sorting
        // lets the result be compared with sorted literal vectors.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Everything below outside/ is as SetUp made it.
    void expectOutsideUntouched() const
    {
        // Three checks together: the bytes are unchanged, outside/folder gained nothing, and no
        // new name such as new.txt appeared through a dangling link.
        EXPECT_EQ(readAll(outside() / "victim.txt"), kOutsideBytes);
        EXPECT_TRUE(fs::is_empty(outside() / "folder"));
        EXPECT_EQ(namesIn(outside()), (std::vector<std::string>{"folder", "victim.txt"}));
    }

    static mode_t modeOf(const fs::path& file)
    {
        // lstat reports a link as itself rather than its target; masking with 07777 drops the
        // file-type bits, so a result compares directly with a value such as 0644.
        struct stat status {};
        EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
        return status.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(NewFileTest, CommitReplacesWhatStandsAtTheNameWithoutWritingThroughIt)
{
    struct Case {
        // Plain function pointers are enough because every planting lambda captures nothing.
        const char* planted;  // what stands at target/x before the write
        void (*plant)(const fs::path& at, const fs::path& outside);
    } cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"an old file", [](const fs::path& at, const fs::path&) { writeFile(at, "old, much longer text\n"); }},
        {"a link to a file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "victim.txt", at); }},
        {"a link to a missing file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "new.txt", at); }},
        {"a link to itself", [](const fs::path& at, const fs::path&) { fs::create_symlink("x", at); }},
    };
    // The target folder is rebuilt for each case, so what one case leaves at x cannot carry into
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        fs::remove_all(target());
        fs::create_directories(target());
        c.plant(target() / "x", outside());

        int error = 0;
        // create returns nothing on failure and sets error to an errno value, which is printed if
        // the ASSERT fails; write and commit return 0 or an errno value.
        std::optional<NewFile> file = NewFile::create(target() / "x", 0666, error);
        ASSERT_TRUE(file.has_value()) << error;
        EXPECT_EQ(file->write("new bytes", 9), 0);
        EXPECT_EQ(file->commit(), 0);

        // symlink_status looks at x itself: after commit the name must hold a regular file, even
        // where a link stood, including the self-referring one whose resolution would loop.
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target() / "x")));
        EXPECT_EQ(readAll(target() / "x"), "new bytes");
        // The temporary file has been renamed into x, so x is the only name left in the folder.
        EXPECT_EQ(namesIn(target()), std::vector<std::string>{"x"}) << "no temporary file is left";
        expectOutsideUntouched();
    }
}

// commitNew gives the name only when nothing stands there; whatever does
// is left as it was, and the temporary file goes.
TEST_F(NewFileTest, CommitNewLeavesWhatStandsAtTheName)
{
    struct Case {
        const char* planted;
        void (*plant)(const fs::path& at, const fs::path& outside);
        // The errno value commitNew is expected to return; every case where anything, even a
        // dangling link, stands at x expects EEXIST.
        int result;
    } cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, 0},
        {"an old file", [](const fs::path& at, const fs::path&) { writeFile(at, "old\n"); }, EEXIST},
        {"a link to a file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "victim.txt", at); }, EEXIST},
        {"a link to a missing file outside", [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "new.txt", at); }, EEXIST},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); }, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        fs::remove_all(target());
        fs::create_directories(target());
        c.plant(target() / "x", outside());
        // Taken with symlink_status so a planted link is recorded as a link, not as what it points
        // at.
        const fs::file_type before = fs::symlink_status(target() / "x").type();

        int error = 0;
        std::optional<NewFile> file = NewFile::create(target() / "x", 0666, error);
        ASSERT_TRUE(file.has_value()) << error;
        EXPECT_EQ(file->write("new bytes", 9), 0);
        EXPECT_EQ(file->commitNew(), c.result);

        // Exactly one name whatever the result: on EEXIST the temporary file is still removed and
        // only the planted entry stays.
        EXPECT_EQ(namesIn(target()), std::vector<std::string>{"x"}) << "no temporary file is left";
        if (c.result == 0) {
            EXPECT_EQ(readAll(target() / "x"), "new bytes");
        } else {
            EXPECT_EQ(fs::symlink_status(target() / "x").type(), before);
            // Only a planted regular file has contents to compare; links and folders are checked
            // by type, and what they point at by expectOutsideUntouched.
            if (before == fs::file_type::regular) {
                EXPECT_EQ(readAll(target() / "x"), "old\n");
            }
        }
        expectOutsideUntouched();
    }
}

TEST_F(NewFileTest, DroppedOrFailedWritesLeaveTheOldFileAndNoTemporary)
{
    writeFile(target() / "kept", "old\n");
    {
        int error = 0;
        std::optional<NewFile> file = NewFile::create(target() / "kept", 0666, error);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->write("half", 4), 0);
        EXPECT_EQ(namesIn(target()).size(), 2u) << "the temporary file stands beside the target while written";
    }
    EXPECT_EQ(readAll(target() / "kept"), "old\n");
    EXPECT_EQ(namesIn(target()), std::vector<std::string>{"kept"});

    // A folder at the name: the rename fails and the temporary file goes.
    fs::create_directories(target() / "folder" / "inner");
    int error = 0;
    std::optional<NewFile> file = NewFile::create(target() / "folder", 0666, error);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->write("x", 1), 0);
    // Preset to a step other than the expected one, so the check proves commit wrote the failing
    // step out.
    NewFile::CommitStep failed = NewFile::CommitStep::Flush;
    // rename(2) gives EISDIR when the new name is an existing folder and the old one is not; the
    // folder and its contents stay.
    EXPECT_EQ(file->commit(&failed), EISDIR);
    EXPECT_EQ(failed, NewFile::CommitStep::Rename);
    EXPECT_TRUE(fs::is_directory(target() / "folder" / "inner"));
    EXPECT_EQ(namesIn(target()), (std::vector<std::string>{"folder", "kept"}));
}

TEST_F(NewFileTest, RefusesNamesThatAreNotOneComponent)
{
    int error = 0;
    // An empty path below the root opens target/ itself.
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder.has_value());
    // None of these names exactly one new entry in the folder: "" names nothing, "." and ".." name
    // folders, and "a/b" goes down a level.
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        error = 0;
        EXPECT_FALSE(NewFile::create(*folder, name, 0666, error).has_value());
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(KOVA::Core::placeLink(*folder, name, "t"), EINVAL);
    }
    // Neither create nor placeLink made anything for a refused name.
    EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(NewFileTest, ModeIsMaskedLikeACreateOrSetExactly)
{
    const mode_t mask = 022;
    // umask is process-wide, so the previous mask is kept and put back before the checks.
    const mode_t previous = ::umask(mask);
    int error = 0;
    std::optional<NewFile> masked = NewFile::create(target() / "masked", 0666, error);
    ASSERT_TRUE(masked.has_value());
    EXPECT_EQ(masked->commit(), 0);
    std::optional<NewFile> exact = NewFile::create(target() / "exact", 0666, error);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->setMode(0664), 0);
    EXPECT_EQ(exact->commit(), 0);
    ::umask(previous);
    // A plain create is masked like open with O_CREAT: 0666 & ~022 = 0644.
    EXPECT_EQ(modeOf(target() / "masked"), 0644u);
    // 0664 & ~022 would be 0644, so reading back 0664 shows setMode sets the bits exactly,
    // unmasked.
    EXPECT_EQ(modeOf(target() / "exact"), 0664u);
}

TEST_F(NewFileTest, FoldersBelowTheRootAreNeverLinks)
{
    struct Case {
        const char* planted;
        void (*plant)(const fs::path& target, const fs::path& outside);
        bool create;
        // create true means missing folders are made and planted links at a or b are replaced by
        // real folders.
        int error;  // 0: the folder target/a/b opens and a file can be made in it
    } cases[] = {
        {"nothing, made", [](const fs::path&, const fs::path&) {}, true, 0},
        {"nothing, not made", [](const fs::path&, const fs::path&) {}, false, ENOENT},
        {"real folders", [](const fs::path& t, const fs::path&) { fs::create_directories(t / "a" / "b"); }, false, 0},
        {"a link at the first folder, replaced",
         [](const fs::path& t, const fs::path& out) { fs::create_symlink(out / "folder", t / "a"); }, true, 0},
        {"a link at the last folder, replaced",
         [](const fs::path& t, const fs::path& out) {
             fs::create_directories(t / "a");
             fs::create_symlink(out / "folder", t / "a" / "b");
         },
         true, 0},
        {"a dangling link, replaced",
         [](const fs::path& t, const fs::path& out) { fs::create_symlink(out / "gone", t / "a"); }, true, 0},
        {"a link, not followed without create",
         [](const fs::path& t, const fs::path& out) { fs::create_symlink(out / "folder", t / "a"); }, false, ENOTDIR},
        {"a file where a folder belongs",
         [](const fs::path& t, const fs::path&) { writeFile(t / "a", "file"); }, true, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        fs::remove_all(target());
        fs::create_directories(target());
        c.plant(target(), outside());

        int error = 0;
        // The path "a/b" is taken relative to the root target(); each case expects either a usable
        // folder or the errno in the case.
        std::optional<FolderBelow> folder = FolderBelow::open(target(), "a/b", c.create, error);
        if (c.error != 0) {
            EXPECT_FALSE(folder.has_value());
            EXPECT_EQ(error, c.error);
        } else {
            // On success, a file made through the folder must land at target/a/b/f and neither a
            // nor b may be a link, so a planted link was replaced, not followed; outside/folder
            // staying empty confirms it.
            ASSERT_TRUE(folder.has_value()) << error;
            std::optional<NewFile> file = NewFile::create(*folder, "f", 0666, error);
            ASSERT_TRUE(file.has_value()) << error;
            EXPECT_EQ(file->write("in", 2), 0);
            EXPECT_EQ(file->commit(), 0);
            EXPECT_EQ(readAll(target() / "a" / "b" / "f"), "in");
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target() / "a")));
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target() / "a" / "b")));
        }
        expectOutsideUntouched();
    }

    int error = 0;
    // A path climbing out with ".." and an absolute path are both refused with EINVAL, even with
    // create set, and nothing outside is made.
    EXPECT_FALSE(FolderBelow::open(target(), "../outside", true, error).has_value());
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(FolderBelow::open(target(), "/tmp", true, error).has_value());
    EXPECT_EQ(error, EINVAL);
    expectOutsideUntouched();
}

TEST_F(NewFileTest, PlaceLinkReplacesAFileOrLinkButNotAFolder)
{
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder.has_value());
    writeFile(target() / "was-file", "x");
    fs::create_symlink(outside() / "victim.txt", target() / "was-link");
    fs::create_directories(target() / "was-folder" / "inner");

    // The link text is stored as given; read_symlink later returns exactly "../somewhere",
    // unresolved.
    EXPECT_EQ(KOVA::Core::placeLink(*folder, "new", "../somewhere"), 0);
    EXPECT_EQ(KOVA::Core::placeLink(*folder, "was-file", "t1"), 0);
    EXPECT_EQ(KOVA::Core::placeLink(*folder, "was-link", "t2"), 0);
    // Only a nonzero result is required for a folder at the name; no particular errno is checked.
    EXPECT_NE(KOVA::Core::placeLink(*folder, "was-folder", "t3"), 0);

    EXPECT_EQ(fs::read_symlink(target() / "new"), "../somewhere");
    EXPECT_EQ(fs::read_symlink(target() / "was-file"), "t1");
    EXPECT_EQ(fs::read_symlink(target() / "was-link"), "t2");
    // symlink_status makes sure was-folder is still a real folder, not a link to one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "was-folder")));
    // The four names only: placeLink leaves no temporary names behind, whether it succeeded or
    // failed.
    EXPECT_EQ(namesIn(target()), (std::vector<std::string>{"new", "was-file", "was-folder", "was-link"}));
    expectOutsideUntouched();
}

}  // namespace

// --- Temporary files of runs that ended without cleaning up ------------

TEST(TemporaryName, TellsTheWritersOwnNamesFromAnyOtherName)
{
    // The cases accept a leading dot, a nonempty name, a dot, 16 lowercase hex digits and the
    // writer's suffix with nothing after it; each rejected case breaks exactly one of these.
    const struct Case {
        const char* name;
        bool ours;
    } cases[] = {
        {".a1_patch.0123456789abcdef.skyharbor-tmp", true},
        {".x.ffffffffffffffff.skyharbor-tmp", true},
        {"..0123456789abcdef.skyharbor-tmp", false},       // no name before the digits
        {".a1_patch.0123456789ABCDEF.skyharbor-tmp", false},  // capital digits
        {".a1_patch.0123456789abcde.skyharbor-tmp", false},   // 15 digits
        {".a1_patch-0123456789abcdef.skyharbor-tmp", false},  // no dot before the digits
        {"a1_patch.0123456789abcdef.skyharbor-tmp", false},   // no leading dot
        {".a1_patch.0123456789abcdef.skyharbor-tmp~", false},
        {".a1_patch.098f9bd6.tmp", false},                    // an editor's or older tool's
        {"notes.skyharbor-tmp", false},
        {".skyharbor-tmp", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KOVA::Core::isTemporaryName(c.name), c.ours) << c.name;
}

// A NewFile's temporary name is of that shape, however long the target's.
TEST_F(NewFileTest, TemporaryNamesAreRecognisedAsTheWritersOwn)
{
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder) << error;
    // Each NewFile is dropped at the end of its iteration, so the folder holds a single temporary
    // name each time; the second name is 255 bytes long, and adding a dot, digits and suffix to it
    // unchanged would pass 255, so the length check shows the temporary name stays within that
    // limit.
    for (const std::string& name : {std::string("a.bin"), std::string(255, 'n')}) {
        std::optional<NewFile> file = NewFile::create(*folder, name, 0600, error);
        ASSERT_TRUE(file) << error;
        const std::vector<std::string> names = namesIn(target());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(KOVA::Core::isTemporaryName(names[0])) << names[0];
        EXPECT_LE(names[0].size(), 255u);
    }
}

// The child of a fork: runs `body` and ends with its result, never returning
// into the test.
template <typename Body>
pid_t forkRunning(Body body)
{
    // In the child, _exit ends the process with body's result as its status, skipping exit
    // handlers and static destructors; the parent gets the child's pid, or -1 if fork failed,
    // which callers check with > 0.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

int waitForExit(pid_t pid)
{
    // Returns the exit status, or 128 plus the signal as shells do: SIGKILL (9) gives 137, the
    // value the tests compare with 128 + SIGKILL; -1 if waitpid fails.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Another process that makes the NewFile `name` in `folder`, writes
// `data` to it and holds it until it is killed; returns once the file is
// there, or -1.
pid_t startWriterElsewhere(const FolderBelow& folder, const std::string& name, const std::string& data)
{
    // The child writes one byte once its temporary file exists; the parent blocks reading it, so
    // the file is known to be there when this returns.
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t writer = forkRunning([&] {
        int childError = 0;
        // The child keeps running with the fork's copy of the parent's memory, so capturing by
        // reference still reaches folder, name and data.
        std::optional<NewFile> file = NewFile::create(folder, name, 0600, childError);
        if (!file || file->write(data.data(), data.size()) != 0)
            return 1;
        const char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1)
            return 1;
        // pause keeps the NewFile, and so its temporary file and lock, alive until the parent
        // kills the child.
        for (;;)
            ::pause();
    });
    ::close(ready[1]);
    char byte = 0;
    const bool started = writer > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A writer that started but never signalled is killed and reaped, so no child is left behind.
    if (!started && writer > 0) {
        ::kill(writer, SIGKILL);
        waitForExit(writer);
    }
    return started ? writer : -1;
}

TEST_F(NewFileTest, SweepRemovesTheTemporariesOfGoneWritersOnly)
{
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder) << error;

    // Another process holds a NewFile open until it is killed.
    const pid_t writer = startWriterElsewhere(*folder, "killed.bin", "half");
    // The other process's temporary file is the only name in the folder at this point.
    ASSERT_GT(writer, 0);
    std::vector<std::string> names = namesIn(target());
    ASSERT_EQ(names.size(), 1u);
    const std::string killedName = names[0];

    // This process's own file being written, the user's files that only look
    // alike, a FIFO and a folder under a temporary name, and a link left
    // between the steps of placeLink.
    std::optional<NewFile> live = NewFile::create(*folder, "live.bin", 0600, error);
    ASSERT_TRUE(live) << error;
    // Names of the temporary shape on a FIFO, a folder and a link, plus a regular file that no
    // writer holds.
    const std::string fifoName = ".pipe.00000000000000ff.skyharbor-tmp";
    const std::string folderName = ".dir.00000000000000aa.skyharbor-tmp";
    const std::string linkName = ".link.0000000000000001.skyharbor-tmp";
    const std::string staleName = ".power-cut.0123456789abcdef.skyharbor-tmp";
    // These look alike but do not match the temporary shape, so they must survive every sweep.
    writeFile(target() / ".a1_patch.098f9bd6.tmp", "user\n");
    writeFile(target() / "notes.skyharbor-tmp", "user\n");
    writeFile(target() / staleName, "left by a run that lost power\n");
    ASSERT_EQ(::mkfifo((target() / fifoName).c_str(), 0600), 0);
    fs::create_directory(target() / folderName);
    fs::create_symlink(outside() / "victim.txt", target() / linkName);

    std::vector<std::string> removed;
    ASSERT_EQ(KOVA::Core::removeStaleTemporaries(*folder, KOVA::Core::Sweep::FolderOnly, &removed), 0);
    std::sort(removed.begin(), removed.end());
    // Only the link and the unheld regular file go: the FIFO and the folder are not regular files,
    // and both live writers' files are held.
    EXPECT_EQ(removed, (std::vector<std::string>{linkName, staleName}));
    names = namesIn(target());
    EXPECT_EQ(std::count(names.begin(), names.end(), killedName), 1) << "a live writer's file stays";
    // Six names remain: the killed writer's and this process's temporaries, the two look-alike
    // user files, the FIFO and the folder.
    EXPECT_EQ(names.size(), 6u);

    ::kill(writer, SIGKILL);
    // Reaping the writer makes sure it has ended and its descriptors, with its lock, are gone
    // before the second sweep.
    EXPECT_EQ(waitForExit(writer), 128 + SIGKILL);
    removed.clear();
    ASSERT_EQ(KOVA::Core::removeStaleTemporaries(*folder, KOVA::Core::Sweep::FolderOnly, &removed), 0);
    EXPECT_EQ(removed, std::vector<std::string>{killedName});

    // The live file was never disturbed and still lands.
    ASSERT_EQ(live->write("whole", 5), 0);
    ASSERT_EQ(live->commit(), 0);
    EXPECT_EQ(readAll(target() / "live.bin"), "whole");
    names = namesIn(target());
    std::sort(names.begin(), names.end());
    // Expected after commit: this process's temporary file has become live.bin, and everything
    // else that was never swept stays.
    std::vector<std::string> expected{".a1_patch.098f9bd6.tmp", folderName, fifoName, "live.bin",
                                      "notes.skyharbor-tmp"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    expectOutsideUntouched();
}

// A way out that does not unwind the writing thread (a console's Ctrl+C)
// leaves no temporary file, and nothing is started or committed after it.
TEST_F(NewFileTest, AbandonRemovesEveryTemporaryAndRefusesNewOnes)
{
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder) << error;
    writeFile(target() / "kept.bin", "old\n");
    // Process-wide and for good: run in a child of its own.
    const pid_t child = forkRunning([&] {
        int childError = 0;
        std::optional<NewFile> first = NewFile::create(*folder, "kept.bin", 0600, childError);
        std::optional<NewFile> second = NewFile::create(*folder, "new.bin", 0600, childError);
        if (!first || !second || first->write("new\n", 4) != 0)
            return 1;
        KOVA::Core::abandonNewFiles();
        // After abandoning, create must fail with ECANCELED and return nothing.
        if (NewFile::create(*folder, "late.bin", 0600, childError) || childError != ECANCELED)
            return 2;
        if (first->commit() != ECANCELED)
            return 3;
        // The process ends without unwinding `second`, as _exit does.
        return 0;
    });
    ASSERT_GT(child, 0);
    // The child returned 0, so no NewFile destructor ran; only kept.bin with its old bytes
    // remains, so abandonNewFiles removed both temporary files itself.
    EXPECT_EQ(waitForExit(child), 0);
    EXPECT_EQ(namesIn(target()), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(readAll(target() / "kept.bin"), "old\n");
}

// Below the folder, every folder is swept; a link to a folder elsewhere is
// not entered.
TEST_F(NewFileTest, SweepWithSubfoldersEntersFoldersButNoLinks)
{
    const std::string stale = ".a.0123456789abcdef.skyharbor-tmp";
    writeFile(target() / stale, "1");
    writeFile(target() / "sub" / "deeper" / stale, "2");
    // This stale file is reachable only through the folder link sub/elsewhere, which the sweep
    // must not enter.
    writeFile(outside() / "folder" / stale, "outside");
    fs::create_directory_symlink(outside() / "folder", target() / "sub" / "elsewhere");
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder) << error;

    std::vector<std::string> removed;
    ASSERT_EQ(KOVA::Core::removeStaleTemporaries(*folder, KOVA::Core::Sweep::WithSubfolders, &removed), 0);
    std::sort(removed.begin(), removed.end());
    // Removed names are given relative to the swept folder, joined with "/".
    EXPECT_EQ(removed, (std::vector<std::string>{stale, "sub/deeper/" + stale}));
    EXPECT_EQ(readAll(outside() / "folder" / stale), "outside");
    EXPECT_TRUE(fs::is_empty(target() / "sub" / "deeper"));
}

// Folders kept out of a sweep, by identity: one below is neither swept nor
// entered, and the swept folder itself among them sweeps nothing.
TEST_F(NewFileTest, SweepNeverEntersAFolderKeptOut)
{
    const std::string stale = ".a.0123456789abcdef.skyharbor-tmp";
    // Folders are kept out by the identity from stat of each folder, turned into a FileId, not by
    // path.
    const auto identity = [](const fs::path& folder) {
        struct stat status {};
        EXPECT_EQ(::stat(folder.c_str(), &status), 0) << folder;
        return KOVA::Core::FileId::of(status);
    };
    struct Case {
        const char* name;
        std::vector<std::string> keptOut;  // folders below target()
        std::vector<std::string> removed;
    };
    // Keeping out "kept" also spares kept/deeper, which is never entered; "" is target() itself,
    // so nothing at all is swept.
    const Case cases[] = {
        {"nothing kept out", {}, {stale, "kept/" + stale, "kept/deeper/" + stale, "other/" + stale}},
        {"a subfolder kept out", {"kept"}, {stale, "other/" + stale}},
        {"the swept folder kept out", {""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target());
        for (const char* folder : {"", "kept", "kept/deeper", "other"})
            writeFile(target() / folder / stale, "left by a killed run");
        std::vector<KOVA::Core::FileId> keepOut;
        for (const std::string& folder : c.keptOut)
            keepOut.push_back(identity(target() / folder));
        std::sort(keepOut.begin(), keepOut.end());

        std::vector<std::string> removed;
        // This overload takes a path instead of an opened FolderBelow, and the sorted keep-out
        // list.
        ASSERT_EQ(KOVA::Core::removeStaleTemporaries(target(), KOVA::Core::Sweep::WithSubfolders, &removed, keepOut),
                  0);
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, c.removed);
    }
}

// Three levels of 400 folders side by side under a limit of 256 open
// descriptors: folders waiting their turn hold none, so the sweep reaches
// every folder below; the deepest level's last-listed folder, kept out,
// keeps its file.
TEST_F(NewFileTest, SweepReachesEveryFolderOfAWideTreeUnderALowDescriptorLimit)
{
    const std::string stale = ".a.0123456789abcdef.skyharbor-tmp";
    const fs::path deepest = kova_test::makeNestedLevels(target(), 3, 400);
    std::vector<std::string> expected;
    // Stale files go into every folder of the top level and of the deepest folder's level,
    // skipping the root itself.
    for (const fs::path& level : {fs::path(), deepest.parent_path()}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(target() / level)) {
            const fs::path folder = level / entry.path().filename();
            writeFile(target() / folder / stale, "left by a killed run");
            if (folder != deepest)
                expected.push_back((folder / stale).string());
        }
    }
    // The deepest folder is kept out by its identity, so its file must stay.
    struct stat status {};
    ASSERT_EQ(::stat((target() / deepest).c_str(), &status), 0);
    const std::vector<KOVA::Core::FileId> keepOut{KOVA::Core::FileId::of(status)};

    std::vector<std::string> removed;
    // Starts at -1 so the check fails unless the sweep actually ran.
    int result = -1;
    {
        // The lowered limit holds only inside this block and is lifted before sorting and
        // checking.
        const kova_test::ScopedDescriptorLimit limit(256);
        ASSERT_TRUE(limit.applied());
        result = KOVA::Core::removeStaleTemporaries(target(), KOVA::Core::Sweep::WithSubfolders, &removed, keepOut);
    }
    EXPECT_EQ(result, 0);
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    // 400 top-level folders plus the deepest folder's 399 siblings; holding a descriptor for each
    // of 400 waiting siblings would pass the limit of 256.
    EXPECT_EQ(removed.size(), 400u + 399u);
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::exists(target() / deepest / stale)) << "kept out";
}

// A folder below that cannot be opened for want of descriptors ends the
// sweep with EMFILE rather than being passed by as if swept.
TEST_F(NewFileTest, SweepEndsWithTheErrorOfAFolderItCouldNotOpenForWantOfDescriptors)
{
    const std::string stale = ".a.0123456789abcdef.skyharbor-tmp";
    fs::path below;
    // A chain of 40 folders named d, the stale file at its bottom.
    for (int level = 0; level < 40; ++level)
        below /= "d";
    writeFile(target() / below / stale, "left by a killed run");
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder) << error;

    int result = 0;
    {
        // Under this lowered limit the sweep is expected to stop with EMFILE and leave the bottom
        // file in place.
        const kova_test::ScopedDescriptorLimit limit(kova_test::limitLeaving(10));
        ASSERT_TRUE(limit.applied());
        // The removed list and keep-out list are left out here.
        result = KOVA::Core::removeStaleTemporaries(*folder, KOVA::Core::Sweep::WithSubfolders);
    }
    EXPECT_EQ(result, EMFILE);
    EXPECT_TRUE(fs::exists(target() / below / stale));
}

// Only a temporary file whose lock a writer holds, in this process or
// another, counts as being written; asking changes nothing.
TEST_F(NewFileTest, ALiveWritersTemporaryFileIsToldFromEverythingElse)
{
    int error = 0;
    const std::optional<FolderBelow> folder = FolderBelow::open(target(), "", false, error);
    ASSERT_TRUE(folder) << error;

    // Another process writes a file until it is killed.
    const pid_t writer = startWriterElsewhere(*folder, "other.bin", "");
    ASSERT_GT(writer, 0);
    ASSERT_EQ(namesIn(target()).size(), 1u);
    const std::string otherProcess = namesIn(target())[0];

    std::optional<NewFile> live = NewFile::create(*folder, "live.bin", 0600, error);
    ASSERT_TRUE(live) << error;
    // This process's temporary name is whichever name is not the other process's.
    std::string thisProcess;
    for (const std::string& name : namesIn(target()))
        if (name != otherProcess)
            thisProcess = name;

    // A file of the user's under another name, locked the same way.
    writeFile(target() / "locked.bin", "user\n");
    // The user's file is locked exclusively, so being locked alone cannot make a name count; it
    // must have the temporary shape as well.
    const KOVA::Core::Descriptor userLock(::open((target() / "locked.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(userLock.fd(), LOCK_EX | LOCK_NB), 0);
    const std::string stale = ".gone.0123456789abcdef.skyharbor-tmp";
    writeFile(target() / stale, "left by a killed run\n");
    const std::string linkToLive = ".link.0000000000000001.skyharbor-tmp";
    // A relative link, resolved inside target(), pointing at this process's temporary file.
    fs::create_symlink(thisProcess, target() / linkToLive);
    const std::string fifo = ".pipe.00000000000000ff.skyharbor-tmp";
    ASSERT_EQ(::mkfifo((target() / fifo).c_str(), 0600), 0);
    const std::string folderName = ".dir.00000000000000aa.skyharbor-tmp";
    fs::create_directory(target() / folderName);

    struct Case {
        std::string name;
        bool held;
    };
    const Case cases[] = {
        {otherProcess, true},
        {thisProcess, true},
        {"locked.bin", false},  // not a temporary name
        {stale, false},
        {linkToLive, false},  // a link is not followed
        {fifo, false},
        {folderName, false},
        {".missing.0123456789abcdef.skyharbor-tmp", false},
    };
    // A snapshot of the names, so the checks can show that asking created and removed nothing.
    const std::vector<std::string> before = namesIn(target());
    for (const Case& c : cases)
        EXPECT_EQ(KOVA::Core::isHeldByLiveWriter(target() / c.name), c.held) << c.name;
    EXPECT_EQ(namesIn(target()), before);

    // Asking took neither writer's lock away: still held, until the other
    // process is gone; this process's file still lands.
    EXPECT_TRUE(KOVA::Core::isHeldByLiveWriter(target() / otherProcess));
    ::kill(writer, SIGKILL);
    EXPECT_EQ(waitForExit(writer), 128 + SIGKILL);
    // Once the writer is reaped its lock is gone and the file counts as unheld, though it still
    // stands until a sweep.
    EXPECT_FALSE(KOVA::Core::isHeldByLiveWriter(target() / otherProcess));
    ASSERT_EQ(live->write("whole", 5), 0);
    ASSERT_EQ(live->commit(), 0);
    EXPECT_EQ(readAll(target() / "live.bin"), "whole");
}
