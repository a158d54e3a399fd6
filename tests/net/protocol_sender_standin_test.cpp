// Typed launcher requests sent through ProtocolServiceCore to the real
// stand-in service over HTTPS on loopback.
#include <gtest/gtest.h>

#include <cryptopp/cryptlib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/commandline_manager.h"
#include "net/mirror_table.h"
#include "net/net_test_env.h"
#include "net/protocol_sender.h"
#include "net/test_request.h"
#include "support/standin_process.h"

namespace {

using namespace KOVA::Core;
using namespace KOVA::Protocol;
using kova_net_test::DebugLogCapture;
using kova_net_test::loggedStatusLines;
using kova_net_test::TestRequest;
using kova_test::StandinProcess;

// Scenario for the service started by StandinProcess. The application game answers normally; each
// override fixes the status, body, encryption mode or delay for the paths under one app id. Any
// other app id gets 404, as the cases below expect.
const char* const kScenario = R"({
  "applications": {"game": {}},
  "overrides": [
    {"path": "/apps/bad-request/*", "status": 400, "body": {"error": {"code": 3001, "reason": "bad"}}},
    {"path": "/apps/bad-request-no-code/*", "status": 400, "body": {"error": {"reason": "bad"}}},
    {"path": "/apps/server-error/*", "status": 500, "body": {"error": {"code": 1, "reason": "down"}}},
    {"path": "/apps/html/*", "status": 200, "body": "<html>down</html>"},
    {"path": "/apps/encrypted/*", "status": 200, "body": {"commandline": "-x"}, "encrypt": "signed"},
    {"path": "/apps/wrong-signature/*", "status": 200, "body": {"commandline": "-x"},
     "encrypt": "wrong-signature"},
    {"path": "/apps/bad-cipher/*", "status": 200, "body": {"commandline": "-x"},
     "encrypt": "bad-cipher"},
    {"path": "/apps/slow/*", "delayMs": 5000}
  ]
})";

// The host comes from the StandinProcess environment set in SetUp, so only the environment is
// chosen here.
void chooseEnvironment(const std::string& environment)
{
    std::map<std::string, std::string> arguments{{"envi", environment}};
    LauncherCommandlineManager::getInstance()->setServerUrls(arguments);
}

std::string contentText(const TestRequest& request, const std::string& key)
{
    const auto map = request.getResponse()->getContentMap();
    const auto found = map.find(key);
    std::string text;
    // A missing key passes a null pointer to anyToString instead of a value.
    anyToString(found == map.end() ? nullptr : &found->second, text);
    return text;
}

class ProtocolSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // applyEnv points the launcher at the service before setServerUrls builds the URLs.
        standin_.applyEnv();
        chooseEnvironment("LIVE(REAL)");
    }

    // Built for each test from the scenario, so the request records counted by a test are its own.
    StandinProcess standin_{kScenario};
};

TEST_F(ProtocolSenderTest, AnswersReachTheResponseClass)
{
    const struct {
        const char* appId;
        int status;
        bool success;
        std::function<void(const TestRequest&)> check;
    } cases[] = {
        {"game", 200, true,
         [](const TestRequest& r) { EXPECT_FALSE(contentText(r, "message").empty()); }},
        {"bad-request", 400, false, nullptr},
        {"nosuch", 404, false, nullptr},
        {"server-error", 500, false, nullptr},
        {"encrypted", 200, true,
         [](const TestRequest& r) {
             // The answer for "encrypted" is decrypted before the content map and body JSON are
             // filled.
             EXPECT_EQ(contentText(r, "commandline"), "-x");
             EXPECT_EQ(r.getResponse()->getBodyJson().serialize(), R"({"commandline":"-x"})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId);
        // The daily log keeps growing across tests, so the count is taken before the request.
        const size_t loggedBefore = loggedStatusLines(c.status);

        ProtocolServiceCore<TestRequest> call;
        // call-> reaches the request held by the service core; request() sends it and returns that
        // request with its response attached.
        call->setParams({c.appId, "1.0"});
        const auto request = call.request();

        ASSERT_NE(request->getResponse(), nullptr);
        EXPECT_EQ(request->getResponse()->isSuccess(), c.success);
        EXPECT_EQ(request->getResponse()->getResultCode(), c.status);
        // Each non-200 status writes one error line to the daily log, and a 200 writes none.
        EXPECT_EQ(loggedStatusLines(c.status), loggedBefore + (c.status == 200 ? 0 : 1));
        if (c.check)
            c.check(*request);
    }
    // One recorded request per case, so no case led to a second attempt.
    EXPECT_EQ(standin_.records().size(), std::size(cases));
}

TEST_F(ProtocolSenderTest, AnswersThatCannotBeReadRaiseAndLeaveNoResponse)
{
    const struct {
        const char* appId;
        std::function<void(ProtocolServiceCore<TestRequest>&)> send;
    } cases[] = {
        {"bad-request-no-code",
         [](auto& call) { EXPECT_THROW(call.request(), std::out_of_range); }},
        {"html", [](auto& call) { EXPECT_THROW(call.request(), nlohmann::json::parse_error); }},
        {"wrong-signature",
         [](auto& call) { EXPECT_THROW(call.request(), nlohmann::json::parse_error); }},
        {"bad-cipher", [](auto& call) { EXPECT_THROW(call.request(), CryptoPP::Exception); }},
    };
    // Each answer fails at a different stage: a 400 with no error code, a body that is not JSON, a
    // signature mismatch and a body that cannot be decrypted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId);
        // A good answer comes first, so there is an earlier response to compare with.
        ProtocolServiceCore<TestRequest> call("game", "1.0");
        call.request();
        const auto earlier = call->getResponse();

        call->setParams({c.appId, "1.0"});
        c.send(call);
        // A failed read leaves the earlier response in place instead of clearing or replacing it.
        EXPECT_EQ(call->getResponse(), earlier);
    }
}

TEST_F(ProtocolSenderTest, DebugLogOfA200AndOfAnErrorStatus)
{
    // The logged URL has no environment prefix, since the fixture chose LIVE(REAL).
    const std::string base = "https://" + standin_.apiHost();
    const struct {
        const char* appId;
        std::vector<std::string> lines;
    } cases[] = {
        {"game",
         {"<<request body>>", "null", "<<request>>", base + "/apps/game/versions/1.0/W/progress"}},
        {"nosuch",
         {"<<request body>>", "null", "<<request>>", base + "/apps/nosuch/versions/1.0/W/progress",
          "[SDK] Core::HTTPStatus ", "404"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId);
        ProtocolServiceCore<TestRequest> call(c.appId, "1.0");
        DebugLogCapture capture;
        call.request();
        // A 200 logs the body and the URL; an error status adds the HTTPStatus line and the code.
        EXPECT_EQ(capture.finish(), c.lines);
    }
    EXPECT_EQ(standin_.records().size(), 2u);  // no retry
}

TEST_F(ProtocolSenderTest, StallPastTheTimeLimitArrivesAs408)
{
    ProtocolServiceCore<TestRequest> call("slow", "1.0");
    // The 5000 ms delay of the slow path outlasts these limits, so the transfer times out.
    call->connectTimeout = 1;
    call->timeout = 0;  // one second in all

    DebugLogCapture capture;
    const auto request = call.request();
    const auto lines = capture.finish();

    ASSERT_NE(request->getResponse(), nullptr);
    EXPECT_FALSE(request->getResponse()->isSuccess());
    // The timeout becomes a response with code 408 rather than an exception.
    EXPECT_EQ(request->getResponse()->getResultCode(), 408);
    ASSERT_GE(lines.size(), 2u);
    // The debug log ends with the timeout message and then the code.
    EXPECT_EQ(lines[lines.size() - 2],
              "[SDK] Core::HTTPStatus::RequestTimeout or Core::HTTPStatus::GatewayTimeout");
    EXPECT_EQ(lines.back(), "408");
}

TEST_F(ProtocolSenderTest, EnvironmentPrefixReachesTheServiceInTheHostHeader)
{
    const struct {
        const char* environment;
        std::string prefix;
    } cases[] = {{"DEV", "dev-"}, {"TEST", "test-"}, {"SANDBOX", "sandbox-"}, {"LIVE(REAL)", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        chooseEnvironment(c.environment);
        ProtocolServiceCore<TestRequest> call("game", "1.0");
        EXPECT_TRUE(call.request()->getResponse()->isSuccess());

        const auto records = standin_.records();
        ASSERT_FALSE(records.empty());
        // The service records the host both as it parsed it and from the Host header; both carry
        // the environment prefix in front of the host set by applyEnv.
        EXPECT_EQ(records.back()["host"], c.prefix + standin_.apiHost());
        EXPECT_EQ(records.back()["headers"]["host"], c.prefix + standin_.apiHost());
    }
}

TEST_F(ProtocolSenderTest, CallerValuesCannotChangeTheEndpoint)
{
    const struct {
        std::string appId;
        std::string version;
        std::string path;
    } cases[] = {
        {"a/b", "1.0", "/apps/a%2Fb/versions/1.0/W/progress"},
        {"..", "..", "/apps/%2E%2E/versions/%2E%2E/W/progress"},
        {"../../uploads/game", "1.0", "/apps/..%2F..%2Fuploads%2Fgame/versions/1.0/W/progress"},
        {"game?x=1#f", "1.0", "/apps/game%3Fx%3D1%23f/versions/1.0/W/progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId);
        ProtocolServiceCore<TestRequest> call(c.appId, c.version);
        // The encoded values match no configured application, so each request gets 404.
        EXPECT_EQ(call.request()->getResponse()->getResultCode(), 404);

        const auto records = standin_.records();
        ASSERT_FALSE(records.empty());
        // The service sees the encoded path, and nothing from the values turns into a query
        // string.
        EXPECT_EQ(records.back()["path"], c.path);
        EXPECT_EQ(records.back()["query"], "");
    }
}

TEST(ProtocolSenderFailureTest, RefusedConnectionWithoutMirrorRaisesTheTransferFailure)
{
    // Declared before the request so the port stays bound and refusing for the whole call.
    const kova_net_test::RefusingPort refusing;
    setenv("LAUNCHER_API_HOST", ("api.launcher.localhost:" + std::to_string(refusing.port())).c_str(),
           1);
    // The built-in table holds only /provision/ paths, so this request has no mirror to fall back
    // to.
    chooseEnvironment("LIVE(REAL)");

    ProtocolServiceCore<TestRequest> call("game", "1.0");
    DebugLogCapture capture;
    try {
        call.request();
        ADD_FAILURE() << "no exception";
    } catch (const HTTPClientException& error) {
        // The exception message and kind are checked exactly; the debug log below ends with a
        // different number, 6.
        EXPECT_STREQ(error.what(), "Network Error! Code: 7");
        EXPECT_EQ(error.getKind(), kHttpErrorOther);
    }
    const auto lines = capture.finish();

    // When the transfer itself fails, no response object is attached.
    EXPECT_EQ(call->getResponse(), nullptr);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[SDK] Core::Try HTTPRequest Fail ");
    EXPECT_EQ(lines.back(), "6");
}

// A failed first attempt goes once to the mirror that the table lists for
// the request's host and path, here a second stand-in.
class ProtocolSenderMirrorTest : public ::testing::Test {
protected:
    // Same save and restore as MirrorTableGuard, since these tests store their own table.
    void SetUp() override { saved_ = URLMirrorDataMap::getMirrorServer(); }
    void TearDown() override { URLMirrorDataMap::storeMirrorServer(saved_); }

    URLMirrorDataMap::MirrorMap saved_;
};

TEST_F(ProtocolSenderMirrorTest, FailedFirstAttemptIsRetriedOnceOnTheMirror)
{
    const std::string path = "/apps/mirrored/versions/1.0/W/progress";
    // The mirror answers 200 with a message and the primary 500, so seeing that message shows the
    // mirror's answer was used.
    StandinProcess mirror(R"({"overrides": [
        {"path": "/apps/mirrored/*", "status": 200, "body": {"message": "from the mirror"}}]})");
    StandinProcess primary(R"({"overrides": [
        {"path": "/apps/mirrored/*", "status": 500, "body": {}}]})");
    // Bound for the whole test, so the refused case has a port nothing listens on.
    const kova_net_test::RefusingPort refusing;

    const struct {
        const char* name;
        std::string primaryHost;
        size_t primaryRecords;
    } cases[] = {
        {"error status", primary.apiHost(), 1},
        {"refused connection", "api.launcher.localhost:" + std::to_string(refusing.port()), 0},
    };
    size_t mirrorRecords = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The primary's environment is applied first, and then LAUNCHER_API_HOST is overwritten
        // for each case; in the refused case it points at the refusing port.
        primary.applyEnv();
        setenv("LAUNCHER_API_HOST", c.primaryHost.c_str(), 1);
        chooseEnvironment("LIVE(REAL)");
        // The key holds the host without a port, and the same entry is matched in both cases.
        URLMirrorDataMap::storeMirrorServer({{"api.launcher.localhost" + path, mirror.apiHost() + path}});
        const size_t primaryBefore = primary.records().size();

        ProtocolServiceCore<TestRequest> call("mirrored", "1.0");
        const auto request = call.request();

        ASSERT_NE(request->getResponse(), nullptr);
        EXPECT_TRUE(request->getResponse()->isSuccess());
        EXPECT_EQ(contentText(*request, "message"), "from the mirror");
        // The error-status case reaches the primary once, and the refused case does not reach it.
        EXPECT_EQ(primary.records().size() - primaryBefore, c.primaryRecords);
        const auto mirrored = mirror.records();
        // The mirror gets exactly one request per case, counted across both cases.
        ASSERT_EQ(mirrored.size(), ++mirrorRecords);
        EXPECT_EQ(mirrored.back()["path"], path);
        EXPECT_EQ(mirrored.back()["method"], "GET");
    }
}

TEST_F(ProtocolSenderMirrorTest, MirrorAnswerIsUsedEvenWhenItFailsToo)
{
    StandinProcess mirror(R"({"overrides": [{"path": "/apps/mirrored/*", "status": 503, "body": {}}]})");
    StandinProcess primary(R"({"overrides": [{"path": "/apps/mirrored/*", "status": 500, "body": {}}]})");
    primary.applyEnv();
    chooseEnvironment("LIVE(REAL)");
    const std::string path = "/apps/mirrored/versions/1.0/W/progress";
    URLMirrorDataMap::storeMirrorServer({{"api.launcher.localhost" + path, mirror.apiHost() + path}});

    ProtocolServiceCore<TestRequest> call("mirrored", "1.0");
    // The mirror's 503 is the final result, with no further attempt after the mirror.
    EXPECT_EQ(call.request()->getResponse()->getResultCode(), 503);
    EXPECT_EQ(primary.records().size(), 1u);
    EXPECT_EQ(mirror.records().size(), 1u);
}

}  // namespace
