/*
 * Wraps Crypto++ for AES-CBC with PKCS padding and for uppercase hex SHA digests. aesCbcTransform
 * takes the key from the caller and reads the IV from Settings::responseIv on each call.
 * aesDecrypt passes it a string's raw bytes, and hashHex picks the digest by a name prefix, which
 * sha256Hex fixes to SHA-256.
 */
#include "core/crypto.h"

#include "core/settings.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <stdexcept>
#include <string_view>

namespace KOVA::Core {

namespace {

// The cipher reads exactly one block of IV, whatever the mode.
constexpr std::size_t kIvSize = CryptoPP::AES::BLOCKSIZE;

// The source sends all input through at once, and each stage created with new is owned by the
// stage it is attached to. PKCS padding makes encryption add 1 to 16 bytes, and decryption throws
// if the last block's padding is invalid.
std::string runCipher(CryptoPP::StreamTransformation& cipher,
                      const std::vector<unsigned char>& data)
{
    std::string out;
    CryptoPP::ArraySource(
        data.data(), data.size(), true,
        new CryptoPP::StreamTransformationFilter(
            cipher, new CryptoPP::StringSink(out),
            CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
    return out;
}

std::string digestHex(CryptoPP::HashTransformation& hash, const std::string& data)
{
    std::string out;
    CryptoPP::StringSource(
        data, true,
        new CryptoPP::HashFilter(
            hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(out),
                                           /*uppercase=*/true, /*groupSize=*/0,
                                           /*separator=*/"", /*terminator=*/"")));
    return out;
}

// A name matches when it is a leading part of `full` (the empty name too).
bool namesPrefixOf(std::string_view name, std::string_view full)
{
    return full.starts_with(name);
}

}  // namespace

std::vector<unsigned char> aesCbcTransform(const std::vector<unsigned char>& data,
                                           const std::vector<unsigned char>& key,
                                           unsigned int mode,
                                           unsigned int direction)
{
    // Both accepted modes run the same CBC cipher; any other value returns an empty vector. Any
    // direction other than kAesEncrypt decrypts.
    if (mode != 1 && mode != 2)
        return {};

    const std::vector<unsigned char> iv = Settings::responseIv();
    if (iv.size() != kIvSize)
        throw std::invalid_argument("response IV must be 16 bytes");

    std::string out;
    if (direction == kAesEncrypt) {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
        // SetKeyWithIV throws unless the key is 16, 24 or 32 bytes long.
        cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), kIvSize);
        out = runCipher(cipher, data);
    } else {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher;
        cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), kIvSize);
        out = runCipher(cipher, data);
    }
    return std::vector<unsigned char>(out.begin(), out.end());
}

std::string aesDecrypt(const std::string& cipherText,
                       const std::vector<unsigned char>& key,
                       unsigned int mode)
{
    const std::vector<unsigned char> plain = aesCbcTransform(
        std::vector<unsigned char>(cipherText.begin(), cipherText.end()), key, mode,
        kAesDecrypt);
    return std::string(plain.begin(), plain.end());
}

std::string hashHex(const std::string& name, const std::string& data)
{
    // The first match wins. "", "SHA" and "SHA-1" select SHA-1, "SHA-2" and "SHA-256" select
    // SHA-256, and any other name throws. The result has 40 or 64 hex characters.
    if (namesPrefixOf(name, "SHA-1")) {
        CryptoPP::SHA1 hash;
        return digestHex(hash, data);
    }
    if (namesPrefixOf(name, "SHA-256")) {
        CryptoPP::SHA256 hash;
        return digestHex(hash, data);
    }
    throw std::invalid_argument("hash name is wrong");
}

std::string sha256Hex(const std::string& data) { return hashHex("SHA-256", data); }

}  // namespace KOVA::Core
