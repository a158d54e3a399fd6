// The upload service's failure answers: any body of a non-success status
// becomes one LauncherToolException with a non-zero code, never a crash or
// another exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "service/upload_multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const long status = 300 + static_cast<long>((data[0] << 8 | data[1]) % 300);
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const KOVA::Core::LauncherToolException failure =
        KOVA::Service::failureFromAnswer(status, body);
    // A failure answer must never read as success, whatever its body says.
    kova_fuzz::require(failure.getCode() != 0, "a failure's code is not 0");
    return 0;
}
