// CoreAppFrame: the uploader window's form. It builds every control with its
// label, choices and tool tip, lays them out, and hands the close, check-box
// and button events to three virtual handlers that AppFrame overrides.
//
// Thread: GUI thread. The frame owns the controls through wx's parent-child
// ownership; the pointers below stay valid for the frame's life.
#pragma once

#include <wx/frame.h>

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxDirPickerCtrl;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace KOVA::UploaderGui {

// The help tips beside the controls, as the studio's staff read them.
inline constexpr const char* kUploadFolderHelpTip =
    "Browse 클릭하여 업로드할 파일이 있는 폴더를 선택합니다";
inline constexpr const char* kPatchFolderHelpTip =
    "Browse 클릭하여 Patch File Maker 로 생성한 Patch 파일이 있는 폴더를 선택합니다 \n최초 업로드가 아닌 경우 반드시\u00A0Not first time upload 체크해 주세요";
inline constexpr const char* kPlatformHelpTip =
    "앱을 서비스하는 OS 환경을 선택합니다";
inline constexpr const char* kReleaseHelpTip =
    "* 릴리즈 버전(Y): 서버에 원본 파일과 패치 파일이 모두 업로드되며, 최초 설치 시 최신 릴리즈 버전 게임이 다운로드됩니다\n최초 업로드시에는 반드시 릴리즈 버전으로 업로드해 주세요\n\n* 패치 버전(N): 서버에 패치 파일만 업로드됩니다\n최신 릴리즈 버전을 설치한 사용자는 이후 패치 버전을 사용하여 게임을 패치할 수 있습니다.(권장)";
inline constexpr const char* kAppIdHelpTip =
    "업로드할 앱의 앱아이디를 입력하세요";
inline constexpr const char* kAppVersionHelpTip =
    "업로드할 게임의 버전을 입력합니다";
inline constexpr const char* kStartHelpTip =
    "위 항목이 모두 입력하고, 콘솔에 업로드IP가 등록되었는지 확인 후 Start를 클릭해 주세요\n등록된 업로드IP내에서만 파일을 업로드합니다";

class CoreAppFrame : public wxFrame {
public:
    CoreAppFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                 const wxSize& size, long style);
    ~CoreAppFrame() override;

protected:
    virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
    virtual void OnCheckBox(wxCommandEvent& event) { event.Skip(); }
    virtual void OnButtonClick(wxCommandEvent& event) { event.Skip(); }

    wxPanel* pathsPanel = nullptr;
    wxPanel* uploadFolderPanel = nullptr;
    wxStaticText* uploadFolderLabel = nullptr;
    wxStaticBitmap* uploadFolderHelp = nullptr;
    wxDirPickerCtrl* uploadFolderPicker = nullptr;
    wxPanel* patchFolderPanel = nullptr;
    wxStaticText* patchFolderLabel = nullptr;
    wxStaticBitmap* patchFolderHelp = nullptr;
    wxCheckBox* notFirstUploadCheckBox = nullptr;
    wxDirPickerCtrl* patchFolderPicker = nullptr;
    wxPanel* settingsPanel = nullptr;
    wxStaticText* environmentLabel = nullptr;
    wxStaticBitmap* environmentHelp = nullptr;
    wxComboBox* environmentCombo = nullptr;
    wxStaticText* platformLabel = nullptr;
    wxStaticBitmap* platformHelp = nullptr;
    wxComboBox* platformCombo = nullptr;
    wxStaticText* releaseLabel = nullptr;
    wxStaticBitmap* releaseHelp = nullptr;
    wxComboBox* releaseCombo = nullptr;
    wxStaticText* appIdLabel = nullptr;
    wxStaticBitmap* appIdHelp = nullptr;
    wxTextCtrl* appIdText = nullptr;
    wxStaticText* appVersionLabel = nullptr;
    wxStaticBitmap* appVersionHelp = nullptr;
    wxTextCtrl* appVersionText = nullptr;
    wxStaticText* startLabel = nullptr;
    wxStaticBitmap* startHelp = nullptr;
    wxButton* startButton = nullptr;
    wxStaticText* processingLabel = nullptr;
    wxTextCtrl* logText = nullptr;

private:
    // The window tests reach the controls through this.
    friend struct UploaderFrameAccess;

    void onCloseEvent(wxCloseEvent& event) { OnClose(event); }
    void onCheckBoxEvent(wxCommandEvent& event) { OnCheckBox(event); }
    void onButtonEvent(wxCommandEvent& event) { OnButtonClick(event); }

    wxDECLARE_EVENT_TABLE();
};

}  // namespace KOVA::UploaderGui
