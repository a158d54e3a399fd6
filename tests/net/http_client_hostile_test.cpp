// The HTTP client against answers no sound server sends: an endless status
// line, a flood of header lines. Each either fails as a malformed answer or
// is read in full, and never brings the process down.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "net/http_client.h"
#include "support/raw_answer_server.h"

namespace {

using namespace KOVA::Core;

// Header names that all differ, even without regard to case, so that every
// line adds a field: i in base 36, three characters.
std::string fieldName(int i)
{
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    return {digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36]};
}

std::string answerWith(const std::string& statusLine, const std::string& headerLines)
{
    return statusLine + "\r\n" + headerLines + "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
}

std::shared_ptr<IHTTPResponse> send(const kova_test::RawAnswerServer& server)
{
    ::setenv("LAUNCHER_CA_FILE", server.caFile().c_str(), 1);
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL("https://" + server.apiHost() + "/versions/1.0/platform/W/ip/1"))
        .setMethod(HTTPMethod::Get);
    return HTTPClient::getInstance()->request(request);
}

TEST(HTTPClientHostileAnswers, AnOverlongStatusLineIsAMalformedAnswer)
{
    const struct {
        const char* name;
        std::string statusLine;
    } cases[] = {
        // The line that used to overflow the stack of the status parser.
        {"26 000-character reason", "HTTP/1.1 200 " + std::string(26000, 'A')},
        {"one byte over the limit",
         "HTTP/1.1 200 " + std::string(kMaxHeaderLineBytes - 14, 'B')},  // + CR LF = limit + 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kova_test::RawAnswerServer server(answerWith(c.statusLine, ""));
        try {
            send(server);
            ADD_FAILURE() << "answered";
        } catch (const HTTPClientException& failure) {
            EXPECT_STREQ(failure.what(), "Network Error! Code: 23");
            EXPECT_EQ(failure.getKind(), kHttpErrorOther);
        }
    }
}

TEST(HTTPClientHostileAnswers, AStatusLineAtTheLimitIsRead)
{
    const std::string reason(kMaxHeaderLineBytes - 15, 'C');  // + CR LF = the limit
    kova_test::RawAnswerServer server(answerWith("HTTP/1.1 200 " + reason, ""));
    const auto response = send(server);
    EXPECT_EQ(response->getHTTPStatus().code, 200);
    EXPECT_EQ(response->getHTTPStatus().message, reason);
    EXPECT_EQ(response->getBody(), "{}");
}

TEST(HTTPClientHostileAnswers, AFloodOfHeaderLinesIsReadInFull)
{
    // 37 000 lines: the count that took 17 s when every line scanned all
    // fields before it. Lines of 6 bytes keep the block within libcurl's own
    // limit on the size of all headers together (300 KB).
    constexpr int kLines = 37000;
    std::string distinct;
    for (int i = 0; i < kLines; ++i)
        distinct += fieldName(i) + ":\r\n";
    std::string repeated;
    for (int i = 0; i < kLines; ++i)
        repeated += (i % 2 == 0 ? "X: " : "x: ") + std::to_string(i % 10) + "\r\n";

    {
        kova_test::RawAnswerServer server(answerWith("HTTP/1.1 200 OK", distinct));
        const auto response = send(server);
        const HTTPHeader header = response->getHeader();
        EXPECT_EQ(header.size(), static_cast<std::size_t>(kLines) + 2);
        // Fields keep the order the lines came in.
        auto field = header.begin();
        for (int i = 0; i < kLines && field != header.end(); ++i, ++field)
            ASSERT_EQ(field->first, fieldName(i));
        const std::string last = fieldName(kLines - 1);
        EXPECT_NE(header.find(last), header.end());
        EXPECT_EQ(header.get(last), "");
        EXPECT_EQ(header.get("content-length"), "2");
    }
    {
        kova_test::RawAnswerServer server(answerWith("HTTP/1.1 200 OK", repeated));
        const HTTPHeader header = send(server)->getHeader();
        EXPECT_EQ(header.size(), 3u);
        EXPECT_EQ(header.begin()->first, "X");
        EXPECT_EQ(header.get("x"), std::to_string((kLines - 1) % 10));
    }
}

}  // namespace
