// Byte-string helpers shared by the whole library.
//
// Every function treats std::string as a sequence of bytes (UTF-8 text is
// never decoded). None of them raises for bad input; only std::bad_alloc from
// the standard containers can escape. They keep no state, so any thread may
// call them at any time. Letter-case folding follows the process's C locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Core {

// Digits of every upper-case hex text the library writes.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hex digit of either letter case; -1 for any other byte.
int hexDigitValue(char c);

// Appends the UTF-8 bytes of the character `code`; one that is no Unicode
// scalar value (a surrogate, or above U+10FFFF) as U+FFFD.
void appendUtf8(std::string& out, char32_t code);

// How isEqual compares; any value other than CaseSensitive folds case.
enum StringSensitive : int {
    CaseSensitive = 0,
    CaseInSensitive = 1,
};

// Walks a text one line at a time without copying it. Each next() gives
// the following line without its "\n" (a "\r" before it stays); a closing
// "\n" ends the last line and starts no empty one, and a last line without
// "\n" is given too. The text must outlive the reader and its lines.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // Sets `line` to the next line; false (and `line` untouched) at the end.
    bool next(std::string_view& line);

private:
    std::string_view text_;
    std::size_t start_ = 0;
};

class StringUtil {
public:
    // Target of changeLetterCase; any value other than Upper lowers.
    enum LetterCase : int {
        Upper = 0,
        Lower = 1,
    };

    StringUtil() = delete;

    // Cuts the text at every delimiter. A text without the delimiter (the
    // empty text included) gives exactly one piece, the text itself. Two
    // delimiters in a row give an empty piece between them, a leading one an
    // empty first piece; a trailing delimiter adds no empty last piece.
    static std::vector<std::string> splitString(const std::string& text, char delimiter);

    // Replaces every occurrence of pattern, left to right. Inserted
    // replacements are never searched again, so a replacement that contains
    // the pattern cannot loop. An empty pattern leaves the text unchanged.
    static std::string replaceAll(const std::string& text, const std::string& pattern,
                                  const std::string& replacement);

    // Texts of different lengths are never equal. CaseInSensitive compares
    // the C library's tolower of each byte.
    static bool isEqual(const std::string& a, const std::string& b, StringSensitive sensitivity);
    static bool isEqual(std::string_view a, std::string_view b, StringSensitive sensitivity);
    static bool isEqualCaseInSensitive(const std::string& a, const std::string& b);
    static bool isEqualCaseInSensitive(std::string_view a, std::string_view b);

    static bool isEmptyString(const std::string& text);

    // Folds every byte in place with the C library's toupper or tolower.
    static void changeLetterCase(std::string& text, LetterCase letterCase);

    // Removes every occurrence of the byte in place; the rest keep their order.
    static void removeCharacter(std::string& text, const char& ch);

    // RFC 4648 standard alphabet with "=" padding, no line breaks.
    static std::string base64Encode(const std::string& text);
    static std::string base64Encode(const std::vector<uint8_t>& bytes);

    // Decodes up to the first byte outside the alphabet ("=", white space,
    // line breaks and the URL-safe "-" and "_" included) and stops there
    // without error. Trailing bits that do not fill a byte are dropped.
    static std::string base64DecodeString(const std::string& text);
    static std::vector<uint8_t> base64DecodeVector(const std::string& text);

    // Two upper-case hex digits per byte.
    static std::string byteToHexStr(const std::vector<uint8_t>& bytes);
    static std::string StrToHexStr(const std::string& text);

    // Takes the text two characters at a time (an odd last character alone)
    // and appends the low 8 bits of strtol(piece, base 16) for each. There is
    // no validation: a piece that starts with no hex digit gives a zero byte.
    static std::string hexStrToStr(const std::string& text);
    static std::vector<uint8_t> hexStrToByte(const std::string& text);

    // Decimal text, as printf "%lld" writes it.
    static std::string longlongToString(long long value);

    // count random bytes as 2 x count lower-case hex digits.
    static std::string getRandomData(unsigned long long count);

    // getRandomData of 8, 4, 4, 4 and 12 bytes joined by "-": 68 characters,
    // not the RFC 4122 form, and no version or variant bits.
    static std::string generateUUID();
};

}  // namespace KOVA::Core
