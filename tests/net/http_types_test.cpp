/*
 * Unit tests of the HTTP value types: case-blind lookup in HTTPHeader, the text of each
 * HTTPMethod, the defaults and chained setters of HTTPRequest, and copying an HTTPResponse through
 * its interface. HTTPHeader::set keeps a field's first spelling and position and replaces only its
 * value. A header built straight from a Map can still hold names that differ only in case, and a
 * lookup then answers with the first of them in iteration order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_types.h"

namespace {

using namespace KOVA::Core;

TEST(HTTPHeaderTest, SetKeepsTheFirstSpellingAndTakesTheLastValue)
{
    HTTPHeader header;
    header.set("content-type", "text/plain");
    header.set("Content-Type", "application/json");

    EXPECT_EQ(header.size(), 1u);
    // The second set changes only the value; the stored name keeps the spelling "content-type"
    // from the first call.
    EXPECT_EQ(header.begin()->first, "content-type");
    EXPECT_EQ(header.get("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(header.get("content-type"), "application/json");
}

TEST(HTTPHeaderTest, FieldsKeepTheOrderTheyWereFirstSet)
{
    HTTPHeader header;
    // Trace: Zeta, alpha and Mid are added in that order; "ALPHA" replaces alpha's value and
    // "zeta" replaces Zeta's, which gives the expected list.
    for (const char* name : {"Zeta", "alpha", "Mid", "ALPHA", "zeta"})
        header.set(name, name);

    std::vector<std::pair<std::string, std::string>> fields(header.begin(), header.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Zeta", "zeta"}, {"alpha", "ALPHA"}, {"Mid", "Mid"}};
    EXPECT_EQ(fields, expected);
}

TEST(HTTPHeaderTest, LookupOfAnAbsentNameFindsNothing)
{
    HTTPHeader header;
    header.set("ISCRYPT", "1");

    EXPECT_EQ(header.find("SIGNATURE"), header.end());
    EXPECT_EQ(header.get("SIGNATURE"), "");
    // "ISCRYP" is a prefix of a stored name yet finds nothing, because lookup matches the whole
    // name.
    EXPECT_EQ(header.get("ISCRYP"), "");
    EXPECT_NE(header.find("iscrypt"), header.end());
}

TEST(HTTPHeaderTest, NamesDifferingOnlyInCaseAnswerWithTheFirstInIterationOrder)
{
    // The Map constructor does not merge names that differ only in case, so both fields are kept.
    const HTTPHeader header(HTTPHeader::Map{{"X-Id", "a"}, {"x-id", "b"}});

    ASSERT_EQ(header.size(), 2u);
    // Whichever field the Map iterates first answers the lookup; the test does not fix which one
    // that is.
    EXPECT_EQ(header.get("X-ID"), header.begin()->second);
}

TEST(HTTPMethodTest, MethodTexts)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {0, "GET"},     {1, "GET"},   {2, "HEAD"},  {3, "POST"},  {4, "PUT"},
        {5, "CONNECT"}, {6, "OPTIONS"}, {7, "TRACE"}, {8, "PATCH"}, {9, "GET"},
        {-1, "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(methodText(static_cast<HTTPMethod>(c.value)), c.text);
    }
}

TEST(HTTPRequestTest, NewRequestIsAnEmptyGetOverHttp11WithDefaultTimeouts)
{
    const HTTPRequest request;

    EXPECT_EQ(request.getURL()->toString(), "");
    EXPECT_STREQ(methodText(request.getMethod()), "GET");
    EXPECT_EQ(request.getVersion(), HTTPVersion::Http1_1);
    EXPECT_TRUE(request.getHeaders().empty());
    EXPECT_EQ(request.getBody(), "");
    EXPECT_EQ(request.getConnectTimeout(), 8);
    EXPECT_EQ(request.getTimeout(), 8);
}

TEST(HTTPRequestTest, SettersChainAndReplace)
{
    HTTPRequest request;
    request.setMethod(HTTPMethod::Post)
        .setVersion(HTTPVersion::Http2_0)
        .setBody("x=1")
        .setConnectTimeout(1)
        .setTimeout(0)
        .addHeader("accept", "a")
        .addHeader("Accept", "b");

    EXPECT_EQ(request.getMethod(), HTTPMethod::Post);
    EXPECT_EQ(request.getVersion(), HTTPVersion::Http2_0);
    EXPECT_EQ(request.getBody(), "x=1");
    EXPECT_EQ(request.getConnectTimeout(), 1);
    EXPECT_EQ(request.getTimeout(), 0);
    EXPECT_EQ(request.getHeaders().size(), 1u);
    // addHeader uses the same case-blind replacement: "Accept" replaces the value of "accept" and
    // the count stays at one.
    EXPECT_EQ(request.getHeaders().get("ACCEPT"), "b");

    // setHeaders replaces the whole header, not just the fields it names.
    request.setHeaders(HTTPHeader());
    EXPECT_TRUE(request.getHeaders().empty());
}

TEST(HTTPRequestTest, SetURLCopiesTheURLAndKeepsSegmentsWhole)
{
    URL url("https://api.example.test:8443/apps");
    url.appendPathSegment("a/b?c#d");

    HTTPRequest request;
    // setURL stores a copy, so later changes to url, including its host, do not reach the request.
    request.setURL(url);
    url.appendPathSegment("later");
    url.setHost("elsewhere.test");

    EXPECT_EQ(request.getURL()->getHost(), "api.example.test");
    // The appended segment is encoded whole: "/", "?" and "#" become %2F, %3F and %23, so it stays
    // a single segment.
    EXPECT_EQ(request.getURL()->toEncodedString(),
              "https://api.example.test:8443/apps/a%2Fb%3Fc%23d");
}

TEST(HTTPResponseTest, ResponseBuiltFromAnotherEqualsItInAllGetters)
{
    auto request = std::make_shared<HTTPRequest>();
    HTTPHeader header;
    header.set("ISCRYPT", "0");
    const HTTPResponse original(HTTPStatus(404, "Not"), request, header, "{\"a\":1}",
                                HTTPVersion::Http1_0);

    // The cast picks the constructor that takes IHTTPResponse, so the copy is built from the
    // interface's getters.
    const HTTPResponse copy(static_cast<const IHTTPResponse&>(original));

    EXPECT_EQ(copy.getHTTPStatus().code, 404);
    EXPECT_EQ(copy.getHTTPStatus().message, "Not");
    EXPECT_EQ(copy.getRequest(), request);
    EXPECT_EQ(copy.getHTTPVersion(), HTTPVersion::Http1_0);
    EXPECT_EQ(copy.getHeader().get("iscrypt"), "0");
    EXPECT_EQ(copy.getBody(), "{\"a\":1}");
}

}  // namespace
