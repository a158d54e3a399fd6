// SkyharborLauncherPatchFileMaker: the windowed patch-file maker.
//
//   SkyharborLauncherPatchFileMaker [-d | --dev]
//
// --dev offers the DEV and TEST environments besides SANDBOX and LIVE(REAL).
// The settings file "patchfilemaker.cpl" is read from and written to the
// current folder; the default work folders are made beside the executable.
#include <wx/app.h>

#include "apps/gui_common/entry.h"
#include "apps/patchmaker_gui/patchmaker_app.h"

wxIMPLEMENT_APP_NO_MAIN(KOVA::PatchMakerGui::SkyHarborLauncherPatchFileMaker);

int main(int argc, char** argv)
{
    KOVA::Gui::prepareWindowedEntry();
    return wxEntry(argc, argv);
}
