// JsonContainer's text constructor over any bytes: either the library's
// parse error (or its number-overflow error) or a container whose text reads back to the same container.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_container.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using KOVA::Core::JsonContainer;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string written;
    try {
        const JsonContainer container(text);
        written = container.serialize();
        const JsonContainer copy(container);
        kova_fuzz::require(copy.keys() == container.keys(), "a copy has the same keys");
        kova_fuzz::require(static_cast<std::size_t>(container.size()) == container.keys().size(),
                           "size counts the keys");
    } catch (const nlohmann::json::parse_error&) {
        return 0;
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the range of double ("1e400"): the library refuses
        // it with out_of_range 406 rather than a parse error.
        return 0;
    }
    const JsonContainer reread(written);
    kova_fuzz::require(reread.serialize() == written, "written text reads back to the same text");
    return 0;
}
