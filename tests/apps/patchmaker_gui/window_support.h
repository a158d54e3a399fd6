// Driving the patch-file maker's real window in-process under a private
// Xvfb: the wx application, the event pump, captured message boxes, and a
// view of the window's controls.
#pragma once

#include <gtest/gtest.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "apps/patchmaker_gui/app_frame.h"

namespace KOVA::PatchMakerGui {

// The test's view of the window's controls.
struct AppFrameTestAccess {
    explicit AppFrameTestAccess(AppFrame* frame) : frame(frame) {}
    AppFrame* frame;

    wxTextCtrl* appId() const { return frame->appIdText; }
    wxTextCtrl* version() const { return frame->versionText; }
    wxDirPickerCtrl* previousFolder() const { return frame->previousVersionPicker; }
    wxDirPickerCtrl* currentFolder() const { return frame->currentVersionPicker; }
    wxDirPickerCtrl* patchFolder() const { return frame->patchFilePicker; }
    wxComboBox* environments() const { return frame->environmentCombo; }
    wxButton* startButton() const { return frame->startButton; }
    wxTextCtrl* log() const { return frame->logText; }
    wxPanel* settingsPanel() const { return frame->settingsPanel; }
};

}  // namespace KOVA::PatchMakerGui

namespace patchmaker_gui_test {

// Runs wx's pending work (queued calls, idle deletions, X events) until
// `done` holds; false when `limit` passed first.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Runs the pending work that is there now.
void pump();

struct CapturedBox {
    std::string caption;
    std::string message;
    long style = 0;
};

// Answers every modal dialog with OK instead of showing it, and keeps what
// the message boxes said.
class MessageBoxCatcher : public wxModalDialogHook {
public:
    MessageBoxCatcher() { Register(); }
    ~MessageBoxCatcher() override { Unregister(); }
    std::vector<CapturedBox> boxes;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}
};

}  // namespace patchmaker_gui_test
