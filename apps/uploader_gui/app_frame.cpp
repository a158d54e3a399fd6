#include "apps/uploader_gui/app_frame.h"

#include <exception>
#include <filesystem>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/icons.h"
#include "apps/gui_common/settings_file.h"
#include "core/json_container.h"

namespace KOVA::UploaderGui {
namespace {

std::string utf8(const wxString& text)
{
    return text.utf8_string();
}

wxString fromUtf8(const std::string& text)
{
    return wxString::FromUTF8(Gui::sanitizeUtf8(text));
}

// The platform choice's entries: 0 "Windows", 1 "MAC OS".
constexpr int kMacEntry = 1;
// The release choice's entries: 0 "N", 1 "Y".
constexpr int kReleaseEntry = 1;

}  // namespace

AppFrame::AppFrame()
    : CoreAppFrame(nullptr, wxID_ANY, "Skyharbor Launcher File Uploader", wxDefaultPosition, wxSize(1024, 768),
                   wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      log_(logText, Gui::LineBreak::Before)
{
    // The tool (built above) has put the process in the UTF-8 locale; the
    // configuration creates the work folders beside the executable. The
    // application has made them once already before building the window, so
    // this does not fail unless the folders vanish in between.
    config_ = std::make_unique<Service::LauncherUploadToolConfig>();

    Gui::setUpMainWindow(this, Gui::kUploaderIconName, tool_.getVersionText());
    LoadConfig();
}

AppFrame::~AppFrame()
{
    // Nothing the worker hands over from here on may reach the window. A
    // job still running (only after a close that could not wait) is stopped
    // and waited for by the tool's destructor, before the configuration and
    // the controls go.
    bridge_.disarm();
    if (running_)
        tool_.stop();
}

void AppFrame::InitControls(bool developMode)
{
    uploadFolderPicker->SetPath(fromUtf8(Service::pathText(config_->uploadFolder)));
    patchFolderPicker->SetPath(fromUtf8(Service::pathText(config_->patchFolder)));
    patchFolderPicker->Enable(notFirstUploadCheckBox->GetValue());
    Gui::applyEnvironment(environmentCombo, developMode, config_->environment);
    platformCombo->SetSelection(config_->platform == kMacEntry ? kMacEntry : 0);
    releaseCombo->SetSelection(config_->release ? kReleaseEntry : 0);
    appIdText->SetValue(fromUtf8(config_->appId));
    appVersionText->SetValue(fromUtf8(config_->version));

    tool_.setOutputCallback(bridge_.textCallback([this](const std::string& text) { AppendOutput(text); }));
    tool_.setLogCallback(bridge_.textCallback([this](const std::string& text) { AppendLog(text); }));
    tool_.setFinishCallback(bridge_.codeCallback([this](int code) { OnProcessFinished(code); }));
}

void AppFrame::OnCheckBox(wxCommandEvent&)
{
    patchFolderPicker->Enable(notFirstUploadCheckBox->GetValue());
}

void AppFrame::OnButtonClick(wxCommandEvent&)
{
    if (running_)
        StopProcess();
    else
        StartProcess();
}

void AppFrame::StartProcess()
{
    if (running_ || closer_.closing())
        return;
    log_.clear();

    const char* problem = nullptr;
    if (appIdText->GetValue().empty())
        problem = "Please enter the APP ID.";
    else if (appVersionText->GetValue().empty())
        problem = "Please enter the APP Version.";
    else if (uploadFolderPicker->GetPath().empty())
        problem = "Please set upload folder path.";
    else if (patchFolderPicker->GetPath().empty())
        problem = "Please set patch folder path.";
    else if (releaseCombo->GetSelection() != kReleaseEntry && !notFirstUploadCheckBox->GetValue())
        problem = "The \"NotFirstTimeUpload\" CheckBox must be enabled if you want to upload patch files.";
    if (problem != nullptr) {
        wxMessageBox(problem, "Error", wxICON_ERROR);
        return;
    }

    std::vector<std::string> arguments = BuildArguments();
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    Service::LauncherUploadToolConfig& config = *config_;
    if (config.parse(pointers) != 0) {
        AppendLog(config.errorText);
        return;
    }
    try {
        if (config.checkUploadFolders() != 0) {
            AppendLog(config.errorText);
            return;
        }
    } catch (const std::exception& e) {
        AppendLog(std::string("[ERROR] A folder to upload could not be read: ") + e.what());
        return;
    }

    AppendOutput("** Process Start **");
    AppendLog("Target App platform : " + config.platformLetter);
    if (config.appId == Service::LauncherUploadToolConfig::kLauncherAppId)
        AppendLog("### THIS PROGRAM WILL PREPARE LAUNCHER ####");
    else
        AppendLog("Target App ID : " + config.appId);
    AppendLog("Target App Version : " + config.version);
    AppendLog("Target Server : " + config.environment);
    AppendLog("Target API : " + config.api);
    AppendLog(std::string("Replace it with the app that will be uploaded : ") + (config.replace ? "Yes" : "No"));
    AppendLog(std::string("Target App upload is Release : ") + (config.release ? "True" : "False"));
    AppendLog("Target Server Upload Timeout(secs): " + std::to_string(config.timeoutSecs));

    if (tool_.init(&config) == 0) {
        startButton->SetLabel("Stop");
        running_ = true;
        tool_.run(true);
    }
}

void AppFrame::StopProcess()
{
    if (!running_)
        return;
    tool_.stop();
    startButton->SetLabel("Start");
}

std::vector<std::string> AppFrame::BuildArguments() const
{
    std::vector<std::string> arguments = {
        "-appid=" + utf8(appIdText->GetValue()),
        "-version=" + utf8(appVersionText->GetValue()),
        "--filepath=" + utf8(uploadFolderPicker->GetPath()),
        "--filepatchpath=" + utf8(patchFolderPicker->GetPath()),
    };
    if (notFirstUploadCheckBox->GetValue())
        arguments.push_back("--notfirstupload");
    // The entry chosen, never the box's text: the environment used is the
    // one shown.
    arguments.push_back("-e=" + Gui::chosenEnvironment(environmentCombo));
    arguments.push_back(platformCombo->GetSelection() == kMacEntry ? "-p=M" : "-p=W");
    if (releaseCombo->GetSelection() == kReleaseEntry)
        arguments.push_back("--release");
    arguments.push_back("-runbatch");
    return arguments;
}

void AppFrame::AppendLog(const std::string& text)
{
    log_.appendLine(text);
}

void AppFrame::AppendOutput(const std::string& text)
{
    log_.appendOutput(text);
}

void AppFrame::OnProcessFinished(int code)
{
    lastResult_ = code;
    if (code != 0)
        AppendLog(tool_.getErrorMessage());
    AppendLog("** Process Done **");
    startButton->SetLabel("Start");
    running_ = false;
    if (closer_.finished())
        Destroy();
}

void AppFrame::OnClose(wxCloseEvent& event)
{
    using Action = Gui::CloseWhileRunning::Action;
    const Action action = closer_.closeRequested(running_, event.CanVeto());
    if (action == Action::Ignore) {
        event.Veto();
        return;
    }
    StopProcess();
    wxSleep(1);
    SaveConfig();
    if (action == Action::WaitForJob && running_) {
        // The job ends at its next stop test, or when the server request in
        // flight returns; the window stays, showing "Stopping the
        // process....", and closes on the job's finish call.
        startButton->Enable(false);
        event.Veto();
        return;
    }
    event.Skip();
}

bool AppFrame::LoadConfig()
{
    const std::filesystem::path file = Gui::settingsFilePath(kSettingsFileName);
    Gui::SettingsText settings = Gui::readSettingsFile(file);
    if (settings.status == Gui::SettingsText::Status::Missing)
        return false;
    if (settings.status == Gui::SettingsText::Status::Unusable) {
        AppendLog(Gui::settingsProblemLine(file, settings.problem));
        return false;
    }

    Gui::SettingsReader reader(std::move(settings.root));
    const std::string uploadFolder = reader.text({"path", "upload_folder"});
    const std::string patchFolder = reader.text({"path", "patch_folder"});
    const bool notFirstUpload = reader.flag({"path", "not_first_time_upload"});
    const std::string environment = reader.text({"enviorment"});
    const int platform = static_cast<int>(reader.number({"platform"}, 0, kMacEntry));
    const bool release = reader.flag({"is_release"});
    const std::string appId = reader.text({"app_id"});
    const std::string version = reader.text({"app_version"});
    if (!reader.ok()) {
        AppendLog(Gui::settingsProblemLine(file, reader.problem()));
        return false;
    }

    Service::LauncherUploadToolConfig& config = *config_;
    config.uploadFolder = Service::textPath(uploadFolder);
    config.patchFolder = Service::textPath(patchFolder);
    notFirstUploadCheckBox->SetValue(notFirstUpload);
    config.environment = environment;
    config.platform = platform;
    config.release = release;
    config.appId = appId;
    config.version = version;
    return true;
}

void AppFrame::SaveConfig()
{
    const Service::LauncherUploadToolConfig& config = *config_;
    const Core::JsonContainer::Map path = {
        {"upload_folder", Service::pathText(config.uploadFolder)},
        {"patch_folder", Service::pathText(config.patchFolder)},
        {"not_first_time_upload", notFirstUploadCheckBox->GetValue()},
    };
    Core::JsonContainer root;
    root.set("path", path);
    root.set("enviorment", config.environment);
    root.set("platform", config.platform);
    root.set("is_release", config.release);
    root.set("app_id", config.appId);
    root.set("app_version", config.version);

    const std::filesystem::path file = Gui::settingsFilePath(kSettingsFileName);
    std::string problem;
    try {
        problem = Gui::saveSettingsFile(file, root.serialize());
    } catch (const std::exception& e) {
        // A value that is not UTF-8 (a folder named in another encoding)
        // cannot be written as JSON text.
        problem = e.what();
    }
    if (!problem.empty())
        AppendLog("The settings file " + file.string() + " could not be saved: " + problem);
}

}  // namespace KOVA::UploaderGui
