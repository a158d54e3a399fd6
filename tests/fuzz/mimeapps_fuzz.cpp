// The mimeapps.list update over any list text: the handler's line is in
// the answer, every line of the list that is not a line of that handler's
// key is kept in its order, and setting the same handler again changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/desktop_entry.h"

namespace {

// Lines as std::getline gives them: a closing line break ends the last one.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

constexpr std::string_view kKey = "x-scheme-handler/kovalauncher=";
constexpr std::string_view kLine = "x-scheme-handler/kovalauncher=kovalauncher-handler.desktop;";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using KOVA::Platform::DesktopEntry::withDefaultSchemeHandler;
    const std::string_view list(reinterpret_cast<const char*>(data), size);
    const std::string once = withDefaultSchemeHandler(list, "kovalauncher", "kovalauncher-handler.desktop");
    kova_fuzz::require(!once.empty() && once.back() == '\n', "every line of the answer ends");

    const std::vector<std::string_view> before = linesOf(list);
    const std::vector<std::string_view> after = linesOf(once);
    bool handlerSet = false;
    std::size_t next = 0;
    for (std::string_view line : after)
        handlerSet = handlerSet || line == kLine;
    kova_fuzz::require(handlerSet, "the handler's line is in the answer");
    for (std::string_view line : before) {
        if (line.starts_with(kKey))
            continue;
        while (next < after.size() && after[next] != line)
            ++next;
        kova_fuzz::require(next < after.size(), "other lines are kept in their order");
        ++next;
    }

    kova_fuzz::require(withDefaultSchemeHandler(once, "kovalauncher", "kovalauncher-handler.desktop") == once,
                       "setting the same handler again changes nothing");
    return 0;
}
