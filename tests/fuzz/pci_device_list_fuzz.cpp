// The graphics adapters of a saved PCI device list (`lspci -x` form,
// gpuModelListOfSavedDevices) over any bytes. libpci reads the file and
// stops at a line it refuses by calling back into our error handler, which
// jumps out of it: that must leave nothing behind (the sanitizers see any
// leak or bad access) and no trace in the next query. An answer names each
// device once, at most one per line of the file, and no name is empty.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/device_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = kova_fuzz::scratchDir() + "/devices.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));

    const std::vector<std::string> names = KOVA::Platform::Misc::gpuModelListOfSavedDevices(path);
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    kova_fuzz::require(names.size() <= lines, "at most one adapter per line");
    for (const std::string& name : names)
        kova_fuzz::require(!name.empty(), "every adapter has a name");
    kova_fuzz::require(KOVA::Platform::Misc::gpuModelListOfSavedDevices(path) == names,
                       "the same list gives the same answer");
    return 0;
}
