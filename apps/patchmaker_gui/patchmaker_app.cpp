#include "apps/patchmaker_gui/patchmaker_app.h"

#include <wx/msgdlg.h>

#include <filesystem>
#include <iostream>

#include "apps/patchmaker_gui/app_frame.h"

namespace KOVA::PatchMakerGui {

SkyHarborLauncherPatchFileMaker::~SkyHarborLauncherPatchFileMaker() = default;

void SkyHarborLauncherPatchFileMaker::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxApp::OnInitCmdLine(parser);
    parser.AddSwitch("d", "dev", "develop mode", wxCMD_LINE_PARAM_OPTIONAL);
}

bool SkyHarborLauncherPatchFileMaker::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxApp::OnCmdLineParsed(parser))
        return false;
    developMode = parser.Found("dev");
    return true;
}

bool SkyHarborLauncherPatchFileMaker::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    return openMainWindow(developMode) != nullptr;
}

AppFrame* openMainWindow(bool developMode)
{
    AppFrame* frame = nullptr;
    try {
        frame = new AppFrame();
    } catch (const std::filesystem::filesystem_error& e) {
        const std::string reason = std::string("The work folders could not be created: ") + e.what();
        std::cerr << reason << std::endl;
        wxMessageBox(wxString::FromUTF8(reason), "Error", wxICON_ERROR);
        return nullptr;
    }
    frame->Show(true);
    frame->InitControls(developMode);
    return frame;
}

}  // namespace KOVA::PatchMakerGui
