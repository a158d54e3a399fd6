// The tests' view of the patch-file maker window's controls.
#pragma once

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "apps/patchmaker_gui/app_frame.h"

namespace KOVA::PatchMakerGui {

// Gives the tests the frame's controls by pointer. It stores only the frame pointer, which must
// outlive it, and owns none of the controls.
struct AppFrameTestAccess {
    explicit AppFrameTestAccess(AppFrame* frame) : frame(frame) {}
    AppFrame* frame;

    // Each accessor reads the frame's member at the time of the call, not at construction.
    wxTextCtrl* appId() const { return frame->appIdText; }
    wxTextCtrl* version() const { return frame->versionText; }
    wxDirPickerCtrl* previousFolder() const { return frame->previousVersionPicker; }
    wxDirPickerCtrl* currentFolder() const { return frame->currentVersionPicker; }
    wxDirPickerCtrl* patchFolder() const { return frame->patchFilePicker; }
    wxComboBox* environments() const { return frame->environmentCombo; }
    wxButton* startButton() const { return frame->startButton; }
    wxTextCtrl* log() const { return frame->logText; }
    wxPanel* pathsPanel() const { return frame->pathsPanel; }
    wxPanel* settingsPanel() const { return frame->settingsPanel; }
};

}  // namespace KOVA::PatchMakerGui
