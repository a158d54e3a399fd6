/*
 * Checks the process-wide mirror table of URLMirrorDataMap: its built-in entries, and that
 * getMirrorServer hands out a copy while storeMirrorServer replaces the whole table. Each built-in
 * key is a host followed by a path under /provision/, and its value is that same path on a
 * different host.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/mirror_table.h"

namespace {

using KOVA::Protocol::URLMirrorDataMap;

TEST(MirrorTableTest, ListsTheProvisionEndpointsOfTestAndLive)
{
    const auto table = URLMirrorDataMap::getMirrorServer();
    // Fourteen built-in entries, so adding or removing one means changing this count.
    EXPECT_EQ(table.size(), 14u);
    for (const auto& [key, value] : table) {
        SCOPED_TRACE(key);
        const auto slash = key.find('/');
        ASSERT_NE(slash, std::string::npos);
        // compare(slash, 11, ...) takes the 11 characters from the slash, exactly the length of
        // "/provision/", so the path must begin with that segment.
        EXPECT_EQ(key.compare(slash, 11, "/provision/"), 0);
        // The same path on another host.
        ASSERT_GE(value.size(), key.size() - slash);
        // key.size() - slash is the path length; for key "h/provision/x" it is 12, and the last 12
        // characters of the value must equal "/provision/x".
        EXPECT_EQ(value.substr(value.size() - (key.size() - slash)), key.substr(slash));
        // What comes before the path must differ, so no entry maps a host onto itself.
        EXPECT_NE(value.substr(0, value.size() - (key.size() - slash)), key.substr(0, slash));
    }
    EXPECT_EQ(table.count("provision.launcher.localhost/provision/get-maintenance"), 1u);
}

TEST(MirrorTableTest, GetGivesACopyAndStoreReplacesTheTable)
{
    const auto saved = URLMirrorDataMap::getMirrorServer();

    auto copy = URLMirrorDataMap::getMirrorServer();
    copy.clear();
    EXPECT_EQ(URLMirrorDataMap::getMirrorServer().size(), saved.size());

    URLMirrorDataMap::storeMirrorServer({{"h/p", "m/p"}});
    EXPECT_EQ(URLMirrorDataMap::getMirrorServer(), (URLMirrorDataMap::MirrorMap{{"h/p", "m/p"}}));

    // Puts the built-in table back so later tests in this process see it again.
    URLMirrorDataMap::storeMirrorServer(saved);
    EXPECT_EQ(URLMirrorDataMap::getMirrorServer(), saved);
}

}  // namespace
