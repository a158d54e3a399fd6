// sbflupl against an upload failure answer nested 19 000 levels deep: read as
// an answer that is not JSON, with that failure's text and exit status.
#include "uploader_support.h"

namespace {

using namespace uploader_test;

TEST_F(UploaderTest, AFailureAnswerNestedTooDeepIsNoJson)
{
    const std::string deep =
        "{\"error\":" + std::string(19000, '[') + std::string(19000, ']') + "}";
    startService({{"applications", {{"deepgame", {{"versions", nlohmann::json::array()}}}}},
                  {"overrides",
                   {{{"method", "POST"}, {"path", "/apps/v2/deepgame/*"}, {"status", 400},
                     {"body", deep}}}}});
    writeFile(dir_ / "up" / "game.exe", noise(5000, 7));

    const kova_test::ProgramResult result = run(
        {"-appid=deepgame", "-v=1.0", "--release", "--filepath=" + (dir_ / "up").string(), "-runbatch"});
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, exitStatusOf(-2)) << result.out;
    EXPECT_TRUE(has(unstampedLines(result.out), "[ERROR] Unknown Error during libcurl operation (-2)"))
        << result.out;
    EXPECT_EQ(posts().size(), 1u);
}

}  // namespace
