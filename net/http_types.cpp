/*
 * Implements the value types of one exchange: the method text, the status pair, the header set
 * with its case-blind index, the request with chainable setters that return the request itself,
 * and the response and exception holders. HTTPHeader keeps two structures in step: fields_ holds
 * the fields in the order they were first stored, and positions_ maps each lower-cased name to
 * that field's index in fields_. Every lookup and every set() goes through positions_ first.
 */
#include "net/http_types.h"

#include <cstddef>
#include <utility>

#include "core/string_util.h"

namespace KOVA::Core {

const char* methodText(const HTTPMethod& method)
{
    switch (method) {
    case HTTPMethod::Head: return "HEAD";
    case HTTPMethod::Post: return "POST";
    case HTTPMethod::Put: return "PUT";
    case HTTPMethod::Connect: return "CONNECT";
    case HTTPMethod::Options: return "OPTIONS";
    case HTTPMethod::Trace: return "TRACE";
    case HTTPMethod::Patch: return "PATCH";
    default: return "GET";
    }
}

HTTPStatus::HTTPStatus(int statusCode, std::string reason)
    : code(statusCode), message(std::move(reason))
{
}

// ---- HTTPHeader -------------------------------------------------------------

namespace {

// Returns a lowered copy, so the caller's own spelling survives for fields_ while the copy serves
// only as the index key.
std::string lowerName(const std::string& name)
{
    std::string lower = name;
    StringUtil::changeLetterCase(lower, StringUtil::Lower);
    return lower;
}

}  // namespace

HTTPHeader::HTTPHeader(Map fields)
{
    // Fields never outnumber the map's entries, so one reservation covers all the appends.
    fields_.reserve(fields.size());
    // The position recorded is fields_.size() read before the append, which is the index the field
    // lands at; the map was taken by value, so each value can be moved out.
    for (auto& [name, value] : fields) {
        // emplace keeps the first position of names that differ only in case.
        positions_.emplace(lowerName(name), fields_.size());
        fields_.emplace_back(name, std::move(value));
    }
}

HTTPHeader::const_iterator HTTPHeader::find(const std::string& name) const
{
    // Every stored position was taken just before its field was appended, and fields are never
    // removed, so the offset below always stays inside fields_.
    const auto found = positions_.find(lowerName(name));
    if (found == positions_.end())
        return fields_.end();
    return fields_.begin() + static_cast<std::ptrdiff_t>(found->second);
}

void HTTPHeader::set(const std::string& name, const std::string& value)
{
    // The emplace either stores the next index for a new name or leaves the old entry and returns
    // it. For example, set("Host","a") followed by set("HOST","b") yields one field "Host" with
    // value "b" at index 0.
    const auto [position, added] = positions_.emplace(lowerName(name), fields_.size());
    if (added)
        fields_.emplace_back(name, value);
    else
        fields_[position->second].second = value;
}

std::string HTTPHeader::get(const std::string& name) const
{
    const auto it = find(name);
    // A missing field and a field whose value is empty both give "".
    return it == fields_.end() ? std::string() : it->second;
}

// ---- HTTPRequest ------------------------------------------------------------

HTTPRequest::HTTPRequest() : url_(std::make_shared<URL>(std::string())) {}

std::shared_ptr<IURL> HTTPRequest::getURL() const { return url_; }

HTTPRequest& HTTPRequest::setURL(const IURL& url)
{
    // A URL is copied component by component: re-parsing its text would split
    // a path segment that holds "/" (or "?", "#") back into pieces.
    if (const auto* concrete = dynamic_cast<const URL*>(&url))
        url_ = std::make_shared<URL>(*concrete);
    else
        url_ = std::make_shared<URL>(url.toFullString());
    return *this;
}

HTTPMethod HTTPRequest::getMethod() const { return method_; }

HTTPRequest& HTTPRequest::setMethod(const HTTPMethod& method)
{
    method_ = method;
    return *this;
}

HTTPVersion HTTPRequest::getVersion() const { return version_; }

HTTPRequest& HTTPRequest::setVersion(const HTTPVersion& version)
{
    version_ = version;
    return *this;
}

HTTPHeader HTTPRequest::getHeaders() const { return headers_; }

HTTPRequest& HTTPRequest::addHeader(const std::string& name, const std::string& value)
{
    headers_.set(name, value);
    return *this;
}

HTTPRequest& HTTPRequest::setHeaders(const HTTPHeader& headers)
{
    headers_ = headers;
    return *this;
}

std::string HTTPRequest::getBody() const { return body_; }

HTTPRequest& HTTPRequest::setBody(const std::string& body)
{
    body_ = body;
    return *this;
}

int HTTPRequest::getConnectTimeout() const
{
    // The optional tells "never set" apart from a set value, so setConnectTimeout(0) is kept as 0
    // and not replaced by the default of 8.
    return connectTimeout_.value_or(kDefaultConnectTimeoutSeconds);
}

HTTPRequest& HTTPRequest::setConnectTimeout(int seconds)
{
    connectTimeout_ = seconds;
    return *this;
}

int HTTPRequest::getTimeout() const { return timeout_.value_or(kDefaultTimeoutSeconds); }

HTTPRequest& HTTPRequest::setTimeout(int seconds)
{
    timeout_ = seconds;
    return *this;
}

// ---- HTTPResponse -----------------------------------------------------------

HTTPResponse::HTTPResponse(HTTPStatus status, std::shared_ptr<IHTTPRequest> request,
                           HTTPHeader header, std::string body, HTTPVersion version)
    : request_(std::move(request)),
      status_(std::move(status)),
      version_(version),
      header_(std::move(header)),
      body_(std::move(body))
{
}

// Each part is read through the other's getters, which return by value here, so the new response
// holds its own copies; only the request is shared.
HTTPResponse::HTTPResponse(const IHTTPResponse& other)
    : request_(other.getRequest()),
      status_(other.getHTTPStatus()),
      version_(other.getHTTPVersion()),
      header_(other.getHeader()),
      body_(other.getBody())
{
}

// Delegates to the interface constructor, so copying a concrete response takes the same path as
// copying any other IHTTPResponse.
HTTPResponse::HTTPResponse(const HTTPResponse& other)
    : HTTPResponse(static_cast<const IHTTPResponse&>(other))
{
}

HTTPStatus HTTPResponse::getHTTPStatus() const { return status_; }

std::shared_ptr<IHTTPRequest> HTTPResponse::getRequest() const { return request_; }

HTTPVersion HTTPResponse::getHTTPVersion() const { return version_; }

HTTPHeader HTTPResponse::getHeader() const { return header_; }

std::string HTTPResponse::getBody() const { return body_; }

// ---- HTTPClientException ----------------------------------------------------

HTTPClientException::HTTPClientException(const std::string& message, int kind)
    : std::runtime_error(message), kind_(kind)
{
}

}  // namespace KOVA::Core
