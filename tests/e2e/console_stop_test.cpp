// Ctrl+C, SIGTERM and SIGHUP while sbflPtc writes a patch or sbflupl writes
// a metadata file, through the real programs against the stand-in: the
// program is held (tests/support/call_hold.h) right before the file it
// writes is flushed under its temporary name, the signal comes then, and
// neither the temporary file nor a partial file is left. Ctrl+C ends with
// status 1, SIGTERM and SIGHUP by the signal itself, each after "Stopping
// the process....". A stop whose standard output is stalled still ends the
// program, once the stop's time limit has passed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/new_file.h"
#include "platform/console_interrupt.h"
#include "patchmaker_support.h"
#include "support/call_hold.h"
#include "uploader_support.h"

namespace {

namespace fs = std::filesystem;

struct SignalCase {
    const char* name;
    int signal;
};

const SignalCase kSignals[] = {
    {"SIGINT", SIGINT},
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
};

constexpr std::chrono::seconds kHoldWait{60};

// How the program ended: status 1 after Ctrl+C, the signal itself
// otherwise; either way "Stopping the process...." is its last line.
void expectStoppedBy(const SignalCase& c, const kova_test::ProgramResult& result)
{
    if (c.signal == SIGINT) {
        EXPECT_EQ(result.signal, 0) << result.out;
        EXPECT_EQ(result.exitCode, 1) << result.out;
    } else {
        EXPECT_EQ(result.signal, c.signal) << result.out;
    }
    const std::vector<std::string> lines = kova_test::unstampedLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Stopping the process....") << result.out;
}

// Runs `spec` held at the flush of the temporary file of `heldName` (FIFOs
// in `holdFolder`), sends the row's signal once it is held and checks how
// it ended.
void signalWhileFlushing(kova_test::ProgramSpec spec, const fs::path& holdFolder, const std::string& heldName,
                         const SignalCase& c)
{
    fs::create_directories(holdFolder);
    kova_test::CallHold hold(holdFolder, kova_test::CallHold::Call::Flush, heldName);
    hold.applyTo(spec);
    kova_test::RunningProgram program(spec);
    program.closeInput();
    ASSERT_TRUE(hold.waitUntilHeld(program, kHoldWait)) << program.outputSoFar();
    program.sendSignal(c.signal);
    expectStoppedBy(c, program.finish());
}

class PatchMakerConsoleStop : public patchmaker_test::PatchMakerTest {};
class UploaderConsoleStop : public uploader_test::UploaderTest {};

// Fills the pipe whose read end is `readEnd` through a writer of the test's
// own that never blocks, until not one more byte fits: every page of the
// pipe is taken and the last one is full (the pages before it keep the gaps
// the program's lines left). True when it is so full; false when it cannot
// be filled.
bool fillPipe(int readEnd)
{
    const int filler =
        ::open(("/proc/self/fd/" + std::to_string(readEnd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0)
        return false;
    // Whole pages while pages are free, then single bytes into the last
    // page's rest, until not one byte fits.
    const std::string page(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), '.');
    while (::write(filler, page.data(), page.size()) > 0) {
    }
    while (::write(filler, ".", 1) == 1) {
    }
    const bool full = errno == EAGAIN;
    ::close(filler);
    return full;
}

}  // namespace

TEST_F(PatchMakerConsoleStop, ASignalWhileAPatchIsWrittenLeavesNoFileInThePatchFolder)
{
    kova_test::writeFile(prev_ / "a1", kova_test::noise(200000, 1));
    kova_test::writeFile(cur_ / "a1", kova_test::noise(200000, 2));
    startService(gameScenario(prev_));

    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_);  // each row starts from an empty patch folder
        fs::create_directories(out_);
        std::vector<std::string> args = folderArgs();
        args.insert(args.end(), {"-runbatch", "-appid=mygame", "-v=1.0"});
        signalWhileFlushing(programFor(args), dir_ / (std::string("hold-") + c.name), "a1_patch", c);
        EXPECT_EQ(kova_test::filesBelow(out_), std::set<std::string>{});
    }
}

TEST_F(UploaderConsoleStop, ASignalWhileAMetadataFileIsWrittenLeavesNoFileInTheMetadataFolder)
{
    kova_test::writeFile(uploadFolder() / "game.bin", kova_test::noise(200000, 3));
    startService({{"applications", {{"mygame", {{"versions", nlohmann::json::array()}}}}}});

    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.name);
        fs::remove_all(metadataFolder());  // made again, empty, when the program starts
        signalWhileFlushing(programFor({"-appid=mygame", "-v=1.0", "--release", "-runbatch"}),
                            dir_ / (std::string("hold-") + c.name), "standalone.metadata", c);
        EXPECT_EQ(kova_test::filesBelow(metadataFolder()), std::set<std::string>{});
        EXPECT_TRUE(posts().empty());
    }
}

// SIGTERM while standard output is stalled (a reader that never reads):
// the worker is blocked in write() with the output lock the stop needs,
// and the stop cannot write its own line either. The program still ends by
// the signal, once the stop's time limit has passed, and leaves no
// temporary file.
TEST_F(PatchMakerConsoleStop, SigtermEndsTheProgramWhoseOutputIsStalled)
{
    // Lines for far more than a pipe holds.
    for (int i = 0; i < 3000; ++i)
        kova_test::writeFile(cur_ / ("new-" + std::to_string(i) + ".txt"), "new");
    startService(gameScenario(prev_));
    std::vector<std::string> args = folderArgs();
    args.insert(args.end(), {"-runbatch", "-appid=mygame", "-v=1.0"});
    kova_test::ProgramSpec spec = programFor(args);
    spec.outputUnread = true;
    spec.timeout = KOVA::Platform::Console::kStopTimeLimit + std::chrono::seconds(45);
    kova_test::RunningProgram program(spec);
    program.closeInput();

    // The run has begun once the program has written more than a page (its
    // lines before the run take a few hundred bytes); then the test fills
    // what room the pipe has left.
    const int out = program.outputPipe();
    const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
    int pending = 0;
    const auto until = std::chrono::steady_clock::now() + kHoldWait;
    while (::ioctl(out, FIONREAD, &pending) == 0 && pending <= page && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(pending, page) << "the run wrote no lines";
    ASSERT_TRUE(fillPipe(out));

    program.sendSignal(SIGTERM);
    const kova_test::ProgramResult result = program.finish();
    EXPECT_FALSE(result.timedOut) << "the stop hung";
    EXPECT_EQ(result.signal, SIGTERM);
    for (const auto& entry : fs::recursive_directory_iterator(out_))
        EXPECT_FALSE(KOVA::Core::isTemporaryName(entry.path().filename().string())) << entry.path();
}
