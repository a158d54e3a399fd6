// UTF-8 clean-up for text shown in a window.
//
// The tools hand the windows narrow text: log lines built by the program, and
// raw output of the archiver, read from its pipe in chunks of whatever size
// the pipe gave. A window control takes only valid UTF-8, so bytes that are
// not UTF-8 become U+FFFD, and a character whose bytes arrive in two chunks
// is joined instead of being shown as two replacement characters.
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
