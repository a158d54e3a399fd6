#include "net/launcher_response.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/constants.h"
#include "core/logger.h"
#include "net/response_decoder.h"

namespace KOVA::Protocol {

using Core::HTTPResponse;
using Core::IHTTPResponse;
using Core::JsonContainer;
using Core::KOVAJson;

namespace {

// The text std::map::at raises on the platform the tools were first built
// for; kept so the logs and error texts read the same.
const char* const kMissingKeyText = "invalid map<K, T> key";

// The decoded body parsed by KOVAJson::parse; null for none or for text
// that is not JSON.
KOVAJson bodyValue(const std::optional<std::string>& decoded)
{
    if (!decoded)
        return KOVAJson();
    try {
        return KOVAJson::parse(*decoded);
    } catch (const std::exception&) {
        return KOVAJson();
    }
}

// The body value of a launcher answer, read when first asked for: its
// decoding was logged when the response was built.
KOVAJson launcherBodyValue(const HTTPResponse& response)
{
    return bodyValue(decodeResponseBodyUnlogged(response));
}

// `response` for a response class's HTTPResponse part: taken over, body and
// all, when it is an HTTPResponse that nothing else holds and no parser
// will read; copied otherwise.
HTTPResponse takeOrCopy(const std::shared_ptr<IHTTPResponse>& response, bool readLater)
{
    if (!readLater && response.use_count() == 1) {
        if (auto* answer = dynamic_cast<HTTPResponse*>(response.get()))
            return HTTPResponse(std::move(*answer));
    }
    return HTTPResponse(*response);
}

}  // namespace

// ---- ProtocolJsonResponse ---------------------------------------------------

ProtocolJsonResponse::ProtocolJsonResponse(std::shared_ptr<IHTTPResponse> response,
                                           ContentsParser contentsParser,
                                           BodyJsonParser jsonParser)
    : HTTPResponse(takeOrCopy(response, static_cast<bool>(contentsParser))),
      jsonParser_(std::move(jsonParser))
{
    if (contentsParser)
        contents_ = contentsParser(response);
}

ProtocolJsonResponse::~ProtocolJsonResponse() = default;

JsonContainer ProtocolJsonResponse::getContents() const { return contents_; }

const KOVAJson& ProtocolJsonResponse::getBodyJson() const
{
    if (!body_)
        body_ = jsonParser_ ? jsonParser_(static_cast<const HTTPResponse&>(*this)) : KOVAJson();
    return *body_;
}

void ProtocolJsonResponse::setContent(const JsonContainer& contents)
{
    if (&contents != &contents_)
        contents_ = contents;
}

void ProtocolJsonResponse::setContent(JsonContainer&& contents)
{
    if (&contents != &contents_)
        contents_ = std::move(contents);
}

JsonContainer DefaultResponseParser(const std::shared_ptr<IHTTPResponse>& response)
{
    const std::optional<std::string> decoded = decodeResponseBody(HTTPResponse(*response));
    if (!decoded)
        return JsonContainer();
    return JsonContainer(*decoded);
}

KOVAJson DefaultResponseJsonParser(const HTTPResponse& response)
{
    return bodyValue(decodeResponseBody(response));
}

// ---- LauncherResponse -------------------------------------------------------

LauncherResponse::LauncherResponse(std::shared_ptr<IHTTPResponse> response)
    : ProtocolJsonResponse(std::move(response), nullptr, launcherBodyValue)
{
    // The contents: the checked plain text of an encrypted answer, otherwise
    // the body as received, read where it stands. The body value's decoding,
    // which came next, logged a checked plain text once more; the debug log
    // keeps that.
    if (isEncryptedAnswer(*this)) {
        const std::optional<std::string> decoded = decodeResponseBody(*this);
        setContent(JsonContainer(decoded ? *decoded : body()));
        if (decoded)
            logDecodedBody(*decoded);
    } else {
        setContent(JsonContainer(body()));
    }
    const std::map<std::string, std::any>& contentMap = getContentMap();
    resultCode_ = getHTTPStatus().code;
    if (resultCode_ == kSuccessStatus) {
        success_ = true;
        return;
    }
    if (resultCode_ == kBadRequestStatus) {
        JsonContainer error;
        const auto found = contentMap.find(Core::ResponseKeys::error);
        anyToContainer(found == contentMap.end() ? nullptr : &found->second, error);
        // Only the presence of the code is required; its value is never read,
        // and the result code stays 400.
        if (!error.get(Core::ResponseKeys::code).has_value())
            throw std::out_of_range(kMissingKeyText);
    }
    Core::LauncherLogger::getInstance()->writeLog(Core::LauncherLogger::kError,
                                                  "http error - status code: %d", resultCode_);
    success_ = false;
}

LauncherResponse::~LauncherResponse() = default;

bool LauncherResponse::isSuccess() const { return success_; }

void LauncherResponse::setSuccess(bool success) { success_ = success; }

int LauncherResponse::getResultCode() const { return resultCode_; }

void LauncherResponse::setResultCode(int resultCode) { resultCode_ = resultCode; }

const std::map<std::string, std::any>& LauncherResponse::getContentMap() const
{
    return contents().map();
}

// ---- kind-checked readers ---------------------------------------------------

void anyToInt(const std::any* value, int& out)
{
    const int* held = value ? std::any_cast<int>(value) : nullptr;
    out = held ? *held : 0;
}

void anyToString(const std::any* value, std::string& out)
{
    const std::string* held = value ? std::any_cast<std::string>(value) : nullptr;
    out = held ? *held : std::string();
}

void anyToContainer(const std::any* value, JsonContainer& out)
{
    using Map = std::map<std::string, std::any>;
    const Map* held = value ? std::any_cast<Map>(value) : nullptr;
    out = held ? JsonContainer(*held) : JsonContainer();
}

}  // namespace KOVA::Protocol
