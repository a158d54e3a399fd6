/*
 * Splits URL text into scheme, host, port, path segments, sorted query map and fragment, and
 * prints them back through composeText with a per-component transform: identity for plain text,
 * percentEncode and percentEncodePathSegment for the encoded text. parse reads the query first,
 * then re-writes it with encoded values into a working copy so that characters inside values
 * cannot be mistaken for the ends of the other components. Every other URL method reads or sets
 * those members directly, and the constructor from IURL goes through its toFullString text.
 */
#include "core/url.h"

#include "core/string_util.h"

namespace KOVA::Core {

namespace {

// A component transform: the identity for plain text, an encoder for the text
// handed to the HTTP library. Plain functions rather than static
// std::function objects, so a URL may be printed from any static initialiser.
using Transform = std::string (*)(const std::string&);

std::string identity(const std::string& text) { return text; }

// The unreserved set of RFC 3986; everything else is escaped.
bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '~';
}

// The map iterates in ascending key order, so output order never follows insertion order; an empty
// value still prints "key=".
std::string joinQuery(const std::map<std::string, std::string>& query, Transform keyTransform,
                      Transform valueTransform)
{
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty())
            out += '&';
        out += keyTransform(key);
        out += '=';
        out += valueTransform(value);
    }
    return out;
}

std::string composePath(const std::vector<std::string>& segments, Transform transform)
{
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += transform(segment);
    }
    return out;
}

}  // namespace

std::string percentEncode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // Example: a space (0x20) becomes "%20".
            out.push_back(kUpperHexDigits[byte >> 4]);
            out.push_back(kUpperHexDigits[byte & 0x0F]);
        }
    }
    return out;
}

std::string percentEncodePathSegment(const std::string& segment)
{
    // "." is unreserved, so percentEncode keeps dot segments; both the HTTP
    // library and servers would resolve them and so change the endpoint.
    if (segment == ".")
        return "%2E";
    if (segment == "..")
        return "%2E%2E";
    return percentEncode(segment);
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two more characters must follow the "%"; otherwise, or when either is not a hex digit,
        // the "%" is copied and scanning goes on from the next character.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high << 4 | low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

URL::URL() { parse(std::string()); }

URL::URL(const std::string& text) { parse(text); }

URL::URL(const char* text) { parse(text == nullptr ? std::string() : std::string(text)); }

URL::URL(const IURL& other) { parse(other.toFullString()); }

void URL::parseQueryString(const std::string& text)
{
    const size_t hash = text.find('#');
    const size_t question = text.find('?');
    // A "?" after the first "#" belongs to the fragment, so such text has no query.
    if (question == std::string::npos || (hash != std::string::npos && question > hash))
        return;
    const size_t end = hash == std::string::npos ? text.size() : hash;
    const std::string queryText = text.substr(question + 1, end - question - 1);
    for (const auto& piece : StringUtil::splitString(queryText, '&')) {
        const size_t equals = piece.find('=');
        const std::string key = piece.substr(0, equals);
        // Pieces with an empty key ("=v", or the empty piece between "&&") are skipped; a piece
        // without "=" stores an empty value.
        if (key.empty())
            continue;
        const std::string value = equals == std::string::npos ? std::string() : piece.substr(equals + 1);
        // emplace keeps the first value of a repeated key.
        query_.emplace(key, value);
    }
}

void URL::parse(const std::string& text)
{
    parseQueryString(text);

    // Query values are re-written encoded, so characters inside them never
    // take part in finding the other components.
    std::string working = text;
    const size_t firstHash = text.find('#');
    const size_t firstQuestion = text.find('?');
    if (firstQuestion != std::string::npos &&
        (firstHash == std::string::npos || firstQuestion < firstHash)) {
        const size_t end = firstHash == std::string::npos ? text.size() : firstHash;
        // Example "h/p?b=1/2&a=x#f" becomes "h/p?a=x&b=1%2F2#f": keys sorted, values encoded, keys
        // as they are.
        working = text.substr(0, firstQuestion + 1) + joinQuery(query_, identity, percentEncode) +
                  text.substr(end);
    }

    std::string head = working;
    const size_t hash = working.find('#');
    if (hash != std::string::npos) {
        // The fragment is all text after the first "#" of the working copy, further "#" included.
        fragment_ = working.substr(hash + 1);
        head = working.substr(0, hash);
    }

    size_t authorityStart = 0;
    const size_t colon = head.find(':');
    // A scheme needs "://" right after the first colon and at least one character after it;
    // "host:8443/p" has no scheme and keeps its colon for the port.
    if (colon != std::string::npos && working.compare(colon, 3, "://") == 0 &&
        working.size() - colon > 3) {
        scheme_ = head.substr(0, colon);
        // An empty scheme, as in "://h", leaves the authority at offset 0.
        if (!scheme_.empty())
            authorityStart = colon + 3;
    }

    // A "?" inside what was taken as the scheme cannot end the authority.
    const size_t question = head.find('?', authorityStart);
    const size_t slash = head.find('/', authorityStart);
    size_t hostPortEnd = head.size();
    bool hasPath = false;
    // The authority ends at the first "?" or "/" after it, whichever comes first; only a "/"
    // starts a path.
    if (question != std::string::npos && (slash == std::string::npos || question < slash)) {
        hostPortEnd = question;
    } else if (slash != std::string::npos) {
        hostPortEnd = slash;
        hasPath = true;
    }

    const std::string hostPort = head.substr(authorityStart, hostPortEnd - authorityStart);
    const size_t portColon = hostPort.find(':');
    // Everything before the first colon is the host and everything after it the port, so "h:1:2"
    // gives port "1:2".
    host_ = hostPort.substr(0, portColon);
    if (portColon != std::string::npos)
        port_ = hostPort.substr(portColon + 1);

    if (hasPath) {
        const size_t pathEnd = question == std::string::npos ? head.size() : question;
        pathSegments_ = StringUtil::splitString(head.substr(slash + 1, pathEnd - slash - 1), '/');
    }
}

namespace {

std::string composeText(const std::string& scheme, const std::string& host, const std::string& port,
                        const std::vector<std::string>& segments,
                        const std::map<std::string, std::string>& query,
                        const std::string& fragment, Transform transform, Transform segmentTransform)
{
    std::string out = transform(scheme);
    if (!out.empty())
        out += "://";
    out += transform(host);
    if (!port.empty()) {
        out += ':';
        // The port is never transformed, not even in the encoded text.
        out += port;
    }
    out += composePath(segments, segmentTransform);
    if (!query.empty()) {
        out += '?';
        out += joinQuery(query, transform, transform);
    }
    if (!fragment.empty()) {
        out += '#';
        out += transform(fragment);
    }
    return out;
}

}  // namespace

bool URL::isEqual(const std::string& text) const { return toString() == text; }

bool URL::isEqual(std::string_view text) const { return toString() == text; }

bool URL::isEqual(const IURL& other) const
{
    // Decoding both sides lets "%41" and "A" compare equal.
    return percentDecode(toString()) == percentDecode(other.toString());
}

std::string URL::toString() const
{
    return composeText(scheme_, host_, port_, pathSegments_, query_, fragment_, identity, identity);
}

std::string URL::getScheme() const { return scheme_; }

std::string URL::getHost() const { return host_; }

std::string URL::getPort() const { return port_; }

std::string URL::getPath() const { return composePath(pathSegments_, identity); }

std::string URL::getQueryValue(const std::string& key) const
{
    const auto found = query_.find(key);
    return found == query_.end() ? std::string() : found->second;
}

std::string URL::getQueryString() const { return joinQuery(query_, identity, identity); }

std::string URL::getFragment() const { return fragment_; }

std::map<std::string, std::string> URL::getQueryParameters() const { return query_; }

void URL::addQueryParameter(const std::string& key, const std::string& value)
{
    query_.emplace(key, value);
}

void URL::appendPathSegment(const std::string& segment) { pathSegments_.push_back(segment); }

void URL::setScheme(const std::string& scheme) { scheme_ = scheme; }

void URL::setHost(const std::string& host) { host_ = host; }

void URL::setPort(const std::string& port) { port_ = port; }

std::string URL::toFullString() const { return toString(); }

std::string URL::toEncodedString() const
{
    // Segments use percentEncodePathSegment so that "." and ".." and any "/" inside a segment
    // reach the server as one literal segment.
    return composeText(scheme_, host_, port_, pathSegments_, query_, fragment_, percentEncode,
                       percentEncodePathSegment);
}

}  // namespace KOVA::Core
