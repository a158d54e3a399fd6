// Upload endpoints of the stand-in: the multipart form, the digest check,
// where files are kept, and the processing task that follows.

#include "standin_test_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kova_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kScenario = R"({
  "applications": {
    "mygame": {
      "uploads": {
        "2.0": {"percents": [10, 55, 100], "message": "Merging"},
        "3.0": {"state": "post-processing", "percents": [100]}
      }
    },
    "lumendale_town": {}
  }
})";

// An application upload of mygame 1.1 for platform W. Its files are expected under the same path
// in the storage, without the trailing "/upload".
const std::string kAppUploadPath = "/apps/v2/mygame/versions/1.1/W/upload";

// Reads the whole file in binary mode, so the archive bytes compared below come back untranslated.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> filesBelow(const fs::path& folder)
{
    std::vector<std::string> files;
    if (!fs::exists(folder))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    return files;
}

// The form of an application upload: text parts, then each archive with its
// SHA-1 in upper case, as the uploader sends it.
std::vector<FormField> archiveForm(const std::string& origin, const std::string& metadata)
{
    // Each field is a part name, a value and a file name; an empty file name makes a plain text
    // part. The records are expected to show the parts in this order.
    return {{"platform", "W", ""},
            {"replace", "N", ""},
            {"release", "Y", ""},
            {"origin", origin, "mygame_1.1.zip"},
            {"originHash", sha1Hex(origin, true), ""},
            {"metadata", metadata, "mygame_1.1_metadatas.zip"},
            {"metadataHash", sha1Hex(metadata, true), ""}};
}

// gtest builds a new fixture for every TEST_F, so each test talks to its own StandinProcess
// started from kScenario.
class StandinUploadTest : public ::testing::Test {
protected:
    StandinProcess standin{kScenario};
};

TEST_F(StandinUploadTest, KeepsAnAcceptedUploadAndRecordsItsForm)
{
    // Large enough to arrive in many pieces.
    std::string origin(3 * 1024 * 1024 + 17, '\0');
    // The bytes repeat with period 251, which divides no power-of-two piece size. A piece lost,
    // repeated or shifted anywhere in the 3 MiB would therefore change the bytes compared below.
    for (size_t i = 0; i < origin.size(); ++i)
        origin[i] = static_cast<char>(i * 131 % 251);
    const std::string metadata = "metadata archive";

    const HttpAnswer answer = postForm(standin, kAppUploadPath, archiveForm(origin, metadata));
    ASSERT_EQ(answer.result, CURLE_OK);
    EXPECT_EQ(answer.status, 200);

    const fs::path kept = fs::path(standin.storageDir()) / "apps/v2/mygame/versions/1.1/W";
    EXPECT_EQ(readFile(kept / "mygame_1.1.zip"), origin);
    EXPECT_EQ(readFile(kept / "mygame_1.1_metadatas.zip"), metadata);

    // The upload is this test's only request, so its record is the last one.
    const json line = standin.records().back();
    EXPECT_EQ(line["method"], "POST");
    EXPECT_EQ(line["host"], standin.uploadHost());
    EXPECT_EQ(line["path"], kAppUploadPath);
    EXPECT_EQ(line["status"], 200);
    const json& form = line["form"];
    // The recorded form keeps the parts in the order archiveForm sent them.
    const char* const names[] = {"platform", "replace",  "release",     "origin",
                                 "originHash", "metadata", "metadataHash"};
    ASSERT_EQ(form.size(), std::size(names));
    for (size_t i = 0; i < form.size(); ++i)
        EXPECT_EQ(form[i]["name"], names[i]);
    EXPECT_EQ(form[0]["value"], "W");
    EXPECT_EQ(form[3]["filename"], "mygame_1.1.zip");
    // For a file part the record gives its size, its SHA-1 in lower case and the path it was kept
    // under, relative to the storage folder. The originHash text part (form[4]) keeps the
    // upper-case value exactly as sent.
    EXPECT_EQ(form[3]["size"], origin.size());
    EXPECT_EQ(form[3]["sha1"], sha1Hex(origin));
    EXPECT_EQ(form[3]["stored"], "apps/v2/mygame/versions/1.1/W/mygame_1.1.zip");
    EXPECT_EQ(form[4]["value"], sha1Hex(origin, true));
}

TEST_F(StandinUploadTest, RefusesAFormThatDoesNotCheckOutAndKeepsNothing)
{
    const std::string data = "archive bytes";
    const std::string hash = sha1Hex(data, true);
    struct Case {
        const char* name;
        std::vector<FormField> form;
        int code;
    };
    // Each case is refused with a code of its own. 4001 is a digest that does not match its file,
    // and 4002 a digest with no file. 4003 is a file with no digest, also when only one of two
    // files has one. 4004 is two file parts with one part name, or two files that would be kept
    // under one file name ("dir/a.zip" and "a.zip").
    const Case cases[] = {
        {"digest of other bytes", {{"origin", data, "a.zip"}, {"originHash", sha1Hex("other"), ""}}, 4001},
        {"digest without its file", {{"originHash", hash, ""}}, 4002},
        {"file without its digest", {{"origin", data, "a.zip"}}, 4003},
        {"one of two files unchecked",
         {{"origin", data, "a.zip"}, {"originHash", hash, ""}, {"patch", data, "b.zip"}}, 4003},
        {"two file parts of one name",
         {{"origin", data, "a.zip"}, {"origin", data, "b.zip"}, {"originHash", hash, ""}}, 4004},
        {"two files of one file name",
         {{"origin", data, "a.zip"}, {"originHash", hash, ""}, {"patch", data, "dir/a.zip"},
          {"patchHash", hash, ""}},
         4004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = postForm(standin, kAppUploadPath, c.form);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, 400);
        const json body = answer.json();
        EXPECT_EQ(body["error"]["code"], c.code);
        EXPECT_FALSE(body["error"]["reason"].get<std::string>().empty());
        // Checked after every case, so a refused form keeps none of its files, not even one whose
        // own digest was right.
        EXPECT_EQ(filesBelow(standin.storageDir()), std::vector<std::string>{});
    }
    // A refused upload starts no processing task.
    EXPECT_EQ(get(standin, "/uploads/mygame/versions/1.1/W/progress").status, 404);
}

TEST_F(StandinUploadTest, RefusesRequestsThatAreNoUpload)
{
    const std::string text = "not a form";
    const std::vector<FormField> form{{"platform", "W", ""}};
    struct Case {
        const char* name;
        const char* path;
        const std::string* body;  // null: a multipart form
        std::vector<std::string> headers;
        long status;
        int code;
    };
    // A body that is not a form, or multipart text that does not parse, gives 400 with code 4000.
    // An unknown application or path gives 404 with code 404. A percent-encoded ".." segment, or
    // one that decodes to a slash, is refused with 400 and 4000.
    const Case cases[] = {
        {"body that is no form", "/installer/upload", &text, {}, 400, 4000},
        {"multipart body that does not parse", "/installer/upload", &text,
         {"Content-Type: multipart/form-data; boundary=xyz"}, 400, 4000},
        {"unknown application", "/apps/v2/nogame/versions/1.0/W/upload", nullptr, {}, 404, 404},
        {"unknown upload path", "/apps/v3/mygame/versions/1.0/W/upload", nullptr, {}, 404, 404},
        {"segment that climbs out of the storage", "/apps/v2/mygame/versions/%2E%2E/W/upload",
         nullptr, {}, 400, 4000},
        {"segment holding a slash", "/apps/v2/mygame/versions/a%2F..%2F..%2Fx/W/upload", nullptr,
         {}, 400, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a body sends that raw text with its headers; the other cases send the
        // one-field form.
        const HttpAnswer answer = request(standin, standin.uploadHost(), c.path,
                                          c.body == nullptr ? &form : nullptr, c.body, c.headers);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.json()["error"]["code"], c.code);
    }
    // Refused requests are recorded too: the first record belongs to the first case, whose body
    // was the raw text.
    EXPECT_EQ(standin.records().front()["bodySize"], text.size());
    EXPECT_EQ(filesBelow(standin.storageDir()), std::vector<std::string>{});
}

TEST_F(StandinUploadTest, KeepsEachKindOfUploadUnderItsPath)
{
    const std::string data = "installer";
    struct Case {
        const char* name;
        const char* path;
        const char* filename;
        const char* stored;
    };
    // The stored path mirrors the upload path without "/upload", and an empty platform segment
    // adds no folder. Only the last part of the file name is kept, whether it was split by "/" or
    // "\". A name of dots only is replaced by the part's name, "origin".
    const Case cases[] = {
        {"application", "/apps/v2/mygame/versions/1.0/M/upload", "g.zip",
         "apps/v2/mygame/versions/1.0/M/g.zip"},
        {"application without platform", "/apps/v2/mygame/versions/1.0//upload", "g.zip",
         "apps/v2/mygame/versions/1.0/g.zip"},
        {"lumendale application", "/lumendale/apps/v2/lumendale_town/versions/1.0/W/upload", "t.zip",
         "lumendale/apps/v2/lumendale_town/versions/1.0/W/t.zip"},
        {"launcher", "/versions/2.5/upload", "l.zip", "versions/2.5/l.zip"},
        {"lumendale launcher", "/lumendale/versions/2.5/upload", "l.zip",
         "lumendale/versions/2.5/l.zip"},
        {"installer", "/installer/upload", "setup.exe", "installer/setup.exe"},
        {"file name with a Windows path", "/installer/upload", "C:\\work\\temp\\game_1.0.zip",
         "installer/game_1.0.zip"},
        {"file name that climbs", "/installer/upload", "../../escape.exe", "installer/escape.exe"},
        {"file name of dots only", "/installer/upload", "..", "installer/origin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The digest here is in lower case and is still accepted. Part [1] is the file whose
        // stored path is checked below.
        const std::vector<FormField> form{{"platform", "W", ""},
                                          {"origin", data, c.filename},
                                          {"originHash", sha1Hex(data), ""},
                                          {"version", "2.5", ""}};
        const HttpAnswer answer = postForm(standin, c.path, form);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, 200) << answer.body;
        // Several cases share /installer/upload, and each one checks the file under its own file
        // name.
        EXPECT_EQ(standin.records().back()["form"][1]["stored"], c.stored);
        EXPECT_EQ(readFile(fs::path(standin.storageDir()) / c.stored), data);
    }
}

TEST_F(StandinUploadTest, ProcessingTaskRisesToOneHundredAfterAnUpload)
{
    struct Case {
        const char* name;
        const char* version;
        std::vector<int> percents;  // answers of successive polls
        const char* message;
    };
    // The scenario has no task for 1.1, so the default one rises 33, 66, 100; for 2.0 the
    // scenario's percents and message are used. The trailing 100 is never polled, because the loop
    // stops at the first 100.
    const Case cases[] = {
        {"default task", "1.1", {33, 66, 100, 100}, "Processing the uploaded build"},
        {"task of the scenario", "2.0", {10, 55, 100, 100}, "Merging"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string version = c.version;
        const std::string statePath = "/apps/mygame/versions/" + version + "/W/progress";
        const std::string pollPath = "/uploads/mygame/versions/" + version + "/W/progress";
        // Before its upload the version answers code 200 on its state path.
        EXPECT_EQ(get(standin, statePath).json()["code"], 200);

        std::vector<FormField> form = archiveForm("o", "m");
        ASSERT_EQ(postForm(standin, "/apps/v2/mygame/versions/" + version + "/W/upload", form).status,
                  200);
        // Until a poll has answered 100 the version is in post-processing.
        std::string taskId;
        for (const int percent : c.percents) {
            EXPECT_EQ(get(standin, statePath).json()["code"], 404);
            const HttpAnswer poll = get(standin, pollPath);
            ASSERT_EQ(poll.status, 200);
            const json task = poll.json();
            EXPECT_EQ(task["percent"], percent);
            EXPECT_EQ(task["message"], c.message);
            // The status switches to COMPLETED exactly when the percent reaches 100.
            EXPECT_EQ(task["status"], percent >= 100 ? "COMPLETED" : "IN_PROGRESS");
            // The first poll fixes the task id, and every later poll of the same upload must
            // answer the same one.
            if (taskId.empty())
                taskId = task["taskId"];
            EXPECT_EQ(task["taskId"], taskId);
            for (const char* member : {"taskId", "status", "step", "message", "updatedAt"})
                EXPECT_TRUE(task[member].is_string()) << member;
            // The only member besides the five strings checked above is percent.
            EXPECT_EQ(task.size(), 6u);
            if (percent >= 100)
                break;
        }
        // Once a poll has answered 100, the state is back to code 200 and later polls stay at 100.
        EXPECT_EQ(get(standin, statePath).json()["code"], 200);
        EXPECT_EQ(get(standin, pollPath).json()["percent"], 100);
    }
}

TEST_F(StandinUploadTest, TaskOfTheScenarioAnswersBeforeAnyUpload)
{
    const std::string statePath = "/apps/mygame/versions/3.0/W/progress";
    // The scenario puts 3.0 in post-processing, so it answers 404 before any upload. Its task has
    // the single percent 100, so one poll completes it and the state returns to 200.
    EXPECT_EQ(get(standin, statePath).json()["code"], 404);
    EXPECT_EQ(get(standin, "/uploads/mygame/versions/3.0/W/progress").json()["percent"], 100);
    EXPECT_EQ(get(standin, statePath).json()["code"], 200);
}

}  // namespace
}  // namespace kova_test
