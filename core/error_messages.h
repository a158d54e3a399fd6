// The process-wide table of error texts, keyed by (category, code).
//
// The table is built once during static initialisation, on the main thread,
// and never changes afterwards, so any thread may read it without a lock.
// Each entry's text is
//     getString(message id) + " (" + getString("120") + suffix
// with no closing parenthesis. The programs carry no string resources, so
// every getString is empty and a text is " (" followed by its suffix: the
// entry (1, 29) reads " (: 200 - 110".
//
// 53 entries: category 0 codes 0-11, 13-15 and 25-28 (suffixes ": 100 - ..."),
// category 1 codes 0, 1, 13 and 16-46 (suffixes ": 200 - ...").
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace KOVA::Core {

// Numbers of the string resources the table is built from. Like the other
// fixed names they are per-unit const std::string constants, defined before
// any static initialiser of a unit that includes this header reads them.
namespace ErrorResources {
const std::string id100 = "100", id101 = "101", id102 = "102", id103 = "103", id104 = "104",
                  id105 = "105", id106 = "106", id107 = "107", id108 = "108", id109 = "109",
                  id110 = "110", id111 = "111", id112 = "112", id113 = "113", id114 = "114",
                  id115 = "115", id116 = "116", id117 = "117", id118 = "118", id119 = "119",
                  id120 = "120", id121 = "121", id122 = "122", id123 = "123", id124 = "124",
                  id125 = "125", id126 = "126", id127 = "127", id128 = "128", id129 = "129",
                  id130 = "130", id131 = "131", id132 = "132";
const std::string id200 = "200", id201 = "201";
const std::string id300 = "300", id301 = "301", id302 = "302", id303 = "303", id304 = "304",
                  id305 = "305", id306 = "306", id307 = "307", id308 = "308", id309 = "309",
                  id310 = "310", id311 = "311", id312 = "312", id313 = "313", id314 = "314",
                  id315 = "315";
// id120 is the resource every entry puts after its opening parenthesis.
}  // namespace ErrorResources

class ErrorMessageTable {
public:
    using Key = std::pair<int, int>;  // (category, code)
    using Map = std::map<Key, std::string>;

    explicit ErrorMessageTable(Map entries) : entries_(std::move(entries)) {}

    // The text of `key`. Throws std::out_of_range("invalid map<K, T> key")
    // for a key outside the table.
    const std::string& at(const Key& key) const;

    std::size_t size() const { return entries_.size(); }
    Map::const_iterator begin() const { return entries_.begin(); }
    Map::const_iterator end() const { return entries_.end(); }

private:
    Map entries_;
};

// The 53 entries with their texts, each fetched through `getString`: twice
// per entry, "120" first, 106 calls in all.
ErrorMessageTable::Map buildErrorMessages(const std::function<std::string(std::string)>& getString);

// The table of the process, built from Misc::getString.
extern const ErrorMessageTable errorMessageTable;

}  // namespace KOVA::Core
