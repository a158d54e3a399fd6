// AppFrame: the patch-file maker's main window.
//
// A thin front end over the same patch configuration and tool that sbflPtc
// runs: Start turns the form into the tool's switches, lets the
// configuration parse them and runs the tool on its worker; the log shows
// the tool's lines. The settings file "patchfilemaker.cpl" in the current
// folder carries the configuration from one run of the program to the next.
//
// Threads: every member function runs on the GUI thread. The job's start,
// stop, end and the close while it runs follow the one rule of both windows
// (apps/gui_common/window_job.h).
//
// Lifetime: created with new (wx owns top-level windows). The constructor
// throws std::filesystem::filesystem_error when a default work folder cannot
// be created; nothing is left shown then.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/gui_common/log_view.h"
#include "apps/gui_common/settings_file.h"
#include "apps/gui_common/window_job.h"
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
    // Writes the configuration to the settings file; a failure is logged and
    // otherwise ignored.
    void SaveConfig();

    bool running() const { return job_.running(); }

protected:
    void OnClose(wxCloseEvent& event) override;
    void OnButtonClick(wxCommandEvent& event) override;

private:
    friend struct AppFrameTestAccess;

    void StartProcess();
    void StopProcess();
    void AppendLog(const std::string& text);
    void OnProcessFinished(int code);

    // Destroyed after the tool, whose destructor waits for a running job
    // that reads it. Made in the constructor's body, after the tool.
    std::unique_ptr<Service::LauncherPatchToolConfig> config_;
    Service::LauncherPatchMakerTool tool_;
    Gui::LogView log_;
    Gui::SettingsFile settings_;
    // Destroyed first: nothing the worker hands over reaches a window that
    // is going.
    Gui::WindowJob job_;
};

}  // namespace KOVA::PatchMakerGui
