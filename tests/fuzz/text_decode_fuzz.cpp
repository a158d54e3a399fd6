// The UTF-8 clean-up of the archiver's output over any bytes: the answer is
// always valid UTF-8 and is the input itself when the input was valid; a
// Utf8Joiner fed the same bytes in chunks, cut anywhere, gives exactly what
// cleaning the whole gives, and each piece it hands out is valid on its own.
// The same bytes as a folder name: shown in a control, it reads back as
// itself, and what is shown is characters only (it can be written as UTF-8).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "apps/gui_common/text_decode.h"
#include "fuzz_support.h"

namespace {

// Checks by decoding each code point and asking its value, so that it does
// not share the clean-up's table of allowed byte ranges.
bool validUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Feeds `text` to a fresh joiner in pieces of the given sizes (the rest in
// one last piece) and returns all it handed out.
std::string joined(std::string_view text, const std::vector<std::size_t>& sizes)
{
    KOVA::Gui::Utf8Joiner joiner;
    std::string out;
    for (std::size_t size : sizes) {
        const std::size_t take = std::min(size, text.size());
        const std::string piece = joiner.take(text.substr(0, take));
        kova_fuzz::require(validUtf8(piece), "each piece the joiner hands out is valid UTF-8");
        out += piece;
        text.remove_prefix(take);
    }
    out += joiner.take(text);
    const std::string rest = joiner.flush();
    kova_fuzz::require(!joiner.holding(), "a flushed joiner holds nothing");
    kova_fuzz::require(validUtf8(rest), "what a joiner flushes is valid UTF-8");
    return out + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The piece sizes come from the end of the input, the bytes from the rest.
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> sizes(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (std::size_t& piece : sizes)
        piece = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
    const std::string bytes = provider.ConsumeRemainingBytesAsString();

    const std::string clean = KOVA::Gui::sanitizeUtf8(bytes);
    kova_fuzz::require(validUtf8(clean), "the answer is valid UTF-8");
    if (validUtf8(bytes))
        kova_fuzz::require(clean == bytes, "valid UTF-8 is kept as it is");

    const std::wstring shown = KOVA::Gui::pathToWide(bytes);
    kova_fuzz::require(KOVA::Gui::wideToPath(shown) == bytes, "a folder name shown reads back as its bytes");
    for (const wchar_t c : shown)
        kova_fuzz::require(c >= 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF),
                           "a folder name is shown as characters");

    kova_fuzz::require(joined(bytes, sizes) == clean, "chunks of any sizes join to the whole's answer");
    kova_fuzz::require(joined(bytes, std::vector<std::size_t>(bytes.size(), 1)) == clean,
                       "byte by byte joins to the whole's answer");
    if (bytes.size() <= 64) {
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
            kova_fuzz::require(joined(bytes, {cut}) == clean, "one cut anywhere joins to the whole's answer");
    }
    return 0;
}
