#include "apps/patchmaker_gui/patchmaker_app.h"

#include "apps/gui_common/entry.h"
#include "apps/patchmaker_gui/app_frame.h"
#include "service/patch_config.h"

namespace KOVA::PatchMakerGui {

SkyHarborLauncherPatchFileMaker::~SkyHarborLauncherPatchFileMaker() = default;

void SkyHarborLauncherPatchFileMaker::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxApp::OnInitCmdLine(parser);
    Gui::addDevelopSwitch(parser);
}

bool SkyHarborLauncherPatchFileMaker::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxApp::OnCmdLineParsed(parser))
        return false;
    developMode = Gui::developSwitchFound(parser);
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
    // The window's configuration makes the work folders beside the
    // executable; one that cannot be made is reported here, before the
    // window exists.
    if (!Gui::prepareWorkFolders([] { Service::LauncherPatchToolConfig folders; }))
        return nullptr;
    auto* frame = new AppFrame();
    frame->Show(true);
    frame->InitControls(developMode);
    return frame;
}

}  // namespace KOVA::PatchMakerGui
