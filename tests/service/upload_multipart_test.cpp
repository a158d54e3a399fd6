#include "service/upload_multipart.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "service/upload_cancel.h"
#include "support/standin_process.h"
#include "upload_tool_test_support.h"

namespace {

using namespace KOVA::Service;
using upload_test::TempDir;

// Progress lines count MB in these units, so 1% of 325 MiB (3.25 MiB) shows as 3.
constexpr std::int64_t kMiB = 1048576;

// One context serves the whole sequence, so the helper under test can remember which percents it
// has already shown; each call starts fresh, so cases never share state.
std::vector<std::string> progressLines(std::int64_t total, const std::vector<std::int64_t>& reports)
{
    curlUploadProgressContext context;
    std::vector<std::string> lines;
    for (const std::int64_t uploaded : reports) {
        // A single report may yield no line, one line or many, for example when it passes several
        // percents at once.
        for (std::string& line : nextUploadProgressLines(context, total, uploaded))
            lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

TEST(UploadProgress, EachWholePercentIsReportedOnceAndCompletionOnce)
{
    const std::int64_t total = 325 * kMiB;
    // The leading zero reports check that 0% is never shown.
    std::vector<std::int64_t> reports{0, 0};
    for (std::int64_t sent = 0; sent <= total; sent += kMiB / 4)
        reports.push_back(sent);
    // 325 MiB is a whole number of quarter MiB, so the loop already reported the total; with these
    // two pushes it arrives three times, and the completion line must still appear only once.
    reports.push_back(total);
    reports.push_back(total);

    const std::vector<std::string> lines = progressLines(total, reports);
    // That is percents 1 to 99 and then the completion line; reaching 100% shows the completion
    // text instead of an "Uploading: 100%" line.
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "Uploading: 1% (3/325 MB)");
    for (int percent = 1; percent < 100; ++percent)
        EXPECT_EQ(lines[percent - 1].rfind("Uploading: " + std::to_string(percent) + "% (", 0), 0u) << percent;
    // 99% of 325 MiB is 321.75 MiB, and whole-MiB figures are truncated, so it shows 321.
    EXPECT_EQ(lines[98], "Uploading: 99% (321/325 MB)");
    EXPECT_EQ(lines.back(), "Upload complete. Waiting for server response...");
}

TEST(UploadProgress, LinesForSmallTotalsAndNoReports)
{
    struct Case {
        const char* name;
        std::int64_t total;
        std::vector<std::int64_t> reports;
        std::size_t count;     // lines shown
        std::string lastLine;  // the last of them, when any
    };
    // Worked example for the first case: 500000 bytes is 0.4768 MiB, shown as 0.48, against a
    // total of 0.9537 MiB shown as 0.95. Above 1 MiB whole MiB are truncated, so 524289 bytes
    // shows as 0. For 1000, 1200 jumps past the total, giving 99 percent lines and the completion
    // line, and the later 1000 adds nothing.
    const Case cases[] = {
        {"two decimals up to 1 MiB", 1000000, {500000}, 50, "Uploading: 50% (0.48/0.95 MB)"},
        {"exactly 1 MiB uses decimals", kMiB, {kMiB / 2}, 50, "Uploading: 50% (0.50/1.00 MB)"},
        {"just above 1 MiB uses whole MiB", kMiB + 1, {kMiB / 2 + 1}, 50, "Uploading: 50% (0/1 MB)"},
        {"zero percent is never shown", 1000, {0, 5, 9}, 0, ""},
        {"an unknown total shows nothing", 0, {0, 10}, 0, ""},
        {"a repeated percent shows once", 1000, {10, 11, 19}, 1, "Uploading: 1% (0.00/0.00 MB)"},
        {"a report going back shows nothing", 1000000, {30000, 20000, 30000}, 3, "Uploading: 3% (0.03/0.95 MB)"},
        {"a jump past 100 shows the rest, then completes", 1000, {1200, 1000}, 100,
         "Upload complete. Waiting for server response..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = progressLines(c.total, c.reports);
        // ASSERT stops the test at the first case with the wrong count, so back() is never read
        // from a short vector.
        ASSERT_EQ(lines.size(), c.count);
        if (c.count != 0) {
            EXPECT_EQ(lines.back(), c.lastLine);
        }
    }
    // A percent passed within a report shows the bytes where it was reached.
    EXPECT_EQ(progressLines(1000000, {10000, 31000}),
              (std::vector<std::string>{"Uploading: 1% (0.01/0.95 MB)", "Uploading: 2% (0.02/0.95 MB)",
                                        "Uploading: 3% (0.03/0.95 MB)"}));
}

// However coarse libcurl's reports, every whole percent is shown once, in
// order, and the completion line once, last.
TEST(UploadProgress, CoarseReportsStillShowEveryPercent)
{
    struct Case {
        const char* name;
        std::int64_t total;
        std::int64_t step;  // bytes between two reports
    };
    const Case cases[] = {
        {"10 MiB in 2 MiB sends", 10 * kMiB, 2 * kMiB},
        {"a tiny form in one send", 1000, 1200},
        {"a small form in 16 KiB sends", 300000, 16384},
        {"reports finer than a percent", 5 * kMiB, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reports start at 0, go up in steps strictly below the total, and end with the total
        // twice. When the step is larger than the total, as in the 1200-byte tiny form, the loop
        // adds nothing and only 0, 1000, 1000 are reported.
        std::vector<std::int64_t> reports{0};
        for (std::int64_t sent = c.step; sent < c.total; sent += c.step)
            reports.push_back(sent);
        reports.push_back(c.total);
        reports.push_back(c.total);
        const std::vector<std::string> lines = progressLines(c.total, reports);
        ASSERT_EQ(lines.size(), 100u);
        for (int percent = 1; percent < 100; ++percent)
            EXPECT_EQ(lines[percent - 1].rfind("Uploading: " + std::to_string(percent) + "% (", 0), 0u) << percent;
        EXPECT_EQ(lines.back(), "Upload complete. Waiting for server response...");
    }
}

// Expected sizes are a hundredth of the form, clamped between the two bounds: 10 MiB gives 104857,
// while 1000000 bytes (10000) falls below the smallest and 512 MiB (5368709) rises above the
// largest. INT64_MAX must still land on the largest bound.
TEST(UploadSendBuffer, AtMostAHundredthOfTheFormWithinLibcurlsBounds)
{
    struct Case {
        const char* name;
        std::int64_t formBytes;
        long size;
    };
    const Case cases[] = {
        {"an empty form takes the smallest", 0, kSmallestSendBufferSize},
        {"a small form takes the smallest", 1000000, kSmallestSendBufferSize},
        {"10 MiB sends a hundredth", 10 * kMiB, 10 * kMiB / 100},
        {"100 MiB sends a hundredth", 100 * kMiB, 100 * kMiB / 100},
        {"a large archive takes the largest", 512 * kMiB, kLargestSendBufferSize},
        {"beyond long's reach of a hundredth", INT64_MAX, kLargestSendBufferSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uploadSendBufferSize(c.formBytes), c.size);
    }
}

// Arguments follow libcurl's transfer-info order (download total, download now, upload total,
// upload now). 5 of 200 bytes is 2.5%, which gives the lines for 1% and 2%.
TEST(UploadProgress, TheCallbackPassesLinesOnAndAbortsOnCancel)
{
    std::vector<std::string> received;
    UploadTextCallback log = [&received](std::string line) { received.push_back(line); };
    std::atomic<bool> cancel{false};
    curlUploadProgressContext context;
    context.callback = &log;
    context.cancelFlag = &cancel;

    // 0 lets libcurl continue the transfer.
    EXPECT_EQ(uploadProgressCallback(&context, 0, 0, 200, 5), 0);
    EXPECT_EQ(received, (std::vector<std::string>{"Uploading: 1% (0.00/0.00 MB)", "Uploading: 2% (0.00/0.00 MB)"}));
    cancel = true;
    // With the flag set the callback returns nonzero, which makes libcurl abort. No lines are
    // added even though 200 of 200 is complete, so the cancel check comes before any line is
    // produced.
    EXPECT_EQ(uploadProgressCallback(&context, 0, 0, 200, 200), 1);
    EXPECT_EQ(received.size(), 2u);
}

TEST(UploadBufferSize, GrowsWithFreeMemoryWithinItsBounds)
{
    struct Case {
        std::optional<std::uint64_t> available;
        long size;
    };
    // An unknown amount of memory and anything below 257 MiB take the 65536 floor, and very large
    // machines take the 268435456 cap; the sizes in between are pinned exactly.
    const Case cases[] = {
        {std::nullopt, 65536},
        {200 * kMiB, 65536},
        {257 * kMiB - 1, 65536},
        {768 * kMiB, 19628084},
        {1024 * kMiB, 33554432},
        {2048 * kMiB, 67108864},
        {128ULL * 1024 * kMiB, 268435456},
        {1024ULL * 1024 * kMiB, 268435456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available ? std::to_string(*c.available) : "unknown");
        EXPECT_EQ(uploadBufferSize(c.available), c.size);
    }
    // The overload without an argument reads this machine's free memory, so only its bounds can be
    // checked.
    const long machine = uploadBufferSize();
    EXPECT_GE(machine, 65536);
    EXPECT_LE(machine, 268435456);
}

TEST(UploadFailureAnswer, ReasonAndCodeComeFromTheErrorObject)
{
    struct Case {
        long status;
        std::string body;
        std::string message;
        int code;
    };
    // The reason is taken only when error.reason is a string; otherwise it is empty. error.code is
    // taken only when it is a nonzero integer that fits in an int, so 0, "77" and 9999999999 fall
    // back to the HTTP status while -3 is kept. A body that is not JSON, or is empty, gives the
    // generic message and -2.
    const Case cases[] = {
        {400, R"({"error":{"reason":"bad version","code":1234}})", "bad version", 1234},
        {400, R"({"error":{"reason":"no code"}})", "no code", 400},
        {409, R"({"error":{"reason":"zero","code":0}})", "zero", 409},
        {400, R"({"error":{"reason":"text code","code":"77"}})", "text code", 400},
        {400, R"({"error":{"reason":"huge code","code":9999999999}})", "huge code", 400},
        {400, R"({"error":{"reason":5,"code":-3}})", "", -3},
        {500, R"({"error":"down"})", "", 500},
        {500, R"([1,2])", "", 500},
        {502, "<html>bad gateway</html>", "Unknown Error during libcurl operation", -2},
        {500, "", "Unknown Error during libcurl operation", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const KOVA::Core::LauncherToolException failure = failureFromAnswer(c.status, c.body);
        EXPECT_EQ(std::string(failure.what()), c.message);
        EXPECT_EQ(failure.getCode(), c.code);
    }
}

TEST(UploadFileParts, AReadFailureAbortsTheTransferInsteadOfEndingThePart)
{
    TempDir dir("uplread");
    kova_test::writeFile(dir / "part.bin", "0123456789");
    char buffer[8];
    std::FILE* file = std::fopen((dir / "part.bin").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Results are counted in bytes, not items. A request for 2 items of 4 bytes with only 2 bytes
    // left returns 2, and at end of file it returns 0, which libcurl treats as the end of the
    // part.
    EXPECT_EQ(readFileCallback(buffer, 1, 8, file), 8u);
    EXPECT_EQ(readFileCallback(buffer, 2, 4, file), 2u);
    EXPECT_EQ(readFileCallback(buffer, 1, 8, file), 0u);
    std::fclose(file);

    // A folder opens for reading here, and its reads fail.
    std::FILE* unreadable = std::fopen(dir.path().c_str(), "rb");
    ASSERT_NE(unreadable, nullptr);
    // A failed read returns the abort code rather than 0, so a broken read is not taken for a
    // short, finished part.
    EXPECT_EQ(readFileCallback(buffer, 1, 8, unreadable), static_cast<std::size_t>(CURL_READFUNC_ABORT));
    std::fclose(unreadable);
}

// postMultipart against the stand-in's upload service.
class MultipartUploadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin_.applyEnv();
        // uploadCancelFlag is global, and the cancel test leaves it set on purpose, so every test
        // must clear it first.
        uploadCancelFlag = false;
        // The archive size, 3 MiB plus 17 bytes, is not a whole number of buffers.
        kova_test::writeFile(dir_ / "game_1.0.zip", std::string(3 * kMiB + 17, 'z'));
        kova_test::writeFile(dir_ / "meta.zip", "metadata archive");
    }

    std::string url(const std::string& path) const { return "https://" + standin_.uploadHost() + path; }

    // Text fields pass their value first and the part name second; file fields pass the path
    // first. The archive digest is a parameter so a test can send a wrong one.
    std::vector<UploadFormField> form(const std::string& archiveHash) const
    {
        return {
            UploadFormField("W", std::string("platform"), UploadFormField::kText),
            UploadFormField(dir_ / "game_1.0.zip", "origin", UploadFormField::kFile),
            UploadFormField(archiveHash, "originHash", UploadFormField::kText),
            UploadFormField(dir_ / "meta.zip", "metadata", UploadFormField::kFile),
            UploadFormField(kova_test::sha1Hex("metadata archive", true), "metadataHash", UploadFormField::kText),
        };
    }

    std::string archiveHash() const { return kova_test::sha1Hex(kova_test::readAll(dir_ / "game_1.0.zip"), true); }

    // Runs postMultipart; the failure's message and code, or "" and 0.
    std::pair<std::string, int> post(const std::string& path, const std::vector<UploadFormField>& fields,
                                     int timeoutSecs = 60)
    {
        // Success must return 0; every failure arrives as a LauncherToolException, whose message
        // and code are returned so cases can compare them.
        try {
            EXPECT_EQ(postMultipart(url(path), fields, timeoutSecs, nullptr,
                                    [this](std::string line) { lines_.push_back(line); }),
                      0);
            return {"", 0};
        } catch (const KOVA::Core::LauncherToolException& e) {
            return {e.what(), e.getCode()};
        }
    }

    TempDir dir_{"uplmulti"};
    // Each override fixes the status, the body or a delay for one path. Paths with no override,
    // such as /versions/1.0/upload, get the upload service's default handling, which checks the
    // digests sent with the form.
    kova_test::StandinProcess standin_{R"({
      "applications": {"mygame": {}},
      "overrides": [
        {"method": "POST", "path": "/versions/created/upload", "status": 201},
        {"method": "POST", "path": "/versions/refused/upload", "status": 400,
         "body": {"error": {"reason": "bad version", "code": 1234}}},
        {"method": "POST", "path": "/versions/nocode/upload", "status": 400, "body": {"error": {"reason": "no code"}}},
        {"method": "POST", "path": "/versions/html/upload", "status": 502, "body": "<html>bad gateway</html>"},
        {"method": "POST", "path": "/versions/slow/upload", "delayMs": 4000},
        {"method": "POST", "path": "/versions/accepted/upload", "status": 202},
        {"method": "POST", "path": "/versions/nocontent/upload", "status": 204},
        {"method": "POST", "path": "/versions/moved/upload", "status": 301},
        {"method": "POST", "path": "/versions/found/upload", "status": 302, "body": "<html>found</html>"},
        {"method": "POST", "path": "/versions/notmodified/upload", "status": 304},
        {"method": "POST", "path": "/versions/oddstatus/upload", "status": 399},
        {"method": "POST", "path": "/versions/unregistered/upload", "status": 401,
         "body": {"error": {"reason": "unregistered address", "code": 4010}}}
      ]
    })"};
    // Gathers progress lines across posts in one test; it is cleared by hand where a test posts
    // several times.
    std::vector<std::string> lines_;
};

TEST_F(MultipartUploadTest, TheFormArrivesInOrderWithItsFiles)
{
    ASSERT_EQ(post("/apps/v2/mygame/versions/1.0/W/upload", form(archiveHash())).second, 0);

    const auto records = standin_.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.at("method"), "POST");
    // An unmatched upload path answers 200, one of the two statuses counted as success.
    EXPECT_EQ(record.at("status"), 200);
    EXPECT_EQ(record.at("host"), standin_.uploadHost());
    const auto& parts = record.at("form");
    ASSERT_EQ(parts.size(), 5u);
    const char* const names[] = {"platform", "origin", "originHash", "metadata", "metadataHash"};
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(parts[i].at("name"), names[i]);
    EXPECT_EQ(parts[1].at("filename"), "game_1.0.zip");
    EXPECT_EQ(parts[1].at("size"), 3 * kMiB + 17);
    EXPECT_EQ(parts[3].at("filename"), "meta.zip");
    EXPECT_EQ(kova_test::readAll(standin_.storageDir() + "/" + parts[1].at("stored").get<std::string>()),
              kova_test::readAll(dir_ / "game_1.0.zip"));

    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), "Upload complete. Waiting for server response...");
    // Counts lines equal to the completion text, which must appear exactly once.
    size_t completions = 0;
    for (const std::string& line : lines_)
        completions += line == lines_.back() ? 1 : 0;
    EXPECT_EQ(completions, 1u);
}

// A form of a few MiB, which libcurl sends in a few dozen buffers: still one
// line per whole percent, in order, then the completion line once.
TEST_F(MultipartUploadTest, EveryWholePercentIsShownOnceWhateverTheFormSize)
{
    // Percents are counted over the whole form, so a 10 MiB archive and a 40000-byte one, plus the
    // other parts, must each still yield exactly 100 lines.
    for (const std::int64_t size : {std::int64_t{10} * kMiB, std::int64_t{40000}}) {
        SCOPED_TRACE(size);
        // lines_ persists across iterations, so it is cleared first.
        lines_.clear();
        kova_test::writeFile(dir_ / "game_1.0.zip", kova_test::noise(static_cast<std::size_t>(size), 3));
        ASSERT_EQ(post("/apps/v2/mygame/versions/1.0/W/upload", form(archiveHash())).second, 0);
        ASSERT_EQ(lines_.size(), 100u);
        for (int percent = 1; percent < 100; ++percent)
            EXPECT_EQ(lines_[percent - 1].rfind("Uploading: " + std::to_string(percent) + "% (", 0), 0u)
                << lines_[percent - 1];
        EXPECT_EQ(lines_.back(), "Upload complete. Waiting for server response...");
    }
}

TEST_F(MultipartUploadTest, AnswersAndFailuresBecomeMessageAndCode)
{
    struct Case {
        const char* name;
        std::string path;
        bool rightHash;
        std::string message;
        int code;
    };
    const Case cases[] = {
        {"201 is success", "/versions/created/upload", true, "", 0},
        {"server error with code", "/versions/refused/upload", true, "bad version", 1234},
        {"server error without code", "/versions/nocode/upload", true, "no code", 400},
        {"answer that is not JSON", "/versions/html/upload", true, "Unknown Error during libcurl operation", -2},
        {"digest the server refuses", "/versions/1.0/upload", false, "", 4001},
        // Only 200 and 201 mean the service took the form; every other
        // status fails, whatever its class. A 204 or 304 answer carries no
        // body to read a reason from.
        {"202 is not success", "/versions/accepted/upload", true, "", 202},
        {"204 is not success", "/versions/nocontent/upload", true, "Unknown Error during libcurl operation", -2},
        {"301 is not followed", "/versions/moved/upload", true, "", 301},
        {"302 with a page is not followed", "/versions/found/upload", true, "Unknown Error during libcurl operation",
         -2},
        {"304 is not success", "/versions/notmodified/upload", true, "Unknown Error during libcurl operation", -2},
        {"399 is not success", "/versions/oddstatus/upload", true, "", 399},
        {"401 with reason and code", "/versions/unregistered/upload", true, "unregistered address", 4010},
        {"404 of a path the service lacks", "/nosuch/upload", true, "No such endpoint: POST /nosuch/upload", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [message, code] = post(c.path, form(c.rightHash ? archiveHash() : std::string(40, '0')));
        EXPECT_EQ(code, c.code);
        if (c.code != 4001)
            EXPECT_EQ(message, c.message);
        else
            EXPECT_FALSE(message.empty());
    }
}

TEST_F(MultipartUploadTest, AFileThatCannotBeOpenedSendsNothing)
{
    std::vector<UploadFormField> fields = form(archiveHash());
    fields[3].value = dir_ / "missing.zip";
    const auto [message, code] = post("/versions/1.0/upload", fields);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(message, "Failed to open file: " + (dir_ / "missing.zip"));
    EXPECT_TRUE(standin_.records().empty());
}

TEST_F(MultipartUploadTest, TheFileNameIsTheTextAfterTheLastSeparator)
{
    // On POSIX the backslashes are just part of one file name, yet the part is still named by the
    // text after the last backslash.
    const std::string windowsStyle = dir_ / "C:\\work\\temp\\game_1.0.zip";
    kova_test::writeFile(windowsStyle, "w");
    const std::vector<UploadFormField> fields{
        UploadFormField(windowsStyle, "origin", UploadFormField::kFile),
        UploadFormField(kova_test::sha1Hex("w", true), "originHash", UploadFormField::kText),
    };
    ASSERT_EQ(post("/versions/1.0/upload", fields).second, 0);
    EXPECT_EQ(standin_.records().at(0).at("form").at(0).at("filename"), "game_1.0.zip");
}

TEST_F(MultipartUploadTest, TheCancelFlagEndsTheTransfer)
{
    // Set while the transfer runs, at its first progress line.
    const std::vector<UploadFormField> fields = form(archiveHash());
    int code = 0;
    try {
        // The callback sets the global flag at the first progress line, so the next progress
        // report aborts the transfer.
        postMultipart(url("/versions/1.0/upload"), fields, 60, nullptr, [](std::string) { cancelUpload(); });
    } catch (const KOVA::Core::LauncherToolException& e) {
        code = e.getCode();
        EXPECT_STREQ(e.what(), "The user has terminated the process.");
    }
    // Stays 0, and the test fails, if no exception is thrown.
    EXPECT_EQ(code, -201);

    // Left set from before: the next transfer ends at its first report.
    EXPECT_EQ(post("/versions/1.0/upload", fields).second, -201);
}

TEST_F(MultipartUploadTest, ATransferPastItsTimeOutFails)
{
    const auto [message, code] = post("/versions/slow/upload", form(archiveHash()), 1);
    EXPECT_EQ(code, -202);
    EXPECT_EQ(message, "HTTP POST Operation timed out.");
}

TEST_F(MultipartUploadTest, APeerOutsideTheTrustedCasIsRefused)
{
    // Without the test CA the system store is used, which does not know the
    // stand-in's certificate.
    setenv("LAUNCHER_CA_FILE", "", 1);
    const auto [message, code] = post("/versions/1.0/upload", form(archiveHash()));
    EXPECT_EQ(code, 60);  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(standin_.records().empty());
}
