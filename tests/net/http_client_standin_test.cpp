// The HTTP client against the real stand-in service over HTTPS on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/net_test_env.h"
#include "support/standin_process.h"

namespace {

using namespace KOVA::Core;
using kova_test::StandinProcess;

// One application, "game", answers under /apps/game. /html answers 503 with an HTML page, and
// /slow holds its answer for 5000 ms, longer than the one-second limit the stall test sets.
const char* const kScenario = R"({
  "applications": {"game": {}},
  "overrides": [
    {"path": "/html", "status": 503, "body": "<html>down</html>"},
    {"path": "/slow", "delayMs": 5000}
  ]
})";

// gtest builds a new fixture for every test, so every test starts its own service process, and
// that service's records hold only that test's requests.
class HTTPClientStandinTest : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so applyEnv always acts on this test's running service.
    void SetUp() override { standin_.applyEnv(); }

    std::string url(const std::string& path, const std::string& host = "") const
    {
        // An empty host means the service's own API host; another host reaches the same port under
        // a name the certificate may not cover.
        return "https://" + (host.empty() ? standin_.apiHost() : host) + path;
    }

    std::shared_ptr<HTTPRequest> makeRequest(const std::string& path, HTTPMethod method = HTTPMethod::Get)
    {
        auto request = std::make_shared<HTTPRequest>();
        // setURL returns the request itself, which lets setMethod chain on it.
        request->setURL(URL(url(path))).setMethod(method);
        return request;
    }

    StandinProcess standin_{kScenario};
};

TEST_F(HTTPClientStandinTest, AnswersComeBackWithStatusReasonHeadersAndBody)
{
    const struct {
        const char* name;
        HTTPMethod method;
        std::string path;
        int status;
        std::string reason;
        std::string bodyStart;  // "" when no body must arrive
    } cases[] = {
        {"200", HTTPMethod::Get, "/apps/game/versions/1.0/W/progress", 200, "OK", "{"},
        {"404 with a two-word reason", HTTPMethod::Get, "/apps/nosuch/versions/1.0/W/progress", 404,
         "Not", "{\"error\""},
        {"503 with a page", HTTPMethod::Get, "/html", 503, "Service", "<html>down</html>"},
        {"HEAD reads no body", HTTPMethod::Head, "/apps/game/versions/1.0/W/progress", 200, "OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = makeRequest(c.path, c.method);
        const auto response = HTTPClient::getInstance()->request(request);

        EXPECT_EQ(response->getHTTPStatus().code, c.status);
        // Only the first word of the reason is expected, for example "Not" for 404 and "Service"
        // for the 503 page.
        EXPECT_EQ(response->getHTTPStatus().message, c.reason);
        EXPECT_EQ(response->getHTTPVersion(), HTTPVersion::Http1_1);
        // The response holds the very request pointer it was made from; EXPECT_EQ on shared_ptr
        // compares the pointers.
        EXPECT_EQ(response->getRequest(), request);
        EXPECT_NE(response->getHeader().find("content-type"), response->getHeader().end());
        if (c.bodyStart.empty())
            EXPECT_EQ(response->getBody(), "");
        else
            EXPECT_EQ(response->getBody().rfind(c.bodyStart, 0), 0u) << response->getBody();
    }
    // Every request is recorded in the order sent, HEAD included, so the fourth record is the HEAD
    // case.
    const auto records = standin_.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3]["method"], "HEAD");
}

TEST_F(HTTPClientStandinTest, MethodHeadersAndBodyReachTheService)
{
    const std::string body = "name=value&x=1";
    auto request = makeRequest("/form", HTTPMethod::Put);
    request->setBody(body).addHeader("X-Kova-Test", "yes");

    const auto response = HTTPClient::getInstance()->request(request);
    // A 405 is still an answer and does not raise, and the record below shows that the method,
    // header and body reached the service.
    EXPECT_EQ(response->getHTTPStatus().code, 405);

    // 42 names no method; methodText turns unknown values into "GET", and the second record checks
    // that the service saw GET.
    auto plain = makeRequest("/plain", static_cast<HTTPMethod>(42));
    HTTPClient::getInstance()->request(plain);

    const auto records = standin_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["method"], "PUT");
    EXPECT_EQ(records[0]["path"], "/form");
    EXPECT_EQ(records[0]["headers"]["x-kova-test"], "yes");
    EXPECT_EQ(records[0]["bodySize"], body.size());
    EXPECT_EQ(records[0]["host"], standin_.apiHost());
    EXPECT_EQ(records[1]["method"], "GET");
    // The request carries no body: its record either has no bodySize at all or has 0.
    EXPECT_FALSE(records[1].contains("bodySize") && records[1]["bodySize"] != 0);
}

TEST_F(HTTPClientStandinTest, StallPastTheTimeLimitAnswers408)
{
    auto request = makeRequest("/slow");
    request->setConnectTimeout(1).setTimeout(0);  // one second in all

    const auto response = HTTPClient::getInstance()->request(request);

    // A stall past the limit does not raise, unlike the transport failures below. It comes back as
    // a response with status 408, an empty reason and an empty body.
    EXPECT_EQ(response->getHTTPStatus().code, HTTPStatus::RequestTimeout);
    EXPECT_EQ(response->getHTTPStatus().message, "");
    EXPECT_EQ(response->getBody(), "");
}

TEST_F(HTTPClientStandinTest, TlsPeerAndHostAreVerified)
{
    const struct {
        const char* name;
        std::string caFile;  // "" leaves only the system store
        std::string host;
    } cases[] = {
        {"service's CA not trusted", "", standin_.apiHost()},
        {"host not named by the certificate", standin_.caFile(),
         "other.launcher.localhost:" + std::to_string(standin_.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // LAUNCHER_CA_FILE is set or removed before each request, so the trust store is either the
        // system store alone or the service's CA.
        if (c.caFile.empty())
            unsetenv("LAUNCHER_CA_FILE");
        else
            setenv("LAUNCHER_CA_FILE", c.caFile.c_str(), 1);
        auto request = std::make_shared<HTTPRequest>();
        request->setURL(URL(url("/apps/game/versions/1.0/W/progress", c.host)));

        try {
            HTTPClient::getInstance()->request(request);
            ADD_FAILURE() << "the transfer was not refused";
        } catch (const HTTPClientException& error) {
            EXPECT_EQ(error.getKind(), kHttpErrorOther);
        }
    }
    // Both refusals happen during the TLS handshake, before any request line is sent, so the
    // service records nothing.
    EXPECT_TRUE(standin_.records().empty());
}

// The message carries the libcurl result number: 7 is CURLE_COULDNT_CONNECT, 3 is
// CURLE_URL_MALFORMAT and 1 is CURLE_UNSUPPORTED_PROTOCOL.
TEST(HTTPClientFailureTest, TransportFailuresRaiseWithTheirKind)
{
    const kova_net_test::RefusingPort refusing;
    const struct {
        const char* name;
        std::string url;
        std::string message;
        int kind;
    } cases[] = {
        {"refused connection", "https://127.0.0.1:" + std::to_string(refusing.port()) + "/x",
         "Network Error! Code: 7", kHttpErrorOther},
        {"empty URL", "", "Network Error! Code: 3", kHttpErrorMalformedUrl},
        {"unknown scheme", "nosuch://host/x", "Network Error! Code: 1",
         kHttpErrorUnsupportedProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = std::make_shared<HTTPRequest>();
        request->setURL(URL(c.url));
        try {
            HTTPClient::getInstance()->request(request);
            ADD_FAILURE() << "no exception";
        } catch (const HTTPClientException& error) {
            EXPECT_STREQ(error.what(), c.message.c_str());
            EXPECT_EQ(error.getKind(), c.kind);
        }
    }
}

// Records each callback as a text event. Consecutive data chunks join into one "data:" event, so
// the test sees one header event and then one data event, however libcurl splits the body.
class RecordingDelegate : public HTTPDataTaskDelegate {
public:
    void onHeader(std::shared_ptr<HTTPHeader> header) override
    {
        events.push_back("header:" + header->get("content-type"));
    }
    void onData(const char* data, std::size_t size, std::size_t count) override
    {
        if (events.empty() || events.back().rfind("data:", 0) != 0)
            events.push_back("data:");
        // Each call delivers size * count bytes, as an fwrite-style callback does.
        events.back().append(data, size * count);
    }
    int onProgress(double, double, double, double) override
    {
        ++progressCalls;
        return 0;
    }

    std::vector<std::string> events;
    int progressCalls = 0;
};

TEST_F(HTTPClientStandinTest, DataTaskStreamsTheBodyAfterTheHeaders)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    // get() waits until the task ends and yields the final status.
    const HTTPStatus status = HTTPClient::getInstance()
                                  ->dataTaskAsync(makeRequest("/html"), delegate)
                                  .get();

    EXPECT_EQ(status.code, 503);
    EXPECT_EQ(status.message, "Service");
    ASSERT_EQ(delegate->events.size(), 2u);
    EXPECT_EQ(delegate->events[0].rfind("header:", 0), 0u);
    // The header event must carry a non-empty content-type, which shows the headers arrive as
    // parsed fields before any body data.
    EXPECT_NE(delegate->events[0], "header:");
    EXPECT_EQ(delegate->events[1], "data:<html>down</html>");
    EXPECT_GT(delegate->progressCalls, 0);
}

TEST_F(HTTPClientStandinTest, DataTaskWhoseDelegateIsGoneStillCompletes)
{
    // Only a weak_ptr outlives the block, and it has already expired when dataTask runs; the task
    // must still finish and report its status with no delegate to call.
    std::weak_ptr<HTTPDataTaskDelegate> gone;
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        gone = delegate;
    }
    EXPECT_EQ(HTTPClient::getInstance()->dataTask(makeRequest("/html"), gone).code, 503);
}

}  // namespace
