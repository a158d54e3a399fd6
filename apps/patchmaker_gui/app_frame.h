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
// application's event loop with its text copied; log lines handed over after
// the close began are dropped, the job's end is still handled.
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

#include "apps/gui_common/close_protocol.h"
#include "apps/gui_common/gui_bridge.h"
#include "apps/gui_common/log_view.h"
#include "apps/patchmaker_gui/core_app_frame.h"
#include "service/patch_config.h"
#include "service/patch_tool.h"

namespace KOVA::PatchMakerGui {

class AppFrame : public CoreAppFrame {
public:
    static inline const std::string kTitle = "Skyharbor Launcher Patch File Maker";
    static inline const std::string kSettingsFileName = "patchfilemaker.cpl";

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
    // file and a rename; a failure is logged and otherwise ignored.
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

    Service::LauncherPatchMakerTool tool;
    Service::LauncherPatchToolConfig configuration;
    bool running = false;
    Gui::GuiBridge bridge;
    Gui::LogView logView;
    Gui::CloseWhileRunning closer;
    // True from a start until the job's finish callback, set on the worker
    // before the call is handed over; the destructor waits on it.
    std::mutex jobMutex;
    std::condition_variable jobEnded;
    bool jobRunning = false;
};

}  // namespace KOVA::PatchMakerGui
