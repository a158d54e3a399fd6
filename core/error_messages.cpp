/*
 * Turns a fixed list of rows (category, code, message id, suffix) into the process-wide error text
 * table. entrySources gives the rows, and buildErrorMessages looks up each row's message and the
 * id120 text through the caller's lookup and joins them with the suffix into an ordered map.
 * errorMessageTable runs this once with the platform lookup, and ErrorMessageTable then only
 * answers lookups by (category, code).
 */
#include "core/error_messages.h"

#include <stdexcept>
#include <vector>

#include "base/machine_facts.h"

namespace KOVA::Core {

namespace {

struct EntrySource {
    int category;
    int code;
    // Bound to one of the header's namespace-scope constants, which outlive every row, so the
    // reference stays valid after the vector holding it is gone.
    const std::string& messageId;
    const char* suffix;
};

// Read during static initialisation: refers only to the header's constants,
// which this unit initialises before it.
std::vector<EntrySource> entrySources()
{
    using namespace ErrorResources;
    return {
        {0, 0, id132, ": 100 - 90"},
        {0, 1, id200, ": 100 - 100"},
        {0, 2, id201, ": 100 - 100 - 1"},
        {0, 3, id201, ": 100 - 100 - 2"},
        {0, 4, id200, ": 100 - 101"},
        {0, 5, id200, ": 100 - 102 - 001"},
        {0, 6, id200, ": 100 - 102"},
        {0, 7, id200, ": 100 - 103"},
        {0, 8, id200, ": 100 - 111 - 001"},
        {0, 9, id200, ": 100 - 111 - 002"},
        {0, 10, id200, ": 100 - 104 - 001"},
        {0, 11, id200, ": 100 - 104"},
        {0, 13, id200, ": 100 - 109"},
        {0, 14, id200, ": 100 - 110 - 001"},
        {0, 15, id200, ": 100 - 110 - 002"},
        {0, 25, id200, ": 100 - 105"},
        {0, 26, id200, ": 100 - 106"},
        {0, 27, id200, ": 100 - 107"},
        {0, 28, id200, ": 100 - 108"},
        {1, 0, id132, ": 200 - 90"},
        {1, 1, id300, ": 200 - 100"},
        {1, 13, id305, ": 200 - 105"},
        {1, 16, id301, ": 200 - 101 - 001"},
        {1, 17, id301, ": 200 - 101 - 002"},
        {1, 18, id302, ": 200 - 101 - 003"},
        {1, 19, id303, ": 200 - 102 - 001"},
        {1, 20, id303, ": 200 - 102"},
        {1, 21, id303, ": 200 - 103 - 001"},
        {1, 22, id303, ": 200 - 103"},
        {1, 23, id303, ": 200 - 104 - 001"},
        {1, 24, id303, ": 200 - 104"},
        {1, 25, id305, ": 200 - 106"},
        {1, 26, id304, ": 200 - 107"},
        {1, 27, id304, ": 200 - 108"},
        {1, 28, id304, ": 200 - 109"},
        {1, 29, id306, ": 200 - 110"},
        {1, 30, id306, ": 200 - 111 - 001"},
        {1, 31, id306, ": 200 - 111 - 002"},
        {1, 32, id301, ": 200 - 112"},
        {1, 33, id307, ": 200 - 113 - 001"},
        {1, 34, id307, ": 200 - 113"},
        {1, 35, id308, ": 200 - 114"},
        {1, 36, id309, ": 200 - 115"},
        {1, 37, id310, ": 200 - 116"},
        {1, 38, id310, ": 200 - 117"},
        {1, 39, id311, ": 200 - 117 - 1"},
        {1, 40, id310, ": 200 - 118"},
        {1, 41, id312, ": 200 - 119"},
        {1, 42, id314, ": 200 - 120"},
        {1, 43, id314, ": 200 - 121"},
        {1, 44, id314, ": 200 - 122"},
        {1, 45, id314, ": 200 - 123"},
        {1, 46, id315, ": 200 - 124"},
    };
}

}  // namespace

const std::string& ErrorMessageTable::at(const Key& key) const
{
    // Uses find rather than map::at, so a missing key raises this fixed text whatever the
    // library's own message would be, and a lookup never inserts.
    const auto found = entries_.find(key);
    if (found == entries_.end())
        throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

ErrorMessageTable::Map buildErrorMessages(const std::function<std::string(std::string)>& getString)
{
    ErrorMessageTable::Map entries;
    for (const EntrySource& source : entrySources()) {
        const std::string code = getString(ErrorResources::id120);
        const std::string message = getString(source.messageId);
        // With getString giving "Oops" for "306" and "E" for "120", row (1, 29) becomes "Oops (E:
        // 200 - 110". emplace keeps a key's first text; the rows' keys are all distinct.
        entries.emplace(ErrorMessageTable::Key{source.category, source.code},
                        message + " (" + code + source.suffix);
    }
    return entries;
}

// The lambda only forwards each id to the platform lookup, adapting it to the std::function that
// buildErrorMessages takes; the map it returns is moved into the const table.
const ErrorMessageTable errorMessageTable(
    buildErrorMessages([](std::string id) { return Platform::Misc::getString(std::move(id)); }));

}  // namespace KOVA::Core
