// sbflupl killed (SIGKILL, as a build machine's job limit kills it) while
// its archiver packs, through the real programs against the stand-in: the
// archiver (bz.exe, or zip for the macOS build) ends with it, and the next
// upload leaves nothing in the archive folder temp/ that a clean run does
// not leave. A file of the user's own named like an archiver's temporary
// file outside temp/, and one in temp/ that a live archiver holds open,
// stay.
//
// The moment: the archiver's first "adding" line in sbflupl's output (its
// temporary file exists by then). From there the test reads sbflupl's
// output no more, and the archiver has far more lines to write than
// sbflupl and both pipes can take, so it cannot finish while its output
// is not read; the test holds that pipe open for reading, so the archiver
// does not end on a closed pipe either. Only its uploader's end can end
// it, and then it must neither pack on nor stay.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>

#include "service/upload_archiver.h"
#include "service/upload_archiver_zip.h"
#include "uploader_support.h"

namespace {

using namespace uploader_test;

struct KillCase {
    const char* name;      // the row's name in the test list
    const char* platform;  // "W": bz.exe packs; "M": zip packs
    const char* archiver;  // the archiver's kernel name
    const char* adding;    // the start of its line for an entry it adds
    // zip stops in a SIGTERM handler that writes to its output before it
    // removes its file, and its packing goes no further once the signal is
    // sent: the test reads its output once sbflupl is reaped (the signal is
    // sent by then), so that the handler gets through. bz.exe takes the
    // signal on a thread of its own and ends by itself while its output
    // is stuck: its pipe is never read, so it cannot pack on.
    bool readAfterKill;
    // sbflupl started with SIGTERM ignored: the archiver gets SIGKILL and
    // leaves its temporary file for the next upload to clear.
    bool termIgnored;
};

void PrintTo(const KillCase& c, std::ostream* out)
{
    *out << c.name;
}

// The patch folder's files: each archiver line names one, with a path of
// about 2,900 bytes, so that their lines (some 2 MB) are more than can go
// anywhere while sbflupl's output is not read: at most 1 MB that sbflupl
// takes from the archiver's pipe in one pass (platform/child_process.cpp),
// the test's last read and three pipes of 64 KB.
constexpr int kPatchFiles = 700;
constexpr int kPathDepth = 12;
constexpr std::size_t kFolderNameLength = 240;

// A limit only against a hang: how long the archiver may take to end once
// its parent is gone.
constexpr std::chrono::seconds kArchiverEndLimit{60};
constexpr std::chrono::seconds kAddingLineLimit{60};

// The child of `parent` whose kernel name is `name`, or -1.
pid_t childNamed(pid_t parent, const std::string& name)
{
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stat = readAll(it->path() / "stat");
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parentPid = 0;
        rest >> state >> parentPid;
        if (parentPid == parent && stat.substr(open + 1, close - open - 1) == name)
            return static_cast<pid_t>(std::stol(it->path().filename().string()));
    }
    return -1;
}

bool isArchiverLeftover(const std::string& name)
{
    return KOVA::Service::isArchiverTemporaryName(name) || KOVA::Service::isZipTemporaryName(name);
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A file that a live archiver of another upload is writing: held open for
// the life of the object.
class HeldOpenFile {
public:
    HeldOpenFile(const fs::path& path, const std::string& data)
    {
        writeFile(path, data);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~HeldOpenFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HeldOpenFile(const HeldOpenFile&) = delete;
    HeldOpenFile& operator=(const HeldOpenFile&) = delete;
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Waits until the process behind `pidfd` has ended, at most `limit`,
// reading (and dropping) what arrives at `output` meanwhile when `read`.
bool endsWithin(int pidfd, int output, bool read, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched[2] = {{pidfd, POLLIN, 0}, {output, POLLIN, 0}};
        const int ready = ::poll(watched, read ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && watched[0].revents != 0)
            return true;
        if (ready > 0 && watched[1].revents != 0) {
            char block[65536];
            if (::read(output, block, sizeof block) == 0)
                read = false;  // every writer is gone
        }
    }
}

class UploaderKilledRun : public UploaderTest, public ::testing::WithParamInterface<KillCase> {
protected:
    kova_test::ProgramSpec uploadAs(const std::string& platform) const
    {
        kova_test::ProgramSpec spec =
            programFor({"-appid=mygame", "-v=1.1", "--notfirstupload", "-runbatch", "-p=" + platform});
        spec.env["LAUNCHER_PLATFORM"] = platform;
        return spec;
    }
};

}  // namespace

TEST_P(UploaderKilledRun, TheArchiverEndsWithItsUploaderAndTheNextUploadClearsWhatItLeft)
{
    const KillCase& c = GetParam();
    writeFile(uploadFolder() / "game.bin", noise(20000, 1));
    fs::path deep = patchFolder();
    for (int level = 0; level < kPathDepth; ++level)
        deep /= std::string(kFolderNameLength, static_cast<char>('a' + level));
    for (int i = 0; i < kPatchFiles; ++i)
        writeFile(deep / ("level" + std::to_string(i) + ".pak_patch"), std::to_string(i));
    startService({{"applications", {{"mygame", {{"versions", {{{"version", "1.0"}, {"release", 1}}}}}}}},
                  {"processing", {{"percents", {100}}, {"message", "Merging"}}}});

    // The user's own files under an archiver's temporary names, outside the
    // archive folder.
    const std::vector<fs::path> lookAlikes = {bin_ / "mygame_1.1_patch.zip.abc123", bin_ / "ziAbC123",
                                              dir_ / "mygame_1.1_metadatas.zip.q1w2e3"};
    for (const fs::path& path : lookAlikes)
        writeFile(path, "the user's");
    // Files that live archivers of another upload are writing.
    const std::set<std::string> live = {"other_2.0_patch.zip.k3j9q2", "ziLiVe42"};
    std::vector<std::unique_ptr<HeldOpenFile>> held;
    for (const std::string& name : live) {
        held.push_back(std::make_unique<HeldOpenFile>(archiveFolder() / name, "being written"));
        ASSERT_TRUE(held.back()->open());
    }

    kova_test::ProgramSpec spec = uploadAs(c.platform);
    if (c.termIgnored) {
        spec.args.insert(spec.args.begin(), {"--ignore-signal=TERM", spec.program});
        spec.program = "/usr/bin/env";
    }
    kova_test::RunningProgram program(spec);
    program.closeInput();
    ASSERT_TRUE(program.waitForOutput(c.adding, kAddingLineLimit)) << program.outputSoFar();

    const pid_t archiver = childNamed(program.pid(), c.archiver);
    ASSERT_GT(archiver, 0) << "no " << c.archiver << " below sbflupl";
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, archiver, 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    // A reader of the archiver's output of the test's own: its writes do not
    // fail once sbflupl is gone.
    const int reader =
        ::open(("/proc/" + std::to_string(archiver) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);

    std::set<std::string> packing;
    for (const std::string& name : namesIn(archiveFolder())) {
        if (isArchiverLeftover(name) && !live.count(name))
            packing.insert(name);
    }
    EXPECT_EQ(packing.size(), 1u) << "the archiver's temporary file, while it packs";

    program.sendSignal(SIGKILL);
    EXPECT_EQ(program.finish().signal, SIGKILL);

    const bool ended = endsWithin(pidfd, reader, c.readAfterKill, kArchiverEndLimit);
    if (!ended)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(reader);
    ::close(pidfd);
    EXPECT_TRUE(ended) << c.archiver << " outlived its uploader";
    EXPECT_FALSE(fs::exists(archiveFolder() / "mygame_1.1_patch.zip"))
        << c.archiver << " packed on after its uploader's end";
    if (c.termIgnored) {
        // Killed, it could not give its file up.
        for (const std::string& name : packing)
            EXPECT_TRUE(fs::exists(archiveFolder() / name)) << name;
    }

    const kova_test::ProgramResult next = kova_test::runProgram(uploadAs(c.platform));
    ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
    std::set<std::string> expected = {"mygame_1.1_patch.zip", "mygame_1.1_metadatas.zip"};  // a clean run's
    expected.insert(live.begin(), live.end());
    EXPECT_EQ(namesIn(archiveFolder()), expected);
    for (const std::string& name : live)
        EXPECT_EQ(readAll(archiveFolder() / name), "being written") << name;
    for (const fs::path& path : lookAlikes)
        EXPECT_EQ(readAll(path), "the user's") << path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploaderKilledRun,
    ::testing::Values(KillCase{"BzExe", "W", "bz.exe", "Adding: ", false, false},
                      KillCase{"BzExeWithSigtermIgnored", "W", "bz.exe", "Adding: ", false, true},
                      KillCase{"Zip", "M", "zip", "  adding: ", true, false},
                      KillCase{"ZipWithSigtermIgnored", "M", "zip", "  adding: ", true, true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });
