// AppFrame: the uploader's main window.
//
// The form's controls become the same switches the console uploader takes;
// the upload configuration parses them and the upload tool runs the job on
// its worker. The window holds no upload logic of its own: it validates that
// the fields are filled, builds the argument vector, shows the summary and
// the tool's lines, and keeps "uploader.cpl" in the current folder between
// runs.
//
// Threads: every member function runs on the GUI thread. The tool's worker
// reaches the window only through GuiBridge (log, output and finish calls
// queued in call order, text copied). While a job runs the configuration
// belongs to the job. Closing while a job runs stops it and keeps the window
// (and so the tool, the configuration and the controls) alive until the
// job's finish call has arrived; then the window is destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/gui_common/close_protocol.h"
#include "apps/gui_common/gui_bridge.h"
#include "apps/gui_common/log_view.h"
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

    bool running() const { return running_; }
    // The code the last job ended with (0 before the first).
    int lastResult() const { return lastResult_; }

protected:
    void OnClose(wxCloseEvent& event) override;
    void OnCheckBox(wxCommandEvent& event) override;
    void OnButtonClick(wxCommandEvent& event) override;

private:
    friend struct UploaderFrameAccess;

    // Declared first, destroyed last: callbacks still queued when the window
    // goes find it disarmed.
    Gui::GuiBridge bridge_;
    // Declared before the tool so that it is destroyed after it: the tool's
    // destructor waits for a running job, which reads the configuration.
    // Built in the constructor's body, after the tool has set the locale.
    std::unique_ptr<Service::LauncherUploadToolConfig> config_;
    Service::LauncherUploadTool tool_;
    bool running_ = false;
    int lastResult_ = 0;
    Gui::LogView log_;
    Gui::CloseWhileRunning closer_;
};

}  // namespace KOVA::UploaderGui
