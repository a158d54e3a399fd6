// sbflPtc: the console patch-file maker.
//
// Takes the patch service's switches, confirms the run at the console
// unless "-runbatch" is given, asks for a missing application id and
// previous version, runs the patch tool synchronously and exits with the
// tool's result code. Every line goes to standard output with a time stamp;
// answers are read from standard input one word at a time, and end of input
// refuses a confirmation and leaves an asked-for value empty.
//
// Exit status: the low 8 bits of the result code; a non-zero code whose low
// 8 bits are 0 exits with 1, so a failure never reads as success. A default
// work folder that cannot be created is reported after the version line
// and exits with 1. Ctrl+C stops the tool ("Stopping the process....", the
// last line), removes the temporary file of a patch or copy being written
// and exits with 1 at once, without waiting for the job; SIGTERM and SIGHUP
// do the same and then end the process by the signal itself
// (platform/console_interrupt.h).
//
// Threads: SIGINT, SIGTERM and SIGHUP are blocked before any thread starts
// and taken by one interrupt thread with sigwait; the tool's job worker
// writes the progress lines while the main thread waits in run(false).
#include <cctype>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/console_interrupt.h"
#include "service/launcher_tool.h"
#include "service/patch_config.h"
#include "service/patch_tool.h"
#include "service/work_folders.h"

namespace {

using KOVA::Service::LauncherPatchMakerTool;
using KOVA::Service::LauncherPatchToolConfig;

// Codes of a refused confirmation.
constexpr int kContinueRefused = -109;
constexpr int kStartRefused = -110;
// The code of a run that could not start: the work folders could not be made.
constexpr int kSetupFailed = 1;

// Built before main, the tool first: the tool sets the process locale and
// the configuration creates the default folders beside the executable. A
// configuration that cannot create them is reported by main instead of
// ending the program before it could say why.
struct PatchMaker {
    LauncherPatchMakerTool tool;
    std::string configFailure;
    std::unique_ptr<LauncherPatchToolConfig> config =
        KOVA::Service::makeToolConfig<LauncherPatchToolConfig>(configFailure);
};

PatchMaker patchMaker;
LauncherPatchMakerTool& tool = patchMaker.tool;

// Held for each console line, and by the interrupt thread from its stop
// until the process has ended, so that no line follows "Stopping the
// process....". Recursive: the tool's stop logs through consoleLog on the
// thread that holds it. Never destroyed: the interrupt thread may still take
// it while the globals go.
std::recursive_mutex& outputLock()
{
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

void consoleLog(std::string text)
{
    std::lock_guard<std::recursive_mutex> lock(outputLock());
    std::cout << (KOVA::Service::getLocalTimeText() + " " + text + "\n") << std::flush;
}

std::string readInputLine()
{
    std::string word;
    if (!(std::cin >> word))
        return std::string();
    return word;
}

// Asks `question`; true for "y" or "yes" in any letter case.
bool confirm(const std::string& question)
{
    consoleLog(question);
    std::string answer = readInputLine();
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes";
}

int makePatchFiles(LauncherPatchToolConfig& config, int argc, char** argv)
{
    const int parsed = config.parse(argc, argv);
    if (parsed != 0) {
        consoleLog(config.errorText);
        return parsed;
    }

    consoleLog("** Ready creating patch files **");
    consoleLog("Already put previous version files to " + config.prePath.string());
    consoleLog("and next version files to " + config.nextPath.string());
    if (!config.runBatch && !confirm("Continue?(y/n)")) {
        consoleLog(LauncherPatchMakerTool::kAbortText);
        return kContinueRefused;
    }

    if (config.appId.empty()) {
        consoleLog("Please input app Id:");
        config.appId = readInputLine();
    }
    consoleLog("App ID: " + config.appId);
    if (config.version.empty()) {
        consoleLog("Please input previous App version:");
        config.version = readInputLine();
    }
    consoleLog("Previous App Version: " + config.version);

    consoleLog("** " + tool.getName() + " will access " + config.environment + " server **");
    tool.init(&config);
    if (!config.runBatch && !confirm("Start to Process? (y/n)")) {
        consoleLog(LauncherPatchMakerTool::kAbortText);
        return kStartRefused;
    }

    consoleLog("** Start creating patch files **");
    const int result = tool.run(false);
    if (result != 0)
        consoleLog(tool.getErrorMessage());
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    // Bound before the interrupt thread exists: its stop logs through the
    // callback, which must not be assigned while another thread reads it.
    tool.setLogCallback([](std::string& text) { consoleLog(text); });
    KOVA::Platform::Console::catchInterrupt([] {
        outputLock().lock();  // kept until the process ends
        tool.stop();
    });

    consoleLog(tool.getVersionText());

    int code = kSetupFailed;
    if (patchMaker.config)
        code = makePatchFiles(*patchMaker.config, argc, argv);
    else
        consoleLog("[ERROR] The work folders could not be created: " + patchMaker.configFailure);
    consoleLog("Process Done...");

    return KOVA::Platform::Console::finishProcess(code);
}
