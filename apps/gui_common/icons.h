// The windows' icons and the help sign of their forms.
//
// A window's icon is the file "ico/<base name>.ico" beside the executable
// (kova_gui_program puts it there). It is loaded with wx's logging silenced:
// a missing or damaged icon file leaves the window without an icon and never
// pops up a message.
//
// Thread: GUI thread.
#pragma once

#include <filesystem>
#include <string>

#include "apps/gui_common/icon_pixels.h"

class wxTopLevelWindow;
class wxBitmapBundle;

namespace KOVA::Gui {

// <folder of the executable>/ico/<baseName>.ico
std::filesystem::path windowIconPath(const std::string& baseName);

// Sets every size the icon file holds as the window's icon. Returns false,
// quietly, when the file is missing or cannot be read.
bool setWindowIcon(wxTopLevelWindow* window, const std::string& baseName);

// What every main window does once built, in this order: tool tips stay up
// for 32767 ms, PNG images can be read, the icon `iconBaseName` is set (as
// setWindowIcon) and the title becomes `title` (UTF-8).
void setUpMainWindow(wxTopLevelWindow* window, const std::string& iconBaseName, const std::string& title);

// The 16 by 16 help sign the forms put beside their controls.
wxBitmapBundle helpIconBundle();

}  // namespace KOVA::Gui
