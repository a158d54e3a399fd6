/*
 * Converts between UTF-8 tool text, file-system paths and wxString; settings strings pass through
 * a path's control text, so non-UTF-8 path bytes survive the round trip.
 */
#include "apps/gui_common/control_text.h"

#include "apps/gui_common/text_decode.h"

namespace KOVA::Gui {

wxString controlText(std::string_view utf8)
{
    // Cleaned first, since wxString::FromUTF8 gives an empty string for invalid UTF-8.
    const std::string clean = sanitizeUtf8(utf8);
    return wxString::FromUTF8(clean.data(), clean.size());
}

std::string toolText(const wxString& text)
{
    return text.utf8_string();
}

wxString controlPath(const std::filesystem::path& path)
{
    return wxString(pathToWide(path.native()));
}

std::filesystem::path toolPath(const wxString& text)
{
    return std::filesystem::path(wideToPath(text.ToStdWstring()));
}

std::string settingsText(const std::filesystem::path& path)
{
    return toolText(controlPath(path));
}

std::filesystem::path settingsPath(const std::string& text)
{
    return toolPath(wxString::FromUTF8(text.data(), text.size()));
}

}  // namespace KOVA::Gui
