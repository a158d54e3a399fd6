#include "apps/patchmaker_gui/app_frame.h"

#include <wx/utils.h>

#include <filesystem>

#include "apps/gui_common/entry.h"
#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/icons.h"
#include "apps/gui_common/settings_file.h"
#include "core/json_container.h"

namespace KOVA::PatchMakerGui {

namespace fs = std::filesystem;

namespace {

std::string toUtf8(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.ToUTF8();
    return std::string(bytes.data(), bytes.length());
}

wxString fromUtf8(const std::string& text)
{
    return wxString::FromUTF8(text);
}

}  // namespace

AppFrame::AppFrame()
    : CoreAppFrame(nullptr, wxID_ANY, fromUtf8(kTitle), wxDefaultPosition, wxSize(1024, 768),
                   wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      logView(logText, Gui::LineBreak::After)
{
    Gui::setUpMainWindow(this, Gui::kPatchMakerIconName, tool.getVersionText());
    LoadConfig();
}

AppFrame::~AppFrame()
{
    bridge.disarm();
    // Only a window destroyed without waiting for its job (a close that
    // could not be refused) gets here with the job running. The
    // configuration goes before the tool, so the job must end first.
    std::unique_lock<std::mutex> lock(jobMutex);
    if (jobRunning) {
        lock.unlock();
        tool.stop();
        lock.lock();
        jobEnded.wait(lock, [this] { return !jobRunning; });
    }
}

bool AppFrame::LoadConfig()
{
    const fs::path file = Gui::settingsFilePath(kSettingsFileName);
    Gui::SettingsText settings = Gui::readSettingsFile(file);
    if (settings.status == Gui::SettingsText::Status::Missing)
        return false;
    if (settings.status == Gui::SettingsText::Status::Unusable) {
        AppendLog(Gui::settingsProblemLine(file, settings.problem));
        return false;
    }

    Gui::SettingsReader reader(std::move(settings.root));
    const std::string prePath = reader.text({"path", "previous_ver"});
    const std::string nextPath = reader.text({"path", "current_ver"});
    const std::string patchPath = reader.text({"path", "patch"});
    const std::string environment = reader.text({"enviorment"});
    const std::string appId = reader.text({"app_id"});
    const std::string version = reader.text({"app_version"});
    if (!reader.ok()) {
        AppendLog(Gui::settingsProblemLine(file, reader.problem()));
        return false;
    }

    configuration.prePath = fs::path(prePath);
    configuration.nextPath = fs::path(nextPath);
    configuration.patchPath = fs::path(patchPath);
    configuration.environment = environment;
    configuration.appId = appId;
    configuration.version = version;
    return true;
}

void AppFrame::SaveConfig()
{
    Core::JsonContainer::Map paths;
    paths["previous_ver"] = configuration.prePath.string();
    paths["current_ver"] = configuration.nextPath.string();
    paths["patch"] = configuration.patchPath.string();

    Core::JsonContainer root;
    root.set("path", paths);
    root.set("enviorment", configuration.environment);
    root.set("app_id", configuration.appId);
    root.set("app_version", configuration.version);

    std::string failure;
    try {
        failure = Gui::saveSettingsFile(Gui::settingsFilePath(kSettingsFileName), root.serialize());
    } catch (const std::exception& e) {
        failure = e.what();  // a text that is not UTF-8 cannot be written as JSON
    }
    if (!failure.empty())
        AppendLog("The settings could not be saved: " + failure);
}

void AppFrame::InitControls(bool developMode)
{
    previousVersionPicker->SetPath(fromUtf8(configuration.prePath.string()));
    currentVersionPicker->SetPath(fromUtf8(configuration.nextPath.string()));
    patchFilePicker->SetPath(fromUtf8(configuration.patchPath.string()));
    Gui::applyEnvironment(environmentCombo, developMode, configuration.environment);
    appIdText->SetValue(fromUtf8(configuration.appId));
    versionText->SetValue(fromUtf8(configuration.version));

    tool.setLogCallback(bridge.textCallback([this](const std::string& text) {
        // Lines handed over after the close began are not shown.
        if (!closer.closing())
            AppendLog(text);
    }));
    tool.setFinishCallback([this, finish = bridge.codeCallback([this](int code) { OnProcessFinished(code); })](
                               int code) {
        {
            // Notified under the lock: a waiting destructor may free the
            // condition as soon as it sees the flag.
            std::lock_guard<std::mutex> lock(jobMutex);
            jobRunning = false;
            jobEnded.notify_all();
        }
        finish(code);
    });
}

std::vector<std::string> AppFrame::BuildArguments() const
{
    return {
        "-appid=" + toUtf8(appIdText->GetValue()),
        "-version=" + toUtf8(versionText->GetValue()),
        "-prePath=" + toUtf8(previousVersionPicker->GetPath()),
        "-nextPath=" + toUtf8(currentVersionPicker->GetPath()),
        "-patchPath=" + toUtf8(patchFilePicker->GetPath()),
        "-e=" + Gui::chosenEnvironment(environmentCombo),
        "-runbatch",
    };
}

void AppFrame::OnButtonClick(wxCommandEvent&)
{
    if (running)
        StopProcess();
    else
        StartProcess();
}

void AppFrame::StartProcess()
{
    logView.clear();

    const struct {
        bool missing;
        const char* message;
    } requirements[] = {
        {appIdText->GetValue().empty(), "Please enter the APP ID."},
        {versionText->GetValue().empty(), "Please enter the previous APP Version."},
        {previousVersionPicker->GetPath().empty(), "Please set previous version patch folder path."},
        {currentVersionPicker->GetPath().empty(), "Please set current version patch folder path."},
        {patchFilePicker->GetPath().empty(), "Please set patch result folder path."},
    };
    for (const auto& requirement : requirements) {
        if (requirement.missing) {
            Gui::showErrorBox(requirement.message);
            return;
        }
    }

    std::vector<std::string> arguments = BuildArguments();
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    if (configuration.parse(pointers) != 0) {
        AppendLog(configuration.errorText);
        return;
    }

    AppendLog("** Ready creating patch files **");
    AppendLog("Already put previous version files to " + configuration.prePath.string());
    AppendLog("and next version files to " + configuration.nextPath.string());
    AppendLog("** " + tool.getName() + " will access " + configuration.environment + " server **");
    tool.init(&configuration);
    AppendLog("** Start creating patch files **");

    startButton->SetLabel("Stop");
    running = true;
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        jobRunning = true;
    }
    const int queued = tool.run(true);
    if (queued != 0) {
        // Nothing was queued, so no finish call will come.
        {
            std::lock_guard<std::mutex> lock(jobMutex);
            jobRunning = false;
        }
        OnProcessFinished(queued);
    }
}

void AppFrame::StopProcess()
{
    if (!running)
        return;
    tool.stop();
    startButton->SetLabel("Start");
}

void AppFrame::OnProcessFinished(int code)
{
    std::string text;
    if (code != 0)
        text = tool.getErrorMessage() + "\n";
    text += "** Process Done **";
    if (!closer.closing())
        AppendLog(text);
    startButton->SetLabel("Start");
    running = false;
    if (closer.finished()) {
        bridge.disarm();
        Destroy();
    }
}

void AppFrame::AppendLog(const std::string& text)
{
    logView.appendLine(text);
}

void AppFrame::OnClose(wxCloseEvent& event)
{
    const Gui::CloseWhileRunning::Action action = closer.closeRequested(running, event.CanVeto());
    if (action == Gui::CloseWhileRunning::Action::Ignore) {
        event.Veto();
        return;
    }

    StopProcess();
    wxSleep(1);
    SaveConfig();

    if (action == Gui::CloseWhileRunning::Action::WaitForJob && running) {
        // The job has not ended yet: the window stays, its form disabled,
        // until OnProcessFinished sees the job's end and destroys it.
        pathsPanel->Disable();
        settingsPanel->Disable();
        event.Veto();
        return;
    }
    bridge.disarm();
    event.Skip();
}

}  // namespace KOVA::PatchMakerGui
