// Digests, Base64 and the encryption of answers, on OpenSSL.
//
// An encrypted answer is what the launcher clients decode: header ISCRYPT "1",
// header TIMESTAMP (any non-empty text), header SIGNATURE (SHA-256 hex of the
// plain text), and a Base64 body holding the plain text encrypted with
// AES-128-CBC and PKCS#7 padding. The key is the first 16 characters of the
// lower-case SHA-256 hex of the TIMESTAMP text, used as 16 bytes; the IV is
// the service's fixed 16-byte vector.
//
// All functions are stateless and thread-safe. Failures of OpenSSL itself
// (out of memory) raise std::runtime_error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace KOVA::Standin {

// Incremental SHA-1, for files that arrive in pieces.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(const char* data, size_t size);
    // Lower-case hex digest (40 digits). Call once.
    std::string finishHex();

private:
    evp_md_ctx_st* ctx_;
};

std::string sha1Hex(std::string_view data);    // 40 lower-case hex digits
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits

// RFC 4648 Base64 with "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// 32 hex digits to 16 bytes. Throws std::invalid_argument otherwise.
std::vector<unsigned char> parseIvHex(const std::string& hex);

// How an encrypted answer is made: as the clients expect it, with a signature
// that is not the plain text's, or with cipher text that AES decryption
// rejects (not a whole number of blocks).
enum class EncryptMode { Signed, WrongSignature, BadCipher };

struct EncryptedAnswer {
    std::string timestamp;  // TIMESTAMP header
    std::string signature;  // SIGNATURE header
    std::string body;       // Base64 cipher text
};

EncryptedAnswer encryptAnswer(const std::string& plain, EncryptMode mode,
                              const std::vector<unsigned char>& iv,
                              const std::string& timestamp);

}  // namespace KOVA::Standin
