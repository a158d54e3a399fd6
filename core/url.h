// One URL split into its components, printed plain or percent-encoded.
//
// Parsing decodes nothing: components hold the characters of the parsed text,
// and encoding happens only when the encoded text is printed. Malformed text
// never raises; whatever the parser finds is stored and the rest stays empty.
// A URL has no internal locking: one object belongs to one thread at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace KOVA::Core {

// Copies ASCII letters, digits and "-", "_", ".", "~"; every other byte
// becomes "%" and two upper-case hex digits.
std::string percentEncode(const std::string& text);

// percentEncode for one path segment that must stay one segment on the wire:
// "/", "?", "#" and every other reserved byte are escaped, and a segment that
// is exactly "." or ".." is written as "%2E" or "%2E%2E", so that neither the
// HTTP library nor the server can resolve it as a dot segment. Use it for any
// caller-supplied value (an application id, a version) placed in a path.
std::string percentEncodePathSegment(const std::string& segment);

// Turns every "%" and the two hex digits after it into one byte (letters of
// either case); "+" stays "+". A "%" not followed by two hex digits (at the
// end of the text, or before other characters) is copied as it is.
std::string percentDecode(const std::string& text);

// The URL interface the HTTP request type accepts.
class IURL {
public:
    // True when toString() equals the text byte for byte.
    virtual bool isEqual(const std::string& text) const = 0;
    virtual bool isEqual(std::string_view text) const = 0;
    // True when both toString() texts are equal after percentDecode, so an
    // escape and the character it stands for compare equal.
    virtual bool isEqual(const IURL& other) const = 0;

    // The plain text: scheme "://" host ":" port "/" segments "?" query "#"
    // fragment, each part present only when not empty.
    virtual std::string toString() const = 0;
    virtual std::string getScheme() const = 0;
    virtual std::string getHost() const = 0;
    virtual std::string getPort() const = 0;
    // "/" + segment for every segment; "" when there is none.
    virtual std::string getPath() const = 0;
    // The value stored under the key; "" when the key is absent.
    virtual std::string getQueryValue(const std::string& key) const = 0;
    // key=value pairs in ascending key order joined by "&"; "" when empty.
    virtual std::string getQueryString() const = 0;
    virtual std::string getFragment() const = 0;
    virtual std::map<std::string, std::string> getQueryParameters() const = 0;

    // Inserts the pair; a key already present keeps its old value.
    virtual void addQueryParameter(const std::string& key, const std::string& value) = 0;
    // Appends one segment as it is; toEncodedString escapes it, so any
    // content (a "/" included) stays one segment on the wire.
    virtual void appendPathSegment(const std::string& segment) = 0;
    virtual void setScheme(const std::string& scheme) = 0;
    virtual void setHost(const std::string& host) = 0;
    virtual void setPort(const std::string& port) = 0;

    // Same text as toString(); the text the constructor from IURL parses.
    virtual std::string toFullString() const = 0;
    // The text handed to the HTTP library: scheme, host, path segments,
    // query keys and values and the fragment percent-encoded (segments with
    // percentEncodePathSegment), the port as it is.
    virtual std::string toEncodedString() const = 0;

    virtual ~IURL() = default;
};

class URL : public IURL {
public:
    URL();
    URL(const std::string& text);
    URL(const char* text);
    URL(const IURL& other);
    URL(const URL& other) = default;
    URL& operator=(const URL& other) = default;
    ~URL() override = default;

    bool isEqual(const std::string& text) const override;
    bool isEqual(std::string_view text) const override;
    bool isEqual(const IURL& other) const override;

    std::string toString() const override;
    std::string getScheme() const override;
    std::string getHost() const override;
    std::string getPort() const override;
    std::string getPath() const override;
    std::string getQueryValue(const std::string& key) const override;
    std::string getQueryString() const override;
    std::string getFragment() const override;
    std::map<std::string, std::string> getQueryParameters() const override;

    void addQueryParameter(const std::string& key, const std::string& value) override;
    void appendPathSegment(const std::string& segment) override;
    void setScheme(const std::string& scheme) override;
    void setHost(const std::string& host) override;
    void setPort(const std::string& port) override;

    std::string toFullString() const override;
    std::string toEncodedString() const override;

private:
    void parse(const std::string& text);
    void parseQueryString(const std::string& text);

    std::string scheme_;
    std::string host_;
    std::string port_;
    std::string fragment_;
    std::vector<std::string> pathSegments_;
    std::map<std::string, std::string> query_;
};

}  // namespace KOVA::Core
