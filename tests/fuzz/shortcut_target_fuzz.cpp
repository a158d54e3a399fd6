// The shortcut-target check (`isWebShortcutTarget`) over any text: for texts
// short enough for a backtracking matcher, the answer is the whole-match
// answer of the address pattern it replaced; for every text the answer is
// the same with the launcher's scheme prefix added anywhere (always a link).
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_support.h"
#include "platform/misc_shell.h"

namespace {

// Longer texts would take the backtracking reference deep into recursion.
constexpr std::size_t kReferenceLimit = 1024;

const std::regex& reference()
{
    static const std::regex pattern(
        R"((http|https)://[\w-]+(\.[\w-]+)+([\w.,@?^=%&:/~+#-]*[\w@?^=%&/~+#-])?)");
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using KOVA::Platform::Misc::isWebShortcutTarget;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Half the inputs get the scheme in front, so the host and tail rules
    // are reached often.
    const std::string target = (size > 0 && data[0] % 2 == 0) ? "https://" + text.substr(1) : text;
    const bool web = isWebShortcutTarget(target);
    if (target.size() <= kReferenceLimit && target.find("kovalauncher:") == std::string::npos)
        kova_fuzz::require(web == std::regex_match(target, reference()), "the answer is the pattern's");
    kova_fuzz::require(isWebShortcutTarget(target + "kovalauncher:"), "the launcher's scheme makes a link");
    return 0;
}
