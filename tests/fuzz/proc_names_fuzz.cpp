// The process list's reading of /proc/<pid>/cmdline and /proc/<pid>/comm
// over any bytes: a command-line name is the file name of the first
// argument (no "/", no zero byte, the end of that argument), a kernel name
// loses at most its closing line break.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/process_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace KOVA::Platform;
    FuzzedDataProvider input(data, size);
    const std::string comm = input.ConsumeRandomLengthString(64);
    const std::string cmdline = input.ConsumeRemainingBytesAsString();

    const std::string_view name = nameFromCommandLine(cmdline);
    const std::string_view first = std::string_view(cmdline).substr(0, cmdline.find('\0'));
    kova_fuzz::require(name.find('/') == std::string_view::npos, "a name holds no slash");
    kova_fuzz::require(name.find('\0') == std::string_view::npos, "a name holds no zero byte");
    kova_fuzz::require(first.ends_with(name), "a name ends the first argument");
    kova_fuzz::require(name.size() == first.size() || first[first.size() - name.size() - 1] == '/',
                       "a name is a whole file name");

    const std::string_view kernelName = nameFromComm(comm);
    kova_fuzz::require(kernelName == comm || std::string(kernelName) + "\n" == comm,
                       "only the closing line break is dropped");
    return 0;
}
