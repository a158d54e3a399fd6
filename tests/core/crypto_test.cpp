/*
 * Tests the AES-CBC helpers and the hex digest functions. aesCbcTransform takes the data, the key,
 * a mode and a direction, and reads its IV as hex from the variable named by
 * Settings::kResponseIvVar at each call, falling back to a built-in default when the variable is
 * unset. The AesCbc fixture clears that variable before each test and puts the old value back
 * afterwards, so a test sees the default IV unless it calls setIv. The padding is checked by round
 * trips, by cipher text that OpenSSL's EVP interface produces directly, and by hand-built bad
 * blocks. hashHex picks SHA-1 or SHA-256 from a name and returns upper-case hex.
 */
#include "core/crypto.h"
#include "core/settings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using KOVA::Core::aesCbcTransform;
using KOVA::Core::aesDecrypt;
using KOVA::Core::hashHex;
using KOVA::Core::kAesDecrypt;
using KOVA::Core::kAesEncrypt;
using KOVA::Core::sha256Hex;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits per byte; a trailing odd digit is ignored. For example "0a1f" gives {0x0a,
// 0x1f}.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Deterministic bytes that vary from position to position; i * 37 + 11 wraps modulo 256, so byte 0
// is 11, byte 1 is 48 and byte 7 is 270 - 256 = 14.
Bytes patterned(std::size_t size)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(i * 37 + 11);
    return out;
}

// Sixteen bytes, the AES-128 key length.
const Bytes kKey128 = fromHex("2b7e151628aed2a6abf7158809cf4f3c");

// Each test sees LAUNCHER_RESPONSE_IV as the process had it before the test.
class AesCbc : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* value = std::getenv(KOVA::Core::Settings::kResponseIvVar))
            saved_ = value;
        unsetenv(KOVA::Core::Settings::kResponseIvVar);
    }

    void TearDown() override
    {
        if (saved_)
            setenv(KOVA::Core::Settings::kResponseIvVar, saved_->c_str(), 1);
        else
            unsetenv(KOVA::Core::Settings::kResponseIvVar);
    }

    // Takes effect at the next transform call, because the IV is read when the transform runs; the
    // malformed-IV test relies on this.
    static void setIv(const char* hex) { setenv(KOVA::Core::Settings::kResponseIvVar, hex, 1); }

private:
    std::optional<std::string> saved_;
};

// Padding always adds between 1 and 16 bytes, so the output is the next whole block: 0 bytes give
// 16, 16 give 32, 17 give 32 and 1000 give 1008. aesDecrypt is the string-based way to decrypt and
// must agree with the byte form.
TEST_F(AesCbc, RoundTripPadsToTheNextWholeBlock)
{
    struct Key {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Key> keys = {
        {"AES-128", kKey128},
        {"AES-192", patterned(24)},
        {"AES-256", patterned(32)},
    };
    for (const auto& key : keys) {
        for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 1000}) {
            SCOPED_TRACE(std::string(key.name) + " size " + std::to_string(size));
            const Bytes data = patterned(size);
            const Bytes cipher = aesCbcTransform(data, key.bytes, 1, kAesEncrypt);
            EXPECT_EQ(cipher.size(), (size / 16 + 1) * 16);
            EXPECT_EQ(aesCbcTransform(cipher, key.bytes, 1, kAesDecrypt), data);
            EXPECT_EQ(aesDecrypt(std::string(cipher.begin(), cipher.end()), key.bytes, 1),
                      std::string(data.begin(), data.end()));
        }
    }
}

TEST_F(AesCbc, MatchesTheStandardVectorsWithTheConfiguredIv)
{
    // CBC-AES128 example of NIST SP 800-38A, F.2.1.
    setIv("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const Bytes expected = fromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

    // Input that fills whole blocks gains a full padding block, so the output has 48 bytes; only
    // the first 32 are compared with the expected vector.
    const Bytes cipher = aesCbcTransform(plain, kKey128, 1, kAesEncrypt);
    ASSERT_EQ(cipher.size(), 48u);
    EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 32), expected);
}

// With the variable unset the result equals that of the default hex constant, and a different IV
// changes the cipher text, which shows that the setting really is used.
TEST_F(AesCbc, DefaultIvIsTheProjectConstant)
{
    const Bytes data = patterned(40);
    const Bytes withDefault = aesCbcTransform(data, kKey128, 1, kAesEncrypt);

    setIv(KOVA::Core::Settings::kDefaultResponseIvHex);
    EXPECT_EQ(aesCbcTransform(data, kKey128, 1, kAesEncrypt), withDefault);

    setIv("000102030405060708090a0b0c0d0e0f");
    EXPECT_NE(aesCbcTransform(data, kKey128, 1, kAesEncrypt), withDefault);
}

TEST_F(AesCbc, DecryptsWhatAnotherAesImplementationEncrypts)
{
    // The launcher service encrypts with AES-128-CBC, PKCS #7 and the same IV.
    const std::string plain = "{\"result\":\"ok\",\"items\":[1,2,3]}";
    const Bytes iv = KOVA::Core::Settings::responseIv();
    const std::string keyText = "0123456789abcdef";
    const Bytes key(keyText.begin(), keyText.end());

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    // One spare block leaves room for the padding; the resize keeps only the bytes EVP actually
    // wrote.
    std::string cipher(plain.size() + 16, '\0');
    int written = 0;
    int finalWritten = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()),
                                &written, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + written,
                                  &finalWritten),
              1);
    cipher.resize(static_cast<std::size_t>(written + finalWritten));

    EXPECT_EQ(aesDecrypt(cipher, key, 1), plain);
}

// Mode 2 gives the same output as mode 1, and any direction other than kAesEncrypt decrypts. Modes
// 0, 3 and 255 throw nothing and return empty results, even with a 5-byte key that mode 1 refuses
// in the next test.
TEST_F(AesCbc, ModeTwoEqualsModeOneAndOtherModesDoNothing)
{
    const Bytes data = patterned(33);
    const Bytes cipher = aesCbcTransform(data, kKey128, 1, kAesEncrypt);
    EXPECT_EQ(aesCbcTransform(data, kKey128, 2, kAesEncrypt), cipher);
    EXPECT_EQ(aesCbcTransform(cipher, kKey128, 2, kAesDecrypt), data);
    // Any direction other than encrypt decrypts.
    EXPECT_EQ(aesCbcTransform(cipher, kKey128, 1, 0), data);
    EXPECT_EQ(aesCbcTransform(cipher, kKey128, 1, 7), data);

    const Bytes badKey = patterned(5);
    for (unsigned int mode : {0u, 3u, 255u}) {
        SCOPED_TRACE(mode);
        Bytes result;
        ASSERT_NO_THROW(result = aesCbcTransform(data, badKey, mode, kAesEncrypt));
        EXPECT_TRUE(result.empty());
        EXPECT_TRUE(aesDecrypt(std::string(cipher.begin(), cipher.end()), kKey128, mode).empty());
    }
}

TEST_F(AesCbc, RejectsBadKeysCipherTextAndPadding)
{
    // A one-block cipher text decrypts to `last`; its final byte is the
    // padding that decryption checks.
    auto blockDecryptingTo = [](const Bytes& last) {
        const Bytes cipher = aesCbcTransform(last, kKey128, 1, kAesEncrypt);
        return Bytes(cipher.begin(), cipher.begin() + 16);
    };
    Bytes padZero = patterned(16);
    padZero[15] = 0x00;
    Bytes padTooLong = patterned(16);
    padTooLong[15] = 0x11;
    Bytes padInconsistent = patterned(16);
    padInconsistent[15] = 0x02;
    padInconsistent[14] = 0x03;

    struct Case {
        const char* name;
        Bytes data;
        Bytes key;
        unsigned int direction;
    };
    // Each case must throw: cipher text that is not a positive multiple of 16 bytes, a padding
    // byte of 0 or above 16 (0x11 is 17), final bytes that disagree with the padding length, or a
    // key length that is not an AES size, in either direction.
    const std::vector<Case> cases = {
        {"15-byte cipher text", patterned(15), kKey128, kAesDecrypt},
        {"17-byte cipher text", patterned(17), kKey128, kAesDecrypt},
        {"empty cipher text", Bytes(), kKey128, kAesDecrypt},
        {"padding byte zero", blockDecryptingTo(padZero), kKey128, kAesDecrypt},
        {"padding longer than a block", blockDecryptingTo(padTooLong), kKey128, kAesDecrypt},
        {"padding bytes disagree", blockDecryptingTo(padInconsistent), kKey128, kAesDecrypt},
        {"15-byte key", patterned(16), patterned(15), kAesEncrypt},
        {"empty key", patterned(16), Bytes(), kAesDecrypt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(aesCbcTransform(c.data, c.key, 1, c.direction), std::exception);
    }
}

TEST_F(AesCbc, MalformedIvSettingIsRefused)
{
    // The IV must be exactly 16 bytes of hex: one byte, 17 bytes and non-hex digits are all
    // refused with invalid_argument.
    for (const char* hex : {"00", "000102030405060708090a0b0c0d0e0f00", "zz0102030405060708090a0b0c0d0e0f"}) {
        SCOPED_TRACE(hex);
        setIv(hex);
        EXPECT_THROW(aesCbcTransform(patterned(16), kKey128, 1, kAesEncrypt), std::invalid_argument);
    }
}

TEST(HashHex, NamesSelectTheDigest)
{
    const std::string sha1Abc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    const std::string sha256Abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    struct Case {
        const char* name;
        std::string expected;
    };
    // Each accepted name is a leading part of "SHA-1" or "SHA-256"; names that are a leading part
    // of both, such as "", "S" and "SHA", give SHA-1.
    const std::vector<Case> cases = {
        {"SHA-1", sha1Abc}, {"SHA", sha1Abc},       {"S", sha1Abc},
        {"", sha1Abc},      {"SHA-2", sha256Abc},   {"SHA-25", sha256Abc},
        {"SHA-256", sha256Abc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashHex(c.name, "abc"), c.expected);
    }
}

TEST(HashHex, UnknownNamesAreRefused)
{
    // Matching is exact and case-sensitive: lower case, a trailing space, an extra digit and
    // "SHA1" without the hyphen are all refused.
    for (const char* name : {"MD5", "sha-1", "SHA-1 ", "SHA-2560", "SHA-512", "SHA1"}) {
        SCOPED_TRACE(name);
        try {
            hashHex(name, "abc");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            // The exact message text is part of what is checked.
            EXPECT_STREQ(error.what(), "hash name is wrong");
        }
    }
}

TEST(HashHex, StandardDigests)
{
    struct Case {
        const char* name;
        std::string hash;
        std::string data;
        std::string expected;
    };
    // SHA-1 gives 40 upper-case hex digits and SHA-256 gives 64. The zero-byte case shows that the
    // data length comes from the std::string, not from a terminating zero.
    const std::vector<Case> cases = {
        {"SHA-1 of nothing", "SHA-1", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"SHA-256 of nothing", "SHA-256", "",
         "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"SHA-256 of two blocks", "SHA-256",
         "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {"SHA-256 of one zero byte", "SHA-256", std::string(1, '\0'),
         "6E340B9CFFB37A989CA544E6BB780A2C78901D3FB33738768511A30617AFA01D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashHex(c.hash, c.data), c.expected);
    }
    // sha256Hex gives the same result as hashHex with "SHA-256".
    EXPECT_EQ(sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(sha256Hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

}  // namespace
