// HTTPClient: sends one HTTP request through libcurl's easy interface and
// returns status, protocol version, headers and body.
//
// This is the first of the three stages of a server call: the client moves
// bytes, the request sender (net/protocol_sender.h) decides what to send and
// whether to retry, and the response classes (net/launcher_response.h,
// net/response_decoder.h) read the answer. The client knows nothing of the
// launcher protocol.
//
// Transport contract:
//   - TLS peer and host verification are always on; the CA bundle of
//     LAUNCHER_CA_FILE (Core::Settings::caFile) is used when it is set, the
//     system store otherwise.
//   - Limits come from the request: its connect time-out bounds the
//     connection, connect time-out + time-out bound the whole transfer
//     (8 s and 16 s for an untouched request, see HTTPRequest).
//   - A transfer that hits a limit is not an error: it answers with status
//     408 and whatever arrived. HTTP error statuses are ordinary responses.
//   - Every other transport failure raises HTTPClientException carrying an
//     error kind derived from libcurl's result (errorKindOf).
//   - An answer with a header line (the status line included) longer than
//     kMaxHeaderLineBytes is malformed: the transfer is aborted and fails as
//     libcurl's write error, "Network Error! Code: 23", kind 6. The number
//     of header lines is not limited; parsing them is linear.
//
// Thread: every call uses its own easy handle, so calls may run on several
// threads at once. The synchronous calls block for the whole transfer.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "core/singleton.h"
#include "net/http_types.h"

namespace KOVA::Core {

class ThreadPool;

// Receives the results of a data task. No class of the tools implements it;
// it is the streaming side of the client's interface.
class HTTPDataTaskDelegate {
public:
    // The parsed header set, once, before the first data block.
    virtual void onHeader(std::shared_ptr<HTTPHeader> header) = 0;
    // One block of body bytes: `count` elements of `size` bytes at `data`.
    virtual void onData(const char* data, std::size_t size, std::size_t count) = 0;
    // libcurl's transfer counters; any result but 0 aborts the transfer.
    virtual int onProgress(double downloadTotal, double downloaded, double uploadTotal,
                           double uploaded) = 0;
    virtual ~HTTPDataTaskDelegate() = default;
};

template <typename T>
class IHTTPClient {
public:
    virtual std::shared_ptr<IHTTPResponse> request(std::shared_ptr<IHTTPRequest> request) = 0;
    virtual std::future<std::shared_ptr<IHTTPResponse>>
    requestAsync(std::shared_ptr<IHTTPRequest> request) = 0;
    virtual HTTPStatus dataTask(std::shared_ptr<IHTTPRequest> request,
                                std::weak_ptr<HTTPDataTaskDelegate> delegate) = 0;
    virtual std::future<HTTPStatus> dataTaskAsync(std::shared_ptr<IHTTPRequest> request,
                                                  std::weak_ptr<HTTPDataTaskDelegate> delegate) = 0;
    virtual ~IHTTPClient() = default;
};

// Longest header line, line break included, that an answer may carry.
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;

// Error kinds carried by HTTPClientException.
enum HTTPClientErrorKind : int {
    kHttpErrorNone = 0,              // transfer done (a time-out too: status 408)
    kHttpErrorUnsupportedProtocol = 1,
    kHttpErrorFailedInit = 2,
    kHttpErrorMalformedUrl = 3,
    kHttpErrorUploadFailed = 4,
    kHttpErrorReadError = 5,
    kHttpErrorOther = 6,
};

class HTTPClient : public IHTTPClient<HTTPClient>, public Singleton<HTTPClient> {
public:
    // Workers of the client's own pool, which is kept for the interface and
    // never given work.
    static constexpr std::size_t kPoolWorkers = 5;

    // Creates the pool and runs libcurl's global initialisation once per
    // process. A failed initialisation is not reported here; the transfers
    // then fail in libcurl. Use getInstance(): the client is process-wide.
    HTTPClient();
    // Runs libcurl's global clean-up when the initialisation succeeded.
    ~HTTPClient() override;

    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Sends the request and waits for the whole answer.
    // Returns the response; status 408 when the transfer hit a time-out.
    // Throws std::runtime_error "can't init curl" when libcurl gives no easy
    // handle, and HTTPClientException ("Network Error! Code: " + libcurl's
    // result code, kind by errorKindOf) for every other transport failure.
    std::shared_ptr<IHTTPResponse> request(std::shared_ptr<IHTTPRequest> request) override;

    // request() deferred: the transfer runs on the thread that first waits
    // for the future, which also receives request()'s exceptions.
    std::future<std::shared_ptr<IHTTPResponse>>
    requestAsync(std::shared_ptr<IHTTPRequest> request) override;

    // Sends the request and streams the body to the delegate instead of
    // collecting it. The delegate may vanish during the transfer; the rest of
    // the body is then dropped without aborting.
    // Returns the status (408 on a time-out); throws as request().
    HTTPStatus dataTask(std::shared_ptr<IHTTPRequest> request,
                        std::weak_ptr<HTTPDataTaskDelegate> delegate) override;

    // dataTask() on a thread of its own; the delegate is called there.
    std::future<HTTPStatus> dataTaskAsync(std::shared_ptr<IHTTPRequest> request,
                                          std::weak_ptr<HTTPDataTaskDelegate> delegate) override;

    // The error kind of a libcurl result code: 0 for OK and for the time-out
    // (28); 1 unsupported protocol, 2 failed init, 3 malformed URL, 4 upload
    // failed, 5 read error; 6 for every other code.
    static int errorKindOf(int curlResult);

    // The header set of a raw header block (status lines included, in
    // arrival order). Only lines ended by a line feed count; a line without
    // ":" is skipped. The name is the text before the first ":", the value
    // the rest of the line without surrounding blanks and the carriage
    // return; "Name:" with nothing after it gives an empty value. A later
    // header with the same name (letter case ignored) replaces the value and
    // keeps the first spelling.
    static HTTPHeader parseHeaderText(const std::string& headerText);

    // The first word of the reason phrase of the first HTTP/1.x status line
    // in the raw header block; "" when there is none (an HTTP/2 status line
    // has no reason phrase). Exactly: the run of word characters (letters,
    // digits, "_") after the leftmost "HTTP/", digit, any character but CR
    // or LF, digit, blank, three digits, blank that is followed by one.
    // Linear in the text and without recursion, whatever the line length.
    static std::string parseStatusMessage(const std::string& headerText);

private:
    std::shared_ptr<ThreadPool> pool_;
};

}  // namespace KOVA::Core
