// The multipart upload: one HTTP POST of the upload form to the upload
// server, driven through libcurl's MIME interface.
//
// Three stages, each with one job:
//   form      text parts from memory, file parts streamed from disk through
//             readFileCallback (never loaded whole);
//   progress  uploadProgressCallback turns libcurl's byte counts into one
//             line per whole percent (nextUploadProgressLines) and
//             aborts the transfer once uploadCancelFlag is set;
//   answer    200 and 201 are success; any other status is read as
//             {"error":{"reason":TEXT,"code":N}} (failureFromAnswer).
//
// Failure: every failure leaves postMultipart as a LauncherToolException
// with a message and a non-zero code:
//   easy handle cannot be created     "Failed to initialize libcurl."  -1
//   a file part cannot be opened      "Failed to open file: PATH"      -1
//   uploadCancelFlag set               "The user has terminated the process."  -201
//   the time-out passed                "HTTP POST Operation timed out."  -202
//   other libcurl error n              curl_easy_strerror(n)           n
//   other status, JSON answer          its reason, its code (the status when
//                                      the answer holds no non-zero integer code)
//   other status, answer not JSON      "Unknown Error during libcurl operation"  -2
//   any other std::runtime_error       its text                        -1
//   anything else                      "Unknown Error during libcurl operation"  -2
// The form, the handle and the open files are released on every way out.
//
// TLS: the peer and host are always verified, against Settings::caFile()
// when one is set, else the system store.
//
// Thread: runs wholly on the calling thread (the upload tool's job worker),
// callbacks included; uploadCancelFlag may be set from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/tool_exception.h"
#include "service/upload_config.h"

namespace KOVA::Service {

using UploadTextCallback = std::function<void(std::string)>;

// Codes of postMultipart's own failures.
inline constexpr int kUploadSetupFailed = -1;
inline constexpr int kUploadUnknownFailure = -2;
inline constexpr int kUploadCancelled = -201;
inline constexpr int kUploadTimedOut = -202;

// What the progress stage keeps between two reports of one transfer.
struct curlUploadProgressContext {
    // Where the progress lines go; may be null or empty.
    UploadTextCallback* callback = nullptr;
    // Set means abort; may be null.
    std::atomic<bool>* cancelFlag = nullptr;
    // The last whole percent reported; 0 at the start.
    int lastPercent = 0;
    // True once "Upload complete. Waiting for server response..." was sent.
    bool completionShown = false;
};

// The lines to show for a report of `uploaded` of `total` bytes (none when
// none is due), and updates the context. Below 100 percent:
// "Uploading: P% (NOW/TOTAL MB)" for every whole percent passed since the
// last report, each once and 0 never (a percent passed within a report
// shows the bytes at which it was reached); the sizes in whole MiB when the
// total is above 1 MiB, else in MiB with two decimals. At 100 percent or
// more: the percents up to 99 not yet shown, then the completion line, once.
std::vector<std::string> nextUploadProgressLines(curlUploadProgressContext& context, std::int64_t total,
                                                 std::int64_t uploaded);

// libcurl's transfer-information callback (CURLOPT_XFERINFOFUNCTION) over a
// curlUploadProgressContext: 1 (abort) when the cancel flag is set, else
// passes nextUploadProgressLines' lines on and returns 0.
int uploadProgressCallback(void* context, std::int64_t downloadTotal, std::int64_t downloaded,
                           std::int64_t uploadTotal, std::int64_t uploaded);

// libcurl's read callback of a file part: reads up to size * count bytes
// from the std::FILE* `stream`; returns the count read, 0 at the end, and
// CURL_READFUNC_ABORT when the file cannot be read.
std::size_t readFileCallback(char* buffer, std::size_t size, std::size_t count, void* stream);

// CURLOPT_BUFFERSIZE for `availableBytes` of free physical memory (nullopt:
// unknown, taken as 512 MiB): 65536 below 257 MiB, else
// (log2(MiB / 1024) + 1) * 32 MiB, clamped to [65536, 256 MiB].
long uploadBufferSize(std::optional<std::uint64_t> availableBytes);

// The same for this machine (MemAvailable of /proc/meminfo).
long uploadBufferSize();

// libcurl's send buffer (CURLOPT_UPLOAD_BUFFERSIZE) for a form of
// `formBytes` bytes of file and text data. libcurl reports progress once per
// buffer it sends, so the buffer is at most a hundredth of the form and a
// report falls in every percent; within that, as large as libcurl takes
// (2 MiB), so that a large archive goes at the speed of the link. Never
// below libcurl's smallest (16 KiB), where the progress stage fills in the
// percents a report passed.
inline constexpr long kSmallestSendBufferSize = 16 * 1024;
inline constexpr long kLargestSendBufferSize = 2L * 1024 * 1024;
long uploadSendBufferSize(std::int64_t formBytes);

// The failure a non-success answer stands for (see the table above).
Core::LauncherToolException failureFromAnswer(long status, const std::string& body);

// Posts `fields` in order as one multipart/form-data body to `url`, giving
// the whole transfer `timeoutSecs` seconds. Progress lines go to `log`;
// `output` is accepted and not used. Calls curl_global_init first. Returns
// 0 on an answer of 200 or 201; throws LauncherToolException otherwise.
int postMultipart(const std::string& url, const std::vector<UploadFormField>& fields, int timeoutSecs,
                  UploadTextCallback output, UploadTextCallback log);

}  // namespace KOVA::Service
