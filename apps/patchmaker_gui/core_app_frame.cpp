/*
 * Builds the patch maker's form: a paths panel with three folder pickers, a settings panel with
 * the environment list, two text fields and the Start button, then a label and the log, stacked in
 * one vertical sizer. The event table sends every close and every button event to two virtual
 * handlers, whose bodies here only skip the event, so behaviour comes from the subclass.
 */
#include "apps/patchmaker_gui/core_app_frame.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/form.h"

namespace KOVA::PatchMakerGui {

// A button event of any id reaches OnButtonClick; startButton is the only button made here.
wxBEGIN_EVENT_TABLE(CoreAppFrame, wxFrame)
    EVT_CLOSE(CoreAppFrame::OnClose)
    EVT_BUTTON(wxID_ANY, CoreAppFrame::OnButtonClick)
wxEND_EVENT_TABLE()

CoreAppFrame::CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style)
{
    // Paired with finishMainForm at the end, after every control exists.
    Gui::beginMainForm(this);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);

    pathsPanel = new wxPanel(this, wxID_ANY);
    Gui::FormRows paths(pathsPanel, 0);
    // addFolderPanel sets the panel, label and help members through its reference parameters and
    // returns the picker.
    previousVersionPicker =
        Gui::addFolderPanel(pathsPanel, paths.column(), 1, {"Previous Version Path", kPreviousVersionHelpTip},
                            previousVersionPanel, previousVersionLabel, previousVersionHelp, 4);
    currentVersionPicker =
        Gui::addFolderPanel(pathsPanel, paths.column(), 1, {"Current Version Path", kCurrentVersionHelpTip},
                            currentVersionPanel, currentVersionLabel, currentVersionHelp, 5);
    patchFilePicker = Gui::addFolderPanel(pathsPanel, paths.column(), 1, {"Patch File Path", kPatchFileHelpTip},
                                          patchFilePanel, patchFileLabel, patchFileHelp, 5);
    paths.finish();
    frameSizer->Add(pathsPanel, 0, wxALL | wxEXPAND, 5);

    settingsPanel = new wxPanel(this, wxID_ANY);
    Gui::FormRows settings(settingsPanel, 0);
    environmentCombo = Gui::makeChoice(settingsPanel, wxDefaultSize);
    // Filled with every environment; InitControls later trims the list outside develop mode.
    Gui::fillEnvironmentCombo(environmentCombo);
    settings.addSetting({"Environment", Gui::kEnvironmentHelpTip}, environmentLabel, environmentHelp, environmentCombo,
                        wxALL);
    appIdText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    settings.addSetting({"APP ID", kAppIdHelpTip}, appIdLabel, appIdHelp, appIdText, wxALL | wxEXPAND);
    versionText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    settings.addSetting({"Previous Version", kVersionHelpTip}, versionLabel, versionHelp, versionText, wxALL);
    // The label "Start" matches the idle label that WindowJob sets back after a job.
    startButton = new wxButton(settingsPanel, wxID_ANY, "Start", wxDefaultPosition, wxDefaultSize, 0);
    settings.addSetting({"Start to Process", kStartHelpTip}, startLabel, startHelp, startButton, wxALL);
    settings.finish();
    frameSizer->Add(settingsPanel, 0, wxLEFT | wxRIGHT | wxEXPAND, 5);

    processingLabel = Gui::makeLabel(this, " Processing");
    frameSizer->Add(processingLabel, 0, wxALL | wxEXPAND, 5);

    // wxHSCROLL keeps long lines unwrapped, so they scroll sideways.
    logText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxHSCROLL);
    // Proportion 1 here and 0 for every other row, so only the log grows with the window.
    frameSizer->Add(logText, 1, wxALL | wxEXPAND, 5);

    Gui::finishMainForm(this, frameSizer);
}

CoreAppFrame::~CoreAppFrame() = default;

void CoreAppFrame::OnClose(wxCloseEvent& event)
{
    // Skipping lets wx's default close handling run when no subclass handles the close.
    event.Skip();
}

void CoreAppFrame::OnButtonClick(wxCommandEvent& event)
{
    event.Skip();
}

}  // namespace KOVA::PatchMakerGui
