// sbflupl: the console uploader.
//
// Takes the upload switches, checks the work folders, runs the upload tool
// synchronously and ends with the tool's result code as its exit status
// (exitStatusFor). The tool's text goes to standard output; before sending
// it waits for a key unless "-runbatch" is given.
//
// Ctrl+C, SIGTERM, SIGHUP: the three are blocked before any thread starts,
// so every thread inherits the block and only the interrupt thread receives
// them (sigwait). That thread stops the tool and closes the output, so
// "Stopping the process...." is the last line; puts the terminal back;
// waits until the archiver this run started (if any) has ended and its
// partial archive is gone; removes the temporary file of a metadata file
// being written; then flushes and ends the process, with _exit(1) after
// Ctrl+C and by the signal itself after SIGTERM or SIGHUP
// (platform/console_interrupt.h): the job's worker may still be running,
// and no global is destroyed underneath it.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "apps/uploader_cli/console_io.h"
#include "platform/console_interrupt.h"
#include "service/upload_archiver.h"
#include "service/upload_config.h"
#include "service/upload_tool.h"
#include "service/work_folders.h"

namespace {

// The code of a run that could not start: the work folders could not be made
// or read.
constexpr int kSetupFailed = 1;

// How long Ctrl+C waits for the archiver to be ended: longer than the
// archiver is given to clean up before it is killed.
constexpr std::chrono::milliseconds kArchiverEndWait = 2 * KOVA::Service::kArchiverStopGrace;
static_assert(kArchiverEndWait < KOVA::Platform::Console::kStopTimeLimit,
              "the stop's watchdog must not cut the archiver's end short");

// The tool and its configuration are built before main, the tool first, so
// the process is in the UTF-8 locale and the work folders exist when main
// starts. A configuration that cannot create its folders is reported by
// main instead of ending the program before it could say why.
struct Uploader {
    KOVA::Service::LauncherUploadTool tool;
    std::string configFailure;
    std::unique_ptr<KOVA::Service::LauncherUploadToolConfig> config =
        KOVA::Service::makeToolConfig<KOVA::Service::LauncherUploadToolConfig>(configFailure);
};

Uploader uploader;

int finish(int code)
{
    return KOVA::Platform::Console::finishProcess(code);
}

void log(std::string text)
{
    KOVA::Console::consoleLog(text);
}

}  // namespace

int main(int argc, char** argv)
{
    // Bound before the interrupt thread starts, whose stop() logs through
    // them; a signal that comes meanwhile waits, blocked, for that thread.
    KOVA::Service::LauncherUploadTool& tool = uploader.tool;
    tool.setLogCallback(KOVA::Console::consoleLog);
    tool.setOutputCallback(KOVA::Console::consoleOutput);
    tool.setInputCallback(KOVA::Console::waitForKey);
    KOVA::Platform::Console::catchInterrupt([&tool] {
        KOVA::Console::closeOutputAfter([&tool] { tool.stop(); });
        KOVA::Console::releaseTerminal();
        KOVA::Service::stopArchiverRuns(kArchiverEndWait);
    });

    std::string versionLine = tool.getVersionText() + "\n";
    KOVA::Console::consoleOutput(versionLine);

    if (!uploader.config) {
        log("[ERROR] The work folders could not be created: " + uploader.configFailure);
        return finish(kSetupFailed);
    }
    KOVA::Service::LauncherUploadToolConfig& config = *uploader.config;

    int code = config.parse(argc, argv);
    if (code != 0) {
        log(config.errorText);
        return finish(code);
    }
    try {
        code = config.checkUploadFolders();
    } catch (const std::exception& e) {
        log(std::string("[ERROR] A folder to upload could not be read: ") + e.what());
        return finish(kSetupFailed);
    }
    if (code != 0) {
        log(config.errorText);
        return finish(code);
    }

    tool.init(&config);
    code = tool.run(false);
    if (code != 0)
        log(tool.getErrorMessage());
    log("Process Done...");
    return finish(code);
}
