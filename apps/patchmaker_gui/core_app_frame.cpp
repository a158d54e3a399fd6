#include "apps/patchmaker_gui/core_app_frame.h"

#include <wx/settings.h>
#include <wx/sizer.h>

#include "apps/gui_common/environment_choice.h"
#include "apps/gui_common/icons.h"

namespace KOVA::PatchMakerGui {

wxBEGIN_EVENT_TABLE(CoreAppFrame, wxFrame)
    EVT_CLOSE(CoreAppFrame::OnClose)
    EVT_BUTTON(wxID_ANY, CoreAppFrame::OnButtonClick)
wxEND_EVENT_TABLE()

namespace {

// Texts are stored as UTF-8 in this file.
wxString utf8(const char* text)
{
    return wxString::FromUTF8(text);
}

constexpr long kPickerStyle = wxDIRP_DIR_MUST_EXIST | wxDIRP_USE_TEXTCTRL;

wxStaticText* label(wxWindow* parent, const char* text)
{
    auto* control = new wxStaticText(parent, wxID_ANY, utf8(text), wxDefaultPosition, wxDefaultSize, 0);
    control->Wrap(-1);
    return control;
}

wxStaticBitmap* help(wxWindow* parent, const char* tip)
{
    auto* control = new wxStaticBitmap(parent, wxID_ANY, Gui::helpIconBundle());
    control->SetToolTip(utf8(tip));
    return control;
}

wxDirPickerCtrl* picker(wxWindow* parent)
{
    return new wxDirPickerCtrl(parent, wxID_ANY, wxEmptyString, utf8("Select a folder"), wxDefaultPosition,
                               wxDefaultSize, kPickerStyle);
}

// A folder panel: its label and help in a row, then its picker.
void layoutFolderPanel(wxPanel* panel, wxStaticText* text, wxStaticBitmap* helpBitmap, int helpBorder,
                       wxDirPickerCtrl* folderPicker)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(text, 0, wxALL | wxEXPAND, 5);
    row->Add(helpBitmap, 0, wxALL, helpBorder);
    column->Add(row, 1, wxEXPAND, 5);
    column->Add(folderPicker, 0, wxALL | wxEXPAND, 5);
    panel->SetSizer(column);
    panel->Layout();
    column->Fit(panel);
}

void addSetting(wxBoxSizer* column, wxStaticText* text, wxStaticBitmap* helpBitmap, wxWindow* control,
                int controlFlags)
{
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(text, 0, wxALL, 5);
    row->Add(helpBitmap, 0, wxALL, 5);
    column->Add(row, 0, wxEXPAND, 5);
    column->Add(control, 0, controlFlags, 5);
}

}  // namespace

CoreAppFrame::CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style)
{
    SetSizeHints(wxSize(640, 480), wxSize(1024, 768));
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
    auto* frameSizer = new wxBoxSizer(wxVERTICAL);

    pathsPanel = new wxPanel(this, wxID_ANY);
    auto* pathsSizer = new wxBoxSizer(wxVERTICAL);

    previousVersionPanel = new wxPanel(pathsPanel, wxID_ANY);
    previousVersionLabel = label(previousVersionPanel, "Previous Version Path");
    previousVersionHelp = help(previousVersionPanel,
                               "Browse 버튼을 클릭하여 이전 버전의 Meta.json 및 게임 파일을 포함한 폴더를 선택하세요");
    previousVersionPicker = picker(previousVersionPanel);
    layoutFolderPanel(previousVersionPanel, previousVersionLabel, previousVersionHelp, 4, previousVersionPicker);
    pathsSizer->Add(previousVersionPanel, 0, wxALL | wxEXPAND, 0);

    currentVersionPanel = new wxPanel(pathsPanel, wxID_ANY);
    currentVersionLabel = label(currentVersionPanel, "Current Version Path");
    currentVersionHelp = help(currentVersionPanel,
                              "Browse 버튼을 클릭하여 신규 버전의 Meta.json 및 게임 파일을 포함한 폴더를 선택하세요");
    currentVersionPicker = picker(currentVersionPanel);
    layoutFolderPanel(currentVersionPanel, currentVersionLabel, currentVersionHelp, 5, currentVersionPicker);
    pathsSizer->Add(currentVersionPanel, 0, wxALL | wxEXPAND, 0);

    patchFilePanel = new wxPanel(pathsPanel, wxID_ANY);
    patchFileLabel = label(patchFilePanel, "Patch File Path");
    patchFileHelp = help(patchFilePanel, "Browse 버튼을 클릭하여 Patch 파일을 생성할 폴더를 선택하세요");
    patchFilePicker = picker(patchFilePanel);
    layoutFolderPanel(patchFilePanel, patchFileLabel, patchFileHelp, 5, patchFilePicker);
    pathsSizer->Add(patchFilePanel, 0, wxALL | wxEXPAND, 0);

    pathsPanel->SetSizer(pathsSizer);
    pathsPanel->Layout();
    pathsSizer->Fit(pathsPanel);
    frameSizer->Add(pathsPanel, 0, wxALL | wxEXPAND, 5);

    settingsPanel = new wxPanel(this, wxID_ANY);
    auto* settingsSizer = new wxBoxSizer(wxVERTICAL);

    environmentLabel = label(settingsPanel, "Environment");
    environmentHelp = help(settingsPanel,
                           "SANDBOX : 샌드박스 환경에 업로드 되며 샌드박스 콘솔에서 배포 설정을 해야합니다\n"
                           "LIVE : 라이브 환경에 업로드 되며 라이브 콘솔에서 배포 설정을 해야합니다");
    environmentCombo = new wxComboBox(settingsPanel, wxID_ANY, utf8("Select Value"), wxDefaultPosition,
                                      wxDefaultSize, 0, nullptr, wxCB_READONLY);
    Gui::fillEnvironmentCombo(environmentCombo);
    addSetting(settingsSizer, environmentLabel, environmentHelp, environmentCombo, wxALL);

    appIdLabel = label(settingsPanel, "APP ID");
    appIdHelp = help(settingsPanel, "업로드할 앱의 앱아이디를 입력하세요");
    appIdText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    addSetting(settingsSizer, appIdLabel, appIdHelp, appIdText, wxALL | wxEXPAND);

    versionLabel = label(settingsPanel, "Previous Version");
    versionHelp = help(settingsPanel, "최신 업데이트할 직전 버전을 입력합니다");
    versionText = new wxTextCtrl(settingsPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
    addSetting(settingsSizer, versionLabel, versionHelp, versionText, wxALL);

    startLabel = label(settingsPanel, "Start to Process");
    startHelp = help(settingsPanel, "위 항목이 모두 입력되면 Start를 클릭해 주세요. Patch file을 생성합니다");
    startButton = new wxButton(settingsPanel, wxID_ANY, utf8("Start"), wxDefaultPosition, wxDefaultSize, 0);
    addSetting(settingsSizer, startLabel, startHelp, startButton, wxALL);

    settingsPanel->SetSizer(settingsSizer);
    settingsPanel->Layout();
    settingsSizer->Fit(settingsPanel);
    frameSizer->Add(settingsPanel, 0, wxLEFT | wxRIGHT | wxEXPAND, 5);

    processingLabel = new wxStaticText(this, wxID_ANY, utf8(" Processing"), wxPoint(10, -1), wxDefaultSize, 0);
    processingLabel->Wrap(-1);
    frameSizer->Add(processingLabel, 0, wxALL | wxEXPAND, 5);

    logText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxHSCROLL);
    frameSizer->Add(logText, 1, wxALL | wxEXPAND, 5);

    SetSizer(frameSizer);
    Layout();
    Centre(wxBOTH);
}

CoreAppFrame::~CoreAppFrame() = default;

void CoreAppFrame::OnClose(wxCloseEvent& event)
{
    event.Skip();
}

void CoreAppFrame::OnButtonClick(wxCommandEvent& event)
{
    event.Skip();
}

}  // namespace KOVA::PatchMakerGui
