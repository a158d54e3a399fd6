// Scenario overrides of the stand-in: status, body, delay and encrypted
// answers, which the tests decode the way the launcher clients do.

#include "standin_test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <future>
#include <optional>

namespace kova_test {
namespace {

using nlohmann::json;

const char* const kDefaultIvHex = "4b4f56414c41554e4348455249563031";

const char* const kScenario = R"({
  "applications": {
    "status-only": {"commandline": "s"}, "raw-body": {}, "json-body": {}, "post-only": {"commandline": "p"},
    "first": {}, "dec oded": {}, "slow": {}, "enc": {"commandline": "e"}
  },
  "overrides": [
    {"path": "/launcher/info/status-only/*", "status": 503},
    {"path": "/launcher/info/raw-body/en", "body": "<html>down</html>"},
    {"path": "/launcher/info/json-body/en", "status": 400, "body": {"error": {"code": 7}}},
    {"method": "POST", "path": "/launcher/info/post-only/en", "status": 500},
    {"path": "/launcher/info/first/*", "status": 501},
    {"path": "/launcher/info/first/en", "status": 502},
    {"path": "/launcher/info/dec oded/en", "status": 418},
    {"path": "/launcher/info/slow/en", "delayMs": 60000},
    {"path": "/launcher/info/enc/signed", "encrypt": "signed"},
    {"path": "/launcher/info/enc/wrong", "encrypt": "wrong-signature"},
    {"path": "/launcher/info/enc/cipher", "encrypt": "bad-cipher"},
    {"path": "/launcher/info/enc/failed", "status": 500, "body": "{\"a\":1}", "encrypt": "signed"}
  ]
})";

// Reads the text as pairs of hex digits, high digit first: "0a0b" gives the bytes 0x0a, 0x0b. A
// lone trailing digit is dropped. std::stoi throws std::invalid_argument on a pair such as "zz".
std::string bytesOfHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Decrypts an encrypted answer as the clients do: AES-128-CBC, PKCS#7, key =
// the first 16 characters of the lower-case SHA-256 hex of TIMESTAMP.
// Nothing when AES rejects the cipher text.
std::optional<std::string> decrypt(const HttpAnswer& answer, const std::string& ivHex)
{
    // The 16 hex characters are used as 16 ASCII bytes, which is exactly a 128-bit key; headers.at
    // throws std::out_of_range when the answer has no timestamp header.
    const std::string key = sha256Hex(answer.headers.at("timestamp")).substr(0, 16);
    const std::string iv = bytesOfHex(ivHex);
    // Throws std::runtime_error when the body is not Base64 at all; only a cipher text that AES
    // refuses turns into nullopt.
    const std::string cipher = base64Decode(answer.body);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
    // CBC decryption may write up to one block more than its input, so the buffer gets 16 spare
    // bytes.
    std::string plain(cipher.size() + 16, '\0');
    int written = 0;
    int last = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // A failure at any of the three steps gives nullopt. Final fails when the length is not a
    // multiple of 16 or the PKCS#7 padding is wrong after decryption.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &written,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &last) != 1)
        return std::nullopt;
    // Update wrote `written` bytes and Final wrote `last` more; cutting to their sum drops the
    // padding and the spare block.
    plain.resize(static_cast<size_t>(written + last));
    return plain;
}

class StandinOverrideTest : public ::testing::Test {
protected:
    StandinProcess standin{kScenario};
};

TEST_F(StandinOverrideTest, ReplacesStatusAndBodyOfMatchingPaths)
{
    struct Case {
        const char* name;
        const char* path;
        long status;
        const char* body;
    };
    // "override of another method" sends a GET, which the POST-only override leaves alone. "no
    // match" uses /enc/en, which none of the four /enc/ paths matches.
    const Case cases[] = {
        {"status only keeps the usual body", "/launcher/info/status-only/en", 503,
         R"({"commandline":"s"})"},
        {"body only keeps the status", "/launcher/info/raw-body/en", 200, "<html>down</html>"},
        {"JSON value as body", "/launcher/info/json-body/en", 400, R"({"error":{"code":7}})"},
        {"override of another method", "/launcher/info/post-only/en", 200, R"({"commandline":"p"})"},
        {"first match wins", "/launcher/info/first/en", 501, R"({"commandline":""})"},
        {"pattern on the decoded path", "/launcher/info/dec%20oded/en", 418, R"({"commandline":""})"},
        {"no match", "/launcher/info/enc/en", 200, R"({"commandline":"e"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = get(standin, c.path);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        // No override here encrypts, so the answer must carry no iscrypt header.
        EXPECT_EQ(answer.headers.count("iscrypt"), 0u);
        // The record keeps the status that was actually sent, override included.
        EXPECT_EQ(standin.records().back()["status"], c.status);
    }
}

TEST_F(StandinOverrideTest, DelayedAnswerOutlastsAClientTimeout)
{
    // A 500 ms client limit against a 60000 ms delay makes the transfer time out.
    const HttpAnswer answer = request(standin, standin.apiHost(), "/launcher/info/slow/en", nullptr,
                                      nullptr, {}, 500);
    EXPECT_EQ(answer.result, CURLE_OPERATION_TIMEDOUT);
    // The delay holds only that answer.
    EXPECT_EQ(get(standin, "/launcher/info/status-only/en").status, 503);
}

// A plain TEST, as it needs its own scenario. The delay of an hour can only end because the test
// releases it.
TEST(StandinHeldAnswerTest, ALongDelayEndsWhenTheTestLetsGoAndLaterAnswersAreNotHeld)
{
    StandinProcess standin(R"({"applications": {"held": {"commandline": "h"}},
      "overrides": [{"path": "/launcher/info/held/*", "delayMs": 3600000}]})");
    // get blocks until the held answer is sent, so it runs on another thread; request's one-time
    // curl_global_init keeps that safe.
    std::future<HttpAnswer> client =
        std::async(std::launch::async, [&] { return get(standin, "/launcher/info/held/en"); });
    // The request is recorded before its answer waits.
    while (standin.records().empty() &&
           client.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    // The loop also stops when the client is done early, and that case fails here because it left
    // no record.
    ASSERT_EQ(standin.records().size(), 1u);
    // Releases the answer that is held. The answer's own status and body still come through
    // unchanged afterwards.
    standin.letDelayedAnswersGo();
    // Blocks until the released answer arrives.
    const HttpAnswer first = client.get();
    EXPECT_EQ(first.result, CURLE_OK);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"commandline":"h"})");

    // Sticky: an answer asked for afterwards is not held. The client's limit
    // only keeps a held answer from hanging the test.
    const HttpAnswer later = request(standin, standin.apiHost(), "/launcher/info/held/en", nullptr, nullptr,
                                     {}, 60000);
    // A 60000 ms limit, far below the hour's delay, passes only if this answer was not held.
    EXPECT_EQ(later.result, CURLE_OK);
    EXPECT_EQ(later.status, 200);
}

TEST_F(StandinOverrideTest, EncryptsAnswersAsTheClientsDecodeThem)
{
    struct Case {
        const char* name;
        const char* path;
        long status;
        const char* plain;     // expected plain text; null: AES rejects the cipher text
        bool signatureMatches;
    };
    const Case cases[] = {
        {"signed", "/launcher/info/enc/signed", 200, R"({"commandline":"e"})", true},
        {"wrong signature", "/launcher/info/enc/wrong", 200, R"({"commandline":"e"})", false},
        {"cipher text AES rejects", "/launcher/info/enc/cipher", 200, nullptr, false},
        {"replaced status and body", "/launcher/info/enc/failed", 500, R"({"a":1})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = get(standin, c.path);
        ASSERT_EQ(answer.result, CURLE_OK);
        EXPECT_EQ(answer.status, c.status);
        // Every encrypted answer carries iscrypt "1", even the one whose status was replaced by
        // 500.
        EXPECT_EQ(answer.headers.at("iscrypt"), "1");
        // The timestamp is the key material, and decrypt needs it.
        ASSERT_FALSE(answer.headers.at("timestamp").empty());
        const std::optional<std::string> plain = decrypt(answer, kDefaultIvHex);
        // For "bad-cipher", the decoded body is not a whole number of 16-byte blocks, which is why
        // CBC decryption must fail.
        if (c.plain == nullptr) {
            EXPECT_FALSE(plain.has_value());
            EXPECT_NE(base64Decode(answer.body).size() % 16, 0u);
            continue;
        }
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, c.plain);
        // The signature is the SHA-256 hex of the plain text. "wrong-signature" still decrypts,
        // but that comparison fails.
        EXPECT_EQ(sha256Hex(*plain) == lower(answer.headers.at("signature")), c.signatureMatches);
    }
}

TEST(StandinIvTest, EncryptsWithTheIvOfTheEnvironment)
{
    // Differs from the default IV, so decrypting with the default one cannot give the plain text
    // back.
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    ::setenv("LAUNCHER_RESPONSE_IV", iv.c_str(), 1);
    std::unique_ptr<StandinProcess> standin;
    try {
        standin = std::make_unique<StandinProcess>(R"({
          "applications": {"g": {"commandline": "iv"}},
          "overrides": [{"path": "*", "encrypt": "signed"}]})");
    } catch (...) {
        ::unsetenv("LAUNCHER_RESPONSE_IV");
        throw;
    }
    ::unsetenv("LAUNCHER_RESPONSE_IV");

    // The "*" override encrypts every path, this one included.
    const HttpAnswer answer = get(*standin, "/launcher/info/g/en");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(decrypt(answer, iv), R"({"commandline":"iv"})");
    // CBC: under another IV the first block comes out wrong.
    EXPECT_NE(decrypt(answer, kDefaultIvHex), R"({"commandline":"iv"})");
}

}  // namespace
}  // namespace kova_test
