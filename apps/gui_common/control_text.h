// Text and paths between the tools and the windows' controls: the one place
// where either crosses.
//
// The tools speak UTF-8 and hold folder paths as the bytes the file system
// gives them, which need not be UTF-8 (a folder named in another encoding,
// such as "bin\xE9"). Controls hold wxString. So:
//   - texts (ids, versions, environment names, log lines) go in as UTF-8,
//     bytes that are not UTF-8 showing as U+FFFD, and come out as UTF-8;
//   - paths are shown as their characters when they are UTF-8, and
//     otherwise in the form wx's own file-name conversion gives (bytes that
//     are not UTF-8 as characters of a private-use range); either reads
//     back to the same bytes, so a folder shown is the folder used (see
//     pathToWide in text_decode.h). A path typed or chosen in the folder
//     dialog reads back as its UTF-8;
//   - the settings files, being JSON text, hold a path as the UTF-8 of its
//     control text: a UTF-8 path as it is, and any other path in that
//     private-use form, which reads back to the same bytes.
//
// Thread: GUI thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <wx/string.h>

namespace KOVA::Gui {

wxString controlText(std::string_view utf8);
std::string toolText(const wxString& text);

wxString controlPath(const std::filesystem::path& path);
std::filesystem::path toolPath(const wxString& text);

std::string settingsText(const std::filesystem::path& path);
std::filesystem::path settingsPath(const std::string& text);

}  // namespace KOVA::Gui
