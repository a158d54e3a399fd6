/*
 * Implements the shared request behaviour: mirror lookup, the process-wide default identifier
 * provider, JSON body building, launcher URL assembly and conversion of identifier data and
 * std::any values into KOVAJson. buildRequestBody ties these together: it copies parameters_, asks
 * isAppendCommonIdentifier and getCommonIdentifierKey where identifiers go, takes the provider
 * from getCommonIdentifierProvider and stores the serialised text that getRequestBody returns. The
 * two containerToJson overloads call each other to convert nested objects and arrays.
 */
#include "net/protocol_request.h"

#include <cstddef>
#include <utility>

#include "core/logger.h"
#include "core/string_util.h"
#include "net/mirror_table.h"

namespace KOVA::Protocol {

using Core::JsonContainer;
using Core::KOVAJson;
using Core::URL;

// These texts are the JSON member names written by appendCommonIdentifier and
// ICommonIdentifierProviderToMap, so changing one changes the key sent.
const std::string CommonIdentifierKeys::language = "language";
const std::string CommonIdentifierKeys::gameLanguage = "game_language";
const std::string CommonIdentifierKeys::deviceCountry = "device_country";
const std::string CommonIdentifierKeys::kovaCountry = "kova_country";
const std::string CommonIdentifierKeys::serverId = "server_id";
const std::string CommonIdentifierKeys::sdkVersion = "sdk_version";
const std::string CommonIdentifierKeys::timezone = "timezone";
const std::string CommonIdentifierKeys::analyticsId = "analytics_id";
const std::string CommonIdentifierKeys::appVersion = "app_version";
const std::string CommonIdentifierKeys::ageGateU13 = "age_gate_u13";
const std::string CommonIdentifierKeys::languageTag = "language_tag";
const std::string CommonIdentifierKeys::interfaceVersion = "interface_version";

namespace {

using AnyMap = std::map<std::string, std::any>;
using AnyVector = std::vector<std::any>;

std::weak_ptr<ICommonIdentifierProvider>& defaultProvider()
{
    // A function-local static is built on its first call, so it does not depend on the order of
    // static initialisation; it starts empty, and lock() gives null once the provider is gone.
    static std::weak_ptr<ICommonIdentifierProvider> provider;
    return provider;
}

}  // namespace

KOVAURLSet::KOVAURLSet(std::weak_ptr<ICommonIdentifierProvider> identifierProvider,
                       std::unordered_map<ProtocolZone, std::string> zoneUrls)
    : provider(std::move(identifierProvider)), urls(std::move(zoneUrls))
{
}

// ---- ProtocolRequest --------------------------------------------------------

void ProtocolRequest::setUrlParam(const std::map<std::string, std::string>& parameters)
{
    if (&parameters != &urlParameters_)
        urlParameters_ = parameters;
}

std::map<std::string, std::string> ProtocolRequest::getURLParameters() const
{
    return urlParameters_;
}

void ProtocolRequest::setTimeout(std::shared_ptr<Core::HTTPRequest>) const {}

URL ProtocolRequest::getMirrorUrl() const
{
    const URL url = getURL();
    const auto mirrors = URLMirrorDataMap::getMirrorServer();
    const auto found = mirrors.find(url.getHost() + url.getPath());
    // A row with an empty mirror text counts as no row, so the result is never a bare scheme and
    // "://".
    if (found == mirrors.end() || found->second.empty())
        return URL();
    // Only the scheme of the original URL carries over; its query and fragment are not part of the
    // mirror URL.
    return URL(url.getScheme() + "://" + found->second);
}

void ProtocolRequest::setCommonIdentifierProvider(std::weak_ptr<ICommonIdentifierProvider> provider)
{
    identifierProvider_ = std::move(provider);
}

std::weak_ptr<ICommonIdentifierProvider> ProtocolRequest::getCommonIdentifierProvider() const
{
    // A weak pointer that was never set counts as expired, so a request without its own provider
    // uses the default.
    if (!identifierProvider_.expired())
        return identifierProvider_;
    return getDefaultCommonIdentifierProvider();
}

std::weak_ptr<ICommonIdentifierProvider> ProtocolRequest::getDefaultCommonIdentifierProvider()
{
    return defaultProvider();
}

void ProtocolRequest::setDefaultCommonIdentifierProvider(
    std::weak_ptr<ICommonIdentifierProvider> provider)
{
    defaultProvider() = std::move(provider);
}

// ---- ProtocolJsonRequest ----------------------------------------------------

void ProtocolJsonRequest::buildRequestBody()
{
    JsonContainer body(parameters_);
    if (isAppendCommonIdentifier()) {
        const std::string key = getCommonIdentifierKey();
        const std::shared_ptr<ICommonIdentifierProvider> provider =
            getCommonIdentifierProvider().lock();
        if (!key.empty()) {
            JsonContainer nested;
            // A missing key gives an empty std::any, and any value that is not an object fails the
            // cast, so in both cases the identifiers start from an empty object that replaces the
            // value.
            const std::any held = body.get(key);
            if (const auto* members = std::any_cast<AnyMap>(&held)) {
                for (const auto& [name, value] : *members)
                    nested.set(name, value);
            }
            if (provider)
                appendCommonIdentifier(nested, *provider);
            // The member is written back even with no provider: an existing object stays as it
            // was, but a non-object value under the key becomes an empty object.
            body.set(key, nested.root());
        } else if (provider) {
            appendCommonIdentifier(body, *provider);
        }
    }
    // The body is rebuilt from parameters_ on every call, so identifiers added earlier never
    // accumulate, and the text is logged whole, identifiers included.
    requestBody_ = body.serialize();
    Core::Logger::Log("<<request body>>");
    Core::Logger::Log(requestBody_);
}

// ---- Launcher<TResponse> support --------------------------------------------

URL launcherRequestUrl(const std::string& serverUrl, const std::string& path)
{
    URL url(serverUrl);
    if (path.empty())
        return url;
    // Only one leading slash is dropped before splitting. Example: path /apps/a%2Fb/v1 splits into
    // apps, a%2Fb and v1, and the middle piece is appended after decoding as the single segment
    // a/b.
    const std::string pieces = path.front() == '/' ? path.substr(1) : path;
    for (const std::string& piece : Core::StringUtil::splitString(pieces, '/'))
        url.appendPathSegment(Core::percentDecode(piece));
    return url;
}

// ---- common identifiers -----------------------------------------------------

AnyMap ICommonIdentifierProviderToMap(const ICommonIdentifierProvider& provider)
{
    using Keys = CommonIdentifierKeys;
    // Timezone is stored as the container's root map, not converted, unlike in the KOVAJson
    // overload of appendCommonIdentifier.
    return AnyMap{
        {Keys::ageGateU13, provider.isAgeGateU13()},
        {Keys::analyticsId, provider.getAnalyticsId()},
        {Keys::deviceCountry, provider.getDeviceCountry()},
        {Keys::gameLanguage, provider.getGameLanguage()},
        {Keys::kovaCountry, provider.getKovaCountry()},
        {Keys::language, provider.getLanguage()},
        {Keys::sdkVersion, provider.getSdkVersion()},
        {Keys::appVersion, provider.getAppVersion()},
        {Keys::serverId, provider.getServerId()},
        {Keys::timezone, provider.getTimezone().root()},
    };
}

void appendCommonIdentifier(KOVAJson& target, const ICommonIdentifierProvider& provider)
{
    using Keys = CommonIdentifierKeys;
    target[Keys::ageGateU13] = KOVAJson(provider.isAgeGateU13());
    target[Keys::analyticsId] = KOVAJson(provider.getAnalyticsId());
    target[Keys::deviceCountry] = KOVAJson(provider.getDeviceCountry());
    target[Keys::gameLanguage] = KOVAJson(provider.getGameLanguage());
    target[Keys::kovaCountry] = KOVAJson(provider.getKovaCountry());
    target[Keys::language] = KOVAJson(provider.getLanguage());
    target[Keys::sdkVersion] = KOVAJson(provider.getSdkVersion());
    target[Keys::appVersion] = KOVAJson(provider.getAppVersion());
    target[Keys::serverId] = KOVAJson(provider.getServerId());
    // The timezone container is converted entry by entry, so a member of a type containerToJson
    // does not know becomes null.
    target[Keys::timezone] = containerToJson(provider.getTimezone());
    target[Keys::languageTag] = KOVAJson(provider.getLanguage());
    target[Keys::interfaceVersion] = KOVAJson(provider.getInterfaceVersion());
}

void appendCommonIdentifier(JsonContainer& target, ICommonIdentifierProvider& provider)
{
    using Keys = CommonIdentifierKeys;
    target.set(Keys::ageGateU13, provider.isAgeGateU13());
    target.set(Keys::analyticsId, provider.getAnalyticsId());
    target.set(Keys::deviceCountry, provider.getDeviceCountry());
    target.set(Keys::gameLanguage, provider.getGameLanguage());
    target.set(Keys::kovaCountry, provider.getKovaCountry());
    target.set(Keys::language, provider.getLanguage());
    target.set(Keys::sdkVersion, provider.getSdkVersion());
    target.set(Keys::appVersion, provider.getAppVersion());
    target.set(Keys::serverId, provider.getServerId());
    target.set(Keys::timezone, provider.getTimezone().root());
    target.set(Keys::languageTag, provider.getLanguage());
    target.set(Keys::interfaceVersion, provider.getInterfaceVersion());
}

void appendURLparameters(JsonContainer& target, const std::map<std::string, std::string>& parameters)
{
    for (const auto& [key, value] : parameters)
        target.set(key, value);
}

KOVAJson containerToJson(JsonContainer container)
{
    // The result is an object even for an empty container, giving {} rather than null.
    KOVAJson object = KOVAJson::makeObject();
    for (const auto& [key, value] : container.root())
        object[key] = containerToJson(value);
    return object;
}

KOVAJson containerToJson(const std::any& value)
{
    if (!value.has_value())
        return KOVAJson();
    // A null const char* gives Null instead of building a std::string from a null pointer.
    if (const auto* text = std::any_cast<const char*>(&value))
        return *text ? KOVAJson(std::string(*text)) : KOVAJson();
    if (const auto* text = std::any_cast<std::string>(&value))
        return KOVAJson(*text);
    if (const auto* flag = std::any_cast<bool>(&value))
        return KOVAJson(*flag);
    // std::any_cast needs the exact type, so each integer width has its own branch, all widened to
    // std::int64_t.
    if (const auto* number = std::any_cast<int>(&value))
        return KOVAJson(static_cast<std::int64_t>(*number));
    if (const auto* number = std::any_cast<long>(&value))
        return KOVAJson(static_cast<std::int64_t>(*number));
    if (const auto* number = std::any_cast<long long>(&value))
        return KOVAJson(static_cast<std::int64_t>(*number));
    if (const auto* number = std::any_cast<double>(&value))
        return KOVAJson(*number);
    if (const auto* elements = std::any_cast<AnyVector>(&value)) {
        KOVAJson array = KOVAJson::makeArray();
        for (const std::any& element : *elements)
            array.push_back(containerToJson(element));
        return array;
    }
    // An object recurses through the container overload, which calls back here for each member, so
    // nesting depth is bounded only by the stack.
    if (const auto* members = std::any_cast<AnyMap>(&value))
        return containerToJson(JsonContainer(*members));
    return KOVAJson();
}

}  // namespace KOVA::Protocol
