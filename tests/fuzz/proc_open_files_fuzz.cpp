// The look at open files' reading of /proc/<pid>/fdinfo/<n> and
// /proc/self/mountinfo over any bytes: a text the kernel's way reads back
// to the numbers written, whatever follows it (fdinfo) or comes before it
// (mountinfo); nothing else is ever taken for a mount id.
#include <sys/sysmacros.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/child_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace KOVA::Platform;
    FuzzedDataProvider input(data, size);
    const int mountId = input.ConsumeIntegralInRange<int>(0, INT_MAX);
    const auto inode = input.ConsumeIntegral<unsigned long long>();
    const unsigned major = input.ConsumeIntegralInRange<unsigned>(0, 4095);
    const unsigned minor = input.ConsumeIntegralInRange<unsigned>(0, (1u << 20) - 1);
    const std::string other = input.ConsumeRandomLengthString(512);
    const std::string rest = input.ConsumeRemainingBytesAsString();

    // Any text: a key only with a "mnt_id:" line.
    for (const std::string& text : {other, rest}) {
        const auto key = fdinfoKeyFromText(text);
        kova_fuzz::require(!key || text.starts_with("mnt_id:") || text.find("\nmnt_id:") != std::string::npos,
                           "a mount id comes from a mnt_id line");
        kova_fuzz::require(!key || !key->inode || text.starts_with("ino:") || text.find("\nino:") != std::string::npos,
                           "an inode number comes from an ino line");
    }

    const std::string fdinfo = "pos:\t0\nflags:\t02\nmnt_id:\t" + std::to_string(mountId) + "\nino:\t" +
                               std::to_string(inode) + "\n" + rest;
    const auto key = fdinfoKeyFromText(fdinfo);
    kova_fuzz::require(key && key->mountId == mountId && key->inode == inode, "fdinfo reads back");

    const std::string line = std::to_string(mountId) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) +
                             " / /mnt rw,relatime - ext4 /dev/x rw";
    const std::string mountinfo = rest.empty() || rest.back() == '\n' ? rest + line : rest + "\n" + line;
    const auto devices = mountDevicesFromText(mountinfo);
    const auto found = devices.find(mountId);
    kova_fuzz::require(found != devices.end() && found->second == makedev(major, minor), "mountinfo reads back");
    return 0;
}
