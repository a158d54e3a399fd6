// kova_make_icons NAME OUTPUT: writes the program icon NAME ("uploader_tool"
// or "patch_file_maker") as an .ico file of 16, 32 and 48 pixels. Run by the
// build; exits 1 with a reason on standard error when it cannot.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

#include "apps/gui_common/icon_pixels.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: kova_make_icons NAME OUTPUT\n";
        return 1;
    }
    try {
        std::vector<KOVA::Gui::IconImage> images;
        for (int size : {16, 32, 48})
            images.push_back(KOVA::Gui::drawProgramIcon(argv[1], size));
        const std::string bytes = KOVA::Gui::encodeIco(images);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "kova_make_icons: cannot write " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "kova_make_icons: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
