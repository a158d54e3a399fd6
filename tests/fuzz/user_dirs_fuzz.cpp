// The user-dirs.dirs reader (`Xdg::userDirFromText`) over any text: an
// answer is an absolute folder with single "/" separators, no "/" at its
// end and no zero byte; and any such folder written as xdg-user-dirs-update
// writes it (double quotes, with "\", "\"", "$" and "`" escaped, under
// "$HOME/" when it lies below the home folder) reads back as itself, after
// the input's text as well when that text ends its statements.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/xdg_folders.h"

namespace {

namespace fs = std::filesystem;
using KOVA::Platform::Xdg::userDirFromText;

constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
const fs::path kHome = "/home/u";

bool isTidyFolder(const std::string& folder)
{
    return !folder.empty() && folder.front() == '/' && folder.find('\0') == std::string::npos &&
           folder.find("//") == std::string::npos && (folder.size() == 1 || folder.back() != '/');
}

// The folder as xdg-user-dirs-update writes it.
std::string asWritten(const std::string& folder)
{
    std::string line = std::string(kKey) + "=\"";
    std::string_view rest = folder;
    if (rest.starts_with("/home/u/")) {
        line += "$HOME/";
        rest.remove_prefix(8);
    }
    for (char c : rest) {
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            line += '\\';
        line += c;
    }
    return line + "\"\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::optional<fs::path> read = userDirFromText(text, kKey, kHome);
    if (read)
        kova_fuzz::require(isTidyFolder(read->string()), "an answer is a tidy absolute folder");

    // A folder of the input's bytes, made tidy and absolute.
    std::string folder = "/";
    for (char c : text) {
        if (c != '\0' && (c != '/' || folder.back() != '/'))
            folder += c;
    }
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string line = asWritten(folder);
    kova_fuzz::require(userDirFromText(line, kKey, kHome) == fs::path(folder), "a written folder reads back");
    // After a text whose statements all end (no quote left open, no line
    // joined), the written line is the last assignment.
    if (userDirFromText(text + "\n" + std::string(kKey) + "=/probe\n", kKey, kHome) == fs::path("/probe"))
        kova_fuzz::require(userDirFromText(text + "\n" + line, kKey, kHome) == fs::path(folder),
                           "a written folder after other text reads back");
    return 0;
}
