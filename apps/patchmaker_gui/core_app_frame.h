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

#include <wx/frame.h>

class wxButton;
class wxComboBox;
class wxDirPickerCtrl;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace KOVA::PatchMakerGui {

// The help tips beside the controls, as the studio's staff read them.
inline constexpr const char* kPreviousVersionHelpTip =
    "Browse 버튼을 클릭하여 이전 버전의 Meta.json 및 게임 파일을 포함한 폴더를 선택하세요";
inline constexpr const char* kCurrentVersionHelpTip =
    "Browse 버튼을 클릭하여 신규 버전의 Meta.json 및 게임 파일을 포함한 폴더를 선택하세요";
inline constexpr const char* kPatchFileHelpTip =
    "Browse 버튼을 클릭하여 Patch 파일을 생성할 폴더를 선택하세요";
inline constexpr const char* kAppIdHelpTip =
    "업로드할 앱의 앱아이디를 입력하세요";
inline constexpr const char* kVersionHelpTip =
    "최신 업데이트할 직전 버전을 입력합니다";
inline constexpr const char* kStartHelpTip =
    "위 항목이 모두 입력되면 Start를 클릭해 주세요. Patch file을 생성합니다";

class CoreAppFrame : public wxFrame {
public:
    CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                 const wxSize& size, long style);
    ~CoreAppFrame() override;

protected:
    wxPanel* pathsPanel = nullptr;
    wxPanel* previousVersionPanel = nullptr;
    wxStaticText* previousVersionLabel = nullptr;
    wxStaticBitmap* previousVersionHelp = nullptr;
    wxDirPickerCtrl* previousVersionPicker = nullptr;
    wxPanel* currentVersionPanel = nullptr;
    wxStaticText* currentVersionLabel = nullptr;
    wxStaticBitmap* currentVersionHelp = nullptr;
    wxDirPickerCtrl* currentVersionPicker = nullptr;
    wxPanel* patchFilePanel = nullptr;
    wxStaticText* patchFileLabel = nullptr;
    wxStaticBitmap* patchFileHelp = nullptr;
    wxDirPickerCtrl* patchFilePicker = nullptr;
    wxPanel* settingsPanel = nullptr;
    wxStaticText* environmentLabel = nullptr;
    wxStaticBitmap* environmentHelp = nullptr;
    wxComboBox* environmentCombo = nullptr;
    wxStaticText* appIdLabel = nullptr;
    wxStaticBitmap* appIdHelp = nullptr;
    wxTextCtrl* appIdText = nullptr;
    wxStaticText* versionLabel = nullptr;
    wxStaticBitmap* versionHelp = nullptr;
    wxTextCtrl* versionText = nullptr;
    wxStaticText* startLabel = nullptr;
    wxStaticBitmap* startHelp = nullptr;
    wxButton* startButton = nullptr;
    wxStaticText* processingLabel = nullptr;
    wxTextCtrl* logText = nullptr;

    // Default bodies only Skip the event.
    virtual void OnClose(wxCloseEvent& event);
    virtual void OnButtonClick(wxCommandEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};

}  // namespace KOVA::PatchMakerGui
