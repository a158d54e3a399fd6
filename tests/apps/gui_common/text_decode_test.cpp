#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/gui_common/text_decode.h"

namespace {

using KOVA::Gui::sanitizeUtf8;
using KOVA::Gui::Utf8Joiner;

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

struct SanitizeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class SanitizeUtf8 : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeUtf8, ReplacesWhatIsNotUtf8)
{
    EXPECT_EQ(sanitizeUtf8(GetParam().input), GetParam().expected);
}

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
    EXPECT_EQ(joiner.take("\xF0"), "");
    EXPECT_EQ(joiner.take("\x9F\x98"), "");
    EXPECT_EQ(joiner.take("\x80!"), "\xF0\x9F\x98\x80!");
}

TEST(Utf8Joiner, AnUnfinishedCharacterFollowedByAnotherLeadIsReplaced)
{
    Utf8Joiner joiner;
    EXPECT_EQ(joiner.take("x\xEC"), "x");
    EXPECT_EQ(joiner.take("\xEC\x97\x85"), kR + "\xEC\x97\x85");
}

TEST(Utf8Joiner, FlushGivesOneReplacementForWhatIsHeld)
{
    Utf8Joiner joiner;
    joiner.take("\xEC\x97");
    EXPECT_TRUE(joiner.holding());
    EXPECT_EQ(joiner.flush(), kR);
    EXPECT_EQ(joiner.flush(), "");
    EXPECT_EQ(joiner.take("\x85"), kR);
}

}  // namespace
