/*
 * Byte-level string helpers: Base64 and hex encoding and decoding through shared templates, UTF-8
 * encoding of one code point, case-aware comparison and folding, splitting, replacing and random
 * hex. Base64 and hex each have one template instantiated for std::string and
 * std::vector<uint8_t>, so both result types follow the same rules. LineReader walks lines as
 * views over the caller's text, keeping only the offset of the next line between calls.
 */
#include "core/string_util.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <random>
#include <sstream>

namespace KOVA::Core {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which
// the C library does not accept.
int lowerByte(char c) { return std::tolower(static_cast<unsigned char>(c)); }

template <typename Bytes>
std::string base64EncodeBytes(const Bytes& bytes)
{
    std::string out;
    // Four characters per started group of three bytes, padding included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    unsigned int accumulator = 0;
    int pendingBits = 0;
    for (const auto byte : bytes) {
        accumulator = (accumulator << 8) | static_cast<unsigned char>(byte);
        pendingBits += 8;
        while (pendingBits >= 6) {
            pendingBits -= 6;
            // Each 6 ready bits give one character; the accumulator may wrap as unsigned, which
            // only drops bits already written. Example "M" (0x4D): the first 6 bits 010011 give
            // "T", leaving 2 bits pending.
            out.push_back(kBase64Alphabet[(accumulator >> pendingBits) & 0x3F]);
        }
    }
    if (pendingBits > 0)
        out.push_back(kBase64Alphabet[(accumulator << (6 - pendingBits)) & 0x3F]);
    switch (bytes.size() % 3) {
    case 1: out += "=="; break;
    case 2: out += "="; break;
    default: break;
    }
    return out;
}

// Shared decoder behind both result types; stops at the first byte outside
// the alphabet.
template <typename Out>
Out base64DecodeBytes(const std::string& text)
{
    // Built once on first use; every byte outside the 64 letters maps to -1.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
        return t;
    }();

    Out out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned int accumulator = 0;
    int pendingBits = 0;
    for (const char c : text) {
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0)
            break;
        accumulator = (accumulator << 6) | static_cast<unsigned int>(value);
        pendingBits += 6;
        if (pendingBits >= 8) {
            pendingBits -= 8;
            // A byte is written each time 8 bits have gathered: "TQ" gives 12 bits, one byte 0x4D,
            // and the 4 left over are dropped.
            out.push_back(static_cast<typename Out::value_type>((accumulator >> pendingBits) & 0xFF));
        }
    }
    return out;
}

template <typename Out>
Out hexDecode(const std::string& text)
{
    Out out;
    out.reserve((text.size() + 1) / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string piece = text.substr(i, 2);
        const long value = std::strtol(piece.c_str(), nullptr, 16);
        // strtol reads as many hex digits as the piece starts with: "4g" gives 4, "zz" gives 0, a
        // lone last "a" gives 0x0A.
        out.push_back(static_cast<typename Out::value_type>(value & 0xFF));
    }
    return out;
}

}  // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, char32_t code)
{
    // Surrogates and values past U+10FFFF cannot be encoded as UTF-8 scalars, so U+FFFD takes
    // their place.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        code = 0xFFFD;
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        // Example U+00E9: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::vector<std::string> StringUtil::splitString(const std::string& text, char delimiter)
{
    // Needed for the empty text: getline yields nothing from an empty stream, and this return
    // gives the single empty piece instead.
    if (text.find(delimiter) == std::string::npos)
        return {text};
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    // getline stops at end of stream without a final empty read, which is why a trailing delimiter
    // adds no piece.
    while (std::getline(stream, piece, delimiter))
        pieces.push_back(piece);
    return pieces;
}

std::string StringUtil::replaceAll(const std::string& text, const std::string& pattern,
                                   const std::string& replacement)
{
    std::string result = text;
    if (pattern.empty())
        return result;
    size_t position = 0;
    while ((position = result.find(pattern, position)) != std::string::npos) {
        result.replace(position, pattern.size(), replacement);
        // Skipping the inserted text keeps it out of the next search: replacing "a" with "aa" in
        // "aa" gives "aaaa" and ends.
        position += replacement.size();
    }
    return result;
}

bool StringUtil::isEqual(const std::string& a, const std::string& b, StringSensitive sensitivity)
{
    return isEqual(std::string_view(a), std::string_view(b), sensitivity);
}

bool StringUtil::isEqual(std::string_view a, std::string_view b, StringSensitive sensitivity)
{
    // Equal length is checked first so the folding loop can index both views with one counter.
    if (a.size() != b.size())
        return false;
    if (sensitivity == CaseSensitive)
        return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerByte(a[i]) != lowerByte(b[i]))
            return false;
    }
    return true;
}

bool StringUtil::isEqualCaseInSensitive(const std::string& a, const std::string& b)
{
    return isEqual(a, b, CaseInSensitive);
}

bool StringUtil::isEqualCaseInSensitive(std::string_view a, std::string_view b)
{
    return isEqual(a, b, CaseInSensitive);
}

bool StringUtil::isEmptyString(const std::string& text) { return text.empty(); }

void StringUtil::changeLetterCase(std::string& text, LetterCase letterCase)
{
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        c = static_cast<char>(letterCase == Upper ? std::toupper(byte) : std::tolower(byte));
    }
}

void StringUtil::removeCharacter(std::string& text, const char& ch)
{
    // Copy the byte first: ch may refer into text itself.
    const char removed = ch;
    std::erase(text, removed);
}

std::string StringUtil::base64Encode(const std::string& text) { return base64EncodeBytes(text); }

std::string StringUtil::base64Encode(const std::vector<uint8_t>& bytes)
{
    return base64EncodeBytes(bytes);
}

std::string StringUtil::base64DecodeString(const std::string& text)
{
    return base64DecodeBytes<std::string>(text);
}

std::vector<uint8_t> StringUtil::base64DecodeVector(const std::string& text)
{
    return base64DecodeBytes<std::vector<uint8_t>>(text);
}

std::string StringUtil::byteToHexStr(const std::vector<uint8_t>& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        // High nibble first: 0x3C gives "3C".
        out.push_back(kUpperHexDigits[byte >> 4]);
        out.push_back(kUpperHexDigits[byte & 0x0F]);
    }
    return out;
}

std::string StringUtil::StrToHexStr(const std::string& text)
{
    return byteToHexStr(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string StringUtil::hexStrToStr(const std::string& text) { return hexDecode<std::string>(text); }

std::vector<uint8_t> StringUtil::hexStrToByte(const std::string& text)
{
    return hexDecode<std::vector<uint8_t>>(text);
}

std::string StringUtil::longlongToString(long long value) { return std::to_string(value); }

std::string StringUtil::getRandomData(unsigned long long count)
{
    std::random_device source;
    std::string out;
    out.reserve(count * 2);
    for (unsigned long long i = 0; i < count; ++i) {
        // A fresh generator seeded from random_device for every byte; only the top 8 bits of its
        // first output are kept.
        std::mt19937 generator(source());
        const auto byte = static_cast<uint8_t>(generator() >> 24);
        out.push_back(kLowerHexDigits[byte >> 4]);
        out.push_back(kLowerHexDigits[byte & 0x0F]);
    }
    return out;
}

std::string StringUtil::generateUUID()
{
    return getRandomData(8) + "-" + getRandomData(4) + "-" + getRandomData(4) + "-" +
           getRandomData(4) + "-" + getRandomData(12);
}

bool LineReader::next(std::string_view& line)
{
    if (start_ >= text_.size())
        return false;
    std::size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos)
        end = text_.size();
    // start_ moves past the newline; after a closing "\n" it equals the text size, so the next
    // call returns false instead of an empty line. Example "a\nb": "a", then "b", then false.
    line = text_.substr(start_, end - start_);
    start_ = end + 1;
    return true;
}

}  // namespace KOVA::Core
