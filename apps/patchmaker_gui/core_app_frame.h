// CoreAppFrame: the patch-file maker's form.
//
// Builds every control of the main window with its label, style, choices and
// tool tip, and lays them out with box sizers. The close and button events
// reach the two virtual handlers, which AppFrame overrides; the form holds no
// behaviour of its own. The controls belong to the frame through wx's
// parent-child ownership; the members are plain views of them.
//
// Thread: the GUI thread only.
#pragma once

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace KOVA::PatchMakerGui {

class CoreAppFrame : public wxFrame {
public:
    CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                 const wxSize& size, long style);
    ~CoreAppFrame() override;

protected:
    wxPanel* pathsPanel;
    wxPanel* previousVersionPanel;
    wxStaticText* previousVersionLabel;
    wxStaticBitmap* previousVersionHelp;
    wxDirPickerCtrl* previousVersionPicker;
    wxPanel* currentVersionPanel;
    wxStaticText* currentVersionLabel;
    wxStaticBitmap* currentVersionHelp;
    wxDirPickerCtrl* currentVersionPicker;
    wxPanel* patchFilePanel;
    wxStaticText* patchFileLabel;
    wxStaticBitmap* patchFileHelp;
    wxDirPickerCtrl* patchFilePicker;
    wxPanel* settingsPanel;
    wxStaticText* environmentLabel;
    wxStaticBitmap* environmentHelp;
    wxComboBox* environmentCombo;
    wxStaticText* appIdLabel;
    wxStaticBitmap* appIdHelp;
    wxTextCtrl* appIdText;
    wxStaticText* versionLabel;
    wxStaticBitmap* versionHelp;
    wxTextCtrl* versionText;
    wxStaticText* startLabel;
    wxStaticBitmap* startHelp;
    wxButton* startButton;
    wxStaticText* processingLabel;
    wxTextCtrl* logText;

    // Default bodies only Skip the event.
    virtual void OnClose(wxCloseEvent& event);
    virtual void OnButtonClick(wxCommandEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};

}  // namespace KOVA::PatchMakerGui
