// The archiving step: how the archiver's output and end are judged, the
// cancel flag, and ending earlier archivers. Stand-in archivers are small
// scripts in a private folder; the real bz.exe is used from a private copy,
// so the step's "end earlier archivers" never reaches another test's run.
#include "service/upload_archiver.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/child_process.h"
#include "service/upload_cancel.h"
#include "support/standin_process.h"

namespace fs = std::filesystem;
using namespace KOVA::Service;

namespace {

// Each test gets a fresh temp directory with an empty folder to pack and an out.zip path, and
// collects what the step reports in output_ and log_ for checking.
class UploadArchiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cancel flag is global, so it is cleared before each test; a stop raised by an
        // earlier test would otherwise carry into this one.
        uploadCancelFlag = false;
        dir_ = kova_test::makeTempDir("archiver");
        folder_ = dir_ / "folder";
        fs::create_directories(folder_);
        zip_ = (dir_ / "out.zip").string();
    }
    void TearDown() override {
        uploadCancelFlag = false;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dir_, ec);
    }

    // A stand-in archiver: a script that ignores its arguments.
    std::string archiver(const std::string& body) {
        // The script is always written to dir_/bz.exe, so a second call in one test replaces the
        // script from the first.
        const fs::path path = dir_ / "bz.exe";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // owner_all gives the owner read, write and execute, which is enough for the child process
        // to run the script.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // compress reads folder_ at call time, so a test may point folder_ elsewhere before calling
    // it; each reported text is moved into its vector in arrival order.
    int compress(const std::string& archiverPath) {
        return compressFolder(
            archiverPath, zip_, folder_.string(), [this](std::string text) { output_.push_back(std::move(text)); },
            [this](std::string text) { log_.push_back(std::move(text)); });
    }

    fs::path dir_;
    fs::path folder_;
    std::string zip_;
    std::vector<std::string> output_;
    std::vector<std::string> log_;
};

TEST_F(UploadArchiverTest, ArgumentVectorHasTheSwitchesInOrder) {
    struct Case {
        unsigned processors;
        std::vector<std::string> exclusions;
        std::vector<std::string> expected;
    };
    // Traced from the rows: 8 processors put "-t:8" right after "-r", 0 processors drop the thread
    // switch entirely, and an empty exclusion list drops the "-ex:" switch. Paths with spaces stay
    // single elements, with no quotes added.
    const Case cases[] = {
        {8, kArchiverExclusions,
         {"/opt/up/bz.exe", "c", "-storeroot:no", "-y", "-r", "-t:8",
          "-ex:*.DS_Store;*.sh;*.gitignore;*cache;*propFolder;*.?*.????????????????.skyharbor-tmp", "/tmp/a b.zip",
          "/data/my folder"}},
        {0, kArchiverExclusions,
         {"/opt/up/bz.exe", "c", "-storeroot:no", "-y", "-r",
          "-ex:*.DS_Store;*.sh;*.gitignore;*cache;*propFolder;*.?*.????????????????.skyharbor-tmp", "/tmp/a b.zip",
          "/data/my folder"}},
        {2, {}, {"/opt/up/bz.exe", "c", "-storeroot:no", "-y", "-r", "-t:2", "/tmp/a b.zip", "/data/my folder"}},
    };
    for (const auto& c : cases) {
        // Labels a failure with the row's processor count, which differs in each row.
        SCOPED_TRACE(c.processors);
        EXPECT_EQ(buildArchiverArguments("/opt/up/bz.exe", "/tmp/a b.zip", "/data/my folder", c.exclusions,
                                         c.processors),
                  c.expected);
    }
}

TEST_F(UploadArchiverTest, ArchiverReceivesTheArgumentsIntact) {
    const std::string argsFile = (dir_ / "args.txt").string();
    // Both quote kinds in the folder name: if the step joined the arguments into one shell command
    // line, the name would split or lose its quotes, and the comparison below would fail.
    folder_ = dir_ / "folder with 'quotes' and \"more\"";
    fs::create_directories(folder_);
    // The script writes each argument on its own line into args.txt, so the file holds the
    // argument vector the archiver received, without its program name.
    EXPECT_EQ(compress(archiver("printf '%s\\n' \"$@\" > '" + argsFile + "'")), 0);

    std::ifstream in(argsFile);
    std::vector<std::string> received;
    for (std::string line; std::getline(in, line);) received.push_back(line);
    // The expected vector uses the same exclusions and thread count the step is expected to pass;
    // its first element is the empty program path, which $@ does not include, so it is dropped
    // below.
    const auto expected = buildArchiverArguments("", zip_, folder_.string(), kArchiverExclusions,
                                                 std::thread::hardware_concurrency());
    EXPECT_EQ(received, std::vector<std::string>(expected.begin() + 1, expected.end()));
}

TEST_F(UploadArchiverTest, CleanRunPassesEveryLineAndLogsDone) {
    // The last line is printed without a newline, so "Done" must still be passed on once the
    // stream ends.
    const int result = compress(archiver("echo 'Creating archive'\necho 'Adding: a'\necho 'ERROR: only on stderr' >&2\n"
                                         "printf 'Done'"));
    EXPECT_EQ(result, 0);
    // The "ERROR:" text written to stderr is passed on but does not turn this run into a failure,
    // unlike the stdout error lines in the next test.
    EXPECT_EQ(log_, std::vector<std::string>{"Compress Done."});
    // The two streams arrive through separate pipes; within one stream the
    // order is kept.
    std::vector<std::string> stdoutLines;
    for (const auto& text : output_)
        if (text != "ERROR: only on stderr\n") stdoutLines.push_back(text);
    EXPECT_EQ(stdoutLines, (std::vector<std::string>{"Creating archive\n", "Adding: a\n", "Done"}));
    // Four pieces in all: the three stdout lines and the one stderr line, each passed as its own
    // text.
    EXPECT_EQ(output_.size(), 4u);
}

TEST_F(UploadArchiverTest, FailuresAreReportedAsFailures) {
    struct Case {
        const char* what;
        const char* script;
        std::vector<std::string> output;  // everything passed on, in order
    };
    // Traced: in the first case the output stops at the error line, so "after" is never passed on
    // and the final exit 0 does not save the run; its "\r\n" is stripped while ordinary lines keep
    // "\n". In the second, the text before "ERROR:" in the same line is cut off. A non-zero exit
    // with no error line gets a made-up line naming the code (3), and a kill gets one naming the
    // signal (9).
    const Case cases[] = {
        {"error line", "echo working\nprintf 'ERROR: disk full\\r\\n'\necho after\nexit 0",
         {"working\n", "ERROR: disk full"}},
        {"error inside a line", "printf 'bz: ERROR: Cannot find the folder: x\\r\\nmore\\r\\n'\nexit 1",
         {"ERROR: Cannot find the folder: x"}},
        {"error line without line end", "printf 'ERROR: cut short'", {"ERROR: cut short"}},
        {"non-zero exit without error line", "echo working\nexit 3",
         {"working\n", "ERROR: bz.exe ended with exit code 3"}},
        {"ended by a signal", "kill -9 $$", {"ERROR: bz.exe was ended by signal 9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's vectors are shared across the loop, so they are cleared for each case.
        output_.clear();
        log_.clear();
        EXPECT_EQ(compress(archiver(c.script)), -1);
        EXPECT_EQ(output_, c.output);
        EXPECT_EQ(log_, std::vector<std::string>{"Compress Failed."});
    }
}

TEST_F(UploadArchiverTest, TheErrorLineEndsTheRunWithoutWaitingForTheArchiver) {
    const std::string pidFile = (dir_ / "pid").string();
    // exec replaces the shell with sleep, so the pid written to the file is the process that keeps
    // the pipes open after the error line.
    const std::string path = archiver("echo $$ > '" + pidFile + "'\nprintf 'ERROR: stuck\\r\\n'\nexec sleep 300");
    // Running the step on another thread lets the test bound its wait and clean up a hung archiver
    // itself.
    auto run = std::async(std::launch::async, [&] { return compress(path); });
    // A bound for a run that hangs on the archiver, not a speed goal.
    const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // On a timeout the sleeper is killed here, so a failing run does not leave a process behind
    // for five minutes.
    if (!ended && pid > 0) ::kill(pid, SIGKILL);
    ASSERT_TRUE(ended) << "the run waited for the archiver after its error line";

    EXPECT_EQ(run.get(), -1);
    EXPECT_EQ(output_, std::vector<std::string>{"ERROR: stuck"});
    EXPECT_EQ(log_, std::vector<std::string>{"Compress Failed."});
    ASSERT_GT(pid, 0);
    // kill with signal 0 sends nothing and only checks the pid; ESRCH means the process is gone
    // and was also waited for, since a zombie would still be found.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the archiver still runs";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(UploadArchiverTest, MissingArchiverFails) {
    // Two missing paths: a script path that was never written, and the default path from
    // getArchiverPath(), used by the overload that takes no program.
    for (const std::string& path : {(dir_ / "bz.exe").string(), getArchiverPath()}) {
        SCOPED_TRACE(path);
        log_.clear();
        output_.clear();
        // Guards the precondition: a bz.exe lying at either path would make the case run a real
        // archiver.
        ASSERT_FALSE(fs::exists(path));
        const int result = path == getArchiverPath()
                               ? compressFolder(
                                     zip_, folder_.string(), [this](std::string t) { output_.push_back(t); },
                                     [this](std::string t) { log_.push_back(t); })
                               : compress(path);
        EXPECT_EQ(result, -1);
        // A program that cannot start produces no output pieces; the failure shows only in the
        // log.
        EXPECT_TRUE(output_.empty());
        EXPECT_EQ(log_, std::vector<std::string>{"Compress Failed."});
    }
}

TEST_F(UploadArchiverTest, CancelEndsTheRunAndTheArchiver) {
    const std::string pidFile = (dir_ / "pid").string();
    const std::string path = archiver("echo $$ > '" + pidFile + "'\necho started\nexec sleep 30");
    // The output callback cancels on the first line, so the flag is raised while the run is
    // waiting on the running archiver.
    const int result = compressFolder(
        path, zip_, folder_.string(),
        [this](std::string text) {
            output_.push_back(text);
            if (text == "started\n") cancelUpload();
        },
        [this](std::string text) { log_.push_back(text); });

    // -2 marks a cancel, apart from -1 for a failure, and a cancelled run writes no log line.
    EXPECT_EQ(result, -2);
    EXPECT_EQ(output_, std::vector<std::string>{"started\n"});
    EXPECT_TRUE(log_.empty());
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << "the archiver still runs";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(UploadArchiverTest, CancelBeforeTheRunIsForgotten) {
    // A flag raised before the run starts is cleared rather than obeyed: the run completes with 0
    // and leaves the flag false.
    cancelUpload();
    EXPECT_EQ(compress(archiver("echo packed")), 0);
    EXPECT_EQ(log_, std::vector<std::string>{"Compress Done."});
    EXPECT_FALSE(uploadCancelFlag.load());
}

TEST_F(UploadArchiverTest, EarlierArchiversOfTheSameProgramAreEnded) {
    // Copies of a long-running program stand in for archivers left running.
    const fs::path ours = dir_ / "copy" / "bz.exe";
    const fs::path other = dir_ / "other" / "bz.exe";
    for (const auto& p : {ours, other}) {
        fs::create_directories(p.parent_path());
        // Both copies of sleep are named bz.exe; only the one under "copy" matches the path given
        // to killArchiverProcesses, so the match is by full path, not by file name.
        fs::copy_file("/bin/sleep", p);
        fs::permissions(p, fs::perms::owner_all);
    }
    KOVA::Platform::ChildProcess earlier, unrelated;
    ASSERT_TRUE(earlier.start({ours.string(), "30"}));
    ASSERT_TRUE(unrelated.start({other.string(), "30"}));

    // Returns 0 both when it ended a process and, as the last call shows, when none was left to
    // end.
    EXPECT_EQ(killArchiverProcesses(ours.string()), 0);
    const auto ended = earlier.wait();
    ASSERT_TRUE(ended.has_value());
    // The earlier copy must have ended by SIGKILL, not by finishing its 30-second sleep.
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_TRUE(unrelated.running());
    EXPECT_EQ(::kill(unrelated.pid(), 0), 0) << "an archiver of another installation was ended";

    EXPECT_EQ(killArchiverProcesses(ours.string()), 0) << "none left to end";
}

// What archivers of killed runs leave in the archive folder goes; every
// other name, kind, owner, and a file a live archiver holds open, stays.
TEST_F(UploadArchiverTest, TheSweepRemovesOnlyFilesThatArchiversOfRunsNowGoneLeft) {
    const std::set<std::string> removedNames = {
        "mygame_1.1_patch.zip.a1b2c3",  // libzip's, in bz.exe
        "m.zip.zzzzzz",
        "mygame_1.1.zip.bz-0123abcd",   // bz.exe's own, for an empty archive
        "ziAbC123",                     // zip's
        "zi000000",
    };
    // Each kept name breaks one rule that the removed names follow: wrong letter case, one
    // character short or long, a dash or a non-hex letter, a .txt stem, an empty stem, or a prefix
    // before "zi".
    const std::set<std::string> keptNames = {
        "mygame_1.1_patch.zip",  // an archive
        "notes.txt",
        "a.zip.A1B2C3",          // not libzip's digits
        "a.zip.a1b2c",
        "a.zip.a1b2c3d",
        "a.zip.a1-2c3",
        "a.txt.a1b2c3",
        ".zip.a1b2c3",           // no archive name
        "a.zip.bz-0123abcg",     // not bz.exe's digits
        "a.zip.bz-0123ABCD",
        "a.zip.bz-0123abc",
        "a.zip.bz-0123abcd0",
        "ziAbC12",               // not zip's
        "ziAbC1234",
        "zIAbC123",
        "xziAbC12",
        "zi-bC123",
    };
    const fs::path folder = dir_ / "temp";
    for (const auto& names : {removedNames, keptNames})
        for (const std::string& name : names) kova_test::writeFile(folder / name, "x");
    // Other kinds and places under such names.
    fs::create_symlink("notes.txt", folder / "ziLink01");
    fs::create_directories(folder / "ziFoldr1");
    kova_test::writeFile(folder / "sub" / "ziAbC123", "below");
    kova_test::writeFile(dir_ / "ziAbC123", "beside");
    std::set<std::string> kept = keptNames;
    kept.insert({"ziLink01", "ziFoldr1", "sub"});
    // Of another user.
    if (::geteuid() == 0) {
        kova_test::writeFile(folder / "ziOther1", "x");
        ASSERT_EQ(::chown((folder / "ziOther1").c_str(), 65534, 65534), 0);
        kept.insert("ziOther1");
    }
    // Live archivers' files: open in this process, and in another.
    kova_test::writeFile(folder / "held.zip.h0h0h0", "x");
    kova_test::writeFile(folder / "ziHeld01", "x");
    kept.insert({"held.zip.h0h0h0", "ziHeld01"});
    // The file stays open here during the sweep; O_CLOEXEC keeps the descriptor out of the holder
    // child started next.
    const int fd = ::open((folder / "held.zip.h0h0h0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    KOVA::Platform::ChildProcess holder;
    KOVA::Platform::ChildOptions options;
    // The child's standard input is opened on ziHeld01, so another process holds that file open
    // while the sweep runs.
    options.standardInputPath = (folder / "ziHeld01").string();
    ASSERT_TRUE(holder.start({"sleep", "300"}, options)) << holder.errorText();

    std::vector<std::string> removed;
    // Given a vector, the sweep reports the names it removed; 0 is its success result.
    EXPECT_EQ(removeStaleArchiverTemporaries(folder, &removed), 0);
    ::close(fd);
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), removedNames);
    std::set<std::string> left;
    // Only entries directly in the folder are listed, so the file under sub and the one beside the
    // folder are checked separately below.
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(fs::exists(folder / "sub" / "ziAbC123"));
    EXPECT_TRUE(fs::exists(dir_ / "ziAbC123"));

    // A folder that is not there is passed by.
    EXPECT_EQ(removeStaleArchiverTemporaries(dir_ / "missing"), ENOENT);
}

// Packs with the real bz.exe copied into dir_/install, so ending earlier archivers of that path
// only matches this test's copy.
class UploadArchiverWithBzTest : public UploadArchiverTest {
protected:
    void SetUp() override {
        UploadArchiverTest::SetUp();
        bz_ = dir_ / "install" / "bz.exe";
        fs::create_directories(bz_.parent_path());
        fs::copy_file(kova_test::buildDir() + "/tools/bz/bz.exe", bz_);
    }
    fs::path bz_;
};

TEST_F(UploadArchiverWithBzTest, FolderIsPackedWithoutTheExcludedEntries) {
    std::ofstream(folder_ / "game.pak") << "data";
    std::ofstream(folder_ / "start.sh") << "left out";
    fs::create_directories(folder_ / "cache");
    std::ofstream(folder_ / "cache" / "c.bin") << "left out";

    // start.sh matches the "*.sh" exclusion and the cache folder matches "*cache", so neither name
    // should appear in the output.
    EXPECT_EQ(compress(bz_.string()), 0);
    EXPECT_EQ(log_, std::vector<std::string>{"Compress Done."});
    std::string all;
    for (const auto& t : output_) all += t;
    EXPECT_NE(all.find("Adding: game.pak"), std::string::npos) << all;
    EXPECT_EQ(all.find("start.sh"), std::string::npos) << all;
    EXPECT_EQ(all.find("cache"), std::string::npos) << all;

    std::ifstream zip(zip_, std::ios::binary);
    char magic[2] = {};
    // A zip archive begins with the bytes "PK", enough to tell a real archive was written.
    zip.read(magic, 2);
    EXPECT_EQ(std::string(magic, 2), "PK");
}

// The writers' temporary files stay out at any depth, whatever their kind;
// names of the user's that the archiver's wildcards tell from them stay in.
TEST_F(UploadArchiverWithBzTest, WritersTemporaryFilesStayOutOfTheArchive) {
    const std::string hex = "0123456789abcdef";
    const std::string suffix = ".skyharbor-tmp";
    for (const std::string& path : {".a1_patch." + hex + suffix, "Data/.level.pak." + hex + suffix})
        kova_test::writeFile(folder_ / path, "left by a killed writer");
    // A symlink under such a name must stay out too, whatever it points to.
    fs::create_symlink("Data", folder_ / (".link." + hex + suffix));
    // Each kept name misses the temporary form by one detail, such as one digit short, text after
    // the suffix, or no leading dot.
    const std::set<std::string> kept = {
        "game.pak",
        "Data/.level.pak.0123456789abcde" + suffix,  // 15 digits
        ".a1_patch." + hex + suffix + ".txt",        // more after the suffix
        "Data/notes" + suffix,
    };
    for (const std::string& path : kept) kova_test::writeFile(folder_ / path, "the user's");

    ASSERT_EQ(compress(bz_.string()), 0) << ::testing::PrintToString(output_);
    int error = 0;
    zip_t* zip = zip_open(zip_.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(zip, nullptr) << "libzip error " << error;
    std::set<std::string> files;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        // Directory entries end in '/', so they are skipped and only files are compared.
        if (name.back() != '/') files.insert(name);
    }
    zip_close(zip);
    EXPECT_EQ(files, kept);
}

// A stop while bz.exe packs: the archiver is ended (and has cleaned up)
// before the run returns, and neither a partial archive, nor its temporary
// file, nor the older archive it was replacing is left at the zip path.
TEST_F(UploadArchiverWithBzTest, CancelWhilePackingLeavesNoArchiverAndNoArchive) {
    // Sparse files: gigabytes to pack and none on the disk, so the stop
    // always lands long before the packing could end.
    for (int i = 0; i < 3; ++i) {
        const fs::path file = folder_ / ("data" + std::to_string(i) + ".pak");
        std::ofstream(file).close();
        // 2LL << 30 is 2 GiB per file, 6 GiB in all; resize_file extends without writing data, so
        // the disk stays almost empty.
        fs::resize_file(file, 2LL << 30);
    }
    // An older archive at the zip path that a cancelled run must also remove.
    std::ofstream(zip_) << "an older archive";

    bool cancelled = false;
    const int result = compressFolder(
        bz_.string(), zip_, folder_.string(),
        [&](std::string text) {
            output_.push_back(text);
            // rfind(prefix, 0) == 0 tests that the text starts with "Adding: "; the cancelled
            // guard raises the stop only once.
            if (text.rfind("Adding: ", 0) == 0 && !cancelled) {
                cancelled = true;
                cancelUpload();
            }
        },
        [this](std::string text) { log_.push_back(text); });

    EXPECT_EQ(result, -2);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(log_.empty());
    // Nothing after the line that carried the stop was passed on.
    ASSERT_FALSE(output_.empty());
    // The last piece passed on must be the "Adding: " line whose callback raised the stop.
    EXPECT_EQ(output_.back().rfind("Adding: ", 0), 0u) << output_.back();
    // Looks up processes by the full path of this test's copy; an empty optional would mean the
    // lookup itself failed.
    const auto running = KOVA::Platform::findUserProcessesRunning(bz_.string());
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->empty()) << "the archiver still runs";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only folder and install remain: no archive, no temporary file and no older archive at the
    // zip path.
    EXPECT_EQ(left, (std::vector<std::string>{"folder", "install"}));
}

TEST_F(UploadArchiverWithBzTest, MissingFolderGivesTheArchiversErrorLine) {
    folder_ = dir_ / "no such folder";
    EXPECT_EQ(compress(bz_.string()), -1);
    ASSERT_FALSE(output_.empty());
    // bz.exe's own error line is the last piece passed on, with its line end stripped.
    EXPECT_EQ(output_.back(), "ERROR: Cannot find the folder: " + folder_.string());
    EXPECT_EQ(log_, std::vector<std::string>{"Compress Failed."});
}

}  // namespace
