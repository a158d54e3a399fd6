// Decoding of launcher answer bodies: the last of the three stages of a
// server call, between the HTTP client's raw bytes and the response classes.
//
// An answer whose header "ISCRYPT" is "1" carries a Base64 body of AES-128-CBC
// cipher text (PKCS #7 padding, the fixed IV of Core::Settings::responseIv),
// a "TIMESTAMP" header from which the key is derived, and a "SIGNATURE"
// header holding the SHA-256 hex digest of the plain text:
//
//   key       = first 16 characters of lower-case hex SHA-256(TIMESTAMP),
//               taken as 16 bytes; derived per answer, never stored
//   plain     = AES-128-CBC-decrypt(Base64-decode(body), key, IV)
//   accepted  when lower-case hex SHA-256(plain) == lower-case SIGNATURE
//
// Every other answer is taken as it is.
//
// Thread: no state; any thread may decode.
#pragma once

#include <optional>
#include <string>

#include "net/http_types.h"

namespace KOVA::Protocol {

// Header names of an encrypted answer (looked up without regard to case).
inline constexpr const char* kEncryptedHeader = "ISCRYPT";
inline constexpr const char* kTimestampHeader = "TIMESTAMP";
inline constexpr const char* kSignatureHeader = "SIGNATURE";

// The body of `response` as the service meant it.
// Returns the body as received (present even when empty) unless ISCRYPT,
// carriage returns removed, is exactly "1". For an encrypted answer returns
// the plain text when its signature checks, and nothing when TIMESTAMP is
// empty, the body is empty, the Base64 text decodes to no bytes or the
// signature does not match (nothing is logged then). A checked plain text
// goes to the debug log after the line "<<response>>".
// Throws the cryptography library's exception (a std::exception) when AES
// rejects the cipher text (not whole blocks, wrong padding), and
// std::invalid_argument when LAUNCHER_RESPONSE_IV is malformed.
std::optional<std::string> decodeResponseBody(const Core::HTTPResponse& response);

// decodeResponseBody without the debug log lines.
std::optional<std::string> decodeResponseBodyUnlogged(const Core::HTTPResponse& response);

// True when `response` says its body is encrypted: ISCRYPT, carriage
// returns removed, is exactly "1".
bool isEncryptedAnswer(const Core::HTTPResponse& response);

// The debug log lines decodeResponseBody writes for a checked plain text.
void logDecodedBody(const std::string& plainText);

}  // namespace KOVA::Protocol
