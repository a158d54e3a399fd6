// Shared set-up of the uploader window tests: the real AppFrame built in this
// process on the test's own display, a private working folder (where
// "uploader.cpl" lives), private home and data folders, the stand-in
// service, and readers for the window's controls and log.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/textctrl.h>

#include "apps/gui_common/support/gui_test_support.h"
#include "apps/uploader_gui/app_frame.h"
#include "support/standin_process.h"
#include "support/test_util.h"

namespace KOVA::UploaderGui {

// The window's controls and configuration, as the tests reach them.
struct UploaderFrameAccess {
    static wxTextCtrl* appId(AppFrame& f) { return f.appIdText; }
    static wxTextCtrl* appVersion(AppFrame& f) { return f.appVersionText; }
    static wxDirPickerCtrl* uploadFolder(AppFrame& f) { return f.uploadFolderPicker; }
    static wxDirPickerCtrl* patchFolder(AppFrame& f) { return f.patchFolderPicker; }
    static wxCheckBox* notFirstUpload(AppFrame& f) { return f.notFirstUploadCheckBox; }
    static wxComboBox* environment(AppFrame& f) { return f.environmentCombo; }
    static wxComboBox* platform(AppFrame& f) { return f.platformCombo; }
    static wxComboBox* release(AppFrame& f) { return f.releaseCombo; }
    static wxButton* start(AppFrame& f) { return f.startButton; }
    static wxTextCtrl* log(AppFrame& f) { return f.logText; }
    static Service::LauncherUploadToolConfig& config(AppFrame& f) { return *f.config_; }
    static Service::LauncherUploadTool& tool(AppFrame& f) { return f.tool_; }
};

}  // namespace KOVA::UploaderGui

namespace uploader_gui_test {

namespace fs = std::filesystem;
namespace gui = kova_test::gui;
using Access = KOVA::UploaderGui::UploaderFrameAccess;
using KOVA::UploaderGui::AppFrame;

// The form as a user fills it.
struct Form {
    std::string appId;
    std::string version;
    std::string uploadFolder;
    std::string patchFolder;
    bool notFirstUpload = false;
    int environment = 0;  // entry index in the list shown
    int platform = 0;     // 0 "Windows", 1 "MAC OS"
    int release = 1;      // 0 "N", 1 "Y"
};

class UploaderWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gui::startGui();
        dir_ = kova_test::makeTempDir("uploader-gui");
        for (const char* name : {"home", "data", "work"})
            fs::create_directories(dir_ / name);
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        oldFolder_ = fs::current_path();
        fs::current_path(dir_ / "work");
    }

    void TearDown() override
    {
        if (frame_ != nullptr && !*destroyed_) {
            EXPECT_TRUE(gui::closeAndWait(frame_));
        }
        frame_ = nullptr;
        service_.reset();
        fs::current_path(oldFolder_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void startService(const nlohmann::json& scenario)
    {
        service_ = std::make_unique<kova_test::StandinProcess>(scenario.dump());
        service_->applyEnv();
    }

    // Builds and shows the window as the application does.
    AppFrame& open(bool developMode = false)
    {
        frame_ = new AppFrame;
        destroyed_ = std::make_shared<bool>(false);
        frame_->Bind(wxEVT_DESTROY, [flag = destroyed_, frame = frame_](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == frame)
                *flag = true;
            event.Skip();
        });
        frame_->Show(true);
        frame_->InitControls(developMode);
        gui::pumpPending();
        return *frame_;
    }

    bool destroyed() const { return destroyed_ && *destroyed_; }

    void fill(const Form& form)
    {
        AppFrame& f = *frame_;
        gui::setText(Access::appId(f), form.appId);
        gui::setText(Access::appVersion(f), form.version);
        gui::setFolder(Access::uploadFolder(f), form.uploadFolder);
        gui::setFolder(Access::patchFolder(f), form.patchFolder);
        gui::setChecked(Access::notFirstUpload(f), form.notFirstUpload);
        gui::chooseEntry(Access::environment(f), form.environment);
        gui::chooseEntry(Access::platform(f), form.platform);
        gui::chooseEntry(Access::release(f), form.release);
    }

    void press() { gui::pressButton(Access::start(*frame_)); }

    std::string logText() const { return gui::textOf(Access::log(*frame_)); }
    // The log's lines without their stamps; the empty line before the first
    // stamped line left out.
    std::vector<std::string> logLines() const
    {
        std::vector<std::string> lines = kova_test::unstampedLines(logText());
        if (!lines.empty() && lines.front().empty())
            lines.erase(lines.begin());
        return lines;
    }
    std::string buttonLabel() const { return gui::labelOf(Access::start(*frame_)); }

    bool logHas(const std::string& line) const
    {
        const auto lines = logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Handles events until the log shows `line` (a whole line, unstamped).
    bool waitForLine(const std::string& line)
    {
        return gui::pumpUntil([&] { return logHas(line); });
    }

    bool waitForDone() { return waitForLine("** Process Done **"); }

    std::vector<nlohmann::json> records() const { return service_->records(); }

    fs::path settingsFile() const { return dir_ / "work" / "uploader.cpl"; }

    fs::path dir_;
    fs::path oldFolder_;
    AppFrame* frame_ = nullptr;
    std::shared_ptr<bool> destroyed_;
    std::unique_ptr<kova_test::StandinProcess> service_;
};

}  // namespace uploader_gui_test
