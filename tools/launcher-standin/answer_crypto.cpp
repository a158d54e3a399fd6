/*
 * Wraps OpenSSL's EVP interface for hex digests (one-shot and incremental SHA-1, SHA-256), Base64
 * and the AES-128-CBC encryption of answers. encryptAnswer derives the key from the timestamp's
 * SHA-256 hex, encrypts through aes128CbcEncrypt, signs with the SHA-256 hex of the plain text and
 * Base64-encodes the cipher; its mode can then spoil the signature or the cipher on purpose. Each
 * OpenSSL failure becomes std::runtime_error.
 */
#include "answer_crypto.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace KOVA::Standin {

namespace {

// AES-128 key length in bytes; the key handed in is 16 hex characters taken as raw bytes, not 16
// decoded bytes.
constexpr size_t kAesKeyBytes = 16;

std::string toHex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, so byte 0xa5 becomes "a5".
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

std::string digestHex(const EVP_MD* md, std::string_view data)
{
    // EVP_MAX_MD_SIZE fits any digest; size reports the real length, 20 for SHA-1 and 32 for
    // SHA-256, giving 40 or 64 hex digits.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return toHex(out, size);
}

// -1 marks a character that is not a hex digit, which parseIvHex rejects.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string aes128CbcEncrypt(std::string_view plain, std::string_view key,
                             const std::vector<unsigned char>& iv)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || key.size() != kAesKeyBytes || iv.size() != 16 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), iv.data()) != 1)
        throw std::runtime_error("AES set-up failed");
    // PKCS#7 padding adds 1 to 16 bytes, so one extra block always suffices: 20 plain bytes
    // encrypt to 32, and 16 plain bytes encrypt to 32.
    std::string out(plain.size() + 16, '\0');
    int written = 0;
    int last = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptUpdate(ctx.get(), dst, &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + written, &last) != 1)
        throw std::runtime_error("AES encryption failed");
    // Keeps only what OpenSSL wrote: the update output plus the final padded block.
    out.resize(static_cast<size_t>(written + last));
    return out;
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new())
{
    // EVP_MD_CTX_free accepts null, so a failed allocation and a failed init share one clean-up
    // before the throw.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("SHA-1 set-up failed");
    }
}

Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }

void Sha1::update(const char* data, size_t size)
{
    if (EVP_DigestUpdate(ctx_, data, size) != 1)
        throw std::runtime_error("SHA-1 update failed");
}

std::string Sha1::finishHex()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &size) != 1)
        throw std::runtime_error("SHA-1 failed");
    return toHex(out, size);
}

std::string sha1Hex(std::string_view data) { return digestHex(EVP_sha1(), data); }

std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

std::string base64Encode(std::string_view bytes)
{
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes give 8 characters in a 9-byte buffer, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(size));
    return out;
}

std::vector<unsigned char> parseIvHex(const std::string& hex)
{
    // Two digits per byte, so exactly 32 digits give the 16 bytes aes128CbcEncrypt demands of an
    // IV.
    if (hex.size() != 32)
        throw std::invalid_argument("the IV must be 32 hex digits");
    std::vector<unsigned char> iv;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            throw std::invalid_argument("the IV must be 32 hex digits");
        iv.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return iv;
}

EncryptedAnswer encryptAnswer(const std::string& plain, EncryptMode mode,
                              const std::vector<unsigned char>& iv,
                              const std::string& timestamp)
{
    // The key stays text: 16 lower-case hex characters of the timestamp's digest.
    const std::string key = sha256Hex(timestamp).substr(0, kAesKeyBytes);
    std::string cipher = aes128CbcEncrypt(plain, key, iv);
    EncryptedAnswer answer;
    answer.timestamp = timestamp;
    // Correct for Signed; WrongSignature overwrites it below.
    answer.signature = sha256Hex(plain);
    switch (mode) {
    case EncryptMode::Signed:
        break;
    case EncryptMode::WrongSignature:
        // A valid digest, but of other text: the decryption works and only
        // the signature check can reject it.
        answer.signature = sha256Hex(plain + "\n");
        break;
    case EncryptMode::BadCipher:
        // One byte short of whole blocks (at least one block is always there).
        cipher.pop_back();
        break;
    }
    answer.body = base64Encode(cipher);
    return answer;
}

}  // namespace KOVA::Standin
