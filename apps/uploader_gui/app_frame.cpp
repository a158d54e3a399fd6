#include "apps/uploader_gui/app_frame.h"

#include <cstdint>
#include <exception>
#include <optional>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "apps/gui_common/control_text.h"
#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/form.h"
#include "apps/gui_common/icons.h"
#include "core/json_container.h"

namespace KOVA::UploaderGui {
namespace {

// The platform choice's entries: 0 "Windows", 1 "MAC OS"; the same numbers
// as the configuration's platform.
constexpr int kMacEntry = 1;
// The release choice's entries: 0 "N", 1 "Y".
constexpr int kReleaseEntry = 1;

}  // namespace

AppFrame::AppFrame()
    : CoreAppFrame(nullptr, wxID_ANY, "Skyharbor Launcher File Uploader", wxDefaultPosition, wxSize(1024, 768),
                   wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      log_(logText, Gui::LineBreak::Before),
      settings_(kSettingsFileName),
      job_(this, tool_, startButton, {pathsPanel, settingsPanel})
{
    // The tool (built above) has put the process in the UTF-8 locale; the
    // configuration creates the work folders beside the executable. The
    // application has made them once already before building the window, so
    // this does not fail unless the folders vanish in between.
    config_ = std::make_unique<Service::LauncherUploadToolConfig>();

    Gui::setUpMainWindow(this, Gui::kUploaderIconName, tool_.getVersionText());
    LoadConfig();
}

AppFrame::~AppFrame() = default;

void AppFrame::InitControls(bool developMode)
{
    uploadFolderPicker->SetPath(Gui::controlPath(config_->uploadFolder));
    patchFolderPicker->SetPath(Gui::controlPath(config_->patchFolder));
    patchFolderPicker->Enable(notFirstUploadCheckBox->GetValue());
    Gui::applyEnvironment(environmentCombo, developMode, config_->environment);
    platformCombo->SetSelection(config_->platform == kMacEntry ? kMacEntry : 0);
    releaseCombo->SetSelection(config_->release ? kReleaseEntry : 0);
    appIdText->SetValue(Gui::controlText(config_->appId));
    appVersionText->SetValue(Gui::controlText(config_->version));

    // The tool's lines and output reach the log as AppendLog and
    // AppendOutput write them, a batch at a time.
    job_.bind([this](const std::vector<Gui::HandedText>& batch) { log_.appendBatch(batch); }, true,
              [this](int code) { OnProcessFinished(code); });
}

void AppFrame::OnCheckBox(wxCommandEvent&)
{
    patchFolderPicker->Enable(notFirstUploadCheckBox->GetValue());
}

void AppFrame::OnButtonClick(wxCommandEvent&)
{
    if (job_.running())
        StopProcess();
    else
        StartProcess();
}

void AppFrame::StartProcess()
{
    log_.clear();
    const bool patchWithoutNotFirst = releaseCombo->GetSelection() != kReleaseEntry && !notFirstUploadCheckBox->GetValue();
    if (!Gui::passesChecks({
            {appIdText->IsEmpty(), "Please enter the APP ID."},
            {appVersionText->IsEmpty(), "Please enter the APP Version."},
            {uploadFolderPicker->GetPath().empty(), "Please set upload folder path."},
            {patchFolderPicker->GetPath().empty(), "Please set patch folder path."},
            {patchWithoutNotFirst,
             "The \"NotFirstTimeUpload\" CheckBox must be enabled if you want to upload patch files."},
        }))
        return;

    Service::LauncherUploadToolConfig& config = *config_;
    if (Gui::parseSwitches(config, BuildArguments()) != 0) {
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
    for (const std::string& line : config.summaryLines())
        AppendLog(line);
    if (tool_.init(&config) == 0)
        job_.run();
}

void AppFrame::StopProcess()
{
    job_.stop();
}

std::vector<std::string> AppFrame::BuildArguments() const
{
    std::vector<std::string> arguments = {
        "-appid=" + Gui::toolText(appIdText->GetValue()),
        "-version=" + Gui::toolText(appVersionText->GetValue()),
        "--filepath=" + Gui::toolPath(uploadFolderPicker->GetPath()).string(),
        "--filepatchpath=" + Gui::toolPath(patchFolderPicker->GetPath()).string(),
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
}

void AppFrame::OnClose(wxCloseEvent& event)
{
    job_.close(event, [this] { SaveConfig(); });
}

bool AppFrame::LoadConfig()
{
    std::optional<Core::KOVAJson> settings = settings_.load([this](const std::string& line) { AppendLog(line); });
    if (!settings)
        return false;

    // Each member on its own, as the JSON value reads it: one that is absent
    // or of another kind gives "", false or 0, and the others still apply.
    Core::KOVAJson& root = *settings;
    Core::KOVAJson& path = root["path"];
    const std::string uploadFolder = path["upload_folder"].asString();
    const std::string patchFolder = path["patch_folder"].asString();
    const bool notFirstUpload = path["not_first_time_upload"].asBool();
    const std::string environment = root["enviorment"].asString();
    const std::int64_t platform = root["platform"].asInt64();
    const bool release = root["is_release"].asBool();
    const std::string appId = root["app_id"].asString();
    const std::string version = root["app_version"].asString();

    Service::LauncherUploadToolConfig& config = *config_;
    config.uploadFolder = Gui::settingsPath(uploadFolder);
    config.patchFolder = Gui::settingsPath(patchFolder);
    notFirstUploadCheckBox->SetValue(notFirstUpload);
    config.environment = environment;
    // A number the form cannot show keeps the platform of the build.
    if (platform == 0 || platform == kMacEntry)
        config.platform = static_cast<int>(platform);
    config.release = release;
    config.appId = appId;
    config.version = version;
    return true;
}

void AppFrame::SaveConfig()
{
    const Service::LauncherUploadToolConfig& config = *config_;
    const Core::JsonContainer::Map path = {
        {"upload_folder", Gui::settingsText(config.uploadFolder)},
        {"patch_folder", Gui::settingsText(config.patchFolder)},
        {"not_first_time_upload", notFirstUploadCheckBox->GetValue()},
    };
    Core::JsonContainer root;
    root.set("path", path);
    root.set("enviorment", config.environment);
    root.set("platform", config.platform);
    root.set("is_release", config.release);
    root.set("app_id", config.appId);
    root.set("app_version", config.version);
    settings_.save(root, [this](const std::string& line) { AppendLog(line); });
}

}  // namespace KOVA::UploaderGui
