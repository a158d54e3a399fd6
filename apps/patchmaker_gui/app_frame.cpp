#include "apps/patchmaker_gui/app_frame.h"

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/platinfo.h>
#include <wx/stdpaths.h>
#include <wx/tooltip.h>
#include <wx/utils.h>

#include <filesystem>
#include <mutex>

#include "core/file_io.h"
#include "core/json_container.h"
#include "core/json_value.h"

namespace KOVA::PatchMakerGui {

namespace fs = std::filesystem;

// Hands the tool's calls from its worker to the GUI thread. Shared between
// the window and the tool's callbacks, so a call that arrives while the
// window goes away finds the target gone instead of a dead window.
class WorkerBridge {
public:
    explicit WorkerBridge(wxEvtHandler* target) : target_(target) {}

    // Any thread: queues `call` on the target's event loop, in call order.
    void post(std::function<void()> call)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (target_ != nullptr)
            target_->CallAfter(std::move(call));
    }

    // GUI thread: from now on calls are dropped.
    void detach()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    wxEvtHandler* target_;
};

namespace {

const std::string kSettingsUnusableText = "The settings file could not be used, the defaults are kept: ";

wxString fromUtf8Lossy(const std::string& text)
{
    wxString converted = wxString::FromUTF8(text);
    if (converted.empty() && !text.empty())
        converted = wxString(text.c_str(), wxConvISO8859_1);
    return converted;
}

std::string toUtf8(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.ToUTF8();
    return std::string(bytes.data(), bytes.length());
}

fs::path settingsPath()
{
    return fs::current_path() / AppFrame::kSettingsFileName;
}

// The string member `key` of `object`; "" when absent. Throws a text when
// the member is there but of another kind.
std::string stringMember(Core::KOVAJson& object, const std::string& key)
{
    Core::KOVAJson& value = object[key];
    if (value.getType() == Core::KOVAJson::Null)
        return std::string();
    if (value.getType() != Core::KOVAJson::String)
        throw std::string("\"" + key + "\" is not a text");
    return value.asString();
}

}  // namespace

AppFrame::AppFrame()
    : CoreAppFrame(nullptr, wxID_ANY, wxString::FromUTF8(kTitle), wxDefaultPosition, wxSize(1024, 768),
                   wxDEFAULT_FRAME_STYLE | wxTAB_TRAVERSAL),
      bridge(std::make_shared<WorkerBridge>(this))
{
    wxToolTip::SetAutoPop(32767);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);

    wxFileName icon(wxStandardPaths::Get().GetExecutablePath());
    if (wxPlatformInfo::Get().GetOperatingSystemFamilyName() == "Macintosh")
        icon.AppendDir("..");
    icon.AppendDir("ico");
    icon.SetFullName("patch_file_maker");
    icon.SetExt("ico");
    {
        wxLogNull quiet;  // a missing icon is no reason for a box
        wxIcon loaded;
        if (icon.FileExists() && loaded.LoadFile(icon.GetFullPath(), wxBITMAP_TYPE_ANY))
            SetIcon(loaded);
    }

    SetTitle(wxString::FromUTF8(tool.getVersionText()));
    LoadConfig();
}

AppFrame::~AppFrame()
{
    bridge->detach();
    // Only a window destroyed without its close (the close waits for the
    // job) gets here with a job running: the configuration goes before the
    // tool, so the job must have ended first.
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
    const fs::path path = settingsPath();
    std::error_code error;
    std::string text;
    try {
        text = Core::readFileText(path, error);
    } catch (const std::exception& e) {
        AppendLog(kSettingsUnusableText + e.what());
        return false;
    }
    if (error) {
        // No file is the first start; anything else in its place is news.
        std::error_code statusError;
        if (fs::symlink_status(path, statusError).type() != fs::file_type::not_found)
            AppendLog(kSettingsUnusableText + path.string() + " is not a readable file");
        return false;
    }

    std::string prePath, nextPath, patchPath, environment, appId, version;
    try {
        Core::KOVAJson root = Core::KOVAJson::parse(text);
        if (root.getType() != Core::KOVAJson::Object)
            throw std::string("it holds no object");
        Core::KOVAJson& paths = root["path"];
        if (paths.getType() != Core::KOVAJson::Null && paths.getType() != Core::KOVAJson::Object)
            throw std::string("\"path\" is not an object");
        prePath = stringMember(paths, "previous_ver");
        nextPath = stringMember(paths, "current_ver");
        patchPath = stringMember(paths, "patch");
        environment = stringMember(root, "enviorment");
        appId = stringMember(root, "app_id");
        version = stringMember(root, "app_version");
    } catch (const Core::KOVAJsonException& e) {
        AppendLog(kSettingsUnusableText + e.what());
        return false;
    } catch (const std::string& reason) {
        AppendLog(kSettingsUnusableText + reason);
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

    const fs::path target = settingsPath();
    const fs::path temporary = fs::path(target.string() + ".tmp");
    try {
        const std::string text = root.serialize();
        std::error_code error;
        Core::writeFileText(text, temporary, error);
        if (!error)
            fs::rename(temporary, target, error);
        if (error) {
            fs::remove(temporary, error);
            return;
        }
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
}

void AppFrame::InitControls(bool developMode)
{
    previousVersionPicker->SetPath(wxString::FromUTF8(configuration.prePath.string()));
    currentVersionPicker->SetPath(wxString::FromUTF8(configuration.nextPath.string()));
    patchFilePicker->SetPath(wxString::FromUTF8(configuration.patchPath.string()));

    if (!developMode) {
        for (int i = 0; i < kDevelopOnlyEntries; ++i)
            environmentCombo->Delete(0);
    }
    // The saved environment when it is offered, else the sandbox: a stale or
    // unknown name must never send a run to the live server unasked.
    int chosen = environmentCombo->FindString(wxString::FromUTF8(configuration.environment), false);
    if (chosen == wxNOT_FOUND)
        chosen = environmentCombo->FindString("SANDBOX", true);
    environmentCombo->SetSelection(chosen);

    appIdText->SetValue(wxString::FromUTF8(configuration.appId));
    versionText->SetValue(wxString::FromUTF8(configuration.version));

    std::weak_ptr<WorkerBridge> weakBridge = bridge;
    tool.setLogCallback([this, weakBridge](std::string& text) {
        if (wxThread::IsMain()) {
            AppendLog(text);
            return;
        }
        if (auto target = weakBridge.lock())
            target->post([this, line = text] {
                if (!closing)
                    AppendLog(line);
            });
    });
    tool.setFinishCallback([this, weakBridge](int code) {
        {
            // Notified under the lock: the waiting destructor may free the
            // condition as soon as it sees the flag.
            std::lock_guard<std::mutex> lock(jobMutex);
            jobRunning = false;
            jobEnded.notify_all();
        }
        if (auto target = weakBridge.lock())
            target->post([this, code] { OnProcessFinished(code); });
    });
}

std::string AppFrame::selectedEnvironment() const
{
    const int selection = environmentCombo->GetSelection();
    if (selection == wxNOT_FOUND)
        return std::string();
    return toUtf8(environmentCombo->GetString(selection));
}

std::vector<std::string> AppFrame::BuildArguments() const
{
    return {
        "-appid=" + toUtf8(appIdText->GetValue()),
        "-version=" + toUtf8(versionText->GetValue()),
        "-prePath=" + toUtf8(previousVersionPicker->GetPath()),
        "-nextPath=" + toUtf8(currentVersionPicker->GetPath()),
        "-patchPath=" + toUtf8(patchFilePicker->GetPath()),
        "-e=" + selectedEnvironment(),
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
    logText->Clear();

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
            wxMessageBox(requirement.message, "Error", wxICON_ERROR);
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
    tool.run(true);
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
    if (!closing)
        AppendLog(text);
    startButton->SetLabel("Start");
    running = false;
    if (closing)
        Destroy();
}

void AppFrame::AppendLog(const std::string& text)
{
    logText->SetInsertionPointEnd();
    logText->AppendText(fromUtf8Lossy(Service::getLocalTimeText() + " " + text + "\n"));
}

void AppFrame::OnClose(wxCloseEvent& event)
{
    if (closing) {
        if (event.CanVeto())
            event.Veto();
        return;
    }
    closing = true;
    StopProcess();
    wxSleep(1);
    SaveConfig();

    if (running && event.CanVeto()) {
        // The job still runs: keep the tool and the configuration alive
        // until its end arrives, then OnProcessFinished destroys the window.
        event.Veto();
        pathsPanel->Disable();
        settingsPanel->Disable();
        return;
    }
    bridge->detach();
    event.Skip();
}

}  // namespace KOVA::PatchMakerGui
