// The REST answers of the stand-in launcher service, its record, and the
// start-up refusals, over HTTPS with verification on.

#include "standin_test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "support/test_children.h"

namespace kova_test {
namespace {

using nlohmann::json;

// "versions" are sent back exactly as written, so release 1 stays a number and true stays a
// boolean. Build "1.0" lists its files directly, while "2.0" names a folder whose list is computed
// from the folder. "uploads" marks 1.1 as post-processing. The top-level "builds" serve the file
// lists that have no application.
const char* const kScenario = R"({
  "applications": {
    "mygame": {
      "commandline": "-mode=full",
      "versions": [{"version": "1.0", "release": 1}, {"version": "1.1", "release": true}],
      "builds": {
        "1.0": {"files": [{"path": "bin/a.exe", "fileHash": "ab", "fileSize": 2, "downloadUrl": "u"}]},
        "2.0": {"folder": "previous"}
      },
      "uploads": {"1.1": {"state": "post-processing"}}
    },
    "my game": {"commandline": "spaced"},
    "a/b": {"commandline": "slashed"}
  },
  "builds": {"3.0": {"files": []}}
})";

class StandinRestTest : public ::testing::Test {
protected:
    StandinProcess standin{kScenario};
};

// One request path paired with its expected answer.
struct RestCase {
    const char* name;
    const char* path;
    long status;
    const char* body;  // exact JSON, or null for a failure answer {"error":{...}}
};

TEST_F(StandinRestTest, AnswersEachRestPathFromTheScenario)
{
    // "%2F" is decoded only after the path is split, so "a%2Fb" names the application "a/b".
    // "version in post-processing" answers HTTP 200 and carries its 404 inside the body.
    // "/launcher/info/mygame" lacks the language segment and matches no route. A bad escape such
    // as "%zz" answers 400.
    const RestCase cases[] = {
        {"application info", "/launcher/info/mygame/en", 200, R"({"commandline":"-mode=full"})"},
        {"info of an unknown application", "/launcher/info/nogame/en", 404, nullptr},
        {"segment decoded", "/launcher/info/my%20game/zh-hans", 200, R"({"commandline":"spaced"})"},
        {"encoded slash stays in its segment", "/launcher/info/a%2Fb/en", 200,
         R"({"commandline":"slashed"})"},
        {"versions as written", "/apps/mygame/versions/platform/W/available/ip/16777343", 200,
         R"([{"version":"1.0","release":1},{"version":"1.1","release":true}])"},
        {"versions of an application without any", "/apps/my%20game/versions/platform/W/available/ip/1",
         200, "[]"},
        {"versions of an unknown application", "/apps/nogame/versions/platform/W/available/ip/1", 404,
         nullptr},
        {"version in post-processing", "/apps/mygame/versions/1.1/W/progress", 200,
         R"({"code":404,"message":"The upload of version 1.1 is in post-processing."})"},
        {"version not in post-processing", "/apps/mygame/versions/1.0/W/progress", 200,
         R"({"code":200,"message":"No upload of version 1.0 is in post-processing."})"},
        {"poll without a processing task", "/uploads/mygame/versions/1.0/W/progress", 404, nullptr},
        {"poll of an unknown application", "/uploads/nogame/versions/1.0/W/progress", 404, nullptr},
        {"application file list as written", "/apps/mygame/versions/1.0/platform/W/ip/1", 200,
         R"({"files":[{"path":"bin/a.exe","fileHash":"ab","fileSize":2,"downloadUrl":"u"}]})"},
        {"application file list of an unknown version", "/apps/mygame/versions/9.9/platform/W/ip/1",
         404, nullptr},
        {"file list without application", "/versions/3.0/platform/W/ip/1", 200, R"({"files":[]})"},
        {"file list of an unknown version", "/versions/1.0/platform/W/ip/1", 404, nullptr},
        {"unknown path", "/launcher/info/mygame", 404, nullptr},
        {"malformed percent escape", "/launcher/info/bad%zzname/en", 400, nullptr},
    };
    for (const RestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = get(standin, c.path);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, c.status);
        // answer.json() throws on a body that is not JSON, which fails the test as well.
        const json body = answer.json();
        if (c.body != nullptr) {
            // Compared as parsed JSON, so member order and white space do not matter.
            EXPECT_EQ(body, json::parse(c.body));
        } else {
            // Every failure answer has the same shape: error.code repeats the HTTP status, and
            // error.reason is not empty.
            ASSERT_TRUE(body.contains("error")) << answer.body;
            EXPECT_EQ(body["error"]["code"], c.status);
            EXPECT_FALSE(body["error"]["reason"].get<std::string>().empty());
        }
    }
}

TEST_F(StandinRestTest, AnswersEveryEnvironmentHostTheSameAndRecordsIt)
{
    // Each name must also be in the certificate, or verification fails.
    std::vector<std::string> hosts{"localhost", "127.0.0.1"};
    for (const std::string prefix : {"", "dev-", "test-", "sandbox-"}) {
        for (const std::string host : {"api.launcher.localhost", "upload.launcher.localhost"})
            hosts.push_back(prefix + host);
    }
    for (const std::string& host : hosts) {
        // The port is part of the Host header, so the record's host includes it.
        const std::string hostPort = host + ":" + std::to_string(standin.port());
        SCOPED_TRACE(hostPort);
        const HttpAnswer answer = request(standin, hostPort, "/launcher/info/mygame/en");
        ASSERT_EQ(answer.result, CURLE_OK) << curl_easy_strerror(answer.result);
        EXPECT_EQ(answer.json(), json::parse(R"({"commandline":"-mode=full"})"));
        EXPECT_EQ(standin.records().back()["host"], hostPort);
    }
}

TEST_F(StandinRestTest, RecordsEachRequestBeforeItsAnswerArrives)
{
    get(standin, "/launcher/info/mygame/en");
    // The two X-Trace headers test how repeated headers are joined. The query is sent after '?' so
    // that it lands outside the path.
    const HttpAnswer answer = request(standin, standin.apiHost(), "/launcher/info/my%20game/en?x=1&y=2",
                                      nullptr, nullptr, {"X-Trace: one", "X-Trace: two"});
    ASSERT_EQ(answer.result, CURLE_OK);

    // Both requests are already in the record once their answers have arrived.
    const std::vector<json> lines = standin.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], "/launcher/info/mygame/en");
    const json& line = lines[1];
    EXPECT_EQ(line["method"], "GET");
    EXPECT_EQ(line["host"], standin.apiHost());
    // The path is recorded still percent-encoded, while the query is recorded without its '?'.
    EXPECT_EQ(line["path"], "/launcher/info/my%20game/en");
    EXPECT_EQ(line["query"], "x=1&y=2");
    EXPECT_EQ(line["status"], 200);
    // Header names are recorded in lower case.
    EXPECT_EQ(line["headers"]["host"], standin.apiHost());
    EXPECT_EQ(line["headers"]["x-trace"], "one, two");
    // A GET without a body has no "form" member in its record.
    EXPECT_FALSE(line.contains("form"));
}

TEST_F(StandinRestTest, ComputesFileListOfAFolderFilledAfterStart)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(standin.scenarioDir()) / "previous";
    // The cases are a nested path with a space, three binary bytes with a NUL kept through the
    // explicit length 3, and an empty file.
    const std::pair<std::string, std::string> files[] = {
        {"z.txt", "last"}, {"data/file one.bin", std::string("\0\1\2", 3)}, {"a.txt", ""}};
    for (const auto& [path, content] : files) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path, std::ios::binary) << content;
    }

    const HttpAnswer answer = get(standin, "/apps/mygame/versions/2.0/platform/W/ip/1");
    ASSERT_EQ(answer.status, 200);
    const json list = answer.json()["files"];
    ASSERT_EQ(list.size(), 3u);
    const std::string urlBase = "https://" + standin.apiHost() + "/downloads/mygame/2.0/";
    // The list comes back sorted by path: a.txt, data/file one.bin, z.txt, the reverse of the
    // order written.
    const std::pair<std::string, std::string> sorted[] = {files[2], files[1], files[0]};
    // In the URLs the space becomes %20, while the '/' between folders stays.
    const std::string encodedPaths[] = {"a.txt", "data/file%20one.bin", "z.txt"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(sorted[i].first);
        EXPECT_EQ(list[i]["path"], sorted[i].first);
        EXPECT_EQ(list[i]["fileHash"], sha1Hex(sorted[i].second));
        EXPECT_EQ(list[i]["fileSize"], sorted[i].second.size());
        EXPECT_EQ(list[i]["downloadUrl"], urlBase + encodedPaths[i]);
        // Each entry has exactly these four members.
        EXPECT_EQ(list[i].size(), 4u);
    }

    // Computed per request: a changed file shows at once.
    std::ofstream(folder / "z.txt", std::ios::binary) << "changed";
    // Index 2 is z.txt; its hash follows the new content with no restart.
    EXPECT_EQ(get(standin, "/apps/mygame/versions/2.0/platform/W/ip/1").json()["files"][2]["fileHash"],
              sha1Hex("changed"));
}

TEST(StandinStartTest, RefusesToStartOnABadScenarioOrIv)
{
    struct Case {
        const char* name;
        const char* scenario;
        const char* iv;  // LAUNCHER_RESPONSE_IV, or null
    };
    // Each scenario breaks exactly one rule. "4b4f" holds 2 bytes where 16 are needed, and "zz"
    // makes the second IV not hex.
    const Case cases[] = {
        {"scenario not JSON", "{", nullptr},
        {"misspelt member", R"({"aplications": {}})", nullptr},
        {"versions not an array", R"({"applications": {"g": {"versions": {}}}})", nullptr},
        {"file list with both sources", R"({"builds": {"1": {"files": [], "folder": "x"}}})", nullptr},
        {"unknown upload state", R"({"applications": {"g": {"uploads": {"1": {"state": "busy"}}}}})",
         nullptr},
        {"empty percents", R"({"processing": {"percents": []}})", nullptr},
        {"override without path", R"({"overrides": [{"status": 500}]})", nullptr},
        {"override status out of range", R"({"overrides": [{"path": "/", "status": 99}]})", nullptr},
        {"unknown encryption", R"({"overrides": [{"path": "/", "encrypt": "rot13"}]})", nullptr},
        {"IV too short", "{}", "4b4f"},
        {"IV not hex", "{}", "zz4f56414c41554e4348455249563031"},
    };
    // The variable is set only for IV cases and unset after each case, so the next case starts
    // without it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.iv != nullptr)
            ::setenv("LAUNCHER_RESPONSE_IV", c.iv, 1);
        EXPECT_THROW(StandinProcess{c.scenario}, std::runtime_error);
        ::unsetenv("LAUNCHER_RESPONSE_IV");
    }
}

// A link planted where the record goes is not followed: the service
// refuses to start, and the link's target stays as it was.
TEST(StandinStartTest, RefusesARecordFileThatIsALink)
{
    const std::filesystem::path dir = makeTempDir("standin-record");
    const std::filesystem::path outside = dir / "someone's file";
    std::ofstream(outside, std::ios::binary) << "kept\n";
    // record.jsonl is a symlink to a file outside, which a service that followed it would write
    // into.
    std::filesystem::create_symlink(outside, dir / "record.jsonl");

    KOVA::Platform::ChildProcess service;
    // Port 0 lets the system choose a free port.
    ASSERT_TRUE(service.start(endingWithTestProgram({buildDir() + "/tools/launcher-standin/launcher-standin", "--port",
                                                     "0", "--record", (dir / "record.jsonl").string(), "--storage",
                                                     (dir / "storage").string()})))
        << service.errorText();
    // A service that started after all would run until stopped; the limit
    // only ends such a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The predicate gives up after 60 s, and exit then has no value.
    const auto exit = service.wait([&] { return std::chrono::steady_clock::now() > deadline; });
    ASSERT_TRUE(exit.has_value()) << "the service started with a linked record file";
    // A refused start ends with status 2.
    EXPECT_EQ(exit->code, 2);
    // The target's content is unchanged, so nothing was written through the link.
    EXPECT_EQ(readAll(outside), "kept\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kova_test
