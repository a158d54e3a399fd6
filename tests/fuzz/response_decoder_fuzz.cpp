// The launcher answer as the response classes meet it: status, the three
// headers of encrypted answers and a body. Half of the inputs carry a body
// encrypted and signed from fuzzed plain text, as the service sends it, so
// that decryption, the signature check and the JSON readers behind them are
// reached; such an answer must decode to exactly that plain text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/string_util.h"
#include "fuzz_support.h"
#include "net/http_types.h"
#include "net/launcher_response.h"
#include "net/response_decoder.h"

namespace {

using namespace KOVA::Core;

std::string lower(std::string text)
{
    StringUtil::changeLetterCase(text, StringUtil::Lower);
    return text;
}

// The body the service sends for `plain` under `timestamp`.
std::string encryptLikeTheService(const std::string& plain, const std::string& timestamp)
{
    const std::string keyText = lower(sha256Hex(timestamp).substr(0, 16));
    const std::vector<unsigned char> key(keyText.begin(), keyText.end());
    const std::vector<unsigned char> cipher = aesCbcTransform(
        std::vector<unsigned char>(plain.begin(), plain.end()), key, kAesModeCbc, kAesEncrypt);
    return StringUtil::base64Encode(std::vector<std::uint8_t>(cipher.begin(), cipher.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kova_fuzz::privateDataHome();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const int status = input.PickValueInArray({200, 200, 400, 404, 500, input.ConsumeIntegral<int>()});
    const bool encrypted = input.ConsumeBool();
    const bool signedByService = input.ConsumeBool();
    const std::string flag = encrypted ? input.PickValueInArray<std::string>({"1", "1\r", "0", ""})
                                       : input.ConsumeRandomLengthString(8);
    const std::string timestamp = input.ConsumeRandomLengthString(32);
    std::string signature = input.ConsumeRandomLengthString(80);
    std::string body = input.ConsumeRemainingBytesAsString();

    // The decoder drops carriage returns from the timestamp before it
    // derives the key; the service derives it from the same text.
    std::string keyTimestamp = timestamp;
    StringUtil::removeCharacter(keyTimestamp, '\r');
    bool expectPlain = false;
    std::string plain;
    if (signedByService && !keyTimestamp.empty()) {
        plain = body;
        body = encryptLikeTheService(plain, keyTimestamp);
        signature = sha256Hex(plain);
        expectPlain = flag == "1" || flag == "1\r";
    }

    HTTPHeader header;
    header.set("ISCRYPT", flag);
    header.set("TIMESTAMP", timestamp);
    header.set("SIGNATURE", signature);
    const auto response = std::make_shared<HTTPResponse>(HTTPStatus(status, ""), nullptr, header,
                                                         body, HTTPVersion::Http1_1);

    try {
        const std::optional<std::string> decoded = KOVA::Protocol::decodeResponseBody(*response);
        if (expectPlain)
            kova_fuzz::require(decoded.has_value() && *decoded == plain,
                               "a signed answer decodes to its plain text");
    } catch (const std::exception&) {
        // AES refusing the cipher text is a documented failure, but never
        // for a body the service encrypted.
        kova_fuzz::require(!expectPlain, "a signed answer decrypts");
    }

    try {
        (void)KOVA::Protocol::DefaultResponseParser(response);
    } catch (const std::exception&) {
    }
    try {
        (void)KOVA::Protocol::DefaultResponseJsonParser(*response);
    } catch (const std::exception&) {
        // Only AES refusing the cipher text gets through this parser.
    }
    try {
        const KOVA::Protocol::LauncherResponse launcher(response);
        kova_fuzz::require(launcher.isSuccess() == (status == 200), "success is status 200");
    } catch (const std::exception&) {
        // Not JSON, or a 400 without an error code: the documented raises.
    }
    return 0;
}
