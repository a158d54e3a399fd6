// URL parsing and percent coding over any text: never a failure, and
// encoding then decoding gives the text back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/url.h"
#include "fuzz_support.h"

// Each accessor is called only so that parsing and printing run over the raw bytes; their results
// are dropped and only the absence of a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace KOVA::Core;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const URL url(text);
    (void)url.toString();
    (void)url.toEncodedString();
    (void)url.getQueryParameters();
    (void)url.getPath();
    // The cast picks the constructor that takes the IURL interface, so that path is run as well as
    // the plain copy made for `extended`.
    const URL copy(static_cast<const IURL&>(url));
    (void)copy.toEncodedString();

    URL extended(url);
    // Using the raw input as a path segment and as a query name and value sends bytes such as "/",
    // "?", "#" and "%" through the encoding paths.
    extended.appendPathSegment(text);
    extended.addQueryParameter(text, text);
    (void)extended.toEncodedString();

    const std::string decoded = percentDecode(text);
    kova_fuzz::require(decoded.size() <= text.size(), "decoding never lengthens");
    // Both encoders must be undone exactly by percentDecode for any byte, including "%" and the
    // zero byte.
    kova_fuzz::require(percentDecode(percentEncode(text)) == text, "decode(encode(t)) == t");
    kova_fuzz::require(percentDecode(percentEncodePathSegment(text)) == text,
                       "decode(encodeSegment(t)) == t");
    return 0;
}
