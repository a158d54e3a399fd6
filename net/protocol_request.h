// Launcher server requests.
//
// Every call a tool makes to the launcher REST server is an object of a
// request class. What they share lives here:
//   - ProtocolRequest: the abstract request the sender (net/protocol_sender.h)
//     talks to: URL, method, body, headers, URL parameters, the response
//     hook, a time-out hook and the mirror URL;
//   - ProtocolJsonRequest: adds JSON parameters and the step that turns them
//     into a body text;
//   - Launcher<TResponse>: the template of every request class. It fixes
//     everything but the path and the parameters: GET on the server base URL
//     of the chosen environment followed by the request's path, no body, no
//     header, no query; the answer is parsed into a TResponse;
//   - the common-identifier facility, which can add client identifiers to a
//     JSON body. No launcher request asks for it and no provider exists in
//     the tools; it is part of the library's interface.
//
// Writing a request class (Launcher<TResponse> with TResponse derived from
// LauncherResponse): implement setParams and getPath. getPath returns the
// path as it goes on the wire, starting with "/"; every caller-supplied value
// in it (an application id, a version) must go through pathSegment, so that
// "/", "?", "#" or ".." in the value cannot change which endpoint is asked.
//
// Thread: a request is built, sent and read on one thread (the tool's job
// worker). The per-type address cache and the default identifier provider
// are plain statics: touch them from one thread at a time.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/commandline_manager.h"
#include "core/json_container.h"
#include "core/json_value.h"
#include "core/url.h"
#include "net/http_types.h"
#include "platform/machine_info.h"

namespace KOVA::Protocol {

// JSON keys of the common identifiers.
class CommonIdentifierKeys {
public:
    static const std::string language;
    static const std::string gameLanguage;
    static const std::string deviceCountry;
    static const std::string kovaCountry;
    static const std::string serverId;
    static const std::string sdkVersion;
    static const std::string timezone;
    static const std::string analyticsId;
    static const std::string appVersion;
    static const std::string ageGateU13;
    static const std::string languageTag;
    static const std::string interfaceVersion;
};

// Source of the client identifiers a request may add to its body. Held by
// weak pointer: a request never keeps a provider alive.
class ICommonIdentifierProvider {
public:
    virtual bool isAgeGateU13() const = 0;
    virtual std::string getAnalyticsId() const = 0;
    virtual std::string getDeviceCountry() const = 0;
    virtual std::string getGameLanguage() const = 0;
    virtual std::string getKovaCountry() const = 0;
    virtual std::string getLanguage() const = 0;
    virtual std::string getSdkVersion() const = 0;
    virtual std::string getServerId() const = 0;
    virtual std::string getAppVersion() const = 0;
    virtual std::string getInterfaceVersion() const = 0;
    virtual Core::JsonContainer getTimezone() const = 0;
    // Identifiers of the provider's own, outside the fixed set; nothing in
    // the library reads them.
    virtual std::map<std::string, std::any> getCustomIdentifiers() const = 0;

protected:
    ICommonIdentifierProvider() = default;
    ICommonIdentifierProvider(const ICommonIdentifierProvider&) = default;
    ICommonIdentifierProvider(ICommonIdentifierProvider&&) = default;
    ICommonIdentifierProvider& operator=(const ICommonIdentifierProvider&) = default;
    ICommonIdentifierProvider& operator=(ICommonIdentifierProvider&&) = default;
    // Not virtual: providers are never owned through this interface.
    ~ICommonIdentifierProvider() = default;
};

// The services a request may be addressed to.
enum class ProtocolZone : int {
    Launcher = 0,
    Upload = 1,
};

// A provider with the base URL of each zone. Nothing in the tools uses it.
class KOVAURLSet {
public:
    KOVAURLSet() = default;
    KOVAURLSet(std::weak_ptr<ICommonIdentifierProvider> provider,
               std::unordered_map<ProtocolZone, std::string> urls);

    std::weak_ptr<ICommonIdentifierProvider> provider;
    std::unordered_map<ProtocolZone, std::string> urls;
};

class ProtocolRequest {
public:
    virtual Core::URL getURL() const = 0;
    virtual Core::HTTPMethod getMethod() const = 0;
    virtual std::string getBody() const = 0;
    virtual Core::HTTPHeader getHeaders() const = 0;
    // Where the identifiers go in the body; "" means the top level.
    virtual std::string getCommonIdentifierKey() const = 0;
    virtual bool isAppendCommonIdentifier() const = 0;
    // Replaces the URL parameters by a copy of `parameters`.
    virtual void setUrlParam(const std::map<std::string, std::string>& parameters);
    // Stores a value of the request class's own; launcher requests ignore it.
    virtual void setExtraValue(const std::string& key, const std::any& value) = 0;
    // A copy of the URL parameters, which the sender adds as the query.
    virtual std::map<std::string, std::string> getURLParameters() const;
    // Texts of the request class's own; launcher requests give one empty text.
    virtual std::vector<std::string> getExtraTexts() const = 0;
    // Receives the server's answer. Throws what the response class raises
    // while reading it; the request then keeps its previous response.
    virtual void setResponse(std::shared_ptr<Core::IHTTPResponse> response) = 0;
    // Lets a request adjust the HTTP request built for it before it is sent
    // (its time-outs, for example). The base leaves it as it is, so the HTTP
    // client's default time-outs apply.
    virtual void setTimeout(std::shared_ptr<Core::HTTPRequest> request) const;
    // The same request on the mirror host that URLMirrorDataMap lists for
    // this URL's host and path: the request URL's scheme, "://" and the
    // mirror text. The empty URL when none is listed.
    virtual Core::URL getMirrorUrl() const;
    // Builds the body text from the request's parameters.
    virtual void buildRequestBody() = 0;

    void setCommonIdentifierProvider(std::weak_ptr<ICommonIdentifierProvider> provider);
    static std::weak_ptr<ICommonIdentifierProvider> getDefaultCommonIdentifierProvider();
    static void setDefaultCommonIdentifierProvider(std::weak_ptr<ICommonIdentifierProvider> provider);

protected:
    ProtocolRequest() = default;
    ProtocolRequest(const ProtocolRequest&) = default;
    ProtocolRequest(ProtocolRequest&&) = default;
    ProtocolRequest& operator=(const ProtocolRequest&) = default;
    ProtocolRequest& operator=(ProtocolRequest&&) = default;
    // Not virtual: requests are owned through pointers to their own class.
    ~ProtocolRequest() = default;

    // The request's own provider while it lives, else the process-wide
    // default (which may be empty).
    std::weak_ptr<ICommonIdentifierProvider> getCommonIdentifierProvider() const;

private:
    std::map<std::string, std::any> extraValues_;
    std::string extraText_;
    std::map<std::string, std::string> urlParameters_;
    std::weak_ptr<ICommonIdentifierProvider> identifierProvider_;
};

class ProtocolJsonRequest : public ProtocolRequest {
public:
    // Serialises the JSON parameters, with the common identifiers when the
    // request asks for them, into the body text, and writes "<<request body>>"
    // and the text to the debug log. Throws the JSON library's type error
    // for a text value that is not valid UTF-8.
    void buildRequestBody() override;
    virtual ~ProtocolJsonRequest() = default;

    // The text built by buildRequestBody; "" before.
    const std::string& getRequestBody() const { return requestBody_; }

protected:
    // The parameters that buildRequestBody serialises.
    Core::JsonContainer::Map parameters_;

private:
    std::string requestBody_;
};

// The server base URL of the chosen environment followed by `path`: each
// "/"-separated piece of the path, percent-decoded, becomes one path segment,
// so an escaped "/" stays inside its segment.
Core::URL launcherRequestUrl(const std::string& serverUrl, const std::string& path);

template <typename TResponse>
class Launcher : public ProtocolJsonRequest {
public:
    Core::URL getURL() const override
    {
        return launcherRequestUrl(Core::LauncherCommandlineManager::getInstance()->getServerUrl(),
                                  getPath());
    }
    Core::HTTPMethod getMethod() const override { return Core::HTTPMethod::Get; }
    std::string getBody() const override { return std::string(); }
    Core::HTTPHeader getHeaders() const override { return Core::HTTPHeader(); }
    std::string getCommonIdentifierKey() const override { return std::string(); }
    bool isAppendCommonIdentifier() const override { return false; }
    void setExtraValue(const std::string&, const std::any&) override {}
    // Launcher requests carry no query string, whatever setUrlParam stored.
    std::map<std::string, std::string> getURLParameters() const override { return {}; }
    std::vector<std::string> getExtraTexts() const override { return {std::string()}; }
    // Builds a TResponse from the answer and makes it the request's response.
    // Throws what TResponse's constructor raises; the earlier response stays.
    void setResponse(std::shared_ptr<Core::IHTTPResponse> response) override
    {
        response_ = std::make_shared<TResponse>(std::move(response));
    }
    ~Launcher() override { response_.reset(); }

    // Stores the call's parameters in the request class's own members.
    virtual void setParams(const std::vector<std::string>& params) = 0;
    // The wire path, beginning with "/" (see the file comment).
    virtual std::string getPath() const = 0;

    // Replaces the address cache of this request type by the value taken as
    // an unsigned 32-bit number, in decimal.
    virtual void setIP(int address) { ipCache = std::to_string(static_cast<std::uint32_t>(address)); }

    // The local IPv4 address of this machine as an unsigned decimal number
    // (a.b.c.d gives a*2^24 + b*2^16 + c*2^8 + d), looked up once per request
    // type and kept for the process; "2130706433" (127.0.0.1) when the
    // machine has no usable address.
    virtual std::string getIP() const
    {
        if (ipCache.empty()) {
            const unsigned int address =
                Platform::Misc::getIntegerIPAddress(Platform::Misc::getLocalIPaddress());
            ipCache = std::to_string(address);
        }
        return ipCache;
    }

    // The response of the last exchange; empty before one succeeded.
    std::shared_ptr<TResponse> getResponse() const { return response_; }

    // `value` percent-encoded as one path segment: only letters, digits and
    // "-_.~" stay as they are, and "." or ".." is escaped whole.
    static std::string pathSegment(const std::string& value)
    {
        return Core::percentEncodePathSegment(value);
    }

private:
    std::shared_ptr<TResponse> response_;
    inline static std::string ipCache;
};

// The identifiers of a provider as a map: age_gate_u13 (bool), analytics_id,
// device_country, game_language, kova_country, language, sdk_version,
// app_version, server_id (texts) and timezone (object).
std::map<std::string, std::any> ICommonIdentifierProviderToMap(const ICommonIdentifierProvider& provider);

// Sets the twelve identifiers in `target`, replacing members of the same
// name: those of ICommonIdentifierProviderToMap plus language_tag (the
// provider's language) and interface_version. `target` becomes an object.
void appendCommonIdentifier(Core::KOVAJson& target, const ICommonIdentifierProvider& provider);
void appendCommonIdentifier(Core::JsonContainer& target, ICommonIdentifierProvider& provider);

// Sets each pair as a text value, in key order, replacing equal keys.
void appendURLparameters(Core::JsonContainer& target,
                         const std::map<std::string, std::string>& parameters);

// The container as a KOVAJson object, entry by entry.
Core::KOVAJson containerToJson(Core::JsonContainer container);
// One value by the type it holds: const char* and std::string to String,
// bool to Boolean, int, long and long long to Integer, double to Double,
// nullptr or nothing to Null, std::vector<std::any> to Array and
// std::map<std::string, std::any> to Object (recursively); any other type
// (float, unsigned, ...) to Null.
Core::KOVAJson containerToJson(const std::any& value);

}  // namespace KOVA::Protocol
