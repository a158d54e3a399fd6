// bz.exe: packs a folder into a zip archive for the uploaders.
//
// Progress goes to standard output, one line each, the lines about small
// files in batches (see writeLine), so that a folder of many small files
// costs few writes. A failure ends the run
// with exactly one line "ERROR: <reason>" on standard output and a non-zero
// exit status: 2 for a command line that cannot be carried out, 1 for
// anything that went wrong while packing. Every line ends in CR LF, as the
// uploaders read it. SIGTERM, SIGINT or SIGHUP end a run without leaving a
// temporary archive behind (stop_signal.h); the status is then 128 + the
// signal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "folder_entries.h"
#include "stop_signal.h"
#include "zip_output.h"

namespace {

constexpr int kFailureExit = 1;
constexpr int kUsageExit = 2;
// zlib's default level, the same as zip's default.
constexpr int kDeflateLevel = 6;

// Longest time a progress line waits in the output buffer while more
// lines follow.
constexpr std::chrono::milliseconds kProgressDelay{20};

using Clock = std::chrono::steady_clock;
Clock::time_point lastFlush;

// One line, as one write into the output buffer; flushed at once, or for a
// progress line about a short piece of work, once kProgressDelay has passed
// since the last flush (or the buffer is full, or the run ends).
void writeLine(const std::string& text, bool now) {
    const std::string line = text + "\r\n";
    std::fputs(line.c_str(), stdout);
    const Clock::time_point time = Clock::now();
    if (now || time - lastFlush >= kProgressDelay) {
        std::fflush(stdout);
        lastFlush = time;
    }
}

void printLine(const std::string& text) { writeLine(text, true); }

void printProgress(const std::string& text, bool takesAWhile) { writeLine(text, takesAWhile); }

int fail(const std::string& reason, int exitCode) {
    printLine("ERROR: " + reason);
    return exitCode;
}

int pack(const bz::CommandLine& command) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(command.folder, ec);
    if (!fs::exists(status)) return fail("Cannot find the folder: " + command.folder, kFailureExit);
    if (!fs::is_directory(status)) return fail("Not a folder: " + command.folder, kFailureExit);

    printLine("Creating archive: " + command.zipPath);
    const auto entries = bz::collectEntries(command.folder, command.exclusions, command.recurse, command.zipPath);
    if (bz::stopRequested()) return bz::exitStatusAfterStop();
    const unsigned threads = command.threads ? command.threads : std::max(1u, std::thread::hardware_concurrency());
    const auto summary = bz::writeArchive(command.zipPath, entries, threads, kDeflateLevel, printProgress);
    printLine("Done: " + std::to_string(summary.files) + " files, " + std::to_string(summary.folders) +
              " folders");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bz::CommandLine command;
    try {
        command = bz::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const bz::UsageError& e) {
        return fail(e.what(), kUsageExit);
    }
    // Before any thread exists, so that every packing thread leaves the stop
    // signals to the one that waits for them.
    bz::watchStopSignals(command.zipPath);
    int status = 0;
    try {
        status = pack(command);
    } catch (const std::exception& e) {
        status = bz::stopRequested() ? bz::exitStatusAfterStop() : fail(e.what(), kFailureExit);
    }
    if (bz::stopRequested())
        return fail("Stopped by signal " + std::to_string(bz::receivedStopSignal()), bz::exitStatusAfterStop());
    return status;
}
