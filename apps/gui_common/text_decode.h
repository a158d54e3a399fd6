// UTF-8 clean-up for text shown in a window, and folder names between their
// bytes and a window's characters.
//
// The tools hand the windows narrow text: log lines built by the program, and
// raw output of the archiver, read from its pipe in chunks of whatever size
// the pipe gave. A window control takes only valid UTF-8, so bytes that are
// not UTF-8 become U+FFFD, and a character whose bytes arrive in two chunks
// is joined instead of being shown as two replacement characters.
//
// Folder names are bytes, which need not be UTF-8; a control holds
// characters (wxString is UTF-32 here). A name shown in a control and read
// back must be the same bytes, so:
//   - a name is shown as its characters when it is UTF-8 and reads back as
//     itself;
//   - any other name is shown in the form wx's own file-name conversion
//     gives: each byte that is not part of a UTF-8 character as the
//     private-use character U+100000 + byte, and so is each byte of a
//     character of that range (U+100000..U+1000FF), which would otherwise
//     read back as one byte;
//   - a control's text in that form reads back as the bytes it stands for;
//     any other text (typed, or handed over by the folder dialog) reads back
//     as its UTF-8, characters of that range included.
// The one text both readings fit is a character of U+100080..U+1000FF that
// stands where a byte that is not UTF-8 would; it reads back as that byte,
// as wx reads it, so that a name in an old encoding shown by wx is found.
//
// Thread: pure functions; a Utf8Joiner belongs to one thread (the GUI thread
// of the window whose log it feeds).
#pragma once

#include <string>
#include <string_view>

namespace KOVA::Gui {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence (stray continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, sequences cut short) replaced by U+FFFD, one per
// offending byte or cut-short sequence.
std::string sanitizeUtf8(std::string_view text);

// The characters a control shows for the folder name `bytes`.
std::wstring pathToWide(std::string_view bytes);
// The folder name a control's text stands for. pathToWide(wideToPath(t))
// need not be t, but wideToPath(pathToWide(b)) is always b.
std::string wideToPath(std::wstring_view text);

// Joins chunks of a byte stream into valid UTF-8.
class Utf8Joiner {
public:
    // The valid UTF-8 of the pending bytes and `chunk`. A sequence that may
    // still be completed by the next chunk (at most three bytes at the end)
    // is held back; everything else is returned, cleaned as sanitizeUtf8
    // does.
    std::string take(std::string_view chunk);
    // What is held back, as replacement characters; the joiner is empty
    // afterwards.
    std::string flush();
    bool holding() const { return !pending_.empty(); }

private:
    std::string pending_;
};

}  // namespace KOVA::Gui
