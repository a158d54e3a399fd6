/*
 * Runs the patch maker window: the constructor makes the configuration after the tool and loads
 * the settings file into it, InitControls copies that configuration into the form and binds the
 * tool's callbacks, Start checks the form, lets the configuration parse the switches built from it
 * and runs the tool through the WindowJob, and the first close saves the configuration. The
 * configuration is shared by the settings file, the form and the tool, and only a parse on Start
 * moves the form's values into it.
 */
#include "apps/patchmaker_gui/app_frame.h"

#include <optional>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "apps/gui_common/control_text.h"
#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/form.h"
#include "apps/gui_common/icons.h"
#include "core/json_container.h"

namespace KOVA::PatchMakerGui {

// The base constructor has already built the controls, so startButton, the two panels and logText
// are set when log_ and job_ take them.
AppFrame::AppFrame()
    : CoreAppFrame(nullptr, wxID_ANY, Gui::controlText(kTitle), wxDefaultPosition, wxSize(1024, 768),
                   wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      log_(logText, Gui::LineBreak::After),
      settings_(kSettingsFileName),
      job_(this, tool_, startButton, {pathsPanel, settingsPanel})
{
    // After the tool, which has put the process in the UTF-8 locale; makes
    // the work folders beside the executable.
    config_ = std::make_unique<Service::LauncherPatchToolConfig>();

    Gui::setUpMainWindow(this, Gui::kPatchMakerIconName, tool_.getVersionText());
    // Runs before InitControls, so the controls show the loaded values; when it fails, they show
    // the values the configuration was made with.
    LoadConfig();
}

AppFrame::~AppFrame() = default;

bool AppFrame::LoadConfig()
{
    // The log can already take lines here, because log_ is built before the body runs.
    std::optional<Core::KOVAJson> settings = settings_.load([this](const std::string& line) { AppendLog(line); });
    if (!settings)
        return false;

    // Each member on its own: one that is absent or not a text reads as "",
    // and the others still apply.
    Core::KOVAJson& root = *settings;
    Core::KOVAJson& path = root["path"];
    Service::LauncherPatchToolConfig& config = *config_;
    config.prePath = Gui::settingsPath(path["previous_ver"].asString());
    config.nextPath = Gui::settingsPath(path["current_ver"].asString());
    config.patchPath = Gui::settingsPath(path["patch"].asString());
    config.environment = root["enviorment"].asString();
    config.appId = root["app_id"].asString();
    config.version = root["app_version"].asString();
    return true;
}

void AppFrame::SaveConfig()
{
    const Service::LauncherPatchToolConfig& config = *config_;
    // Written from the configuration and not from the controls, so an edit made in the form
    // without a Start that parsed it is not saved.
    const Core::JsonContainer::Map path = {
        {"previous_ver", Gui::settingsText(config.prePath)},
        {"current_ver", Gui::settingsText(config.nextPath)},
        {"patch", Gui::settingsText(config.patchPath)},
    };
    Core::JsonContainer root;
    root.set("path", path);
    root.set("enviorment", config.environment);
    root.set("app_id", config.appId);
    root.set("app_version", config.version);
    // Written under the same keys LoadConfig reads, so a file saved here loads back.
    settings_.save(root, [this](const std::string& line) { AppendLog(line); });
}

void AppFrame::InitControls(bool developMode)
{
    previousVersionPicker->SetPath(Gui::controlPath(config_->prePath));
    currentVersionPicker->SetPath(Gui::controlPath(config_->nextPath));
    patchFilePicker->SetPath(Gui::controlPath(config_->patchPath));
    Gui::applyEnvironment(environmentCombo, developMode, config_->environment);
    appIdText->SetValue(Gui::controlText(config_->appId));
    versionText->SetValue(Gui::controlText(config_->version));

    // The tool's lines reach the log as AppendLog writes them, a batch at a
    // time; the patch tool has no output for a window.
    job_.bind([this](const std::vector<Gui::HandedText>& batch) { log_.appendBatch(batch); }, false,
              [this](int code) { OnProcessFinished(code); });
}

std::vector<std::string> AppFrame::BuildArguments() const
{
    // Every value comes from the controls at this moment; "-runbatch" sets runBatch, which is what
    // the console maker tests to skip its confirmations.
    return {
        "-appid=" + Gui::toolText(appIdText->GetValue()),
        "-version=" + Gui::toolText(versionText->GetValue()),
        "-prePath=" + Gui::toolPath(previousVersionPicker->GetPath()).string(),
        "-nextPath=" + Gui::toolPath(currentVersionPicker->GetPath()).string(),
        "-patchPath=" + Gui::toolPath(patchFilePicker->GetPath()).string(),
        "-e=" + Gui::chosenEnvironment(environmentCombo),
        "-runbatch",
    };
}

void AppFrame::OnButtonClick(wxCommandEvent&)
{
    // One button both starts and stops; the job's state, not the label, decides which.
    if (job_.running())
        StopProcess();
    else
        StartProcess();
}

void AppFrame::StartProcess()
{
    // Cleared first, so a failed check or parse shows only this attempt's message.
    log_.clear();
    if (!Gui::passesChecks({
            {appIdText->IsEmpty(), "Please enter the APP ID."},
            {versionText->IsEmpty(), "Please enter the previous APP Version."},
            {previousVersionPicker->GetPath().empty(), "Please set previous version patch folder path."},
            {currentVersionPicker->GetPath().empty(), "Please set current version patch folder path."},
            {patchFilePicker->GetPath().empty(), "Please set patch result folder path."},
        }))
        return;

    Service::LauncherPatchToolConfig& config = *config_;
    // On a failed parse the tool is not initialised and no job runs, so the button still reads
    // "Start".
    if (Gui::parseSwitches(config, BuildArguments()) != 0) {
        AppendLog(config.errorText);
        return;
    }

    AppendLog("** Ready creating patch files **");
    AppendLog("Already put previous version files to " + config.prePath.string());
    AppendLog("and next version files to " + config.nextPath.string());
    AppendLog("** " + tool_.getName() + " will access " + config.environment + " server **");
    // The tool keeps a pointer to config_, which is why config_ must outlive the tool.
    tool_.init(&config);
    AppendLog("** Start creating patch files **");
    // A run that queues nothing ends inside this call, so OnProcessFinished may already have
    // logged.
    job_.run();
}

void AppFrame::StopProcess()
{
    job_.stop();
}

void AppFrame::OnProcessFinished(int code)
{
    // One stamp for the error and the done line together.
    std::string text;
    // With code 0 the log gets only "** Process Done **"; with any other code the tool's error
    // message comes first, in the same line.
    if (code != 0)
        text = tool_.getErrorMessage() + "\n";
    text += "** Process Done **";
    AppendLog(text);
}

void AppFrame::AppendLog(const std::string& text)
{
    log_.appendLine(text);
}

void AppFrame::OnClose(wxCloseEvent& event)
{
    // The save runs once, on the first close; a later close does not save again.
    job_.close(event, [this] { SaveConfig(); });
}

}  // namespace KOVA::PatchMakerGui
