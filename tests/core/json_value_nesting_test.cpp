// Deeply nested JSON: both readers accept up to kMaxJsonNesting levels and
// refuse deeper text with their ordinary parse error instead of running out
// of stack.
#include "core/json_container.h"
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <any>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using KOVA::Core::JsonContainer;
using KOVA::Core::KOVAJson;
using KOVA::Core::KOVAJsonException;
using KOVA::Core::kMaxJsonNesting;

namespace {

// Gives depth opening brackets and as many closing ones, so depth 2 yields [[]] and the text nests
// exactly depth arrays.
std::string nestedArrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Wraps the number 1 in depth objects, each keyed a; depth 2 yields {"a":{"a":1}}.
std::string nestedObjects(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text += std::string(static_cast<std::size_t>(depth), '}');
    return text;
}

// The parts one after the other. Appending keeps g++ 12's -Wrestrict quiet
// at -O2/-O3, which "literal" + std::string does not.
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (std::string_view part : parts)
        text += part;
    return text;
}

// One text with whether both readers must accept it; a refused text must fail with the nesting
// error.
struct NestingCase {
    const char* name;
    std::string text;
    bool accepted;
};

std::vector<NestingCase> nestingCases()
{
    // 20000 opening brackets, used both unclosed and inside strings, where they must not count as
    // levels.
    const std::string brackets(20000, '[');
    // Text at the limit must pass and one level more must fail, whatever mix of arrays and objects
    // makes it up. The string cases show brackets count only outside strings: after an escaped
    // quote the string goes on, after an escaped backslash it ends, and the sibling array of limit
    // - 1 levels inside the outer array then reaches exactly the limit. Two siblings of limit - 1
    // levels inside one array also reach only the limit, since depth is the deepest path, not a
    // sum.
    return {
        {"arrays at the limit", nestedArrays(kMaxJsonNesting), true},
        {"objects at the limit", nestedObjects(kMaxJsonNesting), true},
        {"arrays one past the limit", nestedArrays(kMaxJsonNesting + 1), false},
        {"objects one past the limit", joined({"{\"k\":", nestedObjects(kMaxJsonNesting), "}"}), false},
        // The answer that used to overflow the stack: 19 000 levels, 38 KB.
        {"19000 levels of arrays", nestedArrays(19000), false},
        {"deep opening run never closed", brackets, false},
        {"mixed arrays and objects past the limit",
         joined({"[", nestedObjects(kMaxJsonNesting), "]"}), false},
        {"brackets inside a string do not count", joined({"[\"", brackets, "\"]"}), true},
        {"an escaped quote does not end the string",
         joined({"[\"\\\"", brackets, "\"]"}), true},
        {"an escaped backslash ends before the closing quote",
         joined({"[\"\\\\\",", nestedArrays(kMaxJsonNesting - 1), "]"}), true},
        {"siblings do not add up",
         joined({"[", nestedArrays(kMaxJsonNesting - 1), ",", nestedArrays(kMaxJsonNesting - 1), "]"}),
         true},
    };
}

// Accepts only a message that starts with the library's parse_error.101 tag and also names the
// 512-level limit, so another parse error with the same code does not pass as the nesting error.
bool isNestingError(const std::string& message)
{
    return message.rfind("[json.exception.parse_error.101]", 0) == 0 &&
           message.find("nested deeper than 512 levels") != std::string::npos;
}

TEST(JsonNesting, KOVAJsonParseRefusesTextDeeperThanTheLimit)
{
    for (const NestingCase& c : nestingCases()) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const KOVAJson value = KOVAJson::parse(c.text);
            // Every accepted text has an array or object at the top, so the value is not Null,
            // which a top-level scalar would give.
            EXPECT_NE(value.getType(), KOVAJson::Null);
            // Writing the value back walks every level as well.
            EXPECT_EQ(KOVAJson::parse(value.serialize()).serialize(), value.serialize());
        } else {
            try {
                KOVAJson::parse(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const KOVAJsonException& error) {
                // KOVAJson::parse must report the depth failure as KOVAJsonException; any other
                // exception type escapes and fails the test.
                EXPECT_TRUE(isNestingError(error.what())) << error.what();
            }
        }
    }
}

TEST(JsonNesting, JsonContainerRefusesTextDeeperThanTheLimit)
{
    for (const NestingCase& c : nestingCases()) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            // Each accepted text has a top-level array or object with at least one member, so
            // size() is above zero.
            const JsonContainer container(c.text);
            EXPECT_GT(container.size(), 0);
            const JsonContainer copy(container);  // copies every level
            EXPECT_EQ(copy.serialize(), container.serialize());
        } else {
            try {
                const JsonContainer container(c.text);
                ADD_FAILURE() << "parsed";
            } catch (const std::exception& error) {
                // The container's error is caught as std::exception, yet its message must still be
                // the nesting error.
                EXPECT_TRUE(isNestingError(error.what())) << error.what();
            }
        }
    }
}

TEST(JsonNesting, ErrorNamesTheByteOfTheFirstBracketTooMany)
{
    // Two blanks shift the position: with the 512 levels the message names and bytes counted from
    // one, the blanks are bytes 1 and 2, the allowed brackets 3 to 514, and bracket 513 is byte
    // 515.
    const std::string text = "  " + nestedArrays(kMaxJsonNesting + 5);
    try {
        KOVAJson::parse(text);
        FAIL() << "parsed";
    } catch (const KOVAJsonException& error) {
        EXPECT_NE(std::string(error.what()).find("at byte 515:"), std::string::npos)
            << error.what();
    }
}

TEST(JsonNesting, InvalidShallowTextKeepsTheLibraryMessage)
{
    // The nesting check must not hide the library's own verdict.
    try {
        KOVAJson::parse("[1,]");
        FAIL() << "parsed";
    } catch (const KOVAJsonException& error) {
        const std::string message = error.what();
        // [1,] fails on its trailing comma, not on depth, so the message is the library's own with
        // no nesting wording added.
        EXPECT_EQ(message.find("nested deeper"), std::string::npos) << message;
        EXPECT_EQ(message.rfind("[json.exception.parse_error.101]", 0), 0u) << message;
    }
}

}  // namespace
