// SkyharborLauncherFileUploader: the windowed uploader.

#include <wx/app.h>

#include "apps/gui_common/entry.h"
#include "apps/uploader_gui/uploader_app.h"

// No main is generated, so the main below can prepare the entry before wxEntry runs.
wxIMPLEMENT_APP_NO_MAIN(KOVA::UploaderGui::KovaLauncherFileUploader);

int main(int argc, char** argv)
{
    KOVA::Gui::prepareWindowedEntry();
    return wxEntry(argc, argv);
}
