#include "net/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "core/thread_pool.h"

namespace KOVA::Core {

namespace {

// Set once libcurl's global initialisation has succeeded; the clean-up runs
// only then.
std::atomic<bool> curlGlobalReady{false};

size_t appendToString(char* data, size_t size, size_t count, void* target)
{
    if (target == nullptr)
        return 0;
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Receives one whole header line (status lines included) per call, as
// libcurl hands them over, and keeps it for parsing. A line longer than
// kMaxHeaderLineBytes is a malformed answer: returning less than was given
// makes libcurl abort the transfer with CURLE_WRITE_ERROR.
size_t appendHeaderLine(char* data, size_t size, size_t count, void* target)
{
    const size_t length = size * count;
    if (target == nullptr || length > kMaxHeaderLineBytes)
        return 0;
    static_cast<std::string*>(target)->append(data, length);
    return length;
}

// Frees the header list and owns the body copy of one transfer.
struct TransferBuffers {
    curl_slist* headerList = nullptr;
    std::vector<char> body;

    TransferBuffers() = default;
    TransferBuffers(const TransferBuffers&) = delete;
    TransferBuffers& operator=(const TransferBuffers&) = delete;
    ~TransferBuffers() { curl_slist_free_all(headerList); }
};

long curlHttpVersion(HTTPVersion version)
{
    switch (version) {
    case HTTPVersion::Http1_0: return CURL_HTTP_VERSION_1_0;
    case HTTPVersion::Http1_1: return CURL_HTTP_VERSION_1_1;
    case HTTPVersion::Http2_0: return CURL_HTTP_VERSION_2_0;
    default: return CURL_HTTP_VERSION_NONE;
    }
}

HTTPVersion reportedVersion(long curlVersion)
{
    switch (curlVersion) {
    case CURL_HTTP_VERSION_1_0: return HTTPVersion::Http1_0;
    case CURL_HTTP_VERSION_1_1: return HTTPVersion::Http1_1;
    case CURL_HTTP_VERSION_2_0:
    case CURL_HTTP_VERSION_2TLS:
    case CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE: return HTTPVersion::Http2_0;
    default: return HTTPVersion::None;
    }
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// State of one transfer: the easy handle, the raw header text received so
// far and, once parsed, the header set. Owns the handle.
struct curlRequestContext {
    CURL* handle = nullptr;
    std::string headerText;
    std::shared_ptr<HTTPHeader> headers;
    bool headersParsed = false;

    // Throws std::runtime_error "can't init curl" when libcurl gives no
    // handle.
    curlRequestContext() : handle(curl_easy_init())
    {
        if (handle == nullptr)
            throw std::runtime_error("can't init curl");
    }
    curlRequestContext(const curlRequestContext&) = delete;
    curlRequestContext& operator=(const curlRequestContext&) = delete;
    virtual ~curlRequestContext() { curl_easy_cleanup(handle); }
};

// A data task's transfer: adds the delegate that receives the body.
struct curlHTTPDownloadContext : curlRequestContext {
    explicit curlHTTPDownloadContext(std::weak_ptr<HTTPDataTaskDelegate> target)
        : delegate(std::move(target))
    {
    }
    ~curlHTTPDownloadContext() override = default;

    std::weak_ptr<HTTPDataTaskDelegate> delegate;
};

namespace {

// Applies the request to the context's handle in a fixed order and performs
// the transfer. Returns libcurl's result code.
CURLcode performRequest(curlRequestContext& context, const IHTTPRequest& request)
{
    CURL* curl = context.handle;
    TransferBuffers buffers;

    curl_easy_setopt(curl, CURLOPT_CRLF, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context.headerText);

    const HTTPMethod method = request.getMethod();
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText(method));
    if (method == HTTPMethod::Head)
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);

    const long connectTimeout = request.getConnectTimeout();
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeout);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, connectTimeout + request.getTimeout());

    const std::string url = request.getURL()->toEncodedString();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());

    const HTTPHeader headers = request.getHeaders();
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(buffers.headerList, line.c_str());
        if (extended == nullptr)
            throw std::bad_alloc();
        buffers.headerList = extended;
    }
    if (buffers.headerList != nullptr)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, buffers.headerList);

    const std::string body = request.getBody();
    if (!body.empty()) {
        buffers.body.assign(body.begin(), body.end());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(buffers.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, buffers.body.data());
    }

    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, curlHttpVersion(request.getVersion()));

    // Peer and host verification stay on whatever libcurl's build defaults
    // are; only the trust anchors may be replaced.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = Settings::caFile();
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());

    return curl_easy_perform(curl);
}

// Reads the status code and applies the time-out and failure rules shared
// by request() and dataTask(). Returns the status code.
int statusAfterTransfer(CURL* curl, CURLcode result)
{
    long statusCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &statusCode);
    if (result == CURLE_OPERATION_TIMEDOUT)
        return HTTPStatus::RequestTimeout;
    const int kind = HTTPClient::errorKindOf(result);
    if (kind != kHttpErrorNone)
        throw HTTPClientException("Network Error! Code: " + std::to_string(static_cast<int>(result)),
                                  kind);
    return static_cast<int>(statusCode);
}

size_t deliverData(char* data, size_t size, size_t count, void* userData)
{
    auto* context = static_cast<curlHTTPDownloadContext*>(userData);
    if (auto delegate = context->delegate.lock()) {
        if (!context->headersParsed) {
            context->headers =
                std::make_shared<HTTPHeader>(HTTPClient::parseHeaderText(context->headerText));
            context->headersParsed = true;
            delegate->onHeader(context->headers);
        }
        delegate->onData(data, size, count);
    }
    return size * count;
}

int deliverProgress(void* userData, curl_off_t downloadTotal, curl_off_t downloaded,
                    curl_off_t uploadTotal, curl_off_t uploaded)
{
    auto* context = static_cast<curlHTTPDownloadContext*>(userData);
    if (auto delegate = context->delegate.lock())
        return delegate->onProgress(static_cast<double>(downloadTotal),
                                    static_cast<double>(downloaded),
                                    static_cast<double>(uploadTotal),
                                    static_cast<double>(uploaded));
    return 0;
}

}  // namespace

HTTPClient::HTTPClient() : pool_(std::make_shared<ThreadPool>(kPoolWorkers))
{
    if (!curlGlobalReady.load() && curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK)
        curlGlobalReady.store(true);
}

HTTPClient::~HTTPClient()
{
    if (curlGlobalReady.exchange(false))
        curl_global_cleanup();
}

std::shared_ptr<IHTTPResponse> HTTPClient::request(std::shared_ptr<IHTTPRequest> request)
{
    curlRequestContext context;
    std::string body;
    curl_easy_setopt(context.handle, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(context.handle, CURLOPT_WRITEDATA, &body);

    const CURLcode result = performRequest(context, *request);
    const int statusCode = statusAfterTransfer(context.handle, result);

    long curlVersion = 0;
    curl_easy_getinfo(context.handle, CURLINFO_HTTP_VERSION, &curlVersion);

    context.headers = std::make_shared<HTTPHeader>(parseHeaderText(context.headerText));
    context.headersParsed = true;

    return std::make_shared<HTTPResponse>(
        HTTPStatus(statusCode, parseStatusMessage(context.headerText)), request, *context.headers,
        std::move(body), reportedVersion(curlVersion));
}

std::future<std::shared_ptr<IHTTPResponse>>
HTTPClient::requestAsync(std::shared_ptr<IHTTPRequest> request)
{
    return std::async(std::launch::deferred,
                      [this, request] { return this->request(request); });
}

HTTPStatus HTTPClient::dataTask(std::shared_ptr<IHTTPRequest> request,
                                std::weak_ptr<HTTPDataTaskDelegate> delegate)
{
    curlHTTPDownloadContext context(std::move(delegate));
    curl_easy_setopt(context.handle, CURLOPT_WRITEFUNCTION, deliverData);
    curl_easy_setopt(context.handle, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(context.handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(context.handle, CURLOPT_XFERINFOFUNCTION, deliverProgress);
    curl_easy_setopt(context.handle, CURLOPT_XFERINFODATA, &context);

    const CURLcode result = performRequest(context, *request);
    const int statusCode = statusAfterTransfer(context.handle, result);
    return HTTPStatus(statusCode, parseStatusMessage(context.headerText));
}

std::future<HTTPStatus> HTTPClient::dataTaskAsync(std::shared_ptr<IHTTPRequest> request,
                                                  std::weak_ptr<HTTPDataTaskDelegate> delegate)
{
    return std::async(std::launch::async, [this, request, delegate] {
        return this->dataTask(request, delegate);
    });
}

int HTTPClient::errorKindOf(int curlResult)
{
    switch (curlResult) {
    case CURLE_OK:
    case CURLE_OPERATION_TIMEDOUT: return kHttpErrorNone;
    case CURLE_UNSUPPORTED_PROTOCOL: return kHttpErrorUnsupportedProtocol;
    case CURLE_FAILED_INIT: return kHttpErrorFailedInit;
    case CURLE_URL_MALFORMAT: return kHttpErrorMalformedUrl;
    case CURLE_UPLOAD_FAILED: return kHttpErrorUploadFailed;
    case CURLE_READ_ERROR: return kHttpErrorReadError;
    default: return kHttpErrorOther;
    }
}

HTTPHeader HTTPClient::parseHeaderText(const std::string& headerText)
{
    HTTPHeader headers;
    const std::string_view text(headerText);
    std::size_t lineStart = 0;
    for (std::size_t lineFeed = text.find('\n'); lineFeed != std::string_view::npos;
         lineFeed = text.find('\n', lineStart)) {
        std::string_view line = text.substr(lineStart, lineFeed - lineStart);
        lineStart = lineFeed + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        headers.set(std::string(line.substr(0, colon)),
                    std::string(trimBlanks(line.substr(colon + 1))));
    }
    return headers;
}

namespace {

// Character classes of the status-line pattern, as the C locale has them.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isWordChar(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Length of the prefix "HTTP/" digit, any character but CR or LF, digit,
// blank, three digits, blank at text[at..]; 0 when it is not there.
std::size_t statusPrefixAt(std::string_view text, std::size_t at)
{
    constexpr std::string_view kProtocol = "HTTP/";
    constexpr std::size_t kLength = 13;  // "HTTP/1.1 200 "
    if (text.size() - at < kLength || text.compare(at, kProtocol.size(), kProtocol) != 0)
        return 0;
    const std::string_view rest = text.substr(at + kProtocol.size(), kLength - kProtocol.size());
    const bool matches = isDigit(rest[0]) && rest[1] != '\n' && rest[1] != '\r' &&
                         isDigit(rest[2]) && isBlank(rest[3]) && isDigit(rest[4]) &&
                         isDigit(rest[5]) && isDigit(rest[6]) && isBlank(rest[7]);
    return matches ? kLength : 0;
}

}  // namespace

std::string HTTPClient::parseStatusMessage(const std::string& headerText)
{
    // The leftmost place where the status prefix is followed by at least one
    // word character gives the run of word characters there. One pass over
    // the text: the prefix has a fixed length and the word ends at the first
    // other character, so no input makes this more than linear.
    const std::string_view text(headerText);
    for (std::size_t at = text.find("HTTP/"); at != std::string_view::npos;
         at = text.find("HTTP/", at + 1)) {
        const std::size_t prefix = statusPrefixAt(text, at);
        if (prefix == 0)
            continue;
        const std::size_t wordStart = at + prefix;
        std::size_t wordEnd = wordStart;
        while (wordEnd < text.size() && isWordChar(text[wordEnd]))
            ++wordEnd;
        if (wordEnd > wordStart)
            return std::string(text.substr(wordStart, wordEnd - wordStart));
    }
    return std::string();
}

}  // namespace KOVA::Core
