// ProtocolServiceCore<T>: sends one typed request (T, a request class built
// on Launcher<TResponse>) and hands the answer to it.
//
// This is the middle stage of a server call: it turns the request into an
// HTTPRequest, sends it through the process-wide HTTPClient, decides on the
// one mirror retry, and passes the answer to the request, whose response
// class reads it. It neither moves bytes nor reads bodies itself.
//
// Use: one object per server call, on the calling step's stack:
//
//     ProtocolServiceCore<LauncherGameVersion> call;
//     call->setParams({appId});
//     auto response = call.request()->getResponse();
//
// Retry rule: when the first attempt raises HTTPClientException or answers
// anything but 200, and URLMirrorDataMap lists the request's host and path,
// the same request is sent once to the mirror, whose answer (whatever its
// status) is used. Without a mirror, a transport failure is rethrown and an
// error status is handed to the request as it is.
//
// Debug log (Logger::Log; prints only while switched on): "<<request>>" and
// the plain URL of every attempt; "[SDK] Core::HTTPStatus " (or the time-out
// line for 408 and 504) and the status for a first answer that is not 200;
// "[SDK] Core::Try HTTPRequest Fail " and the error kind for a transport
// failure of the first attempt.
//
// Thread: request() blocks the calling thread for the whole exchange (at most
// about twice the client's limits when a mirror is tried).
#pragma once

#include <concepts>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/logger.h"
#include "core/url.h"
#include "net/http_client.h"
#include "net/http_types.h"
#include "net/protocol_request.h"

namespace KOVA::Protocol {

template <typename T>
class ProtocolServiceCore {
public:
    // Creates a default-constructed request.
    ProtocolServiceCore() : request_(std::make_shared<T>()) {}

    // Creates the request from `args` (for request classes that take their
    // parameters at construction).
    template <typename... Args>
        requires(sizeof...(Args) > 0 && std::constructible_from<T, Args...>)
    explicit ProtocolServiceCore(Args&&... args)
        : request_(std::make_shared<T>(std::forward<Args>(args)...))
    {
    }

    ProtocolServiceCore(const ProtocolServiceCore&) = delete;
    ProtocolServiceCore& operator=(const ProtocolServiceCore&) = delete;
    ProtocolServiceCore(ProtocolServiceCore&&) = default;
    ProtocolServiceCore& operator=(ProtocolServiceCore&&) = default;
    ~ProtocolServiceCore() = default;

    // Performs the exchange and returns the request, which then holds its
    // response (getResponse). Calling it again repeats the exchange.
    // Throws HTTPClientException when the first attempt fails in transport
    // and no mirror is listed; any exception of the mirror attempt; any other
    // exception of the HTTP client (std::runtime_error "can't init curl");
    // and what the response class raises while reading the answer (a body
    // that is not JSON, a 400 answer without an error code, cipher text that
    // AES rejects).
    std::shared_ptr<T> request()
    {
        innerRequest();
        return request_;
    }

    std::shared_ptr<T> operator->() const { return request_; }
    const std::shared_ptr<T>& getProtocolRequest() const { return request_; }

private:
    void innerRequest()
    {
        request_->buildRequestBody();
        Core::HTTPClient* client = Core::HTTPClient::getInstance();

        std::shared_ptr<Core::IHTTPResponse> response;
        std::shared_ptr<Core::IHTTPRequest> mirror;
        try {
            response = client->request(toCoreRequest(*request_));
        } catch (const Core::HTTPClientException& failure) {
            Core::Logger::Log("[SDK] Core::Try HTTPRequest Fail ");
            Core::Logger::Log(std::to_string(failure.getKind()));
            mirror = toCoreRequestMirror(*request_);
            if (!mirror)
                throw;
        }

        if (response) {
            const int status = response->getHTTPStatus().code;
            if (status != kSuccessStatus) {
                if (status == Core::HTTPStatus::RequestTimeout ||
                    status == Core::HTTPStatus::GatewayTimeout)
                    Core::Logger::Log(
                        "[SDK] Core::HTTPStatus::RequestTimeout or Core::HTTPStatus::GatewayTimeout");
                else
                    Core::Logger::Log("[SDK] Core::HTTPStatus ");
                Core::Logger::Log(std::to_string(status));
                mirror = toCoreRequestMirror(*request_);
            }
        }

        if (mirror)
            response = client->request(mirror);
        // Handed over: a response class that is the answer's only holder
        // keeps its body without a copy (a long file list).
        request_->setResponse(std::move(response));
    }

    std::shared_ptr<Core::IHTTPRequest> toCoreRequest(const ProtocolRequest& request) const
    {
        Core::URL url = overrideUrl_ ? *overrideUrl_ : request.getURL();
        const auto parameters = request.getURLParameters();
        const auto headers = request.getHeaders();
        const auto body = request.getBody();
        const auto method = request.getMethod();
        return toCoreRequest(std::move(url), method, body, headers, parameters);
    }

    std::shared_ptr<Core::IHTTPRequest> toCoreRequest(Core::URL url, const Core::HTTPMethod& method,
                                                      const std::string body,
                                                      const Core::HTTPHeader& headers,
                                                      std::map<std::string, std::string> parameters) const
    {
        auto httpRequest = std::make_shared<Core::HTTPRequest>();
        for (const auto& [key, value] : parameters)
            url.addQueryParameter(key, value);
        Core::Logger::Log("<<request>>");
        Core::Logger::Log(url.toString());
        httpRequest->setURL(url).setMethod(method).setBody(body).setHeaders(headers);
        request_->setTimeout(httpRequest);
        return httpRequest;
    }

    // The request on its mirror URL, or nothing when none is listed.
    std::shared_ptr<Core::IHTTPRequest> toCoreRequestMirror(const ProtocolRequest& request) const
    {
        const Core::URL mirrorUrl = request.getMirrorUrl();
        if (mirrorUrl.isEqual(Core::URL()))
            return nullptr;
        return toCoreRequest(mirrorUrl, request.getMethod(), request.getBody(), request.getHeaders(),
                             request.getURLParameters());
    }

    static constexpr int kSuccessStatus = 200;

    std::shared_ptr<T> request_;
    std::promise<int> completion_;
    std::optional<Core::URL> overrideUrl_;
};

}  // namespace KOVA::Protocol
