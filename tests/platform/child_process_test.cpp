/*
 * Tests the child-process layer: starting programs, passing their output on line by line,
 * reporting how they ended, cancelling and killing them, and looking up which processes hold given
 * files open or run a given executable. The fixture gives each test a private temporary folder,
 * writes shell scripts into it, and its run helper starts a ChildProcess whose line callbacks fill
 * out_ and err_, then waits for the end. Tests that need FUSE and a mount namespace run their body
 * through runWithOwnMounts and are skipped when it reports Unavailable. Several tests change state
 * of the whole process (signal dispositions, PATH, the current folder, the subreaper flag) and put
 * it back before the next case.
 */
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/forked_child.h"
#include "support/test_fuse.h"

namespace fs = std::filesystem;
using KOVA::Platform::ChildExit;
using KOVA::Platform::ChildOptions;
using KOVA::Platform::ChildProcess;
using KOVA::Platform::OpenFileKey;

namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX of the buffer it is given, so pattern itself becomes the
    // folder's name; an unset or empty TMPDIR falls back to /tmp.
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kova-child-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // An executable script in the private folder.
    std::string script(const std::string& name, const std::string& body) {
        // Calling this again with the same name truncates and rewrites the file, which lets a loop
        // reuse one script name.
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // owner_all sets read, write and execute for the owner and clears all other bits, so the
        // file can be executed without going through a shell by name.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // Runs to the end, capturing both streams.
    ChildExit run(const std::vector<std::string>& argv, ChildOptions options = {}) {
        // options is a copy, so these callbacks replace any the caller set only for this run; the
        // caller's own ChildOptions keeps its callbacks.
        options.onStdoutLine = [this](const std::string& line) { out_.push_back(line); };
        options.onStderrLine = [this](const std::string& line) { err_.push_back(line); };
        ChildProcess child;
        // A failed start is only recorded, so the test carries on to wait, which then returns no
        // exit.
        EXPECT_TRUE(child.start(argv, std::move(options))) << child.errorText();
        auto exit = child.wait();
        EXPECT_TRUE(exit.has_value());
        EXPECT_FALSE(child.running());
        // A default ChildExit when wait returned nothing, so callers can read its fields after the
        // failure has already been counted.
        return exit.value_or(ChildExit{});
    }

    fs::path dir_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
};

TEST_F(ChildProcessTest, ArgumentsReachTheChildByteForByte) {
    // Quotes, shell metacharacters, a glob, an empty string and a trailing backslash: each comes
    // back unchanged only if no shell splits or expands the arguments.
    const std::vector<std::string> args = {
        "two words", "\"double quoted\"", "'single'", "$HOME;`id`|&>x", "*", "", "trailing\\"};
    // printf reuses its format for every extra argument, so each argument becomes one output line.
    std::vector<std::string> argv = {"printf", "%s\\n"};
    argv.insert(argv.end(), args.begin(), args.end());

    EXPECT_TRUE(run(argv).succeeded());
    ASSERT_EQ(out_.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(out_[i], args[i] + "\n");
}

TEST_F(ChildProcessTest, ExitStatusIsReported) {
    struct Case {
        const char* body;
        int code;
        bool succeeded;
    };
    // succeeded() is expected to be true only for code 0; 255 is the largest code a shell exit can
    // give.
    const Case cases[] = {
        {"exit 0", 0, true},
        {"exit 1", 1, false},
        {"exit 7", 7, false},
        {"exit 255", 255, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ChildExit exit = run({script("exit.sh", c.body)});
        EXPECT_EQ(exit.code, c.code);
        EXPECT_EQ(exit.signal, 0);
        EXPECT_EQ(exit.succeeded(), c.succeeded);
    }
}

TEST_F(ChildProcessTest, OutputArrivesLineByLineWithLineEnds) {
    // Only \n ends a line: "two\r\n" keeps its \r, an empty line arrives as "\n", and the final
    // text without a line end is still passed on when the stream closes.
    const ChildExit exit = run({"printf", "one\\ntwo\\r\\n\\nlast without end"});
    EXPECT_TRUE(exit.succeeded());
    EXPECT_EQ(out_, (std::vector<std::string>{"one\n", "two\r\n", "\n", "last without end"}));
    EXPECT_TRUE(err_.empty());
}

TEST_F(ChildProcessTest, StandardErrorIsCapturedApart) {
    // The shell exits with 3 after writing one line to each stream; each line must reach only its
    // own callback.
    const ChildExit exit = run({script("both.sh", "echo to-out\necho to-err >&2\nexit 3")});
    EXPECT_EQ(exit.code, 3);
    EXPECT_EQ(out_, std::vector<std::string>{"to-out\n"});
    EXPECT_EQ(err_, std::vector<std::string>{"to-err\n"});
}

TEST_F(ChildProcessTest, OutputLargerThanAPipeDoesNotStall) {
    // Some 1.3 MB of output fills a pipe many times over, so a reader that only drained the pipes
    // after the child exited would never see it finish.
    EXPECT_TRUE(run({"seq", "1", "200000"}).succeeded());
    ASSERT_EQ(out_.size(), 200000u);
    EXPECT_EQ(out_.front(), "1\n");
    EXPECT_EQ(out_.back(), "200000\n");
}

// A child read in batches (zip, a line per file) still has every line
// passed on in order, more than a pipe's worth included, and a cancel is
// still heard while it writes.
TEST_F(ChildProcessTest, ReadingInBatchesLosesNothingAndStillHearsACancel) {
    ChildOptions batched;
    batched.readInBatches = true;
    EXPECT_TRUE(run({script("lines.sh", "i=0\nwhile [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done")}, batched)
                    .succeeded());
    ASSERT_EQ(out_.size(), 3000u);
    for (std::size_t i = 0; i < out_.size(); ++i) ASSERT_EQ(out_[i], std::to_string(i) + "\n");
    out_.clear();
    EXPECT_TRUE(run({"seq", "1", "200000"}, batched).succeeded());
    ASSERT_EQ(out_.size(), 200000u);
    EXPECT_EQ(out_.back(), "200000\n");

    ChildProcess child;
    bool sawStart = false;
    // This replaces the counting callback left from the earlier runs; run copied batched, so its
    // own callbacks never reached this object.
    batched.onStdoutLine = [&](const std::string& line) { sawStart = sawStart || line == "started\n"; };
    ASSERT_TRUE(child.start({script("writes.sh", "echo started\nwhile :; do echo more; done")}, batched));
    // The predicate turns true once "started" arrives; wait is expected to return without an exit
    // while the child is still writing in a loop.
    EXPECT_FALSE(child.wait([&] { return sawStart; }).has_value());
    EXPECT_TRUE(child.kill(SIGKILL));
    // After SIGKILL the second wait must reap the child and give an exit.
    ASSERT_TRUE(child.wait().has_value());
}

TEST_F(ChildProcessTest, EndlessLineIsPassedOnInPieces) {
    // Two full pieces plus 100 bytes of zeros and no line end at all, so the expected three pieces
    // show the cut comes at exactly kMaxCapturedLine bytes each time.
    const std::size_t total = KOVA::Platform::kMaxCapturedLine * 2 + 100;
    EXPECT_TRUE(run({"head", "-c", std::to_string(total), "/dev/zero"}).succeeded());
    ASSERT_EQ(out_.size(), 3u);
    EXPECT_EQ(out_[0].size(), KOVA::Platform::kMaxCapturedLine);
    EXPECT_EQ(out_[1].size(), KOVA::Platform::kMaxCapturedLine);
    EXPECT_EQ(out_[2].size(), 100u);
}

TEST_F(ChildProcessTest, LineLongerThanTheLimitIsCutEvenWithItsLineEnd) {
    const std::size_t limit = KOVA::Platform::kMaxCapturedLine;
    const std::string text = std::string(limit + 10, 'x');
    EXPECT_TRUE(run({"printf", "%s\\nend\\n", text}).succeeded());
    // The line is limit + 10 bytes before its \n: the first piece is limit x's with no line end,
    // the remaining 10 x's arrive with the \n, and the next line is untouched.
    EXPECT_EQ(out_, (std::vector<std::string>{std::string(limit, 'x'), "xxxxxxxxxx\n", "end\n"}));
}

TEST_F(ChildProcessTest, ThrowingCallbackLeavesTheRestForTheNextWait) {
    ChildProcess child;
    std::vector<std::string> lines;
    ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) {
        lines.push_back(line);
        // Only the first line throws; wait passes the exception out of the callback.
        if (line == "one\n") throw std::runtime_error("stop here");
    };
    ASSERT_TRUE(child.start({"printf", "one\\ntwo\\nthree"}, options));
    EXPECT_THROW(child.wait(), std::runtime_error);
    // The second wait delivers the rest ("two\n", then "three") and the exit, without handing
    // "one\n" over again.
    const auto exit = child.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->succeeded());
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three"}));
}

TEST_F(ChildProcessTest, ProgramThatCannotStartIsReported) {
    const std::string notExecutable = (dir_ / "plain.txt").string();
    std::ofstream(notExecutable) << "text";
    // An empty argv, an absolute path that does not exist, a name not found on PATH, and a file
    // made by ofstream without any execute bit.
    const std::vector<std::vector<std::string>> argvs = {
        {},
        {(dir_ / "missing-program").string()},
        {"kova-no-such-program-in-path"},
        {notExecutable},
    };
    for (const auto& argv : argvs) {
        SCOPED_TRACE(argv.empty() ? "<empty>" : argv.front());
        ChildProcess child;
        EXPECT_FALSE(child.start(argv));
        EXPECT_FALSE(child.errorText().empty());
        EXPECT_FALSE(child.running());
        // After a failed start there is nothing to wait for, so wait returns no exit.
        EXPECT_FALSE(child.wait().has_value());
    }
}

TEST_F(ChildProcessTest, MissingInputFileOrFolderFailsTheStart) {
    ChildOptions badInput;
    badInput.standardInputPath = (dir_ / "no-input").string();
    ChildOptions badFolder;
    badFolder.workingDirectory = (dir_ / "no-folder").string();
    // A missing input file and a missing working folder must each make start itself fail, not the
    // child after it has started.
    for (auto* options : {&badInput, &badFolder}) {
        ChildProcess child;
        EXPECT_FALSE(child.start({"true"}, *options));
        EXPECT_FALSE(child.errorText().empty());
    }
}

TEST_F(ChildProcessTest, FolderEnvironmentAndInputAreThoseAskedFor) {
    const std::string inputPath = (dir_ / "input.txt").string();
    std::ofstream(inputPath) << "first answer\n";
    ChildOptions options;
    options.workingDirectory = dir_.string();
    // HOME is given a value of its own to check that the child sees the value passed here.
    options.environment = {"KOVA_CHILD_TEST=set for child", "HOME=/nowhere"};
    options.standardInputPath = inputPath;
    const ChildExit exit =
        run({script("env.sh", "pwd\necho \"$KOVA_CHILD_TEST\"\necho \"$HOME\"\nread a\necho \"got $a\"")},
            options);
    EXPECT_TRUE(exit.succeeded());
    // The expected folder is the canonical path, so a TMPDIR reached through a symbolic link still
    // compares equal to what pwd prints.
    EXPECT_EQ(out_, (std::vector<std::string>{fs::canonical(dir_).string() + "\n", "set for child\n",
                                              "/nowhere\n", "got first answer\n"}));
}

TEST_F(ChildProcessTest, StandardInputDefaultsToEmpty) {
    // cat only ends when its input ends, so this finishing with no output shows the child's
    // standard input is empty by default.
    EXPECT_TRUE(run({"cat"}).succeeded());
    EXPECT_TRUE(out_.empty());
}

// A stop signal this process was started with ignored (nohup, a background
// job of a script) stays ignored in the child: the shell sends it to itself
// and goes on.
TEST_F(ChildProcessTest, AStopSignalIgnoredHereStaysIgnoredInTheChild) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGQUIT, "QUIT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out_.clear();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction previous {};
        // sigaction also saves the previous disposition, which is put back right after the run so
        // the next case and later tests see it unchanged.
        ASSERT_EQ(::sigaction(c.signal, &ignore, &previous), 0);
        // The shell sends the signal to itself; an ignored disposition survives fork and exec, so
        // it is expected to go on and print "alive".
        const ChildExit exit = run({"/bin/sh", "-c", std::string("kill -") + c.name + " $$; echo alive"});
        ::sigaction(c.signal, &previous, nullptr);
        EXPECT_TRUE(exit.succeeded()) << "signal " << exit.signal;
        EXPECT_EQ(out_, std::vector<std::string>{"alive\n"});
    }
}

TEST_F(ChildProcessTest, CancelLeavesTheChildRunningUntilKilled) {
    ChildProcess child;
    bool sawStart = false;
    ChildOptions options;
    options.onStdoutLine = [&](const std::string& line) { sawStart = sawStart || line == "started\n"; };
    // exec makes sleep take the shell's pid, so the SIGTERM sent later reaches sleep itself.
    ASSERT_TRUE(child.start({script("slow.sh", "echo started\nexec sleep 30")}, options));

    // wait returns no exit once the predicate sees the start line; the child must then still
    // exist, which kill with signal 0 checks.
    EXPECT_FALSE(child.wait([&] { return sawStart; }).has_value());
    EXPECT_TRUE(sawStart);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(::kill(child.pid(), 0), 0);

    EXPECT_TRUE(child.kill(SIGTERM));
    const auto exit = child.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGTERM);
    // A child ended by a signal reports code -1 and that signal.
    EXPECT_EQ(exit->code, -1);
    EXPECT_FALSE(exit->succeeded());
    EXPECT_FALSE(child.running());
    // Once the child has been reaped there is nothing left to signal, so kill returns false.
    EXPECT_FALSE(child.kill());
}

TEST_F(ChildProcessTest, DestroyingTheOwnerEndsAndReapsTheChild) {
    pid_t pid = -1;
    {
        ChildProcess child;
        ASSERT_TRUE(child.start({"sleep", "30"}));
        pid = child.pid();
        ASSERT_GT(pid, 0);
    }
    errno = 0;
    // A zombie still answers kill with signal 0, so ESRCH shows the child was both ended and
    // reaped when the owner was destroyed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A parent of the test's own (a forked copy of this process) starts a child
// that is to end with it, and is killed. The test takes the orphan in
// (PR_SET_CHILD_SUBREAPER) to see how it ended: by SIGTERM, or by SIGKILL
// when it was started with SIGTERM ignored and SIGTERM would not end it.
TEST_F(ChildProcessTest, AChildStartedToEndWithItsParentEndsWhenTheParentIsKilled) {
    struct Case {
        const char* name;
        bool termIgnored;  // in the parent, and so in the child
        int endedBy;
    };
    const Case cases[] = {
        {"SIGTERM at its default", false, SIGTERM},
        {"SIGTERM ignored", true, SIGKILL},
    };
    // A limit only against a child that never ends.
    constexpr int kEndLimitMs = 60000;

    // Marks this process a subreaper so the orphaned grandchild is reparented here and can be
    // reaped with waitpid; the destructor clears the flag even when an ASSERT leaves the test
    // early.
    struct Subreaper {
        Subreaper() { ok = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
        ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
        bool ok = false;
    } subreaper;
    ASSERT_TRUE(subreaper.ok) << std::strerror(errno);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ids[2];
        // O_CLOEXEC keeps the pipe out of the grandchild. Once the test closes its write end, a
        // read returns 0 if the forked parent dies before sending the pid.
        ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            ::signal(SIGTERM, c.termIgnored ? SIG_IGN : SIG_DFL);
            ChildOptions options;
            options.endWithParent = true;
            ChildProcess child;
            if (!child.start({"sleep", "300"}, options)) ::_exit(1);
            const pid_t id = child.pid();
            if (::write(ids[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) ::_exit(1);
            // The forked parent only waits here until the test kills it; it never returns into the
            // test framework.
            for (;;) ::pause();
        }
        ::close(ids[1]);
        pid_t child = -1;
        const ssize_t got = ::read(ids[0], &child, sizeof child);
        ::close(ids[0]);
        ::kill(parent, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(parent, &status, 0), parent);
        // Checked only after the forked parent is reaped, so a failure here leaves no stray
        // process.
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof child)) << "the parent could not start its child";

        // A pidfd becomes readable when the process exits, so poll can wait for the end with a
        // limit, which waitpid cannot do.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(ended, 0) << std::strerror(errno);
        pollfd endedPoll{ended, POLLIN, 0};
        int ready = -1;
        // poll is retried when a signal interrupts it; a failed or timed-out poll leaves ready at
        // or below zero.
        while ((ready = ::poll(&endedPoll, 1, kEndLimitMs)) < 0 && errno == EINTR) {
        }
        // On timeout the grandchild is killed through its pidfd so that the waitpid below cannot
        // block.
        if (ready <= 0) ::syscall(SYS_pidfd_send_signal, ended, SIGKILL, nullptr, 0);
        ::close(ended);
        EXPECT_GT(ready, 0) << "the child outlived its parent";
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.endedBy) << "status " << status;
    }
}

// The key of the file at `path` as the archive folder's sweep takes it:
// through an O_PATH descriptor, closed before the look.
OpenFileKey keyOf(const fs::path& path) {
    // O_PATH gives a descriptor without opening the file for reading; it is closed at once so this
    // process does not itself hold the file when the look runs.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const auto key = KOVA::Platform::openFileKey(fd);
    ::close(fd);
    EXPECT_TRUE(key.has_value()) << path;
    return key.value_or(OpenFileKey{});
}

bool isAmong(const std::optional<std::vector<OpenFileKey>>& found, const OpenFileKey& key) {
    EXPECT_TRUE(found.has_value());
    // A failed look counts as not found, after the failure has been recorded.
    return found && std::find(found->begin(), found->end(), key) != found->end();
}

// Files open in this process and in a child are found; a file nobody holds,
// or no longer holds, is not.
TEST_F(ChildProcessTest, FilesHeldOpenByAnyProcessAreFound) {
    const fs::path mine = dir_ / "held here", theChilds = dir_ / "held by a child", nobodys = dir_ / "closed";
    for (const fs::path& path : {mine, theChilds, nobodys}) std::ofstream(path) << "x";
    const std::vector<OpenFileKey> files = {keyOf(mine), keyOf(theChilds), keyOf(nobodys)};
    // mine is held by this process, theChilds by the child as its standard input; nobodys was only
    // opened by keyOf, which closed it again.
    const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChildProcess child;
    ChildOptions options;
    options.standardInputPath = theChilds.string();
    ASSERT_TRUE(child.start({"sleep", "300"}, options)) << child.errorText();

    // keyOf's own descriptors are already closed, so exactly the first two files are expected.
    auto found = KOVA::Platform::findFilesHeldOpen(files);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 2u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(isAmong(found, files[i]), i < 2);
    }

    ::close(fd);
    child.kill();
    child.wait();
    // After this process closes mine and the child is killed and reaped, no file of the three may
    // be found.
    found = KOVA::Platform::findFilesHeldOpen(files);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
}

// The look at open files never asks a held file's file system (a share
// whose server went away would stall it): a FUSE file system of the test
// counts the attribute questions this program puts to it. Its one file has
// the inode number of a file the look is asked about; a descriptor of it
// is that file only when their file systems are one, and counts as it when
// that cannot be told (its mount is missing from this process's table).
TEST_F(ChildProcessTest, TheLookAtOpenFilesNeverAsksTheHeldFilesFileSystem) {
    const fs::path file = dir_ / "candidate";
    std::ofstream(file) << "left by an archiver";
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The path of this test program, passed to fuse.watch below.
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    enum class Holder { ThisProcessOnFuse, OtherNamespaceOnFuse, ThisProcessThroughABindMount };
    const struct Row {
        const char* name;
        Holder holder;
        bool held;
    } rows[] = {
        {"a file of another file system with its inode number", Holder::ThisProcessOnFuse, false},
        {"the same, open in a mount namespace this process cannot see", Holder::OtherNamespaceOnFuse, true},
        {"the file itself, opened through another mount of its file system", Holder::ThisProcessThroughABindMount,
         true},
    };
    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        // Taken in the namespace of the look: a new namespace numbers its
        // mounts anew.
        const OpenFileKey key = keyOf(file);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const fs::path share = dir_ / "share";
            fs::create_directories(share);
            // The FUSE file system's one file is given candidate's inode number, so only the
            // mount, not the inode, can tell them apart.
            kova_test::TestFuse fuse(status.st_ino);
            int holder = -1;
            pid_t otherNamespace = -1;
            switch (row.holder) {
                case Holder::ThisProcessOnFuse:
                    // Mounted and served in this process's namespace, so the look can see that the
                    // mount differs from candidate's file system.
                    ASSERT_EQ(fuse.mountAt(share.string()), 0);
                    holder = ::open((share / "held").c_str(), O_RDONLY | O_CLOEXEC);
                    break;
                case Holder::OtherNamespaceOnFuse: {
                    const std::string options = fuse.mountOptions();
                    const std::string held = (share / "held").string();
                    int steps[2];
                    ASSERT_EQ(::pipe2(steps, O_CLOEXEC), 0);
                    otherNamespace = ::fork();
                    // PDEATHSIG ends this child with the test process. Its new namespace is made
                    // recursively private so its FUSE mount stays out of the test's mount table.
                    if (otherNamespace == 0) {
                        // Mounted ("m"), then opened once the mount is served
                        // ("o"); gone with the test's process whatever happens.
                        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            ::mount("kova-test-fuse", share.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
                                0 ||
                            ::write(steps[1], "m", 1) != 1 || ::open(held.c_str(), O_RDONLY) < 0 ||
                            ::write(steps[1], "o", 1) != 1)
                            ::_exit(1);
                        for (;;) ::pause();
                    }
                    ::close(steps[1]);
                    char step = 0;
                    const bool mounted = ::read(steps[0], &step, 1) == 1;
                    if (mounted) fuse.startServing();
                    const bool opened = mounted && ::read(steps[0], &step, 1) == 1;
                    ::close(steps[0]);
                    // The child is killed before the ASSERT below, so a failed open leaves no
                    // process behind.
                    if (!opened) {
                        ::kill(otherNamespace, SIGKILL);
                        ::waitpid(otherNamespace, nullptr, 0);
                    }
                    ASSERT_TRUE(opened) << "the holder in its own mount namespace could not open the file";
                    break;
                }
                case Holder::ThisProcessThroughABindMount:
                    // A bind mount of the private folder gives candidate a second mount, so its
                    // descriptor carries a mount id other than the one in key.
                    ASSERT_EQ(::mount(dir_.c_str(), share.c_str(), nullptr, MS_BIND, nullptr), 0)
                        << std::strerror(errno);
                    holder = ::open((share / file.filename()).c_str(), O_RDONLY | O_CLOEXEC);
                    break;
            }
            // The holder in the other namespace keeps its descriptor there, so only the other rows
            // have one to check here.
            if (otherNamespace < 0) {
                ASSERT_GE(holder, 0) << std::strerror(errno);
            }
            // From here on the FUSE file system counts the attribute questions this program puts
            // to it; the look below must put none.
            fuse.watch(self, false);

            EXPECT_EQ(isAmong(KOVA::Platform::findFilesHeldOpen({key}), key), row.held);
            EXPECT_EQ(fuse.watchedQuestions(), 0) << "the look asked the held file's file system";

            if (holder >= 0) ::close(holder);
            if (otherNamespace > 0) {
                ::kill(otherNamespace, SIGKILL);
                ::waitpid(otherNamespace, nullptr, 0);
            }
            // Detaching the bind mount empties share again for the next row.
            if (row.holder == Holder::ThisProcessThroughABindMount) ::umount2(share.c_str(), MNT_DETACH);
        }
    });
    // The body ran under runWithOwnMounts; Unavailable means no mount namespace could be made, so
    // the test is skipped rather than failed.
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}

// What the look reads of /proc: a descriptor's mount and inode number, and
// the device of each mount.
TEST(OpenFileTexts, FdinfoAndMountinfoAreRead) {
    using KOVA::Platform::fdinfoKeyFromText;
    const struct {
        const char* text;
        std::optional<int> mountId;
        std::optional<unsigned long long> inode;
    } fdinfos[] = {
        {"pos:\t0\nflags:\t0100000\nmnt_id:\t24\nino:\t3\n", 24, 3ull},
        {"pos:\t0\nflags:\t02\nmnt_id:\t31\n", 31, std::nullopt},  // a kernel before 5.14
        {"pos:\t0\nflags:\t02\nmnt_id:\t15\nino:\t18446744073709551615\n", 15, 18446744073709551615ull},
        {"pos:\t0\nflags:\t02\nino:\t3\n", std::nullopt, std::nullopt},
        {"mnt_id:\t2x\nino:\t3\n", std::nullopt, std::nullopt},
        {"mnt_id:\t99999999999\nino:\t3\n", std::nullopt, std::nullopt},
        {"pos:\t0\nflags:\t02\nmnt_id:\t15\nino:\t1\ninotify wd:2 ino:7ef82a sdev:800001\n", 15, 1ull},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : fdinfos) {
        SCOPED_TRACE(c.text);
        const auto key = fdinfoKeyFromText(c.text);
        ASSERT_EQ(key.has_value(), c.mountId.has_value());
        if (!key) continue;
        EXPECT_EQ(key->mountId, *c.mountId);
        EXPECT_EQ(key->inode, c.inode);
    }

    // The first field of a mountinfo line is the mount id and the third its major:minor device; a
    // line that cannot be read is skipped.
    const auto devices = KOVA::Platform::mountDevicesFromText(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "31 22 0:27 / /mnt/share rw,nosuid - fuse kova-test-fuse rw,user_id=0\n"
        "garbage line\n"
        "40 22 259:65537 /sub /srv rw - btrfs /dev/nvme0n1p1 rw");
    // makedev(259, 65537) checks that a minor number above 255 is kept whole.
    EXPECT_EQ(devices, (std::map<int, dev_t>{{22, makedev(8, 1)}, {31, makedev(0, 27)}, {40, makedev(259, 65537)}}));
}

// A PATH entry that is empty (the current folder) or relative means the
// folder of the program that starts the child, never the folder the child
// is asked to start in: a program of that name in the child's folder never
// runs.
TEST_F(ChildProcessTest, AnEmptyOrRelativePathEntryIsTheCallersFolderNeverTheChilds) {
    const fs::path caller = dir_ / "caller", work = dir_ / "work";
    const std::string probe = "kova-path-probe";
    // Each folder holds a probe script that prints the folder's path relative to dir_, so the
    // output names the folder it ran from.
    for (const fs::path& folder : {caller, caller / "rel", work, work / "rel", work / "only-here"}) {
        fs::create_directories(folder);
        std::ofstream(folder / probe) << "#!/bin/sh\necho " << folder.lexically_relative(dir_).string() << "\n";
        fs::permissions(folder / probe, fs::perms::owner_all);
    }
    const struct {
        const char* path;
        // "only-here" exists only under work, the child's folder, so that row must fail to start.
        const char* ran;  // nullptr: no program starts
    } rows[] = {
        {":/usr/bin:/bin", "caller"}, {"/usr/bin::/bin", "caller"}, {".", "caller"},
        {"rel", "caller/rel"},        {"./rel:/bin", "caller/rel"}, {"only-here:/bin", nullptr},
    };

    const fs::path before = fs::current_path();
    const char* pathBefore = std::getenv("PATH");
    const std::string savedPath = pathBefore ? pathBefore : "";
    // caller becomes this process's current folder, while each child is asked to start in work.
    fs::current_path(caller);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        ::setenv("PATH", row.path, 1);
        ChildOptions options;
        options.workingDirectory = work.string();
        std::vector<std::string> lines;
        options.onStdoutLine = [&lines](const std::string& line) { lines.push_back(line); };
        ChildProcess child;
        const bool started = child.start({probe}, options);
        EXPECT_EQ(started, row.ran != nullptr) << child.errorText();
        if (!started) continue;
        const auto exit = child.wait();
        ASSERT_TRUE(exit.has_value());
        EXPECT_TRUE(exit->succeeded());
        EXPECT_EQ(lines, std::vector<std::string>{std::string(row.ran) + "\n"});
    }
    ::setenv("PATH", ":rel", 1);
    // Empty and relative entries come back as absolute paths under the current folder, in PATH
    // order.
    EXPECT_EQ(KOVA::Platform::programCandidates(probe),
              (std::vector<std::string>{(caller / probe).string(), (caller / "rel" / probe).string()}));
    // A current folder that was removed has nothing to be found in.
    const fs::path gone = dir_ / "gone";
    fs::create_directories(gone);
    fs::current_path(gone);
    // The current folder still names the removed directory, so the empty and relative entries give
    // nothing and only /bin remains.
    fs::remove(gone);
    ::setenv("PATH", ":rel:/bin", 1);
    EXPECT_EQ(KOVA::Platform::programCandidates(probe), std::vector<std::string>{"/bin/" + probe});
    // The current folder and PATH are put back for the tests that follow.
    fs::current_path(before);
    if (pathBefore)
        ::setenv("PATH", savedPath.c_str(), 1);
    else
        ::unsetenv("PATH");
}

TEST_F(ChildProcessTest, ProcessesRunningAnExecutableAreFound) {
    // Two copies of sleep: first and second run copy, unrelated runs other, so only the first two
    // may be found.
    const fs::path copy = dir_ / "bz.exe";
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    const fs::path other = dir_ / "other.exe";
    fs::copy_file("/bin/sleep", other);
    fs::permissions(other, fs::perms::owner_all);

    ChildProcess first, second, unrelated;
    ASSERT_TRUE(first.start({copy.string(), "30"}));
    ASSERT_TRUE(second.start({copy.string(), "30"}));
    ASSERT_TRUE(unrelated.start({other.string(), "30"}));

    auto found = KOVA::Platform::findUserProcessesRunning(copy.string());
    ASSERT_TRUE(found.has_value());
    std::sort(found->begin(), found->end());
    std::vector<pid_t> expected = {first.pid(), second.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*found, expected);

    // A process whose executable file was replaced after it started is still
    // found by its path.
    fs::remove(copy);
    fs::copy_file("/bin/sleep", copy);
    found = KOVA::Platform::findUserProcessesRunning(copy.string());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), 2u);

    // Once first is killed and reaped it may no longer be found.
    first.kill();
    first.wait();
    found = KOVA::Platform::findUserProcessesRunning(copy.string());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, std::vector<pid_t>{second.pid()});
}

// Looking for the processes that run a program never asks the file system
// of another process's executable: a program run from a share whose server
// went away would stall the look (and the upload that starts the archiver
// after it). A shell runs from the test's FUSE file system, which counts
// the attribute questions this program puts to it.
TEST_F(ChildProcessTest, TheLookForRunningProcessesNeverAsksTheirExecutablesFileSystem) {
    const fs::path other = dir_ / "other.exe";
    fs::copy_file("/bin/sleep", other);
    fs::permissions(other, fs::perms::owner_all);
    std::ifstream shell("/bin/sh", std::ios::binary);
    const std::string shellBytes{std::istreambuf_iterator<char>(shell), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(shellBytes.empty());
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const kova_test::OwnMountsRun run = kova_test::runWithOwnMounts([&] {
        const fs::path share = dir_ / "share";
        fs::create_directories(share);
        kova_test::TestFuse fuse(4242);
        // The FUSE file system serves the bytes of /bin/sh as its one file, so the shell started
        // below runs from that file system.
        fuse.holdBytes(shellBytes);
        ASSERT_EQ(fuse.mountAt(share.string()), 0);
        const std::string program = (share / "held").string();

        // The shell says "ready" once it runs, then waits on a pipe this
        // test holds.
        int ready[2], hold[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        const pid_t shellPid = ::fork();
        // The shell reads from hold and writes to ready, so it stays alive waiting for input until
        // the test closes hold[1].
        if (shellPid == 0) {
            ::dup2(hold[0], 0);
            ::dup2(ready[1], 1);
            ::execl(program.c_str(), "sh", "-c", "echo ready; read x", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        // Zeroed and one byte longer than the 5 read, so said holds a terminated string for the
        // comparison.
        char said[6] = {};
        const bool running = ::read(ready[0], said, 5) == 5 && std::string(said) == "ready";
        ::close(ready[0]);
        if (running) {
            // Questions are only counted from here, after the exec has finished loading the shell
            // from the FUSE file system.
            fuse.watch(self, false);
            const auto found = KOVA::Platform::findUserProcessesRunning(other.string());
            EXPECT_TRUE(found.has_value());
            if (found) {
                // The shell runs another program, so it must not be among the processes found for
                // other.exe.
                EXPECT_EQ(std::count(found->begin(), found->end(), shellPid), 0);
            }
            EXPECT_EQ(fuse.watchedQuestions(), 0) << "the look asked the file system of a process's executable";
        }
        ::close(hold[1]);
        ::kill(shellPid, SIGKILL);
        ::waitpid(shellPid, nullptr, 0);
        ASSERT_TRUE(running) << "the shell did not run from the test's file system";
    });
    if (run == kova_test::OwnMountsRun::Unavailable)
        GTEST_SKIP() << "no mount namespace of its own can be made here; it needs root (CAP_SYS_ADMIN)";
    EXPECT_EQ(run, kova_test::OwnMountsRun::Passed) << "see the failures the child printed above";
}

TEST_F(ChildProcessTest, CallerIsNeverAmongTheProcessesFound) {
    // Looking for this test program's own executable, which the calling process is running.
    const auto found = KOVA::Platform::findUserProcessesRunning(fs::read_symlink("/proc/self/exe").string());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::count(found->begin(), found->end(), ::getpid()), 0);
}

}  // namespace
