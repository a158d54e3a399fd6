/*
 * Checks three static helpers of HTTPClient on fixed inputs, with no network. parseHeaderText
 * slices raw header text into named fields, parseStatusMessage takes the reason word from the
 * status line, and errorKindOf maps a libcurl result code to an error kind. Each test walks a
 * table of cases under SCOPED_TRACE, so a failing row is reported by its name or input.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace {

using KOVA::Core::HTTPClient;

TEST(HTTPClientParseTest, HeaderSlicing)
{
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        std::string text;
        Fields expected;  // name as stored -> value
        // Names whose lookup must find nothing, such as a status line, which has no colon, or a
        // last piece with no line feed after it.
        std::vector<std::string> absent;
    } cases[] = {
        {"name colon blank value crlf", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
         {{"Content-Type", "text/plain"}}, {}},
        {"status and empty lines skipped", "HTTP/1.1 200 OK\r\n\r\n", {}, {"HTTP/1.1 200 OK"}},
        {"bare line feeds", "A: 1\nB: 2\n", {{"A", "1"}, {"B", "2"}}, {}},
        {"nothing after the colon", "X-Empty:\r\nNext: n\r\n", {{"X-Empty", ""}, {"Next", "n"}}, {}},
        {"colon then bare line feed", "X-Empty:\n", {{"X-Empty", ""}}, {}},
        {"colon then one blank only", "X-Blank: \r\n", {{"X-Blank", ""}}, {}},
        {"no blank after the colon", "X-Tight:value\r\n", {{"X-Tight", "value"}}, {}},
        {"value holding a colon", "Location: https://h:1/p\r\n", {{"Location", "https://h:1/p"}}, {}},
        {"last piece without line feed ignored", "A: 1\r\nB: 2", {{"A", "1"}}, {"B"}},
        {"lone carriage return line", "\r\nA: 1\r\n", {{"A", "1"}}, {}},
        {"empty text", "", {}, {}},
        {"repeated name: first spelling, last value",
         "HTTP/1.1 200 OK\r\nX-Id: a\r\nx-id: b\r\n\r\n", {{"X-Id", "b"}}, {}},
        {"headers of two responses merge", "HTTP/1.1 100 Continue\r\nA: 1\r\n\r\nHTTP/1.1 200 OK\r\nA: 2\r\n\r\n",
         {{"A", "2"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = HTTPClient::parseHeaderText(c.text);
        // The size check catches extra fields, such as a status or blank line stored as a field,
        // which lookups by name alone would miss.
        EXPECT_EQ(header.size(), c.expected.size());
        for (const auto& [name, value] : c.expected) {
            const auto found = header.find(name);
            ASSERT_NE(found, header.end()) << name;
            // Comparing the stored name checks its spelling: in the repeated-name case the key
            // "X-Id" must find the first spelling, while the value "b" comes from the later line.
            EXPECT_EQ(found->first, name);
            EXPECT_EQ(found->second, value);
        }
        for (const auto& name : c.absent)
            EXPECT_EQ(header.find(name), header.end()) << name;
    }
}

// The table shows that only the first word of the reason phrase is kept ("Not Found" gives "Not"),
// that only the first status line counts ("Continue" rather than "Created"), and that a blank
// reason or a text with no status line gives "".
TEST(HTTPClientParseTest, StatusMessageIsTheFirstWordOfTheFirstReasonPhrase)
{
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", "OK"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", "Not"},
        {"HTTP/1.0 500 Internal Server Error\r\n", "Internal"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", "Continue"},
        {"HTTP/2 200 \r\n\r\n", ""},
        {"HTTP/1.1 200 \r\n", ""},
        {"", ""},
        {"garbage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HTTPClient::parseStatusMessage(c.text), c.expected);
    }
}

// The table fixes the numbers: a timeout gives 0, as CURLE_OK does, and a refused connection, a
// failed peer check and an unresolved host all give 6.
TEST(HTTPClientParseTest, ErrorKindOfLibcurlResults)
{
    const struct {
        int result;
        int kind;
    } cases[] = {
        {CURLE_OK, 0},
        {CURLE_OPERATION_TIMEDOUT, 0},
        {CURLE_UNSUPPORTED_PROTOCOL, 1},
        {CURLE_FAILED_INIT, 2},
        {CURLE_URL_MALFORMAT, 3},
        {CURLE_UPLOAD_FAILED, 4},
        {CURLE_READ_ERROR, 5},
        {CURLE_COULDNT_CONNECT, 6},
        {CURLE_PEER_FAILED_VERIFICATION, 6},
        {CURLE_COULDNT_RESOLVE_HOST, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // errorKindOf takes a plain int, so each CURLcode is passed as its numeric value.
        EXPECT_EQ(HTTPClient::errorKindOf(c.result), c.kind);
    }
}

}  // namespace
