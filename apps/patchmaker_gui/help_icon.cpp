/*
 * Holds the help sign as XPM text compiled into the program and turns it into a wxBitmap when
 * asked.
 */
#include "apps/patchmaker_gui/help_icon.h"

namespace KOVA::PatchMakerGui {

namespace {

// clang-format off
const char* const kHelpIconXpm[] = {
    "16 16 4 1",
    "  c None",
    ". c #2F6FBF",
    "o c #FFFFFF",
    "+ c #1F4F8F",
    "     ++++++     ",
    "   ++......++   ",
    "  +..........+  ",
    " +....oooo....+ ",
    " +...oo..oo...+ ",
    "+....oo..oo....+",
    "+........oo....+",
    "+.......oo.....+",
    "+......oo......+",
    "+......oo......+",
    "+..............+",
    " +.....oo.....+ ",
    " +.....oo.....+ ",
    "  +..........+  ",
    "   ++......++   ",
    "     ++++++     ",
};
// clang-format on

}  // namespace

wxBitmap helpIcon()
{
    // Builds a new bitmap from the XPM lines on each call, so each caller gets its own copy.
    return wxBitmap(kHelpIconXpm);
}

}  // namespace KOVA::PatchMakerGui
