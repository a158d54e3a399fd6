// sbflPtc against answers made to hurt: a file list nested 19 000 levels
// deep, file sizes outside 32 bits, a status line of 26 000 characters and a
// flood of header lines. Each run ends with its documented exit status and
// line, leaves no file in the patch folder, and is never ended by a signal.
#include "patchmaker_support.h"
#include "support/raw_answer_server.h"

namespace {

using namespace patchmaker_test;

const std::string kListFailed =
    "[ERROR] Failed to get game file information according to appid and game version.";

std::string nestedArrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

nlohmann::json entry(const nlohmann::json& size)
{
    return {{"path", "a.bin"}, {"fileHash", "x"}, {"fileSize", size}, {"downloadUrl", "https://cdn/x"}};
}

// "first" as the service lists it.
const nlohmann::json kFirst = {{"path", "a.bin"},
                               {"fileHash", "e0996a37c13d44c3b06074939d43fa3759bd32c1"},
                               {"fileSize", 5},
                               {"downloadUrl", "https://cdn/a.bin"}};

std::string rawAnswer(const std::string& statusLine, const std::string& headerLines,
                      const std::string& body)
{
    return statusLine + "\r\n" + headerLines + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class HostileInputTest : public PatchMakerTest {
protected:
    void SetUp() override
    {
        PatchMakerTest::SetUp();
        writeFile(prev_ / "a.bin", "first");
        writeFile(cur_ / "a.bin", "first");
    }

    // A run against `server` instead of the stand-in.
    kova_test::ProgramResult runAgainst(const kova_test::RawAnswerServer& server)
    {
        std::vector<std::string> args = folderArgs();
        for (const char* arg : {"-runbatch", "-appid=mygame", "-v=1.0"})
            args.push_back(arg);
        kova_test::ProgramSpec program = programFor(args);
        program.env["LAUNCHER_API_HOST"] = server.apiHost();
        program.env["LAUNCHER_CA_FILE"] = server.caFile();
        return kova_test::runProgram(program);
    }
};

struct Row {
    std::string name;
    int exitCode;
    std::vector<std::string> lines;  // in this order, among the output's lines
};

void expectEnding(const kova_test::ProgramResult& result, const Row& row, const fs::path& out)
{
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    const std::vector<std::string> lines = unstampedLines(result.out);
    EXPECT_TRUE(inOrder(lines, row.lines)) << result.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Process Done...");
    EXPECT_TRUE(filesBelow(out).empty());
}

TEST_F(HostileInputTest, HostileFileListsEndWithTheListError)
{
    const std::string overMax = "the value is over unsigned int max";
    const nlohmann::json builds = {
        {"size-2e63", {{"files", {entry(9223372036854775808ULL)}}}},
        {"size-2e64-1", {{"files", {entry(18446744073709551615ULL)}}}},
        {"size-minus-1", {{"files", {entry(-1)}}}},
        {"size-minus-2e32", {{"files", {entry(-4294967296LL)}}}},
        {"deep", {{"files", {kFirst}}}},
    };
    startService({{"applications", {{"mygame", {{"builds", builds}}}}},
                  {"overrides",
                   {{{"path", "/apps/mygame/versions/deep/*"},
                     {"body", "{\"files\":" + nestedArrays(19000) + "}"}}}}});
    const Row rows[] = {
        {"size-2e63", 152, {kListFailed, overMax}},
        {"size-2e64-1", 152, {kListFailed, overMax}},
        {"size-minus-1", 152, {kListFailed, overMax}},
        {"size-minus-2e32", 152, {kListFailed, overMax}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectEnding(run({"-runbatch", "-appid=mygame", "-v=" + row.name}), row, out_);
    }

    // 19 000 levels, 38 KB: refused by the JSON reader as a parse error.
    SCOPED_TRACE("deep");
    const kova_test::ProgramResult deep = run({"-runbatch", "-appid=mygame", "-v=deep"});
    expectEnding(deep, {"deep", 152, {kListFailed}}, out_);
    EXPECT_TRUE(contains(deep.out, kListFailed + "\n[json.exception.parse_error.101]")) << deep.out;
    EXPECT_TRUE(contains(deep.out, "nested deeper than 512 levels")) << deep.out;
}

TEST_F(HostileInputTest, AnEndlessStatusLineIsATransferFailure)
{
    const std::string body = nlohmann::json{{"files", {kFirst}}}.dump();
    kova_test::RawAnswerServer server(
        rawAnswer("HTTP/1.1 200 " + std::string(26000, 'A'), "", body));
    const kova_test::ProgramResult result = runAgainst(server);
    // An answer line over the client's limit is malformed: libcurl's write
    // error, as for any transfer that breaks off.
    expectEnding(result, {"status line", 152, {kListFailed, "Network Error! Code: 23"}}, out_);
    EXPECT_GE(server.requests(), 1);
}

TEST_F(HostileInputTest, AFloodOfHeaderLinesIsReadAndTheRunGoesOn)
{
    // 37 000 distinct header lines of 6 bytes (within libcurl's 300 KB for
    // the whole header block), then a sound list: the run checks the file
    // and ends as it would with a plain answer.
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string flood;
    for (int i = 0; i < 37000; ++i)
        flood += std::string{digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36]} + ":\r\n";
    kova_test::RawAnswerServer server(
        rawAnswer("HTTP/1.1 200 OK", flood, nlohmann::json{{"files", {kFirst}}}.dump()));
    const kova_test::ProgramResult result = runAgainst(server);
    expectEnding(result, {"header flood", 0, {"[1/1] Checking file validity : a.bin"}}, out_);
}

}  // namespace
