/*
 * Turns in-memory HTTP answers into launcher responses and checks them: the status, success flag
 * and contents of TestResponse, the readers anyToInt, anyToString and anyToContainer,
 * decodeResponseBody for encrypted bodies, the default parsers and ProtocolJsonResponse. answer()
 * builds each answer directly, so no network is used. encrypt() keys AES-CBC with the first 16
 * characters of the lower-case SHA-256 hex of the TIMESTAMP header, sends the ciphertext as Base64
 * and signs the plain text with its lower-case SHA-256 hex. Refusal cases change one of these
 * headers or the body and check how decoding reacts.
 */
#include <gtest/gtest.h>

#include <cryptopp/cryptlib.h>
#include <nlohmann/json.hpp>

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/string_util.h"
#include "net/launcher_response.h"
#include "net/net_test_env.h"
#include "net/response_decoder.h"
#include "net/test_request.h"

namespace {

using namespace KOVA::Core;
using namespace KOVA::Protocol;
using kova_net_test::loggedStatusLines;
using kova_net_test::TestResponse;

std::shared_ptr<IHTTPResponse> answer(int status, const std::string& body, HTTPHeader header = {})
{
    // The reason phrase is always empty and the request is a fresh empty one; only the status,
    // body and header vary between tests.
    return std::make_shared<HTTPResponse>(HTTPStatus(status, ""), std::make_shared<HTTPRequest>(),
                                          header, body, HTTPVersion::Http1_1);
}

// An encrypted answer as the service makes it.
struct Encrypted {
    std::string body;
    HTTPHeader header;
};

std::string lower(std::string text)
{
    // changeLetterCase works in place on the copy taken by value, which is then returned.
    StringUtil::changeLetterCase(text, StringUtil::Lower);
    return text;
}

Encrypted encrypt(const std::string& plain, const std::string& timestamp = "1718000000")
{
    // For the default timestamp "1718000000", the lower-case SHA-256 hex cut to 16 characters
    // gives a 16-byte AES key whose bytes are hex-digit characters.
    const std::string keyText = lower(sha256Hex(timestamp)).substr(0, 16);
    const std::vector<unsigned char> key(keyText.begin(), keyText.end());
    const auto cipher = aesCbcTransform(std::vector<unsigned char>(plain.begin(), plain.end()), key,
                                        kAesModeCbc, kAesEncrypt);
    Encrypted result;
    result.body = StringUtil::base64Encode(std::vector<uint8_t>(cipher.begin(), cipher.end()));
    result.header.set("ISCRYPT", "1");
    result.header.set("TIMESTAMP", timestamp);
    // The signature covers the plain text, not the ciphertext, so checking it needs a successful
    // decryption first.
    result.header.set("SIGNATURE", lower(sha256Hex(plain)));
    return result;
}

TEST(LauncherResponseTest, StatusSuccessResultCodeAndDailyLog)
{
    const struct {
        const char* name;
        int status;
        std::string body;
        bool success;
        // The expected number of top-level members in the content map.
        size_t members;
    } cases[] = {
        {"200 with an object", 200, R"({"percent":50})", true, 1},
        {"200 with an empty body", 200, "", true, 0},
        {"201 is no success", 201, R"({})", false, 0},
        {"404 with JSON", 404, R"({"message":"no such application"})", false, 1},
        {"500 with an empty body", 500, "", false, 0},
        {"400 with an error code", 400, R"({"error":{"code":3001,"reason":"bad"}})", false, 1},
        {"400 with a code beyond int", 400, R"({"error":{"code":3000000000}})", false, 1},
        // Only the presence of the code counts; its value is never read.
        {"400 with a text code", 400, R"({"error":{"code":"E3001"}})", false, 1},
        {"400 with a null code", 400, R"({"error":{"code":null}})", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t loggedBefore = loggedStatusLines(c.status);

        const TestResponse response(answer(c.status, c.body));

        EXPECT_EQ(response.isSuccess(), c.success);
        EXPECT_EQ(response.getResultCode(), c.status);
        EXPECT_EQ(response.getContentMap().size(), c.members);
        // Counting lines already logged for this status isolates the one line this response adds;
        // a 200 adds none.
        EXPECT_EQ(loggedStatusLines(c.status), loggedBefore + (c.status == 200 ? 0 : 1));
    }
}

TEST(LauncherResponseTest, ContentsHoldTheAnswersMembersByKind)
{
    // "big" holds 3000000000, beyond int, yet it is still one of the four members counted below.
    const TestResponse response(answer(200, R"({"n":1,"s":"x","o":{"k":2},"big":3000000000})"));
    const auto map = response.getContentMap();

    int number = -1;
    // number starts at -1, so the check shows that anyToInt wrote the value.
    anyToInt(&map.at("n"), number);
    EXPECT_EQ(number, 1);
    std::string text;
    anyToString(&map.at("s"), text);
    EXPECT_EQ(text, "x");
    JsonContainer object;
    anyToContainer(&map.at("o"), object);
    EXPECT_EQ(object.serialize(), R"({"k":2})");
    EXPECT_EQ(response.getBodyJson().getType(), KOVAJson::Object);
    EXPECT_EQ(response.getContents().size(), 4);
}

TEST(LauncherResponseTest, ReadersGiveEmptyValuesForOtherKinds)
{
    const std::any none;
    const std::any text = std::string("12");
    const std::any number = 12;
    const std::any wide = 3000000000LL;
    const std::any list = std::vector<std::any>{1};
    // A null pointer, an empty any, a string, a long long and a vector all give 0: anyToInt
    // overwrites its output with 0 unless it finds an int value.
    for (const std::any* value : {static_cast<const std::any*>(nullptr), &none, &text, &wide, &list}) {
        int out = -1;
        anyToInt(value, out);
        EXPECT_EQ(out, 0);
    }
    // For a null pointer, an empty any or a number, anyToString clears "stale" to "" and
    // anyToContainer empties a one-member container, instead of leaving the old values.
    for (const std::any* value : {static_cast<const std::any*>(nullptr), &none, &number}) {
        std::string out = "stale";
        anyToString(value, out);
        EXPECT_EQ(out, "");
        JsonContainer container(R"({"stale":1})");
        anyToContainer(value, container);
        EXPECT_EQ(container.size(), 0);
    }
}

TEST(LauncherResponseTest, BadRequestWithoutAnErrorCodeIsRefused)
{
    // Each body lacks an object "error" holding a member spelled exactly "code", whether it is
    // absent, misspelled as "Code", not inside an object, or the body is empty.
    const char* const bodies[] = {
        R"({})",
        R"({"error":{}})",
        R"({"error":{"reason":"r"}})",
        R"({"error":{"Code":3001}})",
        R"({"error":"3001"})",
        R"({"error":[3001]})",
        R"({"code":3001})",
        "",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        try {
            TestResponse response(answer(400, body));
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "invalid map<K, T> key");
        }
    }
}

TEST(LauncherResponseTest, BodyThatIsNotJsonIsAParseError)
{
    // The parse error comes from nlohmann::json, whose messages begin
    // "[json.exception.parse_error"; the body is parsed whatever the status.
    for (int status : {200, 404, 500}) {
        SCOPED_TRACE(status);
        try {
            TestResponse response(answer(status, "<html><body>Bad Gateway</body></html>"));
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind("[json.exception.parse_error", 0), 0u)
                << error.what();
        }
    }
}

TEST(LauncherResponseTest, EncryptedAnswerWithACheckedSignatureIsRead)
{
    const std::string plain = R"({"commandline":"-x","percent":100})";
    const struct {
        const char* name;
        std::string iscrypt;
        // When true, the case uses sha256Hex without lower(), the upper-case form named in the
        // case, so the signature check must ignore case.
        bool upperCaseSignature;
    } cases[] = {
        {"plain flag", "1", false},
        {"flag with a carriage return", "1\r", false},
        {"signature in upper case", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encrypted encrypted = encrypt(plain);
        // The "1\r" case shows that a trailing carriage return on the flag still marks the body as
        // encrypted.
        encrypted.header.set("ISCRYPT", c.iscrypt);
        if (c.upperCaseSignature)
            encrypted.header.set("SIGNATURE", sha256Hex(plain));

        const TestResponse response(answer(200, encrypted.body, encrypted.header));

        EXPECT_TRUE(response.isSuccess());
        std::string commandline;
        const auto map = response.getContentMap();
        ASSERT_EQ(map.count("commandline"), 1u);
        anyToString(&map.at("commandline"), commandline);
        EXPECT_EQ(commandline, "-x");
        // The body value serializes to the plain text, so it was built from the decrypted body,
        // not from the Base64 text.
        EXPECT_EQ(response.getBodyJson().serialize(), plain);
    }
}

// The body value is parsed only when asked for; the debug log still holds
// the plain text once for the contents and once for the body value, and
// nothing more when the value is asked for.
TEST(LauncherResponseTest, EncryptedAnswerIsLoggedTwiceWhetherOrNotItsBodyValueIsRead)
{
    const std::string plain = R"({"commandline":"-x"})";
    const Encrypted encrypted = encrypt(plain);
    for (const bool readBodyValue : {false, true}) {
        SCOPED_TRACE(readBodyValue);
        // The capture collects debug-log lines from its construction until finish().
        kova_net_test::DebugLogCapture capture;
        {
            const TestResponse response(answer(200, encrypted.body, encrypted.header));
            if (readBodyValue) {
                EXPECT_EQ(response.getBodyJson().serialize(), plain);
            }
        }
        // Both passes give exactly four lines, the marker and the plain text twice, so reading
        // getBodyJson adds no further decode log.
        EXPECT_EQ(capture.finish(), (std::vector<std::string>{"<<response>>", plain, "<<response>>", plain}));
    }
}

// A response that is its answer's only holder takes the body over; an
// answer someone else holds keeps its body.
TEST(LauncherResponseTest, AnAnswerHeldElsewhereKeepsItsBody)
{
    const std::string body = R"({"commandline":"-x"})";
    const std::shared_ptr<IHTTPResponse> held = answer(200, body);
    // The test still holds `held`, so the response cannot take the body over, and both report the
    // same text.
    const TestResponse fromHeld(held);
    EXPECT_EQ(held->getBody(), body);
    EXPECT_EQ(fromHeld.getBody(), body);

    // A temporary answer leaves the response as its only holder, and the body taken over must
    // still read the same everywhere.
    const TestResponse handedOver(answer(200, body));
    EXPECT_EQ(handedOver.getBody(), body);
    EXPECT_EQ(handedOver.getBodyJson().serialize(), body);
    EXPECT_EQ(handedOver.getContentMap().count("commandline"), 1u);
}

TEST(LauncherResponseTest, EncryptedAnswerThatDoesNotCheckIsRefused)
{
    Encrypted wrongSignature = encrypt(R"({"a":1})");
    // Decoding refuses the wrong signature, so the response falls back to the received Base64
    // text, which JSON parsing rejects.
    wrongSignature.header.set("SIGNATURE", lower(sha256Hex("something else")));
    // Read as received: the Base64 text is no JSON.
    EXPECT_THROW(TestResponse(answer(200, wrongSignature.body, wrongSignature.header)),
                 nlohmann::json::parse_error);

    // 17 bytes: not a whole number of AES blocks.
    Encrypted badCipher = encrypt(R"({"a":1})");
    badCipher.body = StringUtil::base64Encode(std::string(17, 'x'));
    // Unlike a bad signature, a failure inside AES is not turned into a fallback: the Crypto++
    // exception leaves the constructor.
    EXPECT_THROW(TestResponse(answer(200, badCipher.body, badCipher.header)), CryptoPP::Exception);
}

TEST(ResponseDecoderTest, DecodedBody)
{
    const std::string plain = R"({"a":1})";
    const Encrypted good = encrypt(plain);
    // with takes the header by value, so each case gets good.header with one field changed while
    // good itself stays intact.
    auto with = [](HTTPHeader header, const std::string& name, const std::string& value) {
        header.set(name, value);
        return header;
    };
    const struct {
        const char* name;
        std::string body;
        HTTPHeader header;
        // nullopt means decoding refused the body. A value is the text handed back: the plain text
        // after decryption, or the body as received when the flag is anything but "1", as "0" and
        // "true" show.
        std::optional<std::string> expected;
    } cases[] = {
        {"not encrypted", plain, {}, plain},
        {"not encrypted, empty body", "", {}, std::string()},
        {"flag 0", good.body, with(good.header, "ISCRYPT", "0"), good.body},
        {"flag true", good.body, with(good.header, "iscrypt", "true"), good.body},
        {"encrypted", good.body, good.header, plain},
        {"header names in any case", good.body,
         HTTPHeader(HTTPHeader::Map{{"IsCrypt", "1"},
                                    {"timestamp", good.header.get("TIMESTAMP")},
                                    {"Signature", good.header.get("SIGNATURE") + "\r"}}),
         plain},
        {"no timestamp", good.body, with(good.header, "TIMESTAMP", ""), std::nullopt},
        {"timestamp of another key", good.body, with(good.header, "TIMESTAMP", "1718000001"),
         std::nullopt},
        {"empty body", "", good.header, std::nullopt},
        {"no Base64 bytes", "====", good.header, std::nullopt},
        {"wrong signature", good.body, with(good.header, "SIGNATURE", "00"), std::nullopt},
        {"no signature", good.body, with(good.header, "SIGNATURE", ""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> decoded;
        try {
            // The answer is copied into a plain HTTPResponse value, the form decodeResponseBody
            // takes.
            decoded = decodeResponseBody(HTTPResponse(*answer(200, c.body, c.header)));
        } catch (const CryptoPP::Exception&) {
            // A key from another timestamp may also fail the padding check.
            EXPECT_EQ(c.expected, std::nullopt);
            // decoded was never assigned here, so the equality check is skipped.
            continue;
        }
        EXPECT_EQ(decoded, c.expected);
    }
}

TEST(ResponseDecoderTest, CipherTextThatAesRejectsRaises)
{
    const Encrypted good = encrypt(R"({"a":1})");
    const std::string cipher = StringUtil::base64DecodeString(good.body);
    // Three broken ciphertexts: 15 bytes, short of one AES block; one byte over a whole number of
    // blocks; and the right length but all zero bytes.
    for (const std::string& broken :
         {cipher.substr(0, 15), cipher + "x", std::string(cipher.size(), '\0')}) {
        SCOPED_TRACE(broken.size());
        const HTTPResponse response(
            *answer(200, StringUtil::base64Encode(broken), good.header));
        // A bad signature gives nullopt, but ciphertext that AES rejects raises.
        EXPECT_THROW(decodeResponseBody(response), CryptoPP::Exception);
    }
}

TEST(ResponseDecoderTest, CheckedPlainTextGoesToTheDebugLog)
{
    const std::string plain = R"({"a":1})";
    const Encrypted good = encrypt(plain);

    kova_net_test::DebugLogCapture capture;
    decodeResponseBody(HTTPResponse(*answer(200, good.body, good.header)));
    decodeResponseBody(HTTPResponse(*answer(200, plain)));
    // Only the decrypted answer logs, first the marker and then the plain text; the unencrypted
    // body adds nothing.
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{"<<response>>", plain}));
}

TEST(DefaultParsersTest, ParseTheDecodedBody)
{
    const std::string plain = R"({"a":1})";
    const Encrypted good = encrypt(plain);
    Encrypted unchecked = good;
    // With signature "00", decoding gives nullopt, and both parsers then give nothing: 0 members
    // and a Null value.
    unchecked.header.set("SIGNATURE", "00");
    const struct {
        const char* name;
        std::shared_ptr<IHTTPResponse> response;
        int members;
        KOVAJson::Type kind;
    } cases[] = {
        {"object", answer(200, plain), 1, KOVAJson::Object},
        {"array", answer(200, "[1,2]"), 2, KOVAJson::Array},
        {"empty body", answer(200, ""), 0, KOVAJson::Null},
        {"encrypted", answer(200, good.body, good.header), 1, KOVAJson::Object},
        {"encrypted, unchecked", answer(200, unchecked.body, unchecked.header), 0, KOVAJson::Null},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DefaultResponseParser(c.response).size(), c.members);
        EXPECT_EQ(DefaultResponseJsonParser(HTTPResponse(*c.response)).getType(), c.kind);
    }
    // On a body that is not JSON, DefaultResponseParser throws, while DefaultResponseJsonParser
    // returns a Null value.
    EXPECT_THROW(DefaultResponseParser(answer(200, "not json")), std::exception);
    EXPECT_EQ(DefaultResponseJsonParser(HTTPResponse(*answer(200, "not json"))).getType(),
              KOVAJson::Null);
}

TEST(ProtocolJsonResponseTest, WithoutParsersHoldsOnlyTheAnswer)
{
    // With nullptr for both parsers, the contents stay empty and the body value Null, while the
    // status and raw body still come from the answer, and a 404 raises nothing.
    const ProtocolJsonResponse response(answer(404, "{\"a\":1}"), nullptr, nullptr);
    EXPECT_EQ(response.getContents().size(), 0);
    EXPECT_EQ(response.getBodyJson().getType(), KOVAJson::Null);
    EXPECT_EQ(response.getHTTPStatus().code, 404);
    EXPECT_EQ(response.getBody(), "{\"a\":1}");

    const ProtocolJsonResponse copy(response);
    EXPECT_EQ(copy.getBody(), response.getBody());
}

}  // namespace
