/*
 * Builds the text of desktop entry files, writes such files, and sets a scheme handler in a
 * mimeapps list. Every text is first checked to be zero-free valid UTF-8. Values are then escaped:
 * Exec arguments are quoted by quoteExecArgument and joined by execLine, and the whole Exec value
 * goes through escapeValue like every other value. setDefaultSchemeHandler reads the list,
 * rewrites it in memory with withDefaultSchemeHandler, and writes it back through writeEntryFile.
 */
#include "platform/desktop_entry.h"

#include <cerrno>
#include <sstream>

#include "platform/whole_file.h"

namespace KOVA::Platform::DesktopEntry {

namespace {

namespace fs = std::filesystem;

// Any of these characters puts an Exec argument in double quotes; an empty argument is quoted too,
// so it still stands as one argument.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";
// Inside the double quotes, only these four get a preceding backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";
constexpr std::string_view kDefaultSection = "[Default Applications]";

// True for well-formed UTF-8: no stray continuation byte, no sequence cut
// short, no overlong form, no surrogate, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // low and high bound the second byte only; every later byte must be 0x80 to 0xBF. For E0
        // the second byte must be at least A0, which refuses overlong forms; ED stops at 9F, which
        // refuses surrogates; F4 stops at 8F, which keeps the code point at or below U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text lands here.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

// A text an entry can hold: the desktop reads entries as UTF-8 text and
// refuses a file with any other bytes, and a zero byte ends a C string.
bool isWritableText(std::string_view text)
{
    // isValidUtf8 takes a zero byte as plain ASCII, so zero bytes are checked apart.
    return text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

}  // namespace

std::string escapeValue(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
    // A leading blank would be taken for space around "=".
    if (!out.empty() && out.front() == ' ')
        out.replace(0, 1, "\\s");
    return out;
}

std::string quoteExecArgument(std::string_view argument)
{
    std::string body;
    for (char c : argument) {
        // Percent signs are doubled before quoting, so a literal "50%" becomes "50%%" and is not
        // read as a field code.
        if (c == '%')
            body += "%%";
        else
            body.push_back(c);
    }
    // Example: `say "hi"` holds a space and a double quote, so it becomes `"say \"hi\""`;
    // `file.txt` goes out as it is.
    if (!argument.empty() && argument.find_first_of(kReservedInExec) == std::string_view::npos)
        return body;
    std::string quoted = "\"";
    for (char c : body) {
        if (kEscapedInQuotes.find(c) != std::string_view::npos)
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string execLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line.push_back(' ');
        line += quoteExecArgument(argument);
    }
    return line;
}

std::optional<std::string> applicationEntryText(const ApplicationEntry& entry)
{
    if (!isWritableText(entry.name) || !isWritableText(entry.icon) || !isWritableText(entry.workingDirectory) ||
        !isWritableText(entry.fieldCodes))
        return std::nullopt;
    for (const std::vector<std::string>* texts : {&entry.command, &entry.mimeTypes}) {
        for (const std::string& text : *texts) {
            if (!isWritableText(text))
                return std::nullopt;
        }
    }
    // fieldCodes is added after quoting, so "%u" keeps its single percent sign and stays outside
    // any quotes.
    std::string exec = execLine(entry.command);
    if (!entry.fieldCodes.empty())
        exec += " " + entry.fieldCodes;

    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Version=1.0\n"
         << "Type=Application\n"
         << "Name=" << escapeValue(entry.name) << "\n";
    if (!entry.icon.empty())
        text << "Icon=" << escapeValue(entry.icon) << "\n";
    // The Exec value is escaped again as a string, so each backslash the quoting added is doubled:
    // `\"` is written as `\\"`.
    text << "Exec=" << escapeValue(exec) << "\n";
    if (!entry.workingDirectory.empty())
        text << "Path=" << escapeValue(entry.workingDirectory) << "\n";
    if (!entry.mimeTypes.empty()) {
        text << "MimeType=";
        for (const std::string& type : entry.mimeTypes)
            text << escapeValue(type) << ";";
        text << "\n";
    }
    if (entry.noDisplay)
        text << "NoDisplay=true\n";
    text << "Terminal=false\n";
    return text.str();
}

std::optional<std::string> linkEntryText(std::string_view name, std::string_view icon, std::string_view url)
{
    if (!isWritableText(name) || !isWritableText(icon) || !isWritableText(url))
        return std::nullopt;
    std::string text = "[Desktop Entry]\nVersion=1.0\nType=Link\nName=" + escapeValue(name) + "\n";
    if (!icon.empty())
        text += "Icon=" + escapeValue(icon) + "\n";
    text += "URL=" + escapeValue(url) + "\n";
    return text;
}

bool writeEntryFile(const fs::path& file, const std::string& text, mode_t mode)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A folder that cannot be made stops before any write; replaceFile must return 0 for success.
    return !ec && replaceFile(file, text, mode) == 0;
}

std::string withDefaultSchemeHandler(std::string_view list, std::string_view scheme,
                                     std::string_view desktopFile)
{
    const std::string key = "x-scheme-handler/" + std::string(scheme);
    const std::string line = key + "=" + std::string(desktopFile) + ";";

    // getline splits on line breaks, so a last line without one is still kept, and the output ends
    // every line with "\n".
    std::vector<std::string> lines;
    std::istringstream in{std::string(list)};
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);

    bool inSection = false;
    bool sectionSeen = false;
    bool written = false;
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (!l.empty() && l.front() == '[') {
            // A new header ends the current section: an unwritten handler line goes just before
            // it, at the end of the first [Default Applications] section.
            if (inSection && !written) {
                out.push_back(line);
                written = true;
            }
            // A later [Default Applications] section sets inSection again; written is true by
            // then, so its line for the key is dropped.
            inSection = l == kDefaultSection;
            sectionSeen = sectionSeen || inSection;
        } else if (inSection && l.starts_with(key + "=")) {
            if (!written)
                out.push_back(line);
            written = true;
            continue;
        }
        out.push_back(l);
    }
    if (!written) {
        // Either no such section yet, or it is the last one and ends the file.
        if (!sectionSeen)
            out.emplace_back(kDefaultSection);
        out.push_back(line);
    }
    std::string text;
    for (const std::string& l : out)
        text += l + "\n";
    return text;
}

bool setDefaultSchemeHandler(const fs::path& list, std::string_view scheme, std::string_view desktopFile)
{
    int error = 0;
    // ENOENT means there is no list yet, and the rewrite starts from empty text.
    std::optional<std::string> old = readFileToEnd(list, &error, FileKind::Regular);
    if (!old && error != ENOENT)
        return false;  // there, but unreadable or not a file: leave it alone
    return writeEntryFile(list, withDefaultSchemeHandler(old.value_or(""), scheme, desktopFile), 0644);
}

}  // namespace KOVA::Platform::DesktopEntry
