// The response bases of the launcher protocol.
//
// ProtocolJsonResponse is an HTTPResponse with two parsers of the answer:
// one gives the contents (a JsonContainer) and runs when the response is
// built, the other the body as a KOVAJson value and runs when the body value
// is first asked for (a file list of a hundred thousand files would
// otherwise be held twice). LauncherResponse is the base of every response
// class of the tools: it takes the contents, sets the success flag (status
// 200) and the result code (the status), insists on an error code in a 400
// answer and records every other status in the daily log file.
//
// Where the contents come from: the body as received, or, for an encrypted
// answer whose signature checks, the decoded plain text
// (net/response_decoder.h). An encrypted answer that does not check is read
// as received, which fails as text that is not JSON.
//
// Failure: the constructors raise what their parsers raise; no response
// object exists then and the request keeps its previous response. An HTTP
// error status is no exception.
//
// Thread: built and read on the thread that sent the request.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json_container.h"
#include "core/json_value.h"
#include "net/http_types.h"

namespace KOVA::Protocol {

using ContentsParser = std::function<Core::JsonContainer(std::shared_ptr<Core::IHTTPResponse>)>;
using BodyJsonParser = std::function<Core::KOVAJson(const Core::HTTPResponse&)>;

class ProtocolJsonResponse : public Core::HTTPResponse {
public:
    // Copies the answer (or takes it over, when it is an HTTPResponse that
    // no one else holds and there is no contents parser), then runs the
    // contents parser over `response`; the
    // JSON parser runs over this object's HTTPResponse part on the first
    // getBodyJson. An empty parser leaves empty contents or a null body.
    // Throws whatever the contents parser throws.
    ProtocolJsonResponse(std::shared_ptr<Core::IHTTPResponse> response,
                         ContentsParser contentsParser, BodyJsonParser jsonParser);
    ProtocolJsonResponse(const ProtocolJsonResponse& other) = default;
    ~ProtocolJsonResponse() override;

    // A copy of the contents.
    Core::JsonContainer getContents() const;
    // The body value; null when no JSON parser was given or it found none.
    // Parsed on the first call; throws whatever the JSON parser throws.
    const Core::KOVAJson& getBodyJson() const;

protected:
    // Replaces the contents by a copy of `contents`.
    void setContent(const Core::JsonContainer& contents);
    void setContent(Core::JsonContainer&& contents);
    // The contents themselves, for a derived class that reads them once.
    const Core::JsonContainer& contents() const { return contents_; }

private:
    std::string extraText_;
    Core::JsonContainer contents_;
    mutable std::optional<Core::KOVAJson> body_;  // once parsed
    BodyJsonParser jsonParser_;
};

// The decoded body parsed as JSON; an empty container when the decoder
// gives nothing. Throws the JSON library's parse error for decoded text that
// is not JSON, and the decoder's exceptions.
Core::JsonContainer DefaultResponseParser(const std::shared_ptr<Core::IHTTPResponse>& response);

// The decoded body parsed by KOVAJson::parse; null when the decoder gives
// nothing or the text is not JSON. Throws the decoder's exceptions (a cipher
// text that AES rejects).
Core::KOVAJson DefaultResponseJsonParser(const Core::HTTPResponse& response);

class LauncherResponse : public ProtocolJsonResponse {
public:
    static constexpr int kSuccessStatus = 200;
    static constexpr int kBadRequestStatus = 400;

    // Reads the answer: contents (see the file comment), body value
    // (DefaultResponseJsonParser, when first asked for; the answer is
    // decoded and logged here as it would be for it, so the debug log
    // holds a checked plain text twice), result code = status, success = status
    // 200. Every other status writes "http error - status code: N" to the
    // daily log file at the error level.
    // Throws the JSON library's parse error when the contents are not JSON
    // (an HTML error page, an encrypted body that does not check),
    // std::out_of_range "invalid map<K, T> key" for a 400 answer without an
    // "error" object holding a "code" (of any kind), the cryptography library's
    // exception for cipher text that AES rejects, and the log writer's
    // exceptions (std::filesystem::filesystem_error, std::ios_base::failure).
    explicit LauncherResponse(std::shared_ptr<Core::IHTTPResponse> response);
    ~LauncherResponse() override;

    bool isSuccess() const;
    void setSuccess(bool success);
    // The HTTP status, unless a response class stored a code of its own.
    int getResultCode() const;
    void setResultCode(int resultCode);
    // The contents as they were when the response was built; valid while
    // the response lives.
    const std::map<std::string, std::any>& getContentMap() const;

private:
    bool success_ = false;
    int resultCode_ = -1;
};

// Kind-checked readers of a content value; none of them raises.
// `out` = the int held; 0 when `value` is null or holds another type (a
// JSON integer outside the int range is held as long long and gives 0).
void anyToInt(const std::any* value, int& out);
// `out` = the std::string held; "" otherwise.
void anyToString(const std::any* value, std::string& out);
// `out` = a container over the object held; empty otherwise.
void anyToContainer(const std::any* value, Core::JsonContainer& out);

}  // namespace KOVA::Protocol
