// The key store's reader of a hive's document over any bytes: it never
// raises, and whatever it accepts can be written back in the store's own
// form and read again to the same keys and values, as every write (read,
// change, replace) of the store does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "platform/key_store.h"

namespace {

using namespace KOVA::Platform::KeyStore;
using Document = nlohmann::ordered_json;

// The store's form of the keys, written as the store writes a document.
std::string documentText(const std::vector<StoredKey>& keys)
{
    Document document = Document::object();
    for (const StoredKey& key : keys) {
        Document& values = document[key.path] = Document::object();
        for (const auto& [name, value] : key.values) {
            if (const auto* text = std::get_if<std::string>(&value))
                values[name] = Document{{"type", "REG_SZ"}, {"data", *text}};
            else
                values[name] = Document{{"type", "REG_DWORD"}, {"data", std::get<std::uint32_t>(value)}};
        }
    }
    return document.dump(2, ' ', false, Document::error_handler_t::replace) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto keys = readDocumentText(text);
    if (!keys)
        return 0;
    const auto again = readDocumentText(documentText(*keys));
    kova_fuzz::require(again.has_value(), "a document read can be written and read again");
    kova_fuzz::require(again->size() == keys->size(), "the same number of keys after writing");
    for (std::size_t i = 0; i < keys->size(); ++i) {
        kova_fuzz::require((*again)[i].path == (*keys)[i].path, "keys keep their spelling and order");
        kova_fuzz::require((*again)[i].values == (*keys)[i].values, "values keep names, types and data");
    }
    return 0;
}
