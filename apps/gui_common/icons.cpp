/*
 * Gives the windows their icons and the forms their help sign. windowIconPath builds the icon
 * file's path under the executable's folder. setWindowIcon checks that path is a regular file
 * before handing it to wx, so a missing icon only returns false. helpIconBundle copies the drawn
 * 16-pixel sign into a wxImage with alpha. setUpMainWindow uses setWindowIcon for the window icon,
 * then sets the title.
 */
#include "apps/gui_common/icons.h"

#include <wx/bmpbndl.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/toplevel.h>
#include <wx/tooltip.h>

#include "apps/gui_common/control_text.h"
#include "platform/machine_info.h"

namespace KOVA::Gui {

std::filesystem::path windowIconPath(const std::string& baseName)
{
    // The executable's folder as the bytes the file system has: its name
    // need not be UTF-8.
    return std::filesystem::path(Platform::Misc::getCurrentPath()) / "ico" / (baseName + ".ico");
}

bool setWindowIcon(wxTopLevelWindow* window, const std::string& baseName)
{
    // Silences wx's log output until this function returns, so a damaged icon file shows no
    // message.
    wxLogNull quiet;
    if (wxImage::FindHandler(wxBITMAP_TYPE_ICO) == nullptr)
        wxImage::AddHandler(new wxICOHandler);
    const std::filesystem::path path = windowIconPath(baseName);
    std::error_code ec;
    // The error_code form does not throw: a missing path, or a folder, just returns false.
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    wxIconBundle icons(controlPath(path), wxBITMAP_TYPE_ICO);
    if (icons.IsEmpty())
        return false;
    window->SetIcons(icons);
    return true;
}

wxBitmapBundle helpIconBundle()
{
    const IconImage sign = drawHelpSign(16);
    wxImage image(sign.size, sign.size);
    // SetAlpha below needs the alpha channel this creates.
    image.InitAlpha();
    for (int y = 0; y < sign.size; ++y) {
        for (int x = 0; x < sign.size; ++x) {
            // Both use rows from the top, so y maps straight across; each pixel is 0xAARRGGBB, and
            // alpha is its top byte.
            const std::uint32_t c = sign.pixels[static_cast<std::size_t>(y) * sign.size + x];
            image.SetRGB(x, y, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
            image.SetAlpha(x, y, c >> 24);
        }
    }
    return wxBitmapBundle(wxBitmap(image));
}

void setUpMainWindow(wxTopLevelWindow* window, const std::string& iconBaseName, const std::string& title)
{
    wxToolTip::SetAutoPop(32767);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
    setWindowIcon(window, iconBaseName);
    window->SetTitle(controlText(title));
}

}  // namespace KOVA::Gui
