#include "apps/gui_common/text_decode.h"

#include <cstddef>

namespace KOVA::Gui {
namespace {

// Length of the well-formed sequence starting at text[i]: 1 to 4, 0 when the
// byte there cannot start one or what follows breaks it, and -1 when the
// text ends inside a sequence that could still be well-formed.
int sequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        else if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        if (i + k >= text.size())
            return -1;
        const unsigned char next = byte(i + k);
        const unsigned char min = k == 1 ? low : 0x80;
        const unsigned char max = k == 1 ? high : 0xBF;
        if (next < min || next > max)
            return 0;
    }
    return length;
}

// Cleans `text`; with `holdTail`, a sequence cut short by the end of the text
// is left in `tail` instead of being replaced.
std::string clean(std::string_view text, bool holdTail, std::string* tail)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const int length = sequenceLength(text, i);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else if (length < 0) {
            if (holdTail)
                tail->assign(text.substr(i));
            else
                out.append(kReplacementCharacter);
            break;
        } else {
            out.append(kReplacementCharacter);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string sanitizeUtf8(std::string_view text)
{
    return clean(text, false, nullptr);
}

std::string Utf8Joiner::take(std::string_view chunk)
{
    std::string bytes = std::move(pending_);
    pending_.clear();
    bytes.append(chunk);
    return clean(bytes, true, &pending_);
}

std::string Utf8Joiner::flush()
{
    std::string out = pending_.empty() ? std::string() : std::string(kReplacementCharacter);
    pending_.clear();
    return out;
}

}  // namespace KOVA::Gui
