// AppFrame: the patch-file maker's main window.
//
// A thin front end over the same patch configuration and tool that sbflPtc
// runs: Start turns the form into the tool's switches, lets the
// configuration parse them and runs the tool on its worker; the log shows
// the tool's lines. The settings file "patchfilemaker.cpl" in the current
// folder carries the configuration from one run of the program to the next.
//
// Threads: every member function runs on the GUI thread. The tool's worker
// reaches the window only through the bridge, which queues each call on the
// window's event loop with its text copied; calls queued after the close
// began, other than the job's end, are dropped.
//
// Lifetime: created with new (wx owns top-level windows). The constructor
// throws std::filesystem::filesystem_error when a default work folder cannot
// be created; nothing is left shown then. Closing while a job runs stops the
// job and keeps the window (its controls disabled) until the job has ended;
// only then is it destroyed, so the tool and the configuration outlive
// the job.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/patchmaker_gui/core_app_frame.h"
#include "service/patch_config.h"
#include "service/patch_tool.h"

namespace KOVA::PatchMakerGui {

class WorkerBridge;

class AppFrame : public CoreAppFrame {
public:
    static inline const std::string kTitle = "Skyharbor Launcher Patch File Maker";
    static inline const std::string kSettingsFileName = "patchfilemaker.cpl";
    // The environment entries of a develop-mode window, in list order; the
    // first kDevelopOnlyEntries of them are offered only in develop mode.
    static inline const std::vector<std::string> kEnvironments = {"DEV", "TEST", "SANDBOX", "LIVE(REAL)"};
    static constexpr int kDevelopOnlyEntries = 2;

    AppFrame();
    ~AppFrame() override;

    // Fills the controls from the configuration, binds the tool's callbacks
    // and, outside develop mode, takes "DEV" and "TEST" out of the list.
    // Called once, after the window is shown.
    void InitControls(bool developMode);

    // The switches the form stands for, in the tool's order.
    std::vector<std::string> BuildArguments() const;

    // Reads the settings file into the configuration; false when there is
    // none or it cannot be used (then the configuration keeps its values and
    // the log says why).
    bool LoadConfig();
    // Writes the configuration to the settings file through a temporary
    // file; a failure is logged and otherwise ignored.
    void SaveConfig();

    bool isRunning() const { return running; }

protected:
    void OnClose(wxCloseEvent& event) override;
    void OnButtonClick(wxCommandEvent& event) override;

private:
    friend struct AppFrameTestAccess;

    void StartProcess();
    void StopProcess();
    void AppendLog(const std::string& text);
    void OnProcessFinished(int code);
    // The environment entry chosen in the list, "" when none is.
    std::string selectedEnvironment() const;

    Service::LauncherPatchMakerTool tool;
    Service::LauncherPatchToolConfig configuration;
    bool running = false;
    // Set when the close began; from then on the window waits for the job
    // to end and then destroys itself.
    bool closing = false;
    std::shared_ptr<WorkerBridge> bridge;
    // True from a start until the job's finish callback, set on the worker
    // before the call is handed over; the destructor waits on it.
    std::mutex jobMutex;
    std::condition_variable jobEnded;
    bool jobRunning = false;
};

}  // namespace KOVA::PatchMakerGui
