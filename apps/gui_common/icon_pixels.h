// Our own pictures: the two program icons and the help sign, drawn in code,
// and the .ico file format that the windows load their icon from.
//
// Used by kova_make_icons at build time (the .ico files beside the programs)
// and by the windows at run time (the help sign).
//
// Thread: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KOVA::Gui {

inline const std::string kUploaderIconName = "uploader_tool";
inline const std::string kPatchMakerIconName = "patch_file_maker";

struct IconImage {
    int size = 0;
    // size * size pixels, rows from the top, each 0xAARRGGBB.
    std::vector<std::uint32_t> pixels;
};

// The icon called `baseName` (kUploaderIconName or kPatchMakerIconName) at
// size by size pixels. Throws std::invalid_argument for another name.
IconImage drawProgramIcon(const std::string& baseName, int size);

// A round help sign: a white question mark on a blue disc.
IconImage drawHelpSign(int size);

// The bytes of a .ico file holding `images` (32-bit colour with alpha, sizes
// up to 256).
std::string encodeIco(const std::vector<IconImage>& images);

}  // namespace KOVA::Gui
