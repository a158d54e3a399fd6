/*
 * Tests URL parsing, building, copying, percent-encoding and comparison. Each parse case checks
 * every getter plus toString and toFullString against a table, using segmentsOf to rebuild the
 * path segments from getPath so empty segments can be seen. Query parameters behave as a
 * key-ordered map where the first value for a key wins, so printed queries come out sorted. The
 * encoding tests cover percentEncode, percentEncodePathSegment and toEncodedString, and the
 * decoding tests show that malformed escapes are copied through unchanged.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using KOVA::Core::IURL;
using KOVA::Core::URL;
using KOVA::Core::percentDecode;
using KOVA::Core::percentEncode;
using KOVA::Core::percentEncodePathSegment;
using Query = std::map<std::string, std::string>;

// Segments as stored: getPath joins them, so an empty segment shows as "//".
std::vector<std::string> segmentsOf(const URL& url)
{
    std::vector<std::string> segments;
    const std::string path = url.getPath();
    // An empty path means no segments, whereas "/" yields one empty segment.
    if (path.empty())
        return segments;
    // Starting at 1 skips the leading '/': "/a//b" splits into "a", "", "b".
    size_t start = 1;
    while (true) {
        const size_t next = path.find('/', start);
        // When no '/' follows, npos as the length takes the rest of the path as the last segment.
        segments.push_back(path.substr(start, next == std::string::npos ? std::string::npos : next - start));
        if (next == std::string::npos)
            return segments;
        start = next + 1;
    }
}

TEST(URLParse, SplitsIntoComponents)
{
    struct Case {
        const char* name;
        std::string text;
        std::string scheme, host, port;
        std::vector<std::string> segments;
        Query query;
        std::string fragment;
        std::string printed;
    };
    // Notable rows: a trailing slash is dropped but a lone "/" keeps one empty segment. Text
    // without a scheme reads "host:port" as host and port. The port is not checked for digits. A
    // query value may contain "://" and ':' without moving the host. A '?' after '#' belongs to
    // the fragment.
    const Case cases[] = {
        {"base URL and request path", "https://dev-api.launcher.localhost/apps/game_01/versions/1.0.2/platform/W",
         "https", "dev-api.launcher.localhost", "", {"apps", "game_01", "versions", "1.0.2", "platform", "W"},
         {}, "", "https://dev-api.launcher.localhost/apps/game_01/versions/1.0.2/platform/W"},
        {"host with port", "https://api.launcher.localhost:8443/versions/2", "https", "api.launcher.localhost",
         "8443", {"versions", "2"}, {}, "", "https://api.launcher.localhost:8443/versions/2"},
        {"trailing slash is lost", "https://h/a/", "https", "h", "", {"a"}, {}, "", "https://h/a"},
        {"lone slash is one empty segment", "https://h/", "https", "h", "", {""}, {}, "", "https://h/"},
        {"double slash keeps an empty segment", "http://h/a//b", "http", "h", "", {"a", "", "b"}, {}, "",
         "http://h/a//b"},
        {"query right after host", "https://h?b=2&a=1", "https", "h", "", {}, {{"a", "1"}, {"b", "2"}}, "",
         "https://h?a=1&b=2"},
        {"host and port without scheme", "localhost:8443", "", "localhost", "8443", {}, {}, "", "localhost:8443"},
        {"host, port and path without scheme", "localhost:8443/x", "", "localhost", "8443", {"x"}, {}, "",
         "localhost:8443/x"},
        {"empty port", "http://h:/x", "http", "h", "", {"x"}, {}, "", "http://h/x"},
        {"port is not validated", "http://h:abc/x", "http", "h", "abc", {"x"}, {}, "", "http://h:abc/x"},
        {"first key wins", "http://h/p?k=1&k=2", "http", "h", "", {"p"}, {{"k", "1"}}, "", "http://h/p?k=1"},
        {"value keeps further equals signs", "http://h/p?token=a=b", "http", "h", "", {"p"},
         {{"token", "a=b"}}, "", "http://h/p?token=a=b"},
        {"empty pieces and empty keys skipped", "http://h/p?=x&&k&", "http", "h", "", {"p"}, {{"k", ""}}, "",
         "http://h/p?k="},
        {"value holding a URL does not move the host", "http://h?next=https://x:1/y#top", "http", "h", "", {},
         {{"next", "https://x:1/y"}}, "top", "http://h?next=https://x:1/y#top"},
        {"fragment after query", "http://h/p?x=1#frag", "http", "h", "", {"p"}, {{"x", "1"}}, "frag",
         "http://h/p?x=1#frag"},
        {"question mark after hash is fragment", "http://h/p#a?b=1", "http", "h", "", {"p"}, {}, "a?b=1",
         "http://h/p#a?b=1"},
        {"launch url scheme", "kovalauncher://launch?envi=DEV&app_id=game", "kovalauncher", "launch", "", {},
         {{"app_id", "game"}, {"envi", "DEV"}}, "", "kovalauncher://launch?app_id=game&envi=DEV"},
        {"empty text", "", "", "", "", {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const URL url(c.text);
        EXPECT_EQ(url.getScheme(), c.scheme);
        EXPECT_EQ(url.getHost(), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_EQ(segmentsOf(url), c.segments);
        EXPECT_EQ(url.getQueryParameters(), c.query);
        EXPECT_EQ(url.getFragment(), c.fragment);
        // The two printers agree on every row here, query and fragment included.
        EXPECT_EQ(url.toString(), c.printed);
        EXPECT_EQ(url.toFullString(), c.printed);
    }
}

TEST(URLParse, ConstructorsAgree)
{
    const std::string text = "https://h:1/a/b?k=v#f";
    const URL fromString(text);
    const URL fromChars(text.c_str());
    const IURL& asInterface = fromString;
    // Building from an IURL reference reproduces the same text as the original.
    const URL fromInterface(asInterface);
    EXPECT_EQ(fromChars.toString(), text);
    EXPECT_EQ(fromInterface.toString(), text);
    // A default-constructed URL prints as an empty string.
    EXPECT_EQ(URL().toString(), "");
}

TEST(URLQuery, PrintsInKeyOrderAndKeepsFirstValue)
{
    URL url("https://h/p");
    url.addQueryParameter("zeta", "1");
    url.addQueryParameter("alpha", "2");
    url.addQueryParameter("Mid", "3");
    // This second value for "alpha" is ignored. Keys print in byte order, so the upper-case "Mid"
    // comes before "alpha".
    url.addQueryParameter("alpha", "replaced?");
    EXPECT_EQ(url.getQueryString(), "Mid=3&alpha=2&zeta=1");
    EXPECT_EQ(url.getQueryValue("alpha"), "2");
    // A key that is absent gives an empty string, not an error.
    EXPECT_EQ(url.getQueryValue("absent"), "");
    EXPECT_EQ(url.toString(), "https://h/p?Mid=3&alpha=2&zeta=1");
    EXPECT_EQ(URL("https://h").getQueryString(), "");
}

TEST(URLBuild, SettersAndSegmentsCompose)
{
    URL url;
    url.setScheme("https");
    url.setHost("upload.launcher.localhost");
    url.setPort("8443");
    url.appendPathSegment("apps");
    url.appendPathSegment("game 1");
    // toString prints segments raw; only toEncodedString turns the space into %20.
    EXPECT_EQ(url.toString(), "https://upload.launcher.localhost:8443/apps/game 1");
    EXPECT_EQ(url.getPath(), "/apps/game 1");
    EXPECT_EQ(url.toEncodedString(), "https://upload.launcher.localhost:8443/apps/game%201");

    url.setHost("mirror.localhost");
    // An empty port removes the ':' from the printed text.
    url.setPort("");
    EXPECT_EQ(url.toString(), "https://mirror.localhost/apps/game 1");
}

TEST(URLCopy, CopiesAreIndependent)
{
    URL original("https://h/a?k=v");
    // The copy constructor and the assignment below each give a URL whose later changes leave the
    // original as it was.
    URL copy(original);
    copy.appendPathSegment("b");
    copy.addQueryParameter("x", "y");
    URL assigned;
    assigned = original;
    assigned.setHost("other");
    EXPECT_EQ(original.toString(), "https://h/a?k=v");
    EXPECT_EQ(copy.toString(), "https://h/a/b?k=v&x=y");
    EXPECT_EQ(assigned.toString(), "https://other/a?k=v");
}

TEST(URLEncode, EncodesEverythingButUnreservedBytes)
{
    struct Case {
        const char* name;
        std::string plain, encoded;
    };
    // Only A-Z, a-z, 0-9 and "-_.~" are kept; every other byte, '%' and '+' included, becomes %XX
    // with upper-case hex. percentDecode reverses each row exactly.
    const Case cases[] = {
        {"unreserved kept", "AZaz09-_.~", "AZaz09-_.~"},
        {"reserved and percent", " /:?#&=%+", "%20%2F%3A%3F%23%26%3D%25%2B"},
        {"zero byte", std::string("a\0b", 3), "a%00b"},
        {"utf-8 bytes", "\xC3\xA9", "%C3%A9"},
        {"high byte upper-case hex", "\xFF", "%FF"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percentEncode(c.plain), c.encoded);
        EXPECT_EQ(percentDecode(c.encoded), c.plain);
    }
}

TEST(URLEncode, PathSegmentStaysOneSegment)
{
    struct Case {
        std::string segment, encoded;
    };
    // Segments that are exactly "." or ".." are fully encoded so they cannot act as dot segments,
    // while dots inside longer segments stay ("..." and "..%2Fapps"). '/', '?', '=' and '#' are
    // escaped so the segment cannot split or end the path.
    const Case cases[] = {
        {"game_01", "game_01"},
        {"1.0.2", "1.0.2"},
        {"a/b", "a%2Fb"},
        {"x?y=1", "x%3Fy%3D1"},
        {"x#y", "x%23y"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"../apps", "..%2Fapps"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(percentEncodePathSegment(c.segment), c.encoded);

        URL url("https://h/apps");
        url.appendPathSegment(c.segment);
        url.appendPathSegment("versions");
        // Wherever a segment is appended, its encoding sits intact between "apps" and "versions".
        EXPECT_EQ(url.toEncodedString(), "https://h/apps/" + c.encoded + "/versions");
    }
}

TEST(URLEncode, EncodedTextEscapesQueryAndFragmentButNotPort)
{
    URL url("https://h:8443/p#sec 2");
    url.addQueryParameter("q", "a b&c");
    url.addQueryParameter("pct", "x%26y");
    EXPECT_EQ(url.toString(), "https://h:8443/p?pct=x%26y&q=a b&c#sec 2");
    // Query values and the fragment are encoded, so an existing "%26" becomes "%2526", while the
    // port separator and digits are left as they are.
    EXPECT_EQ(url.toEncodedString(), "https://h:8443/p?pct=x%2526y&q=a%20b%26c#sec%202");
}

TEST(URLDecode, HandlesShortAndInvalidEscapes)
{
    struct Case {
        const char* name;
        std::string encoded, decoded;
    };
    // '+' is not turned into a space, and a '%' without two hex digits after it is copied as is.
    // Decoding makes one pass, so "%2541" gives "%41", not "A".
    const Case cases[] = {
        {"upper and lower hex", "%4a%4B", "JK"},
        {"plus stays plus", "a+b", "a+b"},
        {"lone percent at end", "abc%", "abc%"},
        {"one digit at end", "abc%4", "abc%4"},
        {"only percent", "%", "%"},
        {"non-hex pair copied", "%zz1", "%zz1"},
        {"escape right at the end", "100%25", "100%"},
        {"decoded percent not decoded again", "%2541", "%41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percentDecode(c.encoded), c.decoded);
    }
}

TEST(URLIsEqual, InterfaceComparisonDecodesTextComparisonDoesNot)
{
    const URL escaped("https://h/a%20b?k=%41");
    const URL plain("https://h/a b?k=A");
    // The IURL overload compares decoded parts, so "a%20b" matches "a b" and "%41" matches "A".
    // The string and string_view overloads compare the printed text, so the escaped URL fails to
    // match.
    EXPECT_TRUE(escaped.isEqual(static_cast<const IURL&>(plain)));
    EXPECT_FALSE(escaped.isEqual(static_cast<const IURL&>(URL("https://h/a b?k=B"))));

    EXPECT_TRUE(plain.isEqual(std::string("https://h/a b?k=A")));
    EXPECT_TRUE(plain.isEqual(std::string_view("https://h/a b?k=A")));
    EXPECT_FALSE(escaped.isEqual(std::string("https://h/a b?k=A")));
    EXPECT_FALSE(escaped.isEqual(std::string_view("https://h/a b?k=A")));
}

}  // namespace
