/*
 * Starts the windowed uploader. wx first calls the two command-line hooks, which store the develop
 * switch. OnInit then makes the work folders by building a throwaway upload configuration, and
 * opens the main window.
 */
#include "apps/uploader_gui/uploader_app.h"

#include <wx/cmdline.h>

#include "apps/gui_common/entry.h"
#include "apps/uploader_gui/app_frame.h"
#include "service/upload_config.h"

namespace KOVA::UploaderGui {

KovaLauncherFileUploader::~KovaLauncherFileUploader() = default;

bool KovaLauncherFileUploader::OnInit()
{
    if (!wxApp::OnInit())
        return false;
    // The configuration lives only inside the lambda, to create the folders; a false result ends
    // startup before any window exists.
    if (!Gui::prepareWorkFolders([] { Service::LauncherUploadToolConfig folders; }))
        return false;
    auto* frame = new AppFrame;
    frame->Show(true);
    // This comes after Show, as AppFrame requires.
    frame->InitControls(developMode_);
    return true;
}

void KovaLauncherFileUploader::OnInitCmdLine(wxCmdLineParser& parser)
{
    wxApp::OnInitCmdLine(parser);
    Gui::addDevelopSwitch(parser);
}

bool KovaLauncherFileUploader::OnCmdLineParsed(wxCmdLineParser& parser)
{
    if (!wxApp::OnCmdLineParsed(parser))
        return false;
    developMode_ = Gui::developSwitchFound(parser);
    return true;
}

}  // namespace KOVA::UploaderGui
