/*
 * Tests the file-list requests and their answers: the paths LauncherFileInfo and LauncherGameInfo
 * build from their parameters and an address, and how LauncherFileInfoResponse and
 * LauncherGameInfoResponse read a status and a JSON body into a success flag, a result code and
 * FileInfoRecord entries. answer builds the input each response reads, and filesBody wraps entries
 * in a files array beside an unrelated member. Reading also logs a line for an empty list, counted
 * in the daily log files under XDG_DATA_HOME. Malformed members must raise errors that name them,
 * never come back as other values.
 */
#include "service/patch_requests.h"

#include <gtest/gtest.h>

#include "support/http_answer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace KOVA::Protocol;

using kova_test::answer;

// kEntryA is complete, kEntryB has the largest unsigned 32-bit size, and kEntryNoUrl has no
// downloadUrl, which only the game list accepts.
const std::string kEntryA =
    R"({"path":"data/a.pak","fileHash":"aa","fileSize":10,"downloadUrl":"https://cdn/a"})";
const std::string kEntryB = R"({"path":"b.bin","fileHash":"bb","fileSize":4294967295,"downloadUrl":"u"})";
const std::string kEntryNoUrl = R"({"path":"c.txt","fileHash":"cc","fileSize":0})";

std::string filesBody(const std::string& elements)
{
    // The other member shows that members beside files are passed by.
    return R"({"other":1,"files":[)" + elements + "]}";
}

// The lines of this process's daily log files that hold `text`.
std::size_t dailyLogLinesWith(const std::string& text)
{
    std::size_t count = 0;
    // Counts matches in every file of the log folder and gives 0 when the folder is absent;
    // callers take the difference before and after, so lines from earlier tests do not count.
    const std::filesystem::path folder =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "KOVA_Launcher" / "Log";
    if (!std::filesystem::exists(folder))
        return 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace

TEST(FileListRequestPath, PathsCarryVersionPlatformAndAddress)
{
    LauncherFileInfo fileInfo;
    fileInfo.setIP(167772161);  // 10.0.0.1
    fileInfo.setParams({"1.2.3"});
    // The version, the platform letter W and the address as a decimal number each fill one path
    // segment.
    EXPECT_EQ(fileInfo.getPath(), "/versions/1.2.3/platform/W/ip/167772161");

    LauncherGameInfo gameInfo;
    gameInfo.setIP(167772161);
    gameInfo.setParams({"mygame", "1.2.3"});
    EXPECT_EQ(gameInfo.getPath(), "/apps/mygame/versions/1.2.3/platform/W/ip/167772161");

    // A value cannot change which endpoint is asked.
    gameInfo.setParams({"a/b", "../x"});
    // A slash inside a value is percent-encoded as %2F, so it cannot add path segments.
    EXPECT_EQ(gameInfo.getPath(), "/apps/a%2Fb/versions/..%2Fx/platform/W/ip/167772161");
}

TEST(FileListRequestPath, ShortParameterListsRaise)
{
    LauncherFileInfo fileInfo;
    try {
        fileInfo.setParams({});
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        // Too few parameters raise out_of_range with this exact message.
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }

    LauncherGameInfo gameInfo;
    gameInfo.setIP(1);
    EXPECT_THROW(gameInfo.setParams({"mygame"}), std::out_of_range);
    // The app id set before the throw stays, and the version segment is left empty.
    EXPECT_EQ(gameInfo.getPath(), "/apps/mygame/versions//platform/W/ip/1");
}

// Answers both response classes read alike, and the one where they differ.
TEST(FileListResponseTest, ReadsAnswers)
{
    struct Case {
        std::string name;
        int status;
        std::string body;
        bool gameInfo;  // LauncherGameInfoResponse, else LauncherFileInfoResponse
        bool success;
        int resultCode;
        std::vector<std::string> paths;
        bool emptyListLogged = false;  // the "vectorFiles size 0" line
    };
    // An error status gives no records even when the body lists files; a record missing a member
    // gives -100 and no success but keeps the records read before it; files that is not an array
    // is read as an empty list and logged as one.
    const Case cases[] = {
        {"two files", 200, filesBody(kEntryA + "," + kEntryB), false, true, 200, {"data/a.pak", "b.bin"}},
        {"two files, game", 200, filesBody(kEntryA + "," + kEntryB), true, true, 200, {"data/a.pak", "b.bin"}},
        {"error status", 404, R"({"files":[)" + kEntryA + "]}", true, false, 404, {}},
        {"server error", 500, "", false, false, 500, {}},
        {"no files member", 200, R"({"version":"1"})", true, true, 200, {}},
        {"no files member, file info", 200, R"({"version":"1"})", false, true, 200, {}},
        {"empty files", 200, filesBody(""), false, true, 200, {}, true},
        {"empty files, game", 200, filesBody(""), true, true, 200, {}, true},
        {"files not an array", 200, R"({"files":{"a":1}})", false, true, 200, {}, true},
        {"non-object elements skipped", 200, filesBody(R"("text",7,)" + kEntryA), true, true, 200, {"data/a.pak"}},
        {"missing member keeps the entries before", 200,
         filesBody(kEntryA + R"(,{"path":"x","fileSize":1,"downloadUrl":"u"},)" + kEntryB), true, false,
         -100, {"data/a.pak"}},
        {"game list without downloadUrl", 200, filesBody(kEntryNoUrl), true, true, 200, {"c.txt"}},
        {"file list requires downloadUrl", 200, filesBody(kEntryA + "," + kEntryNoUrl), false, false, -100,
         {"data/a.pak"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The logged line names the method of the class in use.
        const std::string emptyListLine =
            std::string(c.gameInfo ? "setGameInfoList" : "setLastLauncherFileInfo") + " error - vectorFiles size 0";
        const std::size_t loggedBefore = dailyLogLinesWith(emptyListLine);
        std::unique_ptr<FileListResponse> response;
        if (c.gameInfo)
            response = std::make_unique<LauncherGameInfoResponse>(answer(c.status, c.body));
        else
            response = std::make_unique<LauncherFileInfoResponse>(answer(c.status, c.body));
        EXPECT_EQ(response->isSuccess(), c.success);
        EXPECT_EQ(response->getResultCode(), c.resultCode);
        std::vector<std::string> paths;
        for (const FileInfoRecord& record : response->getFileList())
            paths.push_back(record.path);
        EXPECT_EQ(paths, c.paths);
        // Exactly one new line when the list is empty, none otherwise.
        EXPECT_EQ(dailyLogLinesWith(emptyListLine) - loggedBefore, c.emptyListLogged ? 1u : 0u);
    }
}

TEST(FileListResponseTest, RecordFields)
{
    LauncherGameInfoResponse response(answer(200, filesBody(kEntryA + "," + kEntryB + "," + kEntryNoUrl)));
    const std::vector<FileInfoRecord> list = response.getFileList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].fileHash, "aa");
    EXPECT_EQ(list[0].fileSize, 10u);
    EXPECT_EQ(list[0].downloadUrl, "https://cdn/a");
    // The largest unsigned 32-bit size is read unchanged.
    EXPECT_EQ(list[1].fileSize, 4294967295u);
    EXPECT_EQ(list[2].downloadUrl, "");
}

// The patch tool takes the list without a copy: the same records, in order,
// and the response holds none afterwards.
TEST(FileListResponseTest, TakenListLeavesTheResponseEmpty)
{
    LauncherGameInfoResponse response(answer(200, filesBody(kEntryA + "," + kEntryB + "," + kEntryNoUrl)));
    // takeFileList moves the records out; a second take finds none left.
    const std::vector<FileInfoRecord> taken = response.takeFileList();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].path, "data/a.pak");
    EXPECT_EQ(taken[1].path, "b.bin");
    EXPECT_EQ(taken[2].path, "c.txt");
    EXPECT_TRUE(response.getFileList().empty());
    EXPECT_TRUE(response.takeFileList().empty());
}

// "fileSize" is read by kind: integers as unsigned 32-bit values, every
// other kind as 0, never as a bit pattern of something else.
TEST(FileListResponseTest, SizeReadings)
{
    struct Case {
        std::string size;  // the JSON text of "fileSize"
        unsigned int fileSize;
    };
    const Case cases[] = {
        {"0", 0u},
        {"2147483648", 2147483648u},  // beyond int: held as a 64-bit integer
        {"4294967295", 4294967295u},
        {"12.0", 0u},
        {"18446744073709551616", 0u},  // beyond 64 bits: the library reads a double
        {"\"12\"", 0u},
        {"true", 0u},
        {"null", 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        LauncherGameInfoResponse response(
            answer(200, filesBody(R"({"path":"p","fileHash":"h","fileSize":)" + c.size + "}")));
        ASSERT_TRUE(response.isSuccess());
        const std::vector<FileInfoRecord> list = response.getFileList();
        ASSERT_EQ(list.size(), 1u);
        // Each reading that is not an integer within range gives 0 and not an error, while
        // isSuccess stays true.
        EXPECT_EQ(list[0].fileSize, c.fileSize);
    }
}

// Members of the wrong kind are refused, never read as some other value.
TEST(FileListResponseTest, WrongKindsRaise)
{
    struct Case {
        std::string name;
        std::string entry;
        std::string message;  // a part of what()
    };
    // Every size outside 0 to 4294967295, negative or above 32 bits, raises the same message,
    // including the value whose low 32 bits are all zero.
    const Case cases[] = {
        {"size over 32 bits", R"({"path":"big","fileHash":"h","fileSize":4294967296,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"size -1", R"({"path":"p","fileHash":"h","fileSize":-1,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"size at the int minimum", R"({"path":"p","fileHash":"h","fileSize":-2147483648,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"size negative beyond int", R"({"path":"p","fileHash":"h","fileSize":-3000000000,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"size 2^63", R"({"path":"p","fileHash":"h","fileSize":9223372036854775808,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"size 2^64 - 1", R"({"path":"p","fileHash":"h","fileSize":18446744073709551615,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"size 2^63 + 2^32, low bits 0", R"({"path":"p","fileHash":"h","fileSize":9223372041149743104,"downloadUrl":"u"})",
         "the value is over unsigned int max"},
        {"path not text", R"({"path":5,"fileHash":"h","fileSize":1,"downloadUrl":"u"})",
         "\"path\" of file 1 in the file list is not text"},
        {"hash not text", R"({"path":"p","fileHash":null,"fileSize":1,"downloadUrl":"u"})",
         "\"fileHash\" of file 1"},
        {"url not text", R"({"path":"p","fileHash":"h","fileSize":1,"downloadUrl":[]})",
         "\"downloadUrl\" of file 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both response classes must refuse each entry alike.
        for (bool gameInfo : {false, true}) {
            try {
                if (gameInfo)
                    LauncherGameInfoResponse response(answer(200, filesBody(c.entry)));
                else
                    LauncherFileInfoResponse response(answer(200, filesBody(c.entry)));
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                ADD_FAILURE() << "read as a missing member: " << e.what();
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
}

TEST(FileListResponseTest, BodyThatIsNotJsonRaises)
{
    // A body that is not JSON raises while the response is being built.
    EXPECT_ANY_THROW(LauncherGameInfoResponse(answer(200, "<html>busy</html>")));
}
