// The device facts' readers of outside text over any bytes: the user-dirs
// file (its answer's shape), /proc/cpuinfo, /proc/net/tcp, the X resource string, the kernel
// release and the locale values. None may crash, and each answer keeps the
// shape its caller relies on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/device_info.h"
#include "platform/x11_display.h"
#include "platform/xdg_folders.h"

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace KOVA::Platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The user-dirs reader's quoting has a target of its own (user_dirs_fuzz).
    const auto documents = Xdg::userDirFromText(text, "XDG_DOCUMENTS_DIR", "/home/fuzz");
    require(!documents || documents->is_absolute(), "a user dir is absolute");

    if (const auto model = Misc::cpuModelFromCpuinfo(text))
        require(model->size() <= size, "the model is part of the text");

    const auto ports = Misc::tcpLocalPorts(text);
    require(static_cast<int>(ports.size()) <= Misc::tcpTableRows(text), "at most one port per row");

    if (const auto dpi = X11::xftDpiFromResources(text))
        require(*dpi >= 1, "a density is positive");

    const std::string version = Misc::versionFromKernelRelease(text);
    require(version.find_first_not_of("0123456789.") == std::string::npos, "a version is numbers and dots");

    const std::string region = Misc::regionFromLocale("", "", text);
    require(region.empty() || region.size() == 2, "a region is two letters");
    return 0;
}
