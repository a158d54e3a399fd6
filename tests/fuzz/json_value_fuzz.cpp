// KOVAJson::parse over any bytes: either a KOVAJsonException or a value whose
// text reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_value.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using KOVA::Core::KOVAJson;
    // The bytes are taken whole, zero bytes included, because the length comes from size and not
    // from a terminator.
    const std::string text(reinterpret_cast<const char*>(data), size);
    KOVAJson value;
    try {
        value = KOVAJson::parse(text);
    } catch (const KOVA::Core::KOVAJsonException&) {
        // Only a parse refusal ends the run quietly; any other exception escapes to the fuzzer as
        // a failure.
        return 0;
    }
    const std::string written = value.serialize();
    kova_fuzz::require((value.getType() == KOVAJson::Object ||
                        value.getType() == KOVAJson::Array) == !written.empty(),
                       "only objects and arrays have text");
    // Scalars stop here, since their empty text has nothing to parse again.
    if (written.empty())
        return 0;
    const KOVAJson copy(value);
    kova_fuzz::require(copy.serialize() == written, "a copy writes the same text");
    // Reading the written text and writing it again must give identical text.
    const KOVAJson reread = KOVAJson::parse(written);
    kova_fuzz::require(reread.serialize() == written, "written text reads back to the same value");
    return 0;
}
