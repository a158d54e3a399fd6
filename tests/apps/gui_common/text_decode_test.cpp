/*
 * Table tests for the text helpers. sanitizeUtf8 replaces each byte that is not part of a valid
 * UTF-8 character with U+FFFD. Utf8Joiner holds an unfinished character across chunks. pathToWide
 * and wideToPath show a file name as wide text and read it back as the same bytes, with a byte
 * that is not UTF-8 shown as U+100000 plus that byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/gui_common/text_decode.h"

namespace {

using KOVA::Gui::pathToWide;
using KOVA::Gui::sanitizeUtf8;
using KOVA::Gui::wideToPath;
using KOVA::Gui::Utf8Joiner;

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// `name` names each instance and is what PrintTo shows, so the raw bytes never appear in test
// names or failure output.
struct SanitizeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Found by gtest through argument-dependent lookup in this namespace.
void PrintTo(const SanitizeCase& c, std::ostream* out)
{
    *out << c.name;
}

class SanitizeUtf8 : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeUtf8, ReplacesWhatIsNotUtf8)
{
    EXPECT_EQ(sanitizeUtf8(GetParam().input), GetParam().expected);
}

// The name generator makes each case name part of the test name, so names must be unique
// identifiers. The cases show the rule: each bad byte costs one U+FFFD ("\x80\x80x" gives two, a
// four-byte value above Unicode gives four), except that a sequence cut off at the end gives one
// replacement for all of its held bytes ("CutAtEnd" versus "CutInMiddle").
INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeUtf8,
    testing::Values(SanitizeCase{"Ascii", "Target App ID : abc", "Target App ID : abc"},
                    SanitizeCase{"KoreanKept", "\xEC\x97\x85\xEB\xA1\x9C\xEB\x93\x9C", "\xEC\x97\x85\xEB\xA1\x9C\xEB\x93\x9C"},
                    SanitizeCase{"FourByteKept", "a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},
                    SanitizeCase{"Latin1Byte", "caf\xE9!", "caf" + kR + "!"},
                    SanitizeCase{"StrayContinuation", "\x80\x80x", kR + kR + "x"},
                    SanitizeCase{"OverlongSlash", "\xC0\xAF", kR + kR},
                    SanitizeCase{"Surrogate", "\xED\xA0\x80", kR + kR + kR},
                    SanitizeCase{"AboveUnicode", "\xF4\x90\x80\x80", kR + kR + kR + kR},
                    SanitizeCase{"CutAtEnd", "ok\xEC\x97", "ok" + kR},
                    SanitizeCase{"CutInMiddle", "\xEC\x97x", kR + kR + "x"},
                    SanitizeCase{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const testing::TestParamInfo<SanitizeCase>& info) { return info.param.name; });

TEST(Utf8Joiner, JoinsACharacterSplitAtEveryPossiblePlace)
{
    const std::string text = "A\xEC\x97\x85" "B\xF0\x9F\x98\x80" "C";
    // Every cut from 0 to size, including an empty first or second chunk, so a cut falls inside
    // both the three-byte and the four-byte character.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Joiner joiner;
        std::string out = joiner.take(text.substr(0, cut));
        out += joiner.take(text.substr(cut));
        EXPECT_EQ(out, text) << "cut at " << cut;
        EXPECT_FALSE(joiner.holding());
    }
}

TEST(Utf8Joiner, JoinsACharacterSpreadOverThreeChunks)
{
    Utf8Joiner joiner;
    // The bytes of an unfinished character are held and come out only once the character is
    // complete, together with the text after it.
    EXPECT_EQ(joiner.take("\xF0"), "");
    EXPECT_EQ(joiner.take("\x9F\x98"), "");
    EXPECT_EQ(joiner.take("\x80!"), "\xF0\x9F\x98\x80!");
}

TEST(Utf8Joiner, AnUnfinishedCharacterFollowedByAnotherLeadIsReplaced)
{
    Utf8Joiner joiner;
    // The held lead byte is followed by a new lead rather than a continuation, so it becomes one
    // U+FFFD and the new character passes through.
    EXPECT_EQ(joiner.take("x\xEC"), "x");
    EXPECT_EQ(joiner.take("\xEC\x97\x85"), kR + "\xEC\x97\x85");
}

TEST(Utf8Joiner, FlushGivesOneReplacementForWhatIsHeld)
{
    Utf8Joiner joiner;
    joiner.take("\xEC\x97");
    EXPECT_TRUE(joiner.holding());
    // Flushing gives one U+FFFD for the two held bytes and empties the hold. That is why the
    // second flush is empty and the lone continuation byte afterwards is replaced.
    EXPECT_EQ(joiner.flush(), kR);
    EXPECT_EQ(joiner.flush(), "");
    EXPECT_EQ(joiner.take("\x85"), kR);
}

TEST(FolderNameText, EveryNameReadsBackAsItsBytesAndAUtf8NameIsShownAsItsCharacters)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring shown;
    };
    // U+100041 is shown as itself, because a byte character for an ASCII byte is never produced.
    // U+1000E9 could be read as the byte 0xE9, so its four bytes are shown as four byte
    // characters, and beside a Latin-1 byte even U+100041's bytes are.
    const Case cases[] = {
        {"Ascii", "/srv/build", L"/srv/build"},
        {"Korean", "/srv/\xEC\x97\x85", L"/srv/\uC5C5"},
        {"Latin1Byte", "/srv/caf\xE9", L"/srv/caf\U001000E9"},
        {"CutCharacter", "\xEC\x97", L"\U001000EC\U00100097"},
        // Characters of the byte characters' own range.
        {"UPlus100041", "/srv/\xF4\x80\x81\x81", L"/srv/\U00100041"},
        {"UPlus1000E9", "/srv/\xF4\x80\x83\xA9", L"/srv/\U001000F4\U00100080\U00100083\U001000A9"},
        {"BesideALatin1Byte", "\xE9\xF4\x80\x81\x81", L"\U001000E9\U001000F4\U00100080\U00100081\U00100081"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathToWide(c.bytes), c.shown);
        EXPECT_EQ(wideToPath(pathToWide(c.bytes)), c.bytes);
    }
}

TEST(FolderNameText, TextNotInTheByteFormReadsBackAsItsUtf8)
{
    // Typed, or handed over by the folder dialog.
    EXPECT_EQ(wideToPath(L"/srv/\U00100041dir"), "/srv/\xF4\x80\x81\x81" "dir");
    EXPECT_EQ(wideToPath(L"/srv/\uC5C5"), "/srv/\xEC\x97\x85");
    // A byte character for an ASCII byte is never in the byte form.
    EXPECT_EQ(wideToPath(L"\U00100041"), "\xF4\x80\x81\x81");
    // The one text both readings fit reads as the byte wx would take.
    EXPECT_EQ(wideToPath(L"caf\U001000E9"), "caf\xE9");
    // What is no character at all is U+FFFD.
    EXPECT_EQ(wideToPath(std::wstring(1, static_cast<wchar_t>(0xD800))), kR);
}

}  // namespace
