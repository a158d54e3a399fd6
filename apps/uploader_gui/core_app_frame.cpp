/*
 * Builds the uploader window's controls into two panels, the folder paths above and the settings
 * below, followed by a "Processing" label and a read-only multiline log. The event table sends the
 * close event, every check box event and every button event, whatever its id, to private
 * forwarders that call the virtual handlers. The controls are created here with fixed starting
 * states, and AppFrame overwrites them from the configuration when it calls InitControls.
 */
#include "apps/uploader_gui/core_app_frame.h"

#include <algorithm>
#include <initializer_list>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/form.h"

namespace KOVA::UploaderGui {
namespace {

// The choices are 100 pixels wide, or as wide as their longest entry needs
// with this toolkit's drop-down button, so that "LIVE(REAL)" reads whole.
void fitChoice(wxComboBox* combo)
{
    // Height -1 leaves the height to the sizer; a best width of 84 gives 100, and 130 stays 130.
    combo->SetMinSize(wxSize(std::max(100, combo->GetBestSize().GetWidth()), -1));
}

// The entries are appended in order, so entry i gets index i; the selection and the fit come after
// appending because the box starts empty and its best width depends on its entries.
wxComboBox* makeChoice(wxWindow* parent, std::initializer_list<const char*> entries, int chosen)
{
    wxComboBox* combo = Gui::makeChoice(parent, wxSize(100, -1));
    for (const char* entry : entries)
        combo->Append(entry);
    combo->SetSelection(chosen);
    fitChoice(combo);
    return combo;
}

}  // namespace

// With wxID_ANY, any later check box or button in the frame would reach the same handler;
// AppFrame's handlers assume the only ones are notFirstUploadCheckBox and startButton.
wxBEGIN_EVENT_TABLE(CoreAppFrame, wxFrame)
    EVT_CLOSE(CoreAppFrame::onCloseEvent)
    EVT_CHECKBOX(wxID_ANY, CoreAppFrame::onCheckBoxEvent)
    EVT_BUTTON(wxID_ANY, CoreAppFrame::onButtonEvent)
wxEND_EVENT_TABLE()

CoreAppFrame::CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style)
{
    Gui::beginMainForm(this);
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);

    pathsPanel = new wxPanel(this, wxID_ANY);
    Gui::FormRows paths(pathsPanel, 0);
    uploadFolderPicker = Gui::addFolderPanel(pathsPanel, paths.column(), 0, {"Upload Folder Path", kUploadFolderHelpTip},
                                             uploadFolderPanel, uploadFolderLabel, uploadFolderHelp, 4);

    // The patch folder's label row also holds the check box, at its right.
    patchFolderPanel = new wxPanel(pathsPanel, wxID_ANY);
    // The patch panel nests inside pathsPanel, so the check box moves and is disabled together
    // with the paths.
    Gui::FormRows patchRows(patchFolderPanel, 1);
    auto* patchRow = new wxBoxSizer(wxHORIZONTAL);
    auto* patchLabelRow = new wxBoxSizer(wxHORIZONTAL);
    patchFolderLabel = Gui::makeLabel(patchFolderPanel, "Patch Folder Path");
    patchLabelRow->Add(patchFolderLabel, 1, wxALL | wxEXPAND, 5);
    patchFolderHelp = Gui::makeHelp(patchFolderPanel, kPatchFolderHelpTip);
    patchLabelRow->Add(patchFolderHelp, 0, wxALL, 5);
    // Free width is split 1 to 10 between the label row and the empty spacer, which pushes the
    // check box to the right edge.
    patchRow->Add(patchLabelRow, 1, 0, 5);
    patchRow->Add(0, 0, 10, wxEXPAND, 5);
    notFirstUploadCheckBox = new wxCheckBox(patchFolderPanel, wxID_ANY, "Not first time upload");
    patchRow->Add(notFirstUploadCheckBox, 0, wxALL, 5);
    patchRows.column()->Add(patchRow, 1, wxEXPAND, 0);
    patchFolderPicker = Gui::makeFolderPicker(patchFolderPanel);
    // The picker stays disabled until the box is ticked; AppFrame's InitControls and OnCheckBox
    // re-enable it from the box's value.
    patchFolderPicker->Enable(false);
    patchRows.column()->Add(patchFolderPicker, 0, wxALL | wxEXPAND, 5);
    patchRows.finish();
    paths.column()->Add(patchFolderPanel, 0, wxALL | wxEXPAND, 0);
    paths.finish();
    // Proportion 0 keeps the paths at their natural height, so extra height goes to the settings
    // panel and the log in equal shares.
    frameSizer->Add(pathsPanel, 0, wxALL | wxEXPAND, 5);

    settingsPanel = new wxPanel(this, wxID_ANY);
    Gui::FormRows settings(settingsPanel, 1);
    environmentCombo = Gui::makeChoice(settingsPanel, wxSize(100, -1));
    // This fills in every environment entry; applyEnvironment in AppFrame::InitControls later
    // trims the list outside develop mode.
    Gui::fillEnvironmentCombo(environmentCombo);
    // The fit comes after the fill, so the widest environment name sets the width.
    fitChoice(environmentCombo);
    settings.addSetting({"Environment", Gui::kEnvironmentHelpTip}, environmentLabel, environmentHelp, environmentCombo,
                        wxALL);
    // Index 0 is Windows, matching the configuration's platform number 0.
    platformCombo = makeChoice(settingsPanel, {"Windows", "MAC OS"}, 0);
    settings.addSetting({"Platform", kPlatformHelpTip}, platformLabel, platformHelp, platformCombo, wxALL);
    // Starts on "Y", index 1, which AppFrame reads as a release upload.
    releaseCombo = makeChoice(settingsPanel, {"N", "Y"}, 1);
    settings.addSetting({"Is Release", kReleaseHelpTip}, releaseLabel, releaseHelp, releaseCombo, wxALL);
    appIdText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    settings.addSetting({"APP ID", kAppIdHelpTip}, appIdLabel, appIdHelp, appIdText, wxALL | wxEXPAND);
    appVersionText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    settings.addSetting({"App Version", kAppVersionHelpTip}, appVersionLabel, appVersionHelp, appVersionText, wxALL);
    // startButton is the only button; OnButtonClick starts or stops the job depending on whether
    // one is running.
    startButton = new wxButton(settingsPanel, wxID_ANY, "Start", wxDefaultPosition, wxDefaultSize, 0);
    settings.addSetting({"Start to Process", kStartHelpTip}, startLabel, startHelp, startButton, wxALL);
    settings.finish();
    frameSizer->Add(settingsPanel, 1, wxALL | wxEXPAND, 5);

    processingLabel = Gui::makeLabel(this, "Processing");
    frameSizer->Add(processingLabel, 0, wxALL | wxEXPAND, 5);

    // The log that AppFrame's LogView writes to; it is read-only, so the user cannot edit it.
    logText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL);
    frameSizer->Add(logText, 1, wxALL | wxEXPAND, 5);

    Gui::finishMainForm(this, frameSizer);
}

// The controls are destroyed by wx as children of the frame, not here.
CoreAppFrame::~CoreAppFrame() = default;

}  // namespace KOVA::UploaderGui
