// Header and status-line parsing of raw answer headers. The status parser is
// compared with the regular expression it replaced (on inputs short enough
// for that expression's per-character recursion), and every stored field
// must be found again under its own name.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "net/http_client.h"

namespace {

std::string reasonByExpression(const std::string& text)
{
    static const std::regex statusLine(R"((HTTP\/\d.\d\s\d{3}\s)(\w+))", std::regex::ECMAScript);
    std::smatch match;
    if (std::regex_search(text, match, statusLine) && match[2].matched)
        return match[2].str();
    return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using KOVA::Core::HTTPClient;
    using KOVA::Core::HTTPHeader;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string reason = HTTPClient::parseStatusMessage(text);
    if (text.size() <= 512)
        kova_fuzz::require(reason == reasonByExpression(text), "same reason as the expression");

    const HTTPHeader header = HTTPClient::parseHeaderText(text);
    std::size_t lineFeeds = 0;
    for (char c : text)
        lineFeeds += c == '\n' ? 1 : 0;
    kova_fuzz::require(header.size() <= lineFeeds, "at most one field per line");
    for (auto it = header.begin(); it != header.end(); ++it) {
        const auto found = header.find(it->first);
        kova_fuzz::require(found != header.end(), "a stored name is found");
        kova_fuzz::require(found == it, "parsed names are unique without regard to case");
        kova_fuzz::require(header.get(it->first) == it->second, "get gives the stored value");
    }
    HTTPHeader copy = header;
    copy.set("X-Fuzz", text);
    kova_fuzz::require(copy.get("x-fuzz") == text, "set then get");
    return 0;
}
