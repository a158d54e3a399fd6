/*
 * Checks how JsonContainer reads JSON text into std::any values under string keys, how it keys and
 * types what it reads, and how serialize() writes held values back as compact JSON with sorted
 * keys. JsonArrayContainer is checked for the same writing of a list. Reading goes from text
 * through the constructor to get() and keys(), and writing goes from set() to serialize(). Each
 * test builds its own containers, so no state is shared. Held types the writer does not handle are
 * left out without an error, and a container with nothing to write serializes as null.
 */
#include "core/json_container.h"
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

using KOVA::Core::JsonArrayContainer;
using KOVA::Core::JsonContainer;
using KOVA::Core::KOVAJson;

namespace {

using AnyMap = std::map<std::string, std::any>;
using AnyVector = std::vector<std::any>;

TEST(JsonContainerRead, EmptyTextGivesEmptyContainer)
{
    // Zero-length text gives an empty container, even though text of two blanks throws in the next
    // test; an empty container writes the JSON literal null, not {}.
    const JsonContainer container(std::string(""));
    EXPECT_EQ(container.size(), 0);
    EXPECT_EQ(container.serialize(), "null");
}

TEST(JsonContainerRead, InvalidTextThrowsTheLibraryParseError)
{
    // Each text breaks a different rule: blanks only, a character after the value, a comment
    // (comments are refused), a cut-off object and a trailing comma in an array.
    for (const char* text : {"  ", "{\"a\":1}x", "{/*c*/}", "{\"a\":", "[1,]"}) {
        SCOPED_TRACE(text);
        try {
            JsonContainer container{std::string(text)};
            ADD_FAILURE() << "no exception, size " << container.size();
        } catch (const std::exception& error) {
            // rfind(prefix, 0) returns 0 only when the message starts with the prefix, so the
            // error must be the library's own exception text and not a message of the container's.
            EXPECT_EQ(std::string(error.what()).rfind("[json.exception.", 0), 0u) << error.what();
        }
    }
}

TEST(JsonContainerRead, ValuesTakeTheTypesOfTheValueSet)
{
    // Numbers are typed by size: a value that fits in int becomes int, a larger integer long long,
    // and 100000000000000000000, beyond 64 bits, double; objects become std::map<std::string,
    // std::any> and arrays std::vector<std::any>, down every level.
    const JsonContainer container(std::string(
        "{\"b\":1,\"a\":true,\"big\":3000000000,\"neg\":-5,\"low\":-2147483649,"
        "\"intmax\":2147483647,\"dbl\":2.0,\"nil\":null,\"s\":\"text\","
        "\"u64\":18446744073709551615,\"huge\":100000000000000000000,"
        "\"arr\":[3000000000,1],\"obj\":{\"k\":\"v\"}}"));

    struct Case {
        const char* key;
        std::type_index type;
    };
    // The int range is probed at its edges: 2147483647 stays int, while -2147483649, one below the
    // int minimum, becomes long long.
    const std::vector<Case> cases = {
        {"a", typeid(bool)},
        {"b", typeid(int)},
        {"big", typeid(long long)},
        {"neg", typeid(int)},
        {"low", typeid(long long)},
        {"intmax", typeid(int)},
        {"dbl", typeid(double)},
        {"nil", typeid(std::nullptr_t)},
        {"s", typeid(std::string)},
        {"u64", typeid(long long)},
        {"huge", typeid(double)},
        {"arr", typeid(AnyVector)},
        {"obj", typeid(AnyMap)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(std::type_index(container.get(c.key).type()), c.type);
    }

    EXPECT_TRUE(std::any_cast<bool>(container.get("a")));
    EXPECT_EQ(std::any_cast<int>(container.get("b")), 1);
    EXPECT_EQ(std::any_cast<long long>(container.get("big")), 3000000000LL);
    EXPECT_EQ(std::any_cast<int>(container.get("neg")), -5);
    // 18446744073709551615 is the all-ones 64-bit pattern; it is kept bit for bit as long long,
    // which reads -1.
    EXPECT_EQ(std::any_cast<long long>(container.get("u64")), -1);
    EXPECT_EQ(std::any_cast<double>(container.get("dbl")), 2.0);
    EXPECT_EQ(std::any_cast<std::string>(container.get("s")), "text");

    // Array elements are typed one by one, so the same array holds a long long and an int.
    const auto array = std::any_cast<AnyVector>(container.get("arr"));
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(std::any_cast<long long>(array[0]), 3000000000LL);
    EXPECT_EQ(std::any_cast<int>(array[1]), 1);

    const auto object = std::any_cast<AnyMap>(container.get("obj"));
    ASSERT_EQ(object.size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(object.at("k")), "v");
}

TEST(JsonContainerRead, TopLevelShapesGiveTheirKeys)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
    };
    // Object keys come out in std::string order, where uppercase ASCII sorts before lowercase, so
    // B is first. Array elements are keyed by their index as decimal text and sorted as text, so
    // with eleven elements 10 lands between 1 and 2. A lone scalar sits under the empty key, while
    // null and {} give no keys.
    const std::vector<Case> cases = {
        {"object keys in byte order", "{\"b\":1,\"a\":true,\"B\":0}", {"B", "a", "b"}},
        {"array of three", "[\"x\",\"y\",\"z\"]", {"0", "1", "2"}},
        {"array of eleven sorts as text",
         "[0,1,2,3,4,5,6,7,8,9,10]",
         {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"string", "\"alone\"", {""}},
        {"number", "12", {""}},
        {"boolean", "false", {""}},
        {"null", "null", {}},
        {"empty object", "{}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonContainer container(c.text);
        EXPECT_EQ(container.keys(), c.keys);
        // size() equals the number of keys in every case, counting one for a top-level scalar.
        EXPECT_EQ(container.size(), static_cast<int>(c.keys.size()));
    }

    const JsonContainer scalar(std::string("\"alone\""));
    // The scalar is read back through the empty key and an array element through its index text.
    EXPECT_EQ(std::any_cast<std::string>(scalar.get("")), "alone");
    const JsonContainer array(std::string("[\"x\",\"y\"]"));
    EXPECT_EQ(std::any_cast<std::string>(array.get("1")), "y");
}

TEST(JsonContainerAccess, GetSetEraseClear)
{
    JsonContainer container;
    // get() on a missing key returns an empty std::any instead of throwing; only the any_cast
    // throws.
    EXPECT_FALSE(container.get("absent").has_value());
    EXPECT_EQ(container.size(), 0);  // get does not add the key
    EXPECT_THROW(std::any_cast<int>(container.get("absent")), std::bad_any_cast);

    container.set("k", 1);
    // set() on a held key replaces the value even when its type changes, so the size stays 1.
    container.set("k", std::string("replaced"));
    EXPECT_EQ(container.size(), 1);
    EXPECT_EQ(std::any_cast<std::string>(container.get("k")), "replaced");

    container.set("other", true);
    // Erasing a key that is not held changes nothing.
    container.erase("absent");
    EXPECT_EQ(container.size(), 2);
    container.erase("k");
    EXPECT_EQ(container.keys(), std::vector<std::string>{"other"});

    // After clear() the container writes null, the same as one never filled.
    container.clear();
    EXPECT_EQ(container.size(), 0);
    EXPECT_EQ(container.serialize(), "null");
}

TEST(JsonContainerAccess, ConstructorsAndCopiesAreDeep)
{
    // Each value is stored as std::string, and the keys are written in ascending order whatever
    // order the map was built in.
    const JsonContainer fromStrings(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(fromStrings.serialize(), "{\"a\":\"1\",\"b\":\"2\"}");
    EXPECT_EQ(std::any_cast<std::string>(fromStrings.get("a")), "1");

    AnyMap source{{"n", 5}, {"nested", AnyMap{{"x", true}}}};
    JsonContainer fromAnys(source);
    // The container copied the map when it was built, so changing the source afterwards leaves n
    // at 5.
    source["n"] = 6;
    EXPECT_EQ(std::any_cast<int>(fromAnys.get("n")), 5);

    JsonContainer copy(fromAnys);
    copy.set("n", 7);
    JsonContainer assigned;
    assigned.set("gone", 1);
    // Assignment replaces the target's keys entirely: gone disappears and only the later extra is
    // added.
    assigned = fromAnys;
    assigned.set("extra", 1);
    EXPECT_EQ(std::any_cast<int>(fromAnys.get("n")), 5);
    EXPECT_EQ(fromAnys.keys(), (std::vector<std::string>{"n", "nested"}));
    EXPECT_EQ(assigned.keys(), (std::vector<std::string>{"extra", "n", "nested"}));

    // root() hands out a copy of the held map; erasing from it leaves the container's two keys in
    // place.
    auto root = fromAnys.root();
    root.erase("n");
    EXPECT_EQ(fromAnys.size(), 2);
}

TEST(JsonContainerWrite, EachHeldTypeIsWrittenOrLeftOut)
{
    struct Case {
        const char* name;
        std::any value;
        std::string text;  // serialize() of a container holding only "v"
    };
    const char* literal = "chars";
    const char* nullText = nullptr;
    // A null const char* is written as null, a whole double keeps its .0, an empty nested map
    // becomes null and an empty vector stays []. A nested JsonContainer or KOVAJson, unsigned int,
    // float and an empty any are not handled; v is dropped and the container writes null. Inside a
    // vector, unhandled elements are dropped one by one, so of 1u, 2 and an empty any only 2 is
    // written.
    const std::vector<Case> cases = {
        {"const char*", literal, "{\"v\":\"chars\"}"},
        {"null const char*", nullText, "{\"v\":null}"},
        {"std::string", std::string("s"), "{\"v\":\"s\"}"},
        {"bool", false, "{\"v\":false}"},
        {"int", -3, "{\"v\":-3}"},
        {"long", 4000000000L, "{\"v\":4000000000}"},
        {"long long", 9000000000LL, "{\"v\":9000000000}"},
        {"double", 0.5, "{\"v\":0.5}"},
        {"whole double stays floating", 2.0, "{\"v\":2.0}"},
        {"nullptr", nullptr, "{\"v\":null}"},
        {"vector", AnyVector{1, std::string("a"), AnyVector{}}, "{\"v\":[1,\"a\",[]]}"},
        {"map", AnyMap{{"z", 1}, {"y", AnyMap{}}}, "{\"v\":{\"y\":null,\"z\":1}}"},
        {"vector skips unknown", AnyVector{1u, 2, std::any()}, "{\"v\":[2]}"},
        {"JsonContainer", JsonContainer(AnyMap{{"k", 1}}), "null"},
        {"KOVAJson", KOVAJson(5), "null"},
        {"unsigned int", 7u, "null"},
        {"float", 1.5f, "null"},
        {"empty any", std::any(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonContainer container;
        container.set("v", c.value);
        std::string text;
        // ASSERT_NO_THROW shows that dropping an unhandled type is silent, not an error.
        ASSERT_NO_THROW(text = container.serialize());
        EXPECT_EQ(text, c.text);
    }
}

TEST(JsonContainerWrite, SkippedMembersDoNotHideOthers)
{
    JsonContainer container;
    // The float and the KOVAJson are dropped while the string between them is still written, so
    // one skipped member does not end the walk over the rest.
    container.set("a", 1.5f);
    container.set("b", std::string("kept"));
    container.set("c", KOVAJson(1));
    EXPECT_EQ(container.serialize(), "{\"b\":\"kept\"}");
}

TEST(JsonContainerWrite, Utf8PassesThroughAndInvalidUtf8Throws)
{
    JsonContainer container;
    // Multi-byte UTF-8 is written unescaped, byte for byte.
    container.set("name", std::string("\xE6\x97\xA5\xE6\x9C\xAC"));
    EXPECT_EQ(container.serialize(), "{\"name\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}");

    // A lone 0xFF byte is never valid UTF-8, and serialize throws instead of writing it.
    container.set("bad", std::string("\xFF", 1));
    EXPECT_THROW(container.serialize(), std::exception);
}

TEST(JsonContainerWrite, ReadThenWriteRoundTrip)
{
    // Reading then writing drops white space, sorts keys, keeps 3.0 with its fraction and
    // 3000000000 as an integer, and turns the empty object e into null, as an empty map is
    // written.
    const JsonContainer container(std::string(
        "{ \"z\": 1, \"a\": [ 1.5, 2, \"t\", null, false ], \"m\": { \"k\": -1 },"
        " \"e\": { }, \"big\": 3000000000, \"f\": 3.0 }"));
    EXPECT_EQ(container.serialize(),
              "{\"a\":[1.5,2,\"t\",null,false],\"big\":3000000000,\"e\":null,\"f\":3.0,"
              "\"m\":{\"k\":-1},\"z\":1}");
}

TEST(JsonArrayContainerWrite, SerializeAndValueSemantics)
{
    // An empty JsonArrayContainer writes [] where an empty JsonContainer writes null.
    EXPECT_EQ(JsonArrayContainer().serialize(), "[]");
    EXPECT_EQ(JsonArrayContainer(AnyVector{}).serialize(), "[]");

    // Each map is written as an object with sorted keys; the empty map element becomes null.
    const JsonArrayContainer maps(std::vector<AnyMap>{{{"b", 2}, {"a", 1}}, {}});
    EXPECT_EQ(maps.serialize(), "[{\"a\":1,\"b\":2},null]");

    // The float is dropped, so four elements give three written values.
    JsonArrayContainer anys(AnyVector{std::string("x"), 1.5f, nullptr, true});
    EXPECT_EQ(anys.serialize(), "[\"x\",null,true]");

    JsonArrayContainer copy(anys);
    JsonArrayContainer moved(std::move(anys));
    // A moved-from array container is left empty and writes [].
    EXPECT_EQ(anys.serialize(), "[]");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.serialize(), copy.serialize());

    JsonArrayContainer target(AnyVector{1});
    target = std::move(moved);
    EXPECT_EQ(moved.serialize(), "[]");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.serialize(), "[\"x\",null,true]");

    JsonArrayContainer& self = target;
    // Self move-assignment through a reference keeps the contents.
    target = std::move(self);
    EXPECT_EQ(target.serialize(), "[\"x\",null,true]");

    // Copy assignment from a const container gives the same text.
    target = maps;
    EXPECT_EQ(target.serialize(), maps.serialize());
}

}  // namespace
