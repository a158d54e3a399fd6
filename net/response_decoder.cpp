/*
 * Decodes launcher answer bodies. decodeResponseBodyUnlogged returns a plain body as received; for
 * an answer whose ISCRYPT header reads "1" it derives a key from the TIMESTAMP header's SHA-256
 * hex, Base64-decodes and decrypts the body, and accepts the plain text only when its digest
 * matches SIGNATURE. decodeResponseBody wraps it and logs only accepted encrypted text.
 */
#include "net/response_decoder.h"

#include <vector>

#include "core/crypto.h"
#include "core/logger.h"
#include "core/string_util.h"

namespace KOVA::Protocol {

using Core::StringUtil;

namespace {

// Length of the key text cut from the timestamp's digest: 16 bytes, AES-128.
constexpr std::size_t kKeyLength = 16;

std::string withoutCarriageReturns(std::string text)
{
    StringUtil::removeCharacter(text, '\r');
    return text;
}

std::string lowerCase(std::string text)
{
    StringUtil::changeLetterCase(text, StringUtil::Lower);
    return text;
}

}  // namespace

bool isEncryptedAnswer(const Core::HTTPResponse& response)
{
    return withoutCarriageReturns(response.getHeader().get(kEncryptedHeader)) == "1";
}

void logDecodedBody(const std::string& plainText)
{
    Core::Logger::Log("<<response>>");
    Core::Logger::Log(plainText);
}

std::optional<std::string> decodeResponseBody(const Core::HTTPResponse& response)
{
    std::optional<std::string> decoded = decodeResponseBodyUnlogged(response);
    if (decoded && isEncryptedAnswer(response))
        logDecodedBody(*decoded);
    return decoded;
}

std::optional<std::string> decodeResponseBodyUnlogged(const Core::HTTPResponse& response)
{
    const Core::HTTPHeader header = response.getHeader();
    std::string body = response.getBody();
    if (withoutCarriageReturns(header.get(kEncryptedHeader)) != "1")
        return body;

    const std::string timestamp = withoutCarriageReturns(header.get(kTimestampHeader));
    const std::string signature = header.get(kSignatureHeader);
    if (timestamp.empty() || body.empty())
        return std::nullopt;

    // The 16 hex characters are used as the key bytes themselves, not hex-decoded, and are
    // lower-cased first, so the key does not depend on the digest's letter case.
    const std::string keyText = lowerCase(Core::sha256Hex(timestamp).substr(0, kKeyLength));
    const std::vector<unsigned char> key(keyText.begin(), keyText.end());

    const std::string cipherText = StringUtil::base64DecodeString(body);
    if (cipherText.empty())
        return std::nullopt;

    std::string plainText = Core::aesDecrypt(cipherText, key, Core::kAesModeCbc);

    // Both digests are lower-cased, so a signature sent in upper case still matches.
    if (lowerCase(Core::sha256Hex(plainText)) != lowerCase(withoutCarriageReturns(signature)))
        return std::nullopt;
    return plainText;
}

}  // namespace KOVA::Protocol
