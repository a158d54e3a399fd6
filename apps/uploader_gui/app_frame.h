// AppFrame: the uploader's main window.
//
// The form's controls become the same switches the console uploader takes;
// the upload configuration parses them and the upload tool runs the job on
// its worker. The window holds no upload logic of its own: it checks that
// the fields are filled, builds the argument vector, shows the summary and
// the tool's lines, and keeps "uploader.cpl" in the current folder between
// runs.
//
// Threads: every member function runs on the GUI thread. The job's start,
// stop, end and the close while it runs follow the one rule of both windows
// (apps/gui_common/window_job.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/gui_common/log_view.h"
#include "apps/gui_common/settings_file.h"
#include "apps/gui_common/window_job.h"
#include "apps/uploader_gui/core_app_frame.h"
#include "service/upload_config.h"
#include "service/upload_tool.h"

namespace KOVA::UploaderGui {

inline const std::string kSettingsFileName = "uploader.cpl";

class AppFrame : public CoreAppFrame {
public:
    AppFrame();
    ~AppFrame() override;

    // Fills the controls from the configuration, binds the tool's callbacks
    // and trims the environment list (all four entries only in develop
    // mode). Called once, after the window is shown.
    void InitControls(bool developMode);

    void StartProcess();
    void StopProcess();
    std::vector<std::string> BuildArguments() const;
    void AppendLog(const std::string& text);
    void AppendOutput(const std::string& text);
    void OnProcessFinished(int code);

    // The settings file: true when it was read and applied.
    bool LoadConfig();
    void SaveConfig();

    bool running() const { return job_.running(); }
    // The code the last job ended with (0 before the first).
    int lastResult() const { return lastResult_; }

protected:
    void OnClose(wxCloseEvent& event) override;
    void OnCheckBox(wxCommandEvent& event) override;
    void OnButtonClick(wxCommandEvent& event) override;

private:
    friend struct UploaderFrameAccess;

    // Destroyed after the tool, whose destructor waits for a running job
    // that reads it. Made in the constructor's body, after the tool.
    std::unique_ptr<Service::LauncherUploadToolConfig> config_;
    Service::LauncherUploadTool tool_;
    Gui::LogView log_;
    Gui::SettingsFile settings_;
    int lastResult_ = 0;
    // Destroyed first: nothing the worker hands over reaches a window that
    // is going.
    Gui::WindowJob job_;
};

}  // namespace KOVA::UploaderGui
