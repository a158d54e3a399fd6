// The value types of one HTTP exchange.
//
// The request sender fills an HTTPRequest and hands it to the HTTP client;
// the client returns an HTTPResponse that the response classes read. These
// types hold data only: all network work is the client's (net/http_client.h).
//
// Ownership: requests and responses are created shared and handed on as
// std::shared_ptr<IHTTPRequest> / std::shared_ptr<IHTTPResponse>; a response
// keeps the request it answers alive. Nothing here locks: one exchange
// belongs to one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/url.h"

namespace KOVA::Core {

// Method of a request. A new request holds 0, which is sent as "GET" like
// every value outside Head..Patch.
enum class HTTPMethod : int {
    Get = 1,
    Head = 2,  // sent without reading a body
    Post = 3,
    Put = 4,
    Connect = 5,
    Options = 6,
    Trace = 7,
    Patch = 8,
};

// The method text the client sends: "GET" for Get and for every value
// outside Head..Patch.
const char* methodText(const HTTPMethod& method);

// Protocol version asked for by a request, or reported for a response.
// None lets the transfer library choose; a response over HTTP/3 or any other
// version also reports None.
enum class HTTPVersion : int {
    None = 0,
    Http1_0 = 1,
    Http1_1 = 2,
    Http2_0 = 3,
};

// A status code with its reason text (which may be empty).
class HTTPStatus {
public:
    static constexpr int RequestTimeout = 408;
    static constexpr int GatewayTimeout = 504;

    HTTPStatus() = default;
    HTTPStatus(int statusCode, std::string reason);

    int code = 0;
    std::string message;
};

// A set of header fields. A name keeps the spelling in which it was first
// stored; every lookup compares names without regard to letter case (the C
// library's tolower of each byte). Fields iterate in the order they were
// first stored (for a set built from a Map, that map's iteration order).
//
// Lookups and set() go through an index by lower-cased name, so each costs
// the same few comparisons however many fields the set holds: a response of
// tens of thousands of header lines parses in linear time. The index is an
// ordered tree rather than a hash, so names chosen to collide cannot slow it.
class HTTPHeader {
public:
    using Map = std::unordered_map<std::string, std::string>;
    using Field = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Field>::const_iterator;

    HTTPHeader() = default;
    // Every entry becomes a field, in the map's iteration order; names that
    // differ only in letter case stay separate fields, and lookups find the
    // first of them.
    explicit HTTPHeader(Map fields);

    // Replaces the value of the field whose name equals `name` (letter case
    // ignored), keeping that field's spelling and place; adds a new field at
    // the end otherwise.
    void set(const std::string& name, const std::string& value);
    // The first field, in iteration order, whose name equals `name` without
    // regard to letter case; end() when there is none.
    const_iterator find(const std::string& name) const;
    // The value of that field; "" when there is none.
    std::string get(const std::string& name) const;

    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
    // Lower-cased name -> position in fields_ of the first field of that name.
    std::map<std::string, std::size_t> positions_;
};

class IHTTPRequest {
public:
    virtual std::shared_ptr<IURL> getURL() const = 0;
    virtual IHTTPRequest& setURL(const IURL& url) = 0;
    virtual HTTPMethod getMethod() const = 0;
    virtual IHTTPRequest& setMethod(const HTTPMethod& method) = 0;
    virtual HTTPVersion getVersion() const = 0;
    virtual IHTTPRequest& setVersion(const HTTPVersion& version) = 0;
    virtual HTTPHeader getHeaders() const = 0;
    virtual IHTTPRequest& addHeader(const std::string& name, const std::string& value) = 0;
    virtual IHTTPRequest& setHeaders(const HTTPHeader& headers) = 0;
    virtual std::string getBody() const = 0;
    virtual IHTTPRequest& setBody(const std::string& body) = 0;
    virtual int getConnectTimeout() const = 0;
    virtual IHTTPRequest& setConnectTimeout(int seconds) = 0;
    virtual int getTimeout() const = 0;
    virtual IHTTPRequest& setTimeout(int seconds) = 0;
    virtual ~IHTTPRequest() = default;
};

// One request: URL, method, version, headers, body and the two time-outs.
// The client gives libcurl the connect time-out as the connection limit and
// the sum of both as the limit of the whole transfer, so an untouched request
// allows 8 seconds to connect and 16 seconds in all.
class HTTPRequest : public IHTTPRequest {
public:
    static constexpr int kDefaultConnectTimeoutSeconds = 8;
    static constexpr int kDefaultTimeoutSeconds = 8;

    // Empty URL, method 0 (sent as GET), HTTP/1.1, no headers, no body,
    // default time-outs.
    HTTPRequest();

    // The request's own URL object.
    std::shared_ptr<IURL> getURL() const override;
    // Copies `url` into a new URL of the request's own: later changes to the
    // argument do not reach the request. A URL is copied with its components
    // as they are, so a path segment holding "/" stays one segment; any other
    // IURL is re-parsed from its toFullString text.
    HTTPRequest& setURL(const IURL& url) override;
    HTTPMethod getMethod() const override;
    HTTPRequest& setMethod(const HTTPMethod& method) override;
    HTTPVersion getVersion() const override;
    HTTPRequest& setVersion(const HTTPVersion& version) override;
    HTTPHeader getHeaders() const override;
    // HTTPHeader::set on the request's headers.
    HTTPRequest& addHeader(const std::string& name, const std::string& value) override;
    HTTPRequest& setHeaders(const HTTPHeader& headers) override;
    std::string getBody() const override;
    HTTPRequest& setBody(const std::string& body) override;
    // The time-out set, else the class default (seconds).
    int getConnectTimeout() const override;
    HTTPRequest& setConnectTimeout(int seconds) override;
    int getTimeout() const override;
    HTTPRequest& setTimeout(int seconds) override;

private:
    std::shared_ptr<URL> url_;
    HTTPMethod method_ = static_cast<HTTPMethod>(0);
    HTTPVersion version_ = HTTPVersion::Http1_1;
    HTTPHeader headers_;
    std::string body_;
    std::optional<int> connectTimeout_;
    std::optional<int> timeout_;
};

class IHTTPResponse {
public:
    virtual HTTPStatus getHTTPStatus() const = 0;
    virtual std::shared_ptr<IHTTPRequest> getRequest() const = 0;
    virtual HTTPVersion getHTTPVersion() const = 0;
    virtual HTTPHeader getHeader() const = 0;
    virtual std::string getBody() const = 0;
    virtual ~IHTTPResponse() = default;
};

// The answer to one request; immutable after construction. The body holds
// the raw bytes received.
class HTTPResponse : public IHTTPResponse {
public:
    HTTPResponse(HTTPStatus status, std::shared_ptr<IHTTPRequest> request, HTTPHeader header,
                 std::string body, HTTPVersion version);
    // Takes the other's request, status, version, header and body through its
    // getters.
    HTTPResponse(const IHTTPResponse& other);
    HTTPResponse(const HTTPResponse& other);
    // Takes the other's parts, leaving it empty: for the one owner of an
    // answer that no one else reads.
    HTTPResponse(HTTPResponse&& other) noexcept = default;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    HTTPStatus getHTTPStatus() const override;
    std::shared_ptr<IHTTPRequest> getRequest() const override;
    HTTPVersion getHTTPVersion() const override;
    HTTPHeader getHeader() const override;
    std::string getBody() const override;
    // The body itself, valid while the response lives: for readers of a
    // large answer that need no copy of their own.
    const std::string& body() const { return body_; }

private:
    std::shared_ptr<IHTTPRequest> request_;
    HTTPStatus status_;
    HTTPVersion version_;
    HTTPHeader header_;
    std::string body_;
};

// A transport failure of the HTTP client. The kind is derived from libcurl's
// result code (see HTTPClient); what() is the message.
class HTTPClientException : public std::runtime_error {
public:
    HTTPClientException(const std::string& message, int kind);

    int getKind() const noexcept { return kind_; }

private:
    int kind_;
};

}  // namespace KOVA::Core
