/*
 * Sends the upload form as one multipart POST through libcurl's easy and MIME interfaces.
 * postMultipart sets up libcurl globally and turns every failure of sendForm into a
 * LauncherToolException; sendForm builds the form, sizes the buffers, runs the transfer and reads
 * the answer. File parts are read from open FILE handles by readFileCallback while the transfer
 * runs. uploadProgressCallback, fed a curlUploadProgressContext kept on sendForm's stack, turns
 * byte counts into lines through nextUploadProgressLines. Buffer sizes come from MemAvailable in
 * /proc/meminfo and from the form's byte count, and a non-success status becomes a failure through
 * failureFromAnswer reading the JSON body.
 */
#include "service/upload_multipart.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/json_value.h"
#include "core/settings.h"
#include "service/upload_cancel.h"

namespace KOVA::Service {

// uploadProgressCallback is registered as CURLOPT_XFERINFOFUNCTION with int64_t parameters, so its
// signature matches what libcurl calls only while curl_off_t is that very type.
static_assert(std::is_same_v<curl_off_t, std::int64_t>,
              "the progress callback's byte counts must be libcurl's curl_off_t");

namespace {

// 1 MiB. Progress sizes are divided by it, and a total above it switches the sizes to whole MiB.
constexpr std::int64_t kBytesPerMiB = 1048576;
constexpr int kCompletePercent = 100;

constexpr long kSuccessStatus = 200;
constexpr long kCreatedStatus = 201;

// Bounds of the CURLOPT_BUFFERSIZE value that uploadBufferSize chooses: 64 KiB and 256 MiB.
constexpr long kSmallestBufferSize = 65536;
constexpr long kLargestBufferSize = 268435456;
// Below this much free memory the smallest buffer is used (257 MiB).
constexpr std::uint64_t kSmallMemoryBytes = 269484032;
// Free memory assumed when no MemAvailable line is found. 512 MiB gives log2(0.5) + 1 = 0, so the
// smallest buffer.
constexpr std::uint64_t kUnknownMemoryBytes = 512ULL * 1048576ULL;
// 32 MiB: the buffer grows by this much for each doubling of free memory above 512 MiB.
constexpr double kBufferStep = 33554432.0;

const char* const kUnknownFailureText = "Unknown Error during libcurl operation";

// Writes `bytes` in MiB. With `whole` the value is truncated toward zero (3.7 MiB gives "3");
// otherwise it has two decimals (524288 bytes gives "0.50").
std::string formatMiB(std::int64_t bytes, bool whole)
{
    const double mib = static_cast<double>(bytes) / static_cast<double>(kBytesPerMiB);
    if (whole)
        return std::to_string(static_cast<std::int64_t>(mib));
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", mib);
    return text;
}

// Deleters so that the FILE handles, the easy handle and the MIME form are released on every way
// out of sendForm, exceptions included.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MimeFree {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Write callback that collects the answer body for failureFromAnswer. Returning the full count
// tells libcurl every byte was taken; anything less would fail the transfer.
size_t appendToBody(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The file name a file part is sent with: the path after its last "/" or
// "\".
std::string partFileName(const std::string& path)
{
    // Either separator counts: "out\pack.zip" and "out/pack.zip" both give "pack.zip", and a path
    // with neither is used whole.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Opens a file part's file and learns its size; both are released with the
// transfer.
OpenFile openPartFile(const std::string& path, curl_off_t& size)
{
    OpenFile file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw std::runtime_error("Failed to open file: " + path);
    // The size is found by seeking to the end and back to the start, so the read callback begins
    // at byte 0. libcurl is told this size for the part before any byte is read.
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        throw std::runtime_error("Failed to read file: " + path);
    const off_t end = ftello(file.get());
    if (end < 0 || fseeko(file.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("Failed to read file: " + path);
    size = static_cast<curl_off_t>(end);
    return file;
}

// Every option is checked; a refused one raises with libcurl's own text and code.
template <typename T>
void setOption(CURL* handle, CURLoption option, T value)
{
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK)
        throw Core::LauncherToolException(curl_easy_strerror(code), static_cast<int>(code));
}

int sendForm(const std::string& url, const std::vector<UploadFormField>& fields, int timeoutSecs,
             UploadTextCallback& log)
{
    std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
    if (!handle)
        throw Core::LauncherToolException("Failed to initialize libcurl.", kUploadSetupFailed);

    // Owns the open files for the whole transfer. libcurl gets the raw FILE pointer, not the
    // unique_ptr, so moving elements as the vector grows does not change what the callbacks read.
    // Declared before the form, so the form is freed before the files are closed.
    std::vector<std::pair<OpenFile, std::string>> files;
    // Sum of the file sizes and text lengths, without the multipart headers. It only sizes the
    // send buffer.
    std::int64_t formBytes = 0;
    std::unique_ptr<curl_mime, MimeFree> form(curl_mime_init(handle.get()));
    if (!form)
        throw Core::LauncherToolException("Failed to initialize libcurl.", kUploadSetupFailed);
    for (const UploadFormField& field : fields) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        if (!part)
            throw std::runtime_error("Failed to add the form field " + field.name);
        curl_mime_name(part, field.name.c_str());
        if (field.kind == UploadFormField::kFile) {
            curl_mime_filename(part, partFileName(field.value).c_str());
            curl_off_t size = 0;
            files.emplace_back(openPartFile(field.value, size), field.value);
            formBytes += size;
            // No free callback is given, because the FILE stays owned by `files`. The announced
            // size is the one openPartFile measured.
            curl_mime_data_cb(part, size, readFileCallback, nullptr, nullptr, files.back().first.get());
        } else {
            curl_mime_data(part, field.value.c_str(), CURL_ZERO_TERMINATED);
            formBytes += static_cast<std::int64_t>(field.value.size());
        }
    }

    std::string body;
    // The progress context lives in this stack frame. libcurl calls back only during
    // curl_easy_perform, which returns before the frame ends.
    curlUploadProgressContext progress;
    progress.callback = &log;
    progress.cancelFlag = &uploadCancelFlag;

    CURL* curl = handle.get();
    setOption(curl, CURLOPT_URL, url.c_str());
    setOption(curl, CURLOPT_MIMEPOST, form.get());
    setOption(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSecs));
    setOption(curl, CURLOPT_BUFFERSIZE, uploadBufferSize());
    setOption(curl, CURLOPT_UPLOAD_BUFFERSIZE, uploadSendBufferSize(formBytes));
    setOption(curl, CURLOPT_WRITEFUNCTION, appendToBody);
    setOption(curl, CURLOPT_WRITEDATA, &body);
    setOption(curl, CURLOPT_XFERINFOFUNCTION, uploadProgressCallback);
    setOption(curl, CURLOPT_XFERINFODATA, &progress);
    // libcurl calls the transfer-information callback only once progress is switched on.
    setOption(curl, CURLOPT_NOPROGRESS, 0L);
    // Verification of the peer and host stays libcurl's default (on); only
    // the trusted CAs may be named.
    const std::string caFile = Core::Settings::caFile();
    if (!caFile.empty())
        setOption(curl, CURLOPT_CAINFO, caFile.c_str());

    const CURLcode code = curl_easy_perform(curl);
    // A cancel from the progress callback and CURL_READFUNC_ABORT from readFileCallback both end
    // as CURLE_ABORTED_BY_CALLBACK. A file with its error flag set tells the two apart, so a
    // failed read is reported as an unreadable file rather than as a cancel.
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        for (const auto& [file, path] : files) {
            if (std::ferror(file.get()))
                throw std::runtime_error("Failed to read file: " + path);
        }
    }
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw Core::LauncherToolException("The user has terminated the process.", kUploadCancelled);
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw Core::LauncherToolException("HTTP POST Operation timed out.", kUploadTimedOut);
    if (code != CURLE_OK)
        throw Core::LauncherToolException(curl_easy_strerror(code), static_cast<int>(code));

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == kSuccessStatus || status == kCreatedStatus)
        return 0;
    throw failureFromAnswer(status, body);
}

}  // namespace

std::vector<std::string> nextUploadProgressLines(curlUploadProgressContext& context, std::int64_t total,
                                                 std::int64_t uploaded)
{
    std::vector<std::string> lines;
    // A total of 0 or less yields nothing and leaves the context alone. Trace: lastPercent 3,
    // total 1000 and uploaded 72 give percent 7; the loop adds 4, 5 and 6 at 40, 50 and 60 bytes,
    // then 7 at 72 bytes, and lastPercent becomes 7.
    if (total <= 0)
        return lines;
    // The percent is truncated toward zero, so 99.9 stays 99 and 100 comes only when every byte is
    // sent. A first report at 0 is dropped because lastPercent starts at 0.
    const int percent = static_cast<int>(static_cast<double>(uploaded) * 100.0 / static_cast<double>(total));
    if (percent <= context.lastPercent && percent < kCompletePercent)
        return lines;

    // A report may pass several percents at once (a part larger than one
    // percent of a small form); each one passed is still shown, with the
    // bytes at which it was reached.
    const bool whole = total > kBytesPerMiB;
    // At 100 percent the bound is 100, so the loop fills in every percent up to 99 before the
    // completion line.
    for (int shown = context.lastPercent + 1; shown < std::min(percent, kCompletePercent); ++shown) {
        const auto reached = static_cast<std::int64_t>(static_cast<double>(total) * shown / 100.0);
        lines.push_back("Uploading: " + std::to_string(shown) + "% (" + formatMiB(reached, whole) + "/" +
                        formatMiB(total, whole) + " MB)");
    }
    if (percent < kCompletePercent) {
        lines.push_back("Uploading: " + std::to_string(percent) + "% (" + formatMiB(uploaded, whole) + "/" +
                        formatMiB(total, whole) + " MB)");
    } else if (!context.completionShown) {
        lines.push_back("Upload complete. Waiting for server response...");
        context.completionShown = true;
    }
    // max keeps lastPercent from going back if a later report counts fewer bytes. Once it reaches
    // 100, every later call returns nothing.
    context.lastPercent = std::max(context.lastPercent, percent);
    return lines;
}

int uploadProgressCallback(void* context, std::int64_t, std::int64_t, std::int64_t uploadTotal,
                           std::int64_t uploaded)
{
    auto* progress = static_cast<curlUploadProgressContext*>(context);
    // Returning non-zero makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which sendForm turns
    // into the cancel failure. The flag is checked before any line is shown.
    if (progress->cancelFlag && progress->cancelFlag->load())
        return 1;
    for (const std::string& line : nextUploadProgressLines(*progress, uploadTotal, uploaded)) {
        // A null pointer or an empty std::function drops the line.
        if (progress->callback && *progress->callback)
            (*progress->callback)(line);
    }
    return 0;
}

std::size_t readFileCallback(char* buffer, std::size_t size, std::size_t count, void* stream)
{
    auto* file = static_cast<std::FILE*>(stream);
    const std::size_t read = std::fread(buffer, 1, size * count, file);
    // A read error must not look like the end of the file: the server would
    // get a short part under a size libcurl already announced.
    if (read < size * count && std::ferror(file))
        return CURL_READFUNC_ABORT;
    return read;
}

long uploadBufferSize(std::optional<std::uint64_t> availableBytes)
{
    // Trace: 8 GiB free is 8192 MiB, and log2(8) + 1 = 4 gives 4 * 32 MiB = 128 MiB. 1 GiB gives
    // 32 MiB, and 128 GiB reaches 8 * 32 MiB, the 256 MiB cap.
    const std::uint64_t bytes = availableBytes.value_or(kUnknownMemoryBytes);
    if (bytes < kSmallMemoryBytes)
        return kSmallestBufferSize;
    // Whole MiB. Between 257 and 512 MiB the formula gives zero or less, so the clamp below still
    // returns the smallest size.
    const double mib = static_cast<double>(bytes >> 20);
    const double size = (std::log2(mib / 1024.0) + 1.0) * kBufferStep;
    if (size < static_cast<double>(kSmallestBufferSize))
        return kSmallestBufferSize;
    if (size > static_cast<double>(kLargestBufferSize))
        return kLargestBufferSize;
    // Within the clamp the value is at most 268435456, which fits an int.
    return static_cast<long>(static_cast<int>(size));
}

long uploadSendBufferSize(std::int64_t formBytes)
{
    // Trace: a 100 MiB form gives 1 MiB, a 1 MB form gives 10000 (raised to 16 KiB), and a 1 GiB
    // form is held to 2 MiB. Taking the minimum before the cast keeps the value within long.
    return std::clamp<long>(static_cast<long>(std::min<std::int64_t>(formBytes / 100, kLargestSendBufferSize)),
                            kSmallestSendBufferSize, kLargestSendBufferSize);
}

long uploadBufferSize()
{
    std::optional<std::uint64_t> available;
    // Only a "MemAvailable: N kB" line counts. An unreadable file or a missing line leaves
    // `available` empty, which the other overload takes as 512 MiB.
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kib = 0;
        std::string unit;
        if (fields >> name >> kib >> unit && name == "MemAvailable:" && unit == "kB") {
            available = kib * 1024;
            break;
        }
    }
    return uploadBufferSize(available);
}

Core::LauncherToolException failureFromAnswer(long status, const std::string& body)
{
    Core::KOVAJson answer;
    try {
        // A body that is not JSON, an empty one included, gives the fixed unknown-failure text and
        // code whatever the status.
        answer = Core::KOVAJson::parse(body);
    } catch (const std::exception&) {
        return Core::LauncherToolException(kUnknownFailureText, kUploadUnknownFailure);
    }
    std::string reason;
    // The status stands in for a missing code: 0 would read as success.
    int code = static_cast<int>(status);
    // Any shape other than an object holding an "error" object leaves the reason empty and the
    // status as the code. A code of 0 or one outside int range is passed over, so status 500 with
    // {"error":{"code":0}} yields code 500.
    if (answer.getType() == Core::KOVAJson::Object) {
        Core::KOVAJson error = answer["error"];
        if (error.getType() == Core::KOVAJson::Object) {
            const Core::KOVAJson reasonValue = error["reason"];
            if (reasonValue.getType() == Core::KOVAJson::String)
                reason = reasonValue.asString();
            const Core::KOVAJson codeValue = error["code"];
            if (codeValue.getType() == Core::KOVAJson::Integer) {
                const std::int64_t number = codeValue.asInt64();
                if (number != 0 && number >= INT32_MIN && number <= INT32_MAX)
                    code = static_cast<int>(number);
            }
        }
    }
    // Reached only with a status of 0 and no usable code.
    if (code == 0)
        code = kUploadUnknownFailure;
    return Core::LauncherToolException(reason, code);
}

int postMultipart(const std::string& url, const std::vector<UploadFormField>& fields, int timeoutSecs,
                  UploadTextCallback output, UploadTextCallback log)
{
    (void)output;
    // Called on every post, before sendForm creates the easy handle.
    curl_global_init(CURL_GLOBAL_ALL);
    try {
        return sendForm(url, fields, timeoutSecs, log);
    } catch (const Core::LauncherToolException&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw Core::LauncherToolException(e.what(), kUploadSetupFailed);
    } catch (...) {
        throw Core::LauncherToolException(kUnknownFailureText, kUploadUnknownFailure);
    }
}

}  // namespace KOVA::Service
