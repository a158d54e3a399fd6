/*
 * Table-driven tests of KOVA::Core string helpers. They cover LineReader's line splitting and
 * StringUtil's split, replace, comparison, case folding, character removal, Base64 and hex codecs,
 * decimal formatting and random hex output. Each table row is checked in a loop, with SCOPED_TRACE
 * or a streamed name pointing at the failing row. The rows pin down edge behaviour callers rely
 * on, such as a trailing delimiter adding no piece and Base64 decoding stopping at the first byte
 * outside its alphabet.
 */
#include "core/string_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using KOVA::Core::CaseInSensitive;
using KOVA::Core::CaseSensitive;
using KOVA::Core::StringSensitive;
using KOVA::Core::StringUtil;

TEST(LineReader, GivesEveryLineWithoutItsBreak)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // A final "\n" ends the last line rather than starting an empty one, so "a\nb\n" gives two
    // lines while "\n\na\n\n" gives four. Only '\n' splits, so a '\r' stays in its line. The
    // zero-byte row passes an explicit length so the embedded NUL is kept.
    const Case cases[] = {
        {"empty text", "", {}},
        {"one line without a break", "a", {"a"}},
        {"closing break starts no line", "a\nb\n", {"a", "b"}},
        {"empty lines kept", "\n\na\n\n", {"", "", "a", ""}},
        {"carriage return stays", "a\r\nb", {"a\r", "b"}},
        {"zero bytes are text", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const Case& c : cases) {
        KOVA::Core::LineReader reader(c.text);
        std::vector<std::string> lines;
        // next fills line and returns true while lines remain; the loop ends on its first false.
        for (std::string_view line; reader.next(line);)
            lines.emplace_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
        // Once exhausted, next must keep returning false and leave its argument alone; the
        // sentinel would reveal any write.
        std::string_view after = "untouched";
        EXPECT_FALSE(reader.next(after)) << c.name;
        EXPECT_EQ(after, "untouched") << c.name;
    }
}

TEST(StringUtilSplit, CutsAtDelimiterAsTheCallersExpect)
{
    struct Case {
        std::string text;
        char delimiter;
        std::vector<std::string> pieces;
    };
    // Empty text gives one empty piece, but a trailing delimiter adds none: "a=1&b=2&" gives two
    // pieces and "/" gives just one empty piece. Empty pieces before or between delimiters are
    // kept.
    const Case cases[] = {
        {"", '/', {""}},
        {"apps", '/', {"apps"}},
        {"apps/game/versions", '/', {"apps", "game", "versions"}},
        {"a=1&b=2&", '&', {"a=1", "b=2"}},
        {"a//b", '/', {"a", "", "b"}},
        {"/a", '/', {"", "a"}},
        {"/", '/', {""}},
        {"lumendale_beta_2", '_', {"lumendale", "beta", "2"}},
    };
    for (const auto& c : cases) {
        // Adding a std::string and a char appends the delimiter byte to the trace text.
        SCOPED_TRACE("text \"" + c.text + "\" at '" + c.delimiter + "'");
        EXPECT_EQ(StringUtil::splitString(c.text, c.delimiter), c.pieces);
    }
}

TEST(StringUtilReplaceAll, ReplacesEveryOccurrenceOnce)
{
    struct Case {
        const char* name;
        std::string text, pattern, replacement, expected;
    };
    // Scanning resumes after each inserted replacement, so "a" to "aa" on "banana" ends rather
    // than looping. Matches never overlap: "aaa" with "aa" gives "ba". An empty pattern returns
    // the text unchanged.
    const Case cases[] = {
        {"replacement holds the pattern", "banana", "a", "aa", "baanaanaa"},
        {"windows path to slashes", "Data\\Maps\\level1.pak", "\\", "/", "Data/Maps/level1.pak"},
        {"removes CR LF", "first\r\nsecond\r\n", "\r\n", "", "firstsecond"},
        {"non-overlapping left to right", "aaaa", "aa", "b", "bb"},
        {"odd run leaves the tail", "aaa", "aa", "b", "ba"},
        {"pattern absent", "release", "x", "y", "release"},
        {"empty text", "", "a", "b", ""},
        {"empty pattern leaves the text", "abc", "", "-", "abc"},
        {"pattern longer than text", "ab", "abc", "x", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::replaceAll(c.text, c.pattern, c.replacement), c.expected);
    }
}

TEST(StringUtilIsEqual, ComparesByLengthThenBytesOrFoldedBytes)
{
    struct Case {
        std::string a, b;
        bool sensitive, insensitive;
    };
    // Columns are the case-sensitive and case-folded results. Different lengths give false either
    // way, and '-' and '_' are never treated as equal.
    const Case cases[] = {
        {"Content-Type", "content-type", false, true},
        {"ISCRYPT", "IsCrypt", false, true},
        {"Content-Type", "Content-Type", true, true},
        {"abc", "abcd", false, false},
        {"abcd", "ABC", false, false},
        {"", "", true, true},
        {"", "a", false, false},
        {"a-b", "a_b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.a + "\" vs \"" + c.b + "\"");
        // Every row is checked through both the std::string and std::string_view overloads.
        const std::string_view va(c.a), vb(c.b);
        EXPECT_EQ(StringUtil::isEqual(c.a, c.b, CaseSensitive), c.sensitive);
        EXPECT_EQ(StringUtil::isEqual(va, vb, CaseSensitive), c.sensitive);
        EXPECT_EQ(StringUtil::isEqual(c.a, c.b, CaseInSensitive), c.insensitive);
        EXPECT_EQ(StringUtil::isEqual(va, vb, CaseInSensitive), c.insensitive);
        EXPECT_EQ(StringUtil::isEqualCaseInSensitive(c.a, c.b), c.insensitive);
        EXPECT_EQ(StringUtil::isEqualCaseInSensitive(va, vb), c.insensitive);
        // Any value other than CaseSensitive folds case.
        EXPECT_EQ(StringUtil::isEqual(c.a, c.b, static_cast<StringSensitive>(7)), c.insensitive);
    }
}

TEST(StringUtilLetterCase, FoldsEveryByteInPlace)
{
    struct Case {
        std::string text;
        StringUtil::LetterCase letterCase;
        std::string expected;
    };
    // The out-of-range value 5 lowers the text just as Lower does; digits, spaces and punctuation
    // never change.
    const Case cases[] = {
        {"Content-Type: 1", StringUtil::Upper, "CONTENT-TYPE: 1"},
        {"SANDBOX", StringUtil::Lower, "sandbox"},
        {"en-US", static_cast<StringUtil::LetterCase>(5), "en-us"},
        {"", StringUtil::Upper, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        StringUtil::changeLetterCase(text, c.letterCase);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(StringUtilRemoveCharacter, RemovesEveryOccurrenceKeepingOrder)
{
    // Leading, inner and trailing '\r' bytes all go, while the '\n' stays in place.
    std::string body = "\r{\"a\":\r\n1}\r";
    StringUtil::removeCharacter(body, '\r');
    EXPECT_EQ(body, "{\"a\":\n1}");

    // The byte to remove may be passed by reference into the text itself.
    std::string self = "xaxbx";
    // self[0] refers to a byte inside the text that turns into 'a' once the first 'x' is shifted
    // out; expecting "ab" checks that every 'x' still goes.
    StringUtil::removeCharacter(self, self[0]);
    EXPECT_EQ(self, "ab");
}

TEST(StringUtilIsEmptyString, TrueOnlyForLengthZero)
{
    EXPECT_TRUE(StringUtil::isEmptyString(""));
    // A string holding one NUL has length 1, so it does not count as empty.
    EXPECT_FALSE(StringUtil::isEmptyString(std::string(1, '\0')));
    EXPECT_FALSE(StringUtil::isEmptyString(" "));
}

// RFC 4648 section 10 vectors, plus bytes that reach "+" and "/".
struct Base64Vector {
    std::string plain;
    std::string encoded;
};
// Rows with embedded zero bytes are built with explicit lengths so the NUL is not taken as the
// end.
const Base64Vector kBase64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xFB\xFF\x00", 3), "+/8A"},
    {std::string("\x00", 1), "AA=="},
};

TEST(StringUtilBase64, EncodesRfc4648WithPadding)
{
    for (const auto& v : kBase64Vectors) {
        SCOPED_TRACE(v.encoded);
        EXPECT_EQ(StringUtil::base64Encode(v.plain), v.encoded);
        EXPECT_EQ(StringUtil::base64Encode(std::vector<uint8_t>(v.plain.begin(), v.plain.end())),
                  v.encoded);
        // Encoded length is the byte count rounded up to whole groups of three, times four: "foob"
        // has 4 bytes, (4+2)/3*4 = 8, matching "Zm9vYg==".
        EXPECT_EQ(v.encoded.size(), (v.plain.size() + 2) / 3 * 4);
    }
}

TEST(StringUtilBase64, DecodesPaddedAndUnpaddedAlike)
{
    for (const auto& v : kBase64Vectors) {
        SCOPED_TRACE(v.encoded);
        EXPECT_EQ(StringUtil::base64DecodeString(v.encoded), v.plain);
        EXPECT_EQ(StringUtil::base64DecodeVector(v.encoded),
                  std::vector<uint8_t>(v.plain.begin(), v.plain.end()));
        // Cutting at the first '=' strips the padding ("Zg==" becomes "Zg"); find gives npos when
        // there is none, so substr keeps the whole text.
        const std::string unpadded = v.encoded.substr(0, v.encoded.find('='));
        EXPECT_EQ(StringUtil::base64DecodeString(unpadded), v.plain);
    }
}

TEST(StringUtilBase64, StopsAtFirstByteOutsideTheAlphabet)
{
    struct Case {
        const char* name;
        std::string encoded, decoded;
    };
    // Decoding returns whatever came before the first byte outside the standard alphabet, so '\n',
    // '=', '-', '_' and a leading space all stop it. A single character carries only six bits, too
    // few for one byte, so it gives "".
    const Case cases[] = {
        {"two encodings joined by a line break", "Zm9v\nYmFy", "foo"},
        {"padding ends the data", "Zg==Zm9v", "f"},
        {"url-safe minus", "Zm9v-mFy", "foo"},
        {"url-safe underscore", "Zm9v_mFy", "foo"},
        {"leading space", " Zm9v", ""},
        {"single character", "Z", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::base64DecodeString(c.encoded), c.decoded);
    }
}

TEST(StringUtilHex, EncodesUpperCaseTwoDigitsPerByte)
{
    // Output uses upper-case digits, two per byte, and an empty input gives an empty string.
    EXPECT_EQ(StringUtil::byteToHexStr({0x00, 0xAB}), "00AB");
    EXPECT_EQ(StringUtil::byteToHexStr({}), "");
    EXPECT_EQ(StringUtil::StrToHexStr(std::string("\x01\x7F\x80\xFF", 4)), "017F80FF");
}

TEST(StringUtilHex, DecodesPairsWithStrtolRules)
{
    struct Case {
        const char* name;
        std::string hex, bytes;
    };
    // Pairs are parsed the way strtol reads base 16, stopping at the first invalid character: "zz"
    // gives 0 and "4z" gives 4. With an odd length the last digit is decoded alone, so "414" gives
    // 0x41 then 0x04.
    const Case cases[] = {
        {"upper case", "00AB", std::string("\x00\xAB", 2)},
        {"lower case", "4a6b", "Jk"},
        {"odd length decodes last digit alone", "414", std::string("A\x04", 2)},
        {"two non-hex letters give zero", "zz41", std::string("\x00" "A", 2)},
        {"digit then non-hex gives the digit", "4z", "\x04"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StringUtil::hexStrToStr(c.hex), c.bytes);
        EXPECT_EQ(StringUtil::hexStrToByte(c.hex), std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    }
}

TEST(StringUtilHex, RoundTripsEveryByteValue)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    // All 256 byte values go to a 512-character string and back unchanged.
    EXPECT_EQ(StringUtil::hexStrToByte(StringUtil::byteToHexStr(all)), all);
}

TEST(StringUtilLongLong, WritesDecimal)
{
    EXPECT_EQ(StringUtil::longlongToString(0), "0");
    EXPECT_EQ(StringUtil::longlongToString(-42), "-42");
    EXPECT_EQ(StringUtil::longlongToString(LLONG_MAX), "9223372036854775807");
    // LLONG_MIN's magnitude has no positive long long, so this row checks that extreme separately.
    EXPECT_EQ(StringUtil::longlongToString(LLONG_MIN), "-9223372036854775808");
}

// Only digits and lower-case a-f pass, so upper-case hex output would fail these checks.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(StringUtilRandom, GivesTwoLowerCaseHexDigitsPerByte)
{
    EXPECT_EQ(StringUtil::getRandomData(0), "");
    const std::string first = StringUtil::getRandomData(32);
    // Each of the 32 random bytes becomes two hex characters.
    ASSERT_EQ(first.size(), 64u);
    for (const char c : first)
        EXPECT_TRUE(isLowerHex(c)) << c;
    // 256 random bits; equal results would mean the source is not random.
    EXPECT_NE(StringUtil::getRandomData(32), first);
}

TEST(StringUtilRandom, UuidHasFiveGroupsOfByteCountedDigits)
{
    const std::string uuid = StringUtil::generateUUID();
    // 68 characters are 64 hex digits plus 4 dashes. Dashes at 16, 25, 34 and 43 leave groups of
    // 16, 8, 8, 8 and 24 digits, that is 8, 4, 4, 4 and 12 bytes.
    ASSERT_EQ(uuid.size(), 68u);
    for (size_t i = 0; i < uuid.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 16 || i == 25 || i == 34 || i == 43)
            EXPECT_EQ(uuid[i], '-');
        else
            EXPECT_TRUE(isLowerHex(uuid[i])) << uuid[i];
    }
}

}  // namespace
