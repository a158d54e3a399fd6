#include "service/upload_requests.h"

#include <gtest/gtest.h>

#include "support/http_answer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/commandline_manager.h"
#include "net/protocol_sender.h"
#include "support/standin_process.h"

namespace {

using namespace KOVA::Protocol;

using kova_test::answer;

// The lines of this process's daily log files that hold `text`.
size_t dailyLogLinesWith(const std::string& text)
{
    size_t count = 0;
    const std::filesystem::path folder =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "KOVA_Launcher" / "Log";
    // A missing folder counts as zero lines instead of letting directory_iterator throw.
    if (!std::filesystem::exists(folder))
        return 0;
    // Every file in the folder is read, so counts add up across days and across all tests run
    // earlier in this process.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        // A line counts once even if it holds the text several times.
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace

TEST(UploadRequestPaths, EachRequestHasItsPath)
{
    LauncherGameVersionUploadState state("abc", "1.0");
    EXPECT_EQ(state.getPath(), "/apps/abc/versions/1.0/W/progress");
    LauncherGameServerUploadTaskProcess task("abc", "1.0");
    EXPECT_EQ(task.getPath(), "/uploads/abc/versions/1.0/W/progress");

    LauncherGameVersion versions;
    versions.setIP(167772161);  // 10.0.0.1
    versions.setParams({"abc"});
    // The IP set as an integer appears in decimal as the last path segment.
    EXPECT_EQ(versions.getPath(), "/apps/abc/versions/platform/W/available/ip/167772161");

    LauncherCommandLine info;
    info.setParams({"abc", "xx-XX"});
    // The path takes its language segment from makeLanguageTag, not from the second parameter,
    // which is only kept in the language member.
    const std::string tag = KOVA::Core::LauncherCommandlineManager::getInstance()->makeLanguageTag();
    EXPECT_EQ(info.getPath(), "/launcher/info/abc/" + tag);
    EXPECT_EQ(info.language, "xx-XX");
}

TEST(UploadRequestPaths, ValuesStayInTheirOwnSegment)
{
    LauncherGameVersionUploadState state("a/b", "..");
    // Each value is percent-encoded as one segment: "/" becomes %2F and ".." becomes %2E%2E, so a
    // value can neither add a segment nor climb out of one.
    EXPECT_EQ(state.getPath(), "/apps/a%2Fb/versions/%2E%2E/W/progress");
    LauncherGameServerUploadTaskProcess task("my game", "1?x");
    // A space and a "?" are encoded too, so a value cannot start a query string.
    EXPECT_EQ(task.getPath(), "/uploads/my%20game/versions/1%3Fx/W/progress");
}

TEST(UploadRequestParams, ShortListsAreRefused)
{
    LauncherCommandLine info;
    // LauncherCommandLine needs two parameters, so a one-element list is refused.
    EXPECT_THROW(info.setParams({"abc"}), std::out_of_range);
    LauncherGameVersion versions;
    try {
        // An empty list is refused as well, and the test pins the exact what() text.
        versions.setParams({});
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    // The constructor-built requests ignore their list.
    LauncherGameVersionUploadState state("abc", "1.0");
    state.setParams({});
    // appId still holds the constructor's value after the empty list.
    EXPECT_EQ(state.appId, "abc");
}

TEST(UploadResponses, ReleasedVersionsAreTheIntegerOnes)
{
    struct Case {
        const char* name;
        std::string body;
        bool success;
        int resultCode;
        std::vector<std::string> released;
    };
    // Only an integer release of 1 marks a version as released, and list order is kept. A missing
    // release key or a non-object element makes the response fail with code -100, yet versions
    // read before the bad element stay, as "1.0" does in both cases. An object instead of a list
    // yields no versions.
    const Case cases[] = {
        {"one released", R"([{"version":"1.0","release":1},{"version":"1.1","release":0}])", true, 200, {"1.0"}},
        {"empty list", "[]", true, 200, {}},
        {"list order kept", R"([{"version":"2","release":1},{"version":"1","release":1}])", true, 200, {"2", "1"}},
        {"only integer 1 counts",
         R"([{"version":"a","release":true},{"version":"b","release":"1"},{"version":"c","release":1.0}])", true,
         200, {}},
        {"second lacks release", R"([{"version":"1.0","release":1},{"version":"1.1"}])", false, -100, {"1.0"}},
        {"element not an object", R"([{"version":"1.0","release":1},7])", false, -100, {"1.0"}},
        {"object instead of list", R"({"version":"1.0","release":1})", false, -100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is answered with HTTP 200, so success depends only on the body.
        const LauncherGameVersionResponse response(answer(200, c.body));
        EXPECT_EQ(response.isSuccess(), c.success);
        EXPECT_EQ(response.getResultCode(), c.resultCode);
        EXPECT_EQ(response.getReleasedVersions(), c.released);
    }
    // The three failing cases each log this line, so at least three exist; earlier runs in the
    // process may add more.
    EXPECT_GE(dailyLogLinesWith("setGameVersionList out_of_range exception: invalid map<K, T> key"), 3u);
}

TEST(UploadResponses, UploadStateIsInPostProcessingOnlyForCode404)
{
    struct Case {
        std::string body;
        bool inPostProcessing;
        std::string message;
    };
    // Only the integer 404 means post-processing; the string "404" does not. A non-string message
    // leaves message empty, and success stays true in all four cases.
    const Case cases[] = {
        {R"({"code":404,"message":"Merging"})", true, "Merging"},
        {R"({"code":200,"message":"idle"})", false, "idle"},
        {R"({"message":"no code"})", false, "no code"},
        {R"({"code":"404","message":7})", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const LauncherGameVersionUploadStateResponse response(answer(200, c.body));
        EXPECT_TRUE(response.isSuccess());
        EXPECT_EQ(response.isInPostProcessing(), c.inPostProcessing);
        EXPECT_EQ(response.message, c.message);
    }
}

TEST(UploadResponses, TaskProgressReadsKindCheckedMembers)
{
    const LauncherGameServerUploadTaskProcessResponse full(answer(
        200,
        R"({"taskId":"t1","status":"running","step":"merge","percent":55,"message":"Merging","updatedAt":"now"})"));
    EXPECT_EQ(full.taskId, "t1");
    EXPECT_EQ(full.status, "running");
    EXPECT_EQ(full.getStep(), "merge");
    EXPECT_EQ(full.getPercent(), 55);
    EXPECT_EQ(full.getMessage(), "Merging");
    EXPECT_EQ(full.updatedAt, "now");

    struct Case {
        std::string body;
        int percent;
    };
    // A fractional, string or missing percent reads as 0. 4294967396 is 2^32 + 100, which would
    // read as 100 if cut to 32 bits; it must read as 0 instead.
    const Case cases[] = {
        {R"({"percent":50.5})", 0},
        {R"({"percent":"100"})", 0},
        {R"({"message":"no percent"})", 0},
        {R"({"percent":4294967396})", 0},
        {R"({"percent":100})", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const LauncherGameServerUploadTaskProcessResponse response(answer(200, c.body));
        EXPECT_EQ(response.getPercent(), c.percent);
    }
}

TEST(UploadResponses, AnErrorStatusLeavesMembersEmptyAndIsLogged)
{
    // The body holds a member each response type would read, so empty members show that a 500
    // answer skips body parsing entirely.
    const std::string body = R"({"commandline":"-x","code":404,"percent":100,"version":"1"})";
    const LauncherCommandLineResponse info(answer(500, body));
    const LauncherGameVersionResponse versions(answer(500, "[" + body + "]"));
    const LauncherGameVersionUploadStateResponse state(answer(500, body));
    const LauncherGameServerUploadTaskProcessResponse task(answer(500, body));

    // All four response types share the LauncherResponse interface for success and result code.
    const LauncherResponse* responses[] = {&info, &versions, &state, &task};
    for (const LauncherResponse* response : responses) {
        EXPECT_FALSE(response->isSuccess());
        EXPECT_EQ(response->getResultCode(), 500);
    }
    EXPECT_EQ(info.commandLine, "");
    EXPECT_TRUE(versions.releasedVersions.empty());
    EXPECT_FALSE(state.isInPostProcessing());
    EXPECT_EQ(task.getPercent(), 0);

    // Each response type logs its own error line.
    const char* const lines[] = {"[ERROR] setLauncherCommandline error", "[ERROR] setGameVersionList error",
                                 "[ERROR] getGameUploadStatus error",
                                 "[ERROR] getGameServerSideUploadProcessStatus error"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_GE(dailyLogLinesWith(line), 1u);
    }
    // The four responses each log the status line, so there are at least four.
    EXPECT_GE(dailyLogLinesWith("http error - status code: 500"), 4u);
}

TEST(UploadResponses, AnswersThatCannotBeReadRaise)
{
    // A body that is not JSON makes the constructor throw.
    EXPECT_ANY_THROW(LauncherCommandLineResponse(answer(200, "<html>down</html>")));
    // With status 400, a body without a code member throws out_of_range instead of leaving members
    // empty.
    EXPECT_THROW(LauncherGameVersionUploadStateResponse(answer(400, R"({"error":{"reason":"no code"}})")),
                 std::out_of_range);
}

// The four requests on the wire, against the stand-in service.
TEST(UploadRequestsOnTheWire, EachQuestionReachesItsEndpoint)
{
    kova_test::StandinProcess standin(R"({
      "applications": {
        "mygame": {
          "commandline": "-mode=full",
          "versions": [{"version": "1.0", "release": 1}, {"version": "1.1", "release": 0}],
          "uploads": {"1.1": {"state": "post-processing", "percents": [40, 100], "message": "Merging"}}
        }
      }
    })");
    standin.applyEnv();
    std::map<std::string, std::string> environment{{"envi", "TEST"}};
    KOVA::Core::LauncherCommandlineManager::getInstance()->setServerUrls(environment);

    ProtocolServiceCore<LauncherCommandLine> info;
    info->setParams({"mygame", "en-US"});
    const auto infoResponse = info.request()->getResponse();
    ASSERT_TRUE(infoResponse);
    EXPECT_TRUE(infoResponse->isSuccess());
    EXPECT_EQ(infoResponse->commandLine, "-mode=full");

    ProtocolServiceCore<LauncherGameVersion> versions;
    versions->setParams({"mygame"});
    const auto versionsResponse = versions.request()->getResponse();
    ASSERT_TRUE(versionsResponse);
    EXPECT_EQ(versionsResponse->getReleasedVersions(), std::vector<std::string>{"1.0"});

    ProtocolServiceCore<LauncherGameVersionUploadState> state("mygame", "1.1");
    const auto stateResponse = state.request()->getResponse();
    ASSERT_TRUE(stateResponse);
    EXPECT_TRUE(stateResponse->isInPostProcessing());

    ProtocolServiceCore<LauncherGameServerUploadTaskProcess> task("mygame", "1.1");
    const auto taskResponse = task.request()->getResponse();
    ASSERT_TRUE(taskResponse);
    EXPECT_EQ(taskResponse->getPercent(), 40);
    EXPECT_EQ(taskResponse->getMessage(), "Merging");

    ProtocolServiceCore<LauncherCommandLine> unknown;
    unknown->setParams({"nosuchgame", "en-US"});
    const auto unknownResponse = unknown.request()->getResponse();
    ASSERT_TRUE(unknownResponse);
    EXPECT_FALSE(unknownResponse->isSuccess());
    EXPECT_EQ(unknownResponse->getResultCode(), 404);

    const auto records = standin.records();
    // The five records follow the order of the requests above; the refused one is recorded too.
    ASSERT_EQ(records.size(), 5u);
    const std::string tag = KOVA::Core::LauncherCommandlineManager::getInstance()->makeLanguageTag();
    const std::string paths[] = {
        "/launcher/info/mygame/" + tag,
        "/apps/mygame/versions/platform/W/available/ip/" + versions->getIP(),
        "/apps/mygame/versions/1.1/W/progress",
        "/uploads/mygame/versions/1.1/W/progress",
        "/launcher/info/nosuchgame/" + tag,
    };
    // Every request is a GET with no query string.
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(records[i].at("method"), "GET");
        EXPECT_EQ(records[i].at("path"), paths[i]);
        EXPECT_EQ(records[i].at("query"), "");
        EXPECT_EQ(records[i].at("host"), "test-" + standin.apiHost());
    }
}
