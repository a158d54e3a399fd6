/*
 * Checks the table of error texts keyed by a (category, code) pair: which keys it holds, what each
 * text is when no string resources are found, and how buildErrorMessages joins a message resource,
 * " (", a code-prefix resource and a fixed suffix. The lambda given to buildErrorMessages stands
 * in for the resource lookup and records every id it is asked for. The table itself is read only
 * through iteration, size and at.
 */
#include "core/error_messages.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using KOVA::Core::buildErrorMessages;
using KOVA::Core::errorMessageTable;
using Key = KOVA::Core::ErrorMessageTable::Key;

TEST(ErrorMessageTable, HoldsTheCodesOfBothCategories)
{
    std::vector<int> category0;
    std::vector<int> category1;
    // Any nonzero category lands in category1; the expected lists are ascending, so this relies on
    // the table iterating in key order.
    for (const auto& [key, text] : errorMessageTable)
        (key.first == 0 ? category0 : category1).push_back(key.second);

    // 19 codes in category 0 plus 3 + 31 in category 1 make 53.
    EXPECT_EQ(errorMessageTable.size(), 53u);
    EXPECT_EQ(category0, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 25, 26, 27, 28}));
    std::vector<int> expected1{0, 1, 13};
    for (int code = 16; code <= 46; ++code)
        expected1.push_back(code);
    EXPECT_EQ(category1, expected1);
}

// Without string resources every text is " (" and its suffix.
TEST(ErrorMessageTable, TextsWithoutResourcesAreTheSuffixes)
{
    struct Case {
        Key key;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0}, " (: 100 - 90"},
        {{0, 3}, " (: 100 - 100 - 2"},
        {{0, 13}, " (: 100 - 109"},
        {{0, 28}, " (: 100 - 108"},
        {{1, 0}, " (: 200 - 90"},
        {{1, 13}, " (: 200 - 105"},
        {{1, 29}, " (: 200 - 110"},
        {{1, 31}, " (: 200 - 111 - 002"},
        {{1, 39}, " (: 200 - 117 - 1"},
        {{1, 46}, " (: 200 - 124"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorMessageTable.at(c.key), c.text) << c.key.first << "," << c.key.second;

    // Thirteen characters is the suffix alone, so nothing such as a closing parenthesis follows
    // it.
    EXPECT_EQ(errorMessageTable.at({1, 29}).size(), 13u);
    for (const auto& [key, text] : errorMessageTable)
        EXPECT_EQ(text.rfind(key.first == 0 ? " (: 100 - " : " (: 200 - ", 0), 0u) << text;
}

TEST(ErrorMessageTable, AbsentKeysRaiseTheRuntimeText)
{
    // Gaps inside each category, one past the last code of category 1, and categories the table
    // does not have.
    for (const Key& key : {Key{0, 12}, Key{1, 2}, Key{1, 47}, Key{2, 0}, Key{-1, 0}}) {
        try {
            (void)errorMessageTable.at(key);
            ADD_FAILURE() << "no exception for " << key.first << "," << key.second;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// With resources present a text is message, " (", the code prefix and the
// suffix, with no closing parenthesis; each entry asks for "120" first.
TEST(ErrorMessageTable, TextsJoinMessageAndCodeResources)
{
    const std::map<std::string, std::string> resources{
        {"120", "Code"}, {"306", "File problem"}, {"132", "Unknown"}, {"200", "Launcher"}};
    std::vector<std::string> asked;
    const auto entries = buildErrorMessages([&](std::string id) {
        asked.push_back(id);
        const auto found = resources.find(id);
        return found == resources.end() ? std::string() : found->second;
    });

    EXPECT_EQ(entries.size(), 53u);
    // Two lookups for each of the 53 entries; checking the even positions shows that each entry's
    // first request is the code-prefix id.
    ASSERT_EQ(asked.size(), 106u);
    for (std::size_t i = 0; i < asked.size(); i += 2)
        EXPECT_EQ(asked[i], "120");
    EXPECT_EQ(entries.at({1, 29}), "File problem (Code: 200 - 110");
    EXPECT_EQ(entries.at({0, 0}), "Unknown (Code: 100 - 90");
    EXPECT_EQ(entries.at({0, 13}), "Launcher (Code: 100 - 109");
    EXPECT_EQ(entries.at({1, 13}), " (Code: 200 - 105");  // resource 305 absent
}

}  // namespace
