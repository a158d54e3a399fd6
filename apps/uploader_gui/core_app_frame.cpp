#include "apps/uploader_gui/core_app_frame.h"

#include <algorithm>

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/icons.h"

namespace KOVA::UploaderGui {
namespace {

wxStaticText* makeLabel(wxWindow* parent, const char* text)
{
    auto* label = new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0);
    label->Wrap(-1);
    return label;
}

wxStaticBitmap* makeHelp(wxWindow* parent, const wxBitmapBundle& icon, const char* tip)
{
    auto* help = new wxStaticBitmap(parent, wxID_ANY, icon, wxDefaultPosition, wxDefaultSize, 0);
    help->SetToolTip(wxString::FromUTF8(tip));
    return help;
}

wxDirPickerCtrl* makeFolderPicker(wxWindow* parent)
{
    return new wxDirPickerCtrl(parent, wxID_ANY, wxEmptyString, "Select a folder", wxDefaultPosition,
                               wxDefaultSize, wxDIRP_DIR_MUST_EXIST | wxDIRP_USE_TEXTCTRL);
}

wxComboBox* makeChoice(wxWindow* parent)
{
    return new wxComboBox(parent, wxID_ANY, "Select Value", wxDefaultPosition, wxSize(100, -1), 0, nullptr,
                          wxCB_READONLY);
}

// The choices are 100 pixels wide, or as wide as their longest entry needs
// with this toolkit's drop-down button, so that "LIVE(REAL)" reads whole.
void fitChoice(wxComboBox* combo)
{
    combo->SetMinSize(wxSize(std::max(100, combo->GetBestSize().GetWidth()), -1));
}

void finishPanel(wxPanel* panel, wxSizer* sizer)
{
    panel->SetSizer(sizer);
    panel->Layout();
    sizer->Fit(panel);
}

}  // namespace

wxBEGIN_EVENT_TABLE(CoreAppFrame, wxFrame)
    EVT_CLOSE(CoreAppFrame::onCloseEvent)
    EVT_CHECKBOX(wxID_ANY, CoreAppFrame::onCheckBoxEvent)
    EVT_BUTTON(wxID_ANY, CoreAppFrame::onButtonEvent)
wxEND_EVENT_TABLE()

CoreAppFrame::CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style)
{
    const wxBitmapBundle helpIcon = Gui::helpIconBundle();

    SetSizeHints(wxSize(640, 480), wxSize(1024, 768));
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);

    pathsPanel = new wxPanel(this, wxID_ANY);
    auto* pathsSizer = new wxBoxSizer(wxVERTICAL);

    uploadFolderPanel = new wxPanel(pathsPanel, wxID_ANY);
    auto* uploadSizer = new wxBoxSizer(wxVERTICAL);
    auto* uploadRow = new wxBoxSizer(wxHORIZONTAL);
    uploadFolderLabel = makeLabel(uploadFolderPanel, "Upload Folder Path");
    uploadRow->Add(uploadFolderLabel, 0, wxALL | wxEXPAND, 5);
    uploadFolderHelp = makeHelp(uploadFolderPanel, helpIcon, kUploadFolderHelpTip);
    uploadRow->Add(uploadFolderHelp, 0, wxALL, 4);
    uploadSizer->Add(uploadRow, 0, wxEXPAND, 0);
    uploadFolderPicker = makeFolderPicker(uploadFolderPanel);
    uploadSizer->Add(uploadFolderPicker, 0, wxALL | wxEXPAND, 5);
    finishPanel(uploadFolderPanel, uploadSizer);
    pathsSizer->Add(uploadFolderPanel, 0, wxALL | wxEXPAND, 0);

    patchFolderPanel = new wxPanel(pathsPanel, wxID_ANY);
    auto* patchSizer = new wxBoxSizer(wxVERTICAL);
    auto* patchRow = new wxBoxSizer(wxHORIZONTAL);
    auto* patchLabelRow = new wxBoxSizer(wxHORIZONTAL);
    patchFolderLabel = makeLabel(patchFolderPanel, "Patch Folder Path");
    patchLabelRow->Add(patchFolderLabel, 1, wxALL | wxEXPAND, 5);
    patchFolderHelp = makeHelp(patchFolderPanel, helpIcon, kPatchFolderHelpTip);
    patchLabelRow->Add(patchFolderHelp, 0, wxALL, 5);
    patchRow->Add(patchLabelRow, 1, 0, 5);
    patchRow->Add(0, 0, 10, wxEXPAND, 5);
    notFirstUploadCheckBox = new wxCheckBox(patchFolderPanel, wxID_ANY, "Not first time upload");
    patchRow->Add(notFirstUploadCheckBox, 0, wxALL, 5);
    patchSizer->Add(patchRow, 1, wxEXPAND, 0);
    patchFolderPicker = makeFolderPicker(patchFolderPanel);
    patchFolderPicker->Enable(false);
    patchSizer->Add(patchFolderPicker, 0, wxALL | wxEXPAND, 5);
    finishPanel(patchFolderPanel, patchSizer);
    pathsSizer->Add(patchFolderPanel, 0, wxALL | wxEXPAND, 0);

    finishPanel(pathsPanel, pathsSizer);
    frameSizer->Add(pathsPanel, 0, wxALL | wxEXPAND, 5);

    settingsPanel = new wxPanel(this, wxID_ANY);
    auto* settingsSizer = new wxBoxSizer(wxVERTICAL);
    // One setting: its label and help sign in a row, then its control.
    const auto addSetting = [&](wxStaticText*& label, const char* text, wxStaticBitmap*& help, const char* tip,
                                wxWindow* control, int controlFlags) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        label = makeLabel(settingsPanel, text);
        row->Add(label, 0, wxALL, 5);
        help = makeHelp(settingsPanel, helpIcon, tip);
        row->Add(help, 0, wxALL, 5);
        settingsSizer->Add(row, 1, wxEXPAND, 5);
        settingsSizer->Add(control, 0, controlFlags, 5);
    };

    environmentCombo = makeChoice(settingsPanel);
    Gui::fillEnvironmentCombo(environmentCombo);
    fitChoice(environmentCombo);
    addSetting(environmentLabel, "Environment", environmentHelp, kEnvironmentHelpTip, environmentCombo, wxALL);

    platformCombo = makeChoice(settingsPanel);
    platformCombo->Append("Windows");
    platformCombo->Append("MAC OS");
    platformCombo->SetSelection(0);
    fitChoice(platformCombo);
    addSetting(platformLabel, "Platform", platformHelp, kPlatformHelpTip, platformCombo, wxALL);

    releaseCombo = makeChoice(settingsPanel);
    releaseCombo->Append("N");
    releaseCombo->Append("Y");
    releaseCombo->SetSelection(1);
    fitChoice(releaseCombo);
    addSetting(releaseLabel, "Is Release", releaseHelp, kReleaseHelpTip, releaseCombo, wxALL);

    appIdText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    addSetting(appIdLabel, "APP ID", appIdHelp, kAppIdHelpTip, appIdText, wxALL | wxEXPAND);

    appVersionText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    addSetting(appVersionLabel, "App Version", appVersionHelp, kAppVersionHelpTip, appVersionText, wxALL);

    startButton = new wxButton(settingsPanel, wxID_ANY, "Start", wxDefaultPosition, wxDefaultSize, 0);
    addSetting(startLabel, "Start to Process", startHelp, kStartHelpTip, startButton, wxALL);

    finishPanel(settingsPanel, settingsSizer);
    frameSizer->Add(settingsPanel, 1, wxALL | wxEXPAND, 5);

    processingLabel = makeLabel(this, "Processing");
    frameSizer->Add(processingLabel, 0, wxALL | wxEXPAND, 5);

    logText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL);
    frameSizer->Add(logText, 1, wxALL | wxEXPAND, 5);

    SetSizer(frameSizer);
    Layout();
    Centre(wxBOTH);
}

CoreAppFrame::~CoreAppFrame() = default;

}  // namespace KOVA::UploaderGui
