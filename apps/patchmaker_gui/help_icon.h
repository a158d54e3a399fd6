// The round help sign shown beside each setting, compiled into the program.
#pragma once

#include <wx/bitmap.h>

namespace KOVA::PatchMakerGui {

// A 16 by 16 bitmap: a blue disc with a white question mark.
wxBitmap helpIcon();

}  // namespace KOVA::PatchMakerGui
