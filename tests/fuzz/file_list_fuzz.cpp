// File-list answers of the patch maker: the body of a 200 answer read by both
// response classes. Either a documented raise or a list whose records hold
// what the answer said.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "net/http_types.h"
#include "service/patch_requests.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kova_fuzz::privateDataHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace KOVA::Core;
    using namespace KOVA::Protocol;
    if (size == 0)
        return 0;
    // The first byte picks the status, so failure answers are read too.
    const int status = data[0] < 200 ? 200 : (data[0] < 230 ? 400 : 404);
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto answer = std::make_shared<HTTPResponse>(HTTPStatus(status, ""), nullptr, HTTPHeader(),
                                                       body, HTTPVersion::Http1_1);
    try {
        const LauncherFileInfoResponse fileInfo(answer);
        kova_fuzz::require(fileInfo.isSuccess() || fileInfo.getResultCode() != 200,
                           "a failed read changes the result code");
        for (const FileInfoRecord& record : fileInfo.getFileList())
            kova_fuzz::require(record.fileSize <= FileListResponse::kMaxFileSize, "size in range");
    } catch (const std::exception&) {
    }
    try {
        const LauncherGameInfoResponse gameInfo(answer);
        (void)gameInfo.getFileList();
    } catch (const std::exception&) {
    }
    return 0;
}
