// AES-CBC and digest helpers for decoding encrypted server answers.
//
// Stateless wrappers over Crypto++; any thread may call them. Keys and data
// are plain bytes; nothing here knows of HTTP or logs anything.
//
// Every AES transform uses the one fixed 16-byte initialisation vector of
// encrypted answers, KOVA::Core::Settings::responseIv() (setting
// LAUNCHER_RESPONSE_IV), which must equal the launcher service's.
#pragma once

#include <string>
#include <vector>

namespace KOVA::Core {

// The mode of encrypted server answers: AES-CBC with PKCS #7 padding.
inline constexpr unsigned int kAesModeCbc = 1;
// Directions: kAesEncrypt encrypts, any other value decrypts.
inline constexpr unsigned int kAesEncrypt = 1;
inline constexpr unsigned int kAesDecrypt = 2;

// Runs `data` through AES-CBC keyed with `key` (16, 24 or 32 bytes select
// AES-128/192/256) and the fixed IV, adding PKCS #7 padding when encrypting
// and checking and removing it when decrypting. Mode 1 and 2 are the same
// transform; any other mode gives an empty result and touches nothing.
// Throws CryptoPP::Exception (a std::exception) for a key length AES does not
// take, cipher text that is not whole 16-byte blocks, or wrong padding; and
// std::invalid_argument when LAUNCHER_RESPONSE_IV is malformed.
std::vector<unsigned char> aesCbcTransform(const std::vector<unsigned char>& data,
                                           const std::vector<unsigned char>& key,
                                           unsigned int mode,
                                           unsigned int direction);

// aesCbcTransform(cipherText, key, mode, kAesDecrypt), as a byte string.
// Throws as aesCbcTransform.
std::string aesDecrypt(const std::string& cipherText,
                       const std::vector<unsigned char>& key,
                       unsigned int mode);

// Upper-case hex digest of `data`'s bytes. A name that is a leading part of
// "SHA-1" (the empty name included) selects SHA-1 (40 digits); else a leading
// part of "SHA-256" selects SHA-256 (64 digits).
// Throws std::invalid_argument "hash name is wrong" for any other name.
std::string hashHex(const std::string& name, const std::string& data);

// hashHex("SHA-256", data): 64 upper-case hex digits.
std::string sha256Hex(const std::string& data);

}  // namespace KOVA::Core
