#include "apps/gui_common/text_decode.h"

#include <cstddef>
#include <string>

#include "core/string_util.h"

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

// The first of the 256 private-use characters that stand for single bytes
// (wx's wxUnicodePUA).
constexpr char32_t kByteCharacters = 0x100000;
constexpr char32_t kLastByteCharacter = kByteCharacters + 0xFF;

bool standsForAByte(char32_t c)
{
    return c >= kByteCharacters && c <= kLastByteCharacter;
}

char32_t decodeSequence(std::string_view text, std::size_t i, int length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (length == 1)
        return byte(i);
    static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t value = byte(i) & kLeadBits[length];
    for (int k = 1; k < length; ++k)
        value = (value << 6) | (byte(i + k) & 0x3F);
    return value;
}

// The name in wx's form: UTF-8 characters outside the byte characters'
// range as themselves, every other byte as its byte character.
std::wstring withByteCharacters(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int length = sequenceLength(bytes, i);
        const char32_t c = length > 0 ? decodeSequence(bytes, i, length) : kByteCharacters;
        if (length > 0 && !standsForAByte(c)) {
            out.push_back(static_cast<wchar_t>(c));
            i += static_cast<std::size_t>(length);
            continue;
        }
        const std::size_t end = i + static_cast<std::size_t>(length > 0 ? length : 1);
        for (; i < end; ++i)
            out.push_back(static_cast<wchar_t>(kByteCharacters + static_cast<unsigned char>(bytes[i])));
    }
    return out;
}

// The characters of `bytes` when it is all UTF-8; false otherwise.
bool decodeAll(std::string_view bytes, std::wstring& out)
{
    out.clear();
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const int length = sequenceLength(bytes, i);
        if (length <= 0)
            return false;
        out.push_back(static_cast<wchar_t>(decodeSequence(bytes, i, length)));
        i += static_cast<std::size_t>(length);
    }
    return true;
}

}  // namespace

std::wstring pathToWide(std::string_view bytes)
{
    std::wstring characters;
    if (decodeAll(bytes, characters) && wideToPath(characters) == bytes)
        return characters;
    return withByteCharacters(bytes);
}

std::string wideToPath(std::wstring_view text)
{
    std::string asBytes;
    std::string asUtf8;
    bool anyByteCharacter = false;
    for (const wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        Core::appendUtf8(asUtf8, c);
        if (standsForAByte(c)) {
            asBytes.push_back(static_cast<char>(c - kByteCharacters));
            anyByteCharacter = true;
        } else {
            Core::appendUtf8(asBytes, c);
        }
    }
    // Text in wx's form is the name it stands for; any other is UTF-8.
    if (anyByteCharacter && withByteCharacters(asBytes) == text)
        return asBytes;
    return asUtf8;
}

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
