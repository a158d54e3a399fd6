// SkyHarborLauncherPatchFileMaker: the patch-file maker's wx application. It
// reads the develop-mode switch ("-d", "--dev"), makes sure the work folders
// beside the executable exist (an "Error" box and a non-zero exit when they
// cannot be made), then shows the main window (apps/gui_common/entry.h).
//
// Thread: GUI thread (wx calls it during wxEntry).
#pragma once

#include "apps/gui_common/entry.h"
#include "apps/patchmaker_gui/app_frame.h"
#include "service/patch_config.h"

namespace KOVA::PatchMakerGui {

class SkyHarborLauncherPatchFileMaker : public Gui::MainWindowApp<AppFrame, Service::LauncherPatchToolConfig> {};

}  // namespace KOVA::PatchMakerGui
