/*
 * Tests KOVAJson, a JSON value parsed with the JSON library, read through getType() and the as
 * readers, built with operator[] and push_back, and written back with serialize(). Parse errors
 * are compared with what the library itself says for the same text, so the message must pass
 * through unchanged. Other tests pin down how a value changes kind: indexing a non-object makes it
 * an object, appending to a non-array makes it an array, and setType empties the value when the
 * kind changes. Copies are deep, and a moved-from value is Null.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using KOVA::Core::KOVAJson;
using KOVA::Core::KOVAJsonException;

namespace {

// A text that must fail to parse, with a label for the trace.
struct BadText {
    const char* name;
    std::string text;
};

// The message is the JSON library's own parse error, unchanged.
std::string libraryMessage(const std::string& text)
{
    try {
        // Parses with no callback, exceptions on and comments not ignored, so comments are refused
        // here as in KOVAJson::parse; if the library accepts the text, the returned marker can
        // never equal an error message and the comparison fails.
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, true, false);
        return "(library accepted the text: " + parsed.dump() + ")";
    } catch (const std::exception& error) {
        return error.what();
    }
}

TEST(KOVAJsonParse, InvalidTextThrowsWithTheLibraryMessage)
{
    // The library refuses every case: no value at all, extra text after the first value, a comment
    // in either form, cut-off input, a bare word and single quotes.
    const std::vector<BadText> cases = {
        {"empty", ""},
        {"blanks only", "  \n"},
        {"trailing character after object", "{\"a\":1} x"},
        {"second value after object", "{}{}"},
        {"block comment in object", "{/* note */\"a\":1}"},
        {"line comment in object", "{\"a\":1 // note\n}"},
        {"unterminated array", "[1,"},
        {"bare word", "nope"},
        {"single-quoted string", "{'a':1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KOVAJson::parse(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const KOVAJsonException& error) {
            EXPECT_EQ(std::string(error.what()).rfind("[json.exception.parse_error.", 0), 0u)
                << error.what();
            // The two messages must match character for character, so nothing may be added to the
            // library's text.
            EXPECT_EQ(error.what(), libraryMessage(c.text));
        }
    }
}

TEST(KOVAJsonParse, EmptyTextNamesTheEndOfInput)
{
    try {
        KOVAJson::parse("");
        FAIL() << "no exception";
    } catch (const std::exception& error) {  // also catchable as std::exception
        const std::string message = error.what();
        // Either phrase is accepted for text that holds no value.
        EXPECT_TRUE(message.find("empty input") != std::string::npos ||
                    message.find("unexpected end of input") != std::string::npos)
            << message;
    }
}

TEST(KOVAJsonParse, TopLevelScalarGivesNull)
{
    // Top-level scalars parse without error, blanks around -7 included, but the value is Null;
    // only an array or object at the top is kept.
    for (const char* text : {"42", "true", "null", "\"a string\"", "2.5", "  -7  "}) {
        SCOPED_TRACE(text);
        KOVAJson value;
        ASSERT_NO_THROW(value = KOVAJson::parse(text));
        EXPECT_EQ(value.getType(), KOVAJson::Null);
    }
}

TEST(KOVAJsonParse, ArrayElementsKeepOrderAndKinds)
{
    KOVAJson value = KOVAJson::parse("[1, 2.5, \"s\", true, null]");
    ASSERT_EQ(value.getType(), KOVAJson::Array);
    // serialize walks the elements in their own order with their own kinds.
    EXPECT_EQ(value.serialize(), "[1,2.5,\"s\",true,null]");
}

TEST(KOVAJsonParse, MemberKindsAndValues)
{
    // 2.0 stays Double, the all-ones 64-bit value is Integer and 9223372036854775807, the int64
    // maximum, reads back unchanged.
    KOVAJson value = KOVAJson::parse(
        "{\"int\": -12, \"dbl\": 2.0, \"str\": \"x\", \"yes\": true, \"no\": false,"
        " \"nil\": null, \"obj\": {\"k\": 1}, \"arr\": [],"
        " \"big\": 18446744073709551615, \"max\": 9223372036854775807,"
        " \"huge\": 100000000000000000000}");
    ASSERT_EQ(value.getType(), KOVAJson::Object);

    struct Expect {
        const char* key;
        KOVAJson::Type type;
        std::int64_t asInt;
    };
    // asInt64 gives the integer for Integer, 1 or 0 for Boolean and 0 for every other kind, the
    // Double 2.0 included, so a floating value is never converted.
    const std::vector<Expect> cases = {
        {"int", KOVAJson::Integer, -12},
        {"dbl", KOVAJson::Double, 0},
        {"str", KOVAJson::String, 0},
        {"yes", KOVAJson::Boolean, 1},
        {"no", KOVAJson::Boolean, 0},
        {"nil", KOVAJson::Null, 0},
        {"obj", KOVAJson::Object, 0},
        {"arr", KOVAJson::Array, 0},
        // Above the signed range the bits are kept: all ones reads -1.
        {"big", KOVAJson::Integer, -1},
        {"max", KOVAJson::Integer, std::numeric_limits<std::int64_t>::max()},
        // Beyond 64 bits the library reads a floating-point number.
        {"huge", KOVAJson::Double, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(value[c.key].getType(), c.type);
        EXPECT_EQ(value[c.key].asInt64(), c.asInt);
    }
    EXPECT_EQ(value["str"].asString(), "x");
    // Chained operator[] reads into nested objects.
    EXPECT_EQ(value["obj"]["k"].asInt64(), 1);
}

TEST(KOVAJsonParse, ParseThenSerializeSortsKeysAndDropsWhiteSpace)
{
    // Members are written in ascending key order at every level and all white space between tokens
    // is dropped; the empty object a is written as {}.
    const KOVAJson value =
        KOVAJson::parse("{ \"z\" : [ 1 , { \"b\" : null , \"a\" : \"t\" } ] ,\n \"a\" : { } }");
    EXPECT_EQ(value.serialize(), "{\"a\":{},\"z\":[1,{\"a\":\"t\",\"b\":null}]}");
}

TEST(KOVAJsonSerialize, ObjectMembersInAscendingKeyOrderWithoutWhiteSpace)
{
    // A default KOVAJson becomes an object at its first operator[], and assigning a string, a bool
    // and a double gives members of those kinds.
    KOVAJson value;
    value["timestamp"] = "2024";
    value["files"] = KOVAJson::makeArray();
    value["files"].push_back(KOVAJson(std::int64_t{5}));
    value["b"] = true;
    value["a"] = 1.5;
    EXPECT_EQ(value.serialize(), "{\"a\":1.5,\"b\":true,\"files\":[5],\"timestamp\":\"2024\"}");
}

TEST(KOVAJsonSerialize, OnlyObjectsAndArraysHaveText)
{
    struct Case {
        const char* name;
        KOVAJson value;
        std::string text;
    };
    // serialize() gives text only for objects and arrays, empty ones included; a scalar or Null at
    // the top gives an empty string.
    const std::vector<Case> cases = {
        {"empty object", KOVAJson::makeObject(), "{}"},
        {"empty array", KOVAJson::makeArray(), "[]"},
        {"integer", KOVAJson(7), ""},
        {"string", KOVAJson("text"), ""},
        {"boolean", KOVAJson(true), ""},
        {"double", KOVAJson(1.25), ""},
        {"null", KOVAJson(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.serialize(), c.text);
    }
}

TEST(KOVAJsonSerialize, TextIsEscapedButNonAsciiPassesThrough)
{
    KOVAJson value;
    value["name"] = "caf\xC3\xA9 \xE6\x97\xA5";
    // The quote, the backslash and the newline are escaped, while the non-ASCII bytes of name are
    // copied unchanged.
    value["esc"] = "q\"b\\n\n";
    EXPECT_EQ(value.serialize(),
              "{\"esc\":\"q\\\"b\\\\n\\n\",\"name\":\"caf\xC3\xA9 \xE6\x97\xA5\"}");
}

TEST(KOVAJsonSerialize, InvalidUtf8Throws)
{
    KOVAJson value;
    // The two bytes do not form valid UTF-8, and serialize throws rather than writing them.
    value["bad"] = std::string("\xC3\x28", 2);
    EXPECT_THROW(value.serialize(), std::exception);
}

TEST(KOVAJsonAccess, IndexTurnsNonObjectIntoObject)
{
    KOVAJson value(42);
    // Indexing the integer 42 replaces it with an object that holds key as Null; the 42 is gone.
    KOVAJson& member = value["key"];
    EXPECT_EQ(member.getType(), KOVAJson::Null);
    EXPECT_EQ(value.getType(), KOVAJson::Object);
    EXPECT_EQ(value.serialize(), "{\"key\":null}");

    value["other"] = "x";
    EXPECT_EQ(value.serialize(), "{\"key\":null,\"other\":\"x\"}");
    // A member reference stays valid while other members are added.
    member = 3;
    EXPECT_EQ(value["key"].asInt64(), 3);
}

TEST(KOVAJsonAccess, PushBackTurnsNonArrayIntoArray)
{
    KOVAJson value = KOVAJson::parse("{\"a\":1,\"b\":2}");
    // push_back on an object drops both members and starts an array holding only the new element.
    value.push_back(std::string("only"));
    EXPECT_EQ(value.getType(), KOVAJson::Array);
    EXPECT_EQ(value.serialize(), "[\"only\"]");

    KOVAJson element = KOVAJson::makeObject();
    element["k"] = true;
    value.push_back(element);
    element["k"] = false;  // the array holds a copy
    EXPECT_EQ(value.serialize(), "[\"only\",{\"k\":true}]");
}

// The literal 0 is no text: appending it must not compile into a Null taken
// from a null text pointer.
template <typename Json>
concept AppendsLiteralZero = requires(Json& value) { value.push_back(0); };
// AppendsLiteralZero holds only when value.push_back(0) is well-formed, so the build fails as soon
// as any overload accepts the literal 0.
static_assert(!AppendsLiteralZero<KOVAJson>);

TEST(KOVAJsonAccess, StringLiteralsStayStrings)
{
    // A literal and a const char* become String values through the constructor, through assignment
    // to a member and through push_back.
    KOVAJson fromLiteral("literal");
    EXPECT_EQ(fromLiteral.getType(), KOVAJson::String);
    EXPECT_EQ(fromLiteral.asString(), "literal");

    KOVAJson object;
    object["k"] = "v";
    EXPECT_EQ(object["k"].getType(), KOVAJson::String);

    KOVAJson array;
    array.push_back("element");
    const char* pointer = "pointer";
    array.push_back(pointer);
    EXPECT_EQ(array.serialize(), "[\"element\",\"pointer\"]");

    const char* none = nullptr;
    // A null const char* gives Null rather than an empty String.
    EXPECT_EQ(KOVAJson(none).getType(), KOVAJson::Null);
}

TEST(KOVAJsonAccess, SetTypeKeepsSameKindAndEmptiesOnChange)
{
    struct Case {
        const char* name;
        KOVAJson::Type to;
        std::string text;  // serialize() after setType
        KOVAJson::Type type;
    };
    // An array set to Array keeps its elements; any other kind empties it, and a String or Null
    // then writes no text.
    const std::vector<Case> cases = {
        {"array to array keeps elements", KOVAJson::Array, "[1,\"two\"]", KOVAJson::Array},
        {"array to object is empty", KOVAJson::Object, "{}", KOVAJson::Object},
        {"array to string", KOVAJson::String, "", KOVAJson::String},
        {"array to null", KOVAJson::Null, "", KOVAJson::Null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KOVAJson value = KOVAJson::parse("[1,\"two\"]");
        value.setType(c.to);
        EXPECT_EQ(value.getType(), c.type);
        EXPECT_EQ(value.serialize(), c.text);
    }

    struct Empty {
        KOVAJson::Type type;
        std::string asString;
        bool asBool;
        std::int64_t asInt;
    };
    // After a change of kind the value holds that kind's empty value, so the readers give "",
    // false and 0.
    const std::vector<Empty> empties = {
        {KOVAJson::String, "", false, 0}, {KOVAJson::Double, "", false, 0},
        {KOVAJson::Integer, "", false, 0}, {KOVAJson::Boolean, "", false, 0},
    };
    for (const auto& e : empties) {
        SCOPED_TRACE(e.type);
        KOVAJson value = KOVAJson::parse("[true,7]");
        value.setType(e.type);
        EXPECT_EQ(value.getType(), e.type);
        EXPECT_EQ(value.asString(), e.asString);
        EXPECT_EQ(value.asBool(), e.asBool);
        EXPECT_EQ(value.asInt64(), e.asInt);
    }

    KOVAJson text("kept");
    // setType to the kind already held keeps the text.
    text.setType(KOVAJson::String);
    EXPECT_EQ(text.asString(), "kept");
}

TEST(KOVAJsonAccess, ReadersCheckTheKind)
{
    struct Case {
        const char* name;
        KOVAJson value;
        std::string asString;
        bool asBool;
        std::int64_t asInt;
    };
    // Each reader answers only for its own kind: asString only for String, asBool true only for a
    // non-zero Integer or a true Boolean, asInt64 only for Integer and Boolean; every other kind
    // gives "", false or 0.
    const std::vector<Case> cases = {
        {"string", KOVAJson("1"), "1", false, 0},
        {"empty string", KOVAJson(""), "", false, 0},
        // 0.1 has a non-zero low byte, so a reader of raw bits would say true.
        {"double", KOVAJson(0.1), "", false, 0},
        {"integer", KOVAJson(std::int64_t{-9000000000}), "", true, -9000000000},
        {"integer zero", KOVAJson(0), "", false, 0},
        {"boolean true", KOVAJson(true), "", true, 1},
        {"boolean false", KOVAJson(false), "", false, 0},
        {"object", KOVAJson::parse("{\"a\":1}"), "", false, 0},
        {"array", KOVAJson::parse("[1]"), "", false, 0},
        {"null", KOVAJson(), "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.asString(), c.asString);
        EXPECT_EQ(c.value.asBool(), c.asBool);
        EXPECT_EQ(c.value.asInt64(), c.asInt);
    }

    // A member missing from a nested object reads as the defaults; non-const operator[] first adds
    // it as Null, as IndexTurnsNonObjectIntoObject shows.
    KOVAJson settings = KOVAJson::parse("{\"path\":{}}");
    EXPECT_FALSE(settings["path"]["missing"].asBool());
    EXPECT_EQ(settings["path"]["missing"].asInt64(), 0);
    EXPECT_EQ(settings["path"]["missing"].asString(), "");
}

TEST(KOVAJsonOwnership, CopyIsDeep)
{
    KOVAJson source = KOVAJson::parse("{\"outer\":{\"inner\":[1,{\"x\":\"y\"}]}}");
    const std::string before = source.serialize();

    // Changes two levels down in the copy leave the source's text unchanged, so the copy owns
    // every nested level.
    KOVAJson copy(source);
    copy["outer"]["inner"].push_back(2);
    copy["outer"]["added"] = "z";
    EXPECT_EQ(source.serialize(), before);

    KOVAJson assigned = KOVAJson::makeArray();
    // Assignment over an array replaces it with a deep copy of the object.
    assigned = source;
    assigned["outer"] = false;
    EXPECT_EQ(source.serialize(), before);
    EXPECT_EQ(assigned.serialize(), "{\"outer\":false}");
}

TEST(KOVAJsonOwnership, MoveLeavesSourceNull)
{
    KOVAJson source = KOVAJson::parse("{\"a\":[1,2]}");
    // Move construction, and below move assignment, leave the source Null, not an empty object.
    KOVAJson moved(std::move(source));
    EXPECT_EQ(source.getType(), KOVAJson::Null);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.serialize(), "{\"a\":[1,2]}");

    KOVAJson target("old");
    target = std::move(moved);
    EXPECT_EQ(moved.getType(), KOVAJson::Null);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.serialize(), "{\"a\":[1,2]}");
}

TEST(KOVAJsonOwnership, AssigningFromOwnMemberOrSelf)
{
    KOVAJson value = KOVAJson::parse("{\"a\":{\"b\":[1,2]}}");
    value = value;  // self-assignment changes nothing
    EXPECT_EQ(value.serialize(), "{\"a\":{\"b\":[1,2]}}");

    // The source lives inside the target, and the target ends up holding exactly what that member
    // held.
    value = value["a"];  // the member lives inside the target
    EXPECT_EQ(value.serialize(), "{\"b\":[1,2]}");

    // Moving out of a member of the target works the same way and leaves only the array.
    value = std::move(value["b"]);
    EXPECT_EQ(value.serialize(), "[1,2]");
}

TEST(KOVAJsonException, CarriesItsMessage)
{
    // Built from a string_view, the exception gives that text through what(), through a copy and
    // through a std::exception reference.
    const KOVAJsonException error(std::string_view("bad text"));
    const KOVAJsonException copy(error);
    EXPECT_STREQ(error.what(), "bad text");
    EXPECT_STREQ(copy.what(), "bad text");
    const std::exception& base = copy;
    EXPECT_STREQ(base.what(), "bad text");
}

}  // namespace
