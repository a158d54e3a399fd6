// Offset encoding of the BSDIFF40 header and control block, and the one way
// the engine reports a failure.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <cstdarg>
#include <ios>
#include <system_error>

namespace KOVA::Platform::Bsdiff {

namespace {

// The top bit of the last offset byte holds the sign; the other 63 bits hold the magnitude, lowest
// byte first.
constexpr std::uint8_t kSignBit = 0x80;

std::string formatMessage(const char* format, std::va_list args) {
  std::va_list measure;
  // vsnprintf consumes its va_list, so the length is measured on a copy and args stays usable for
  // the second call.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A formatting error (negative length) or an empty result gives an empty message.
  if (length <= 0) {
    return {};
  }
  std::string message(static_cast<std::size_t>(length), '\0');
  // The size + 1 leaves room for the terminating null that std::string keeps past size().
  std::vsnprintf(message.data(), message.size() + 1, format, args);
  return message;
}

}  // namespace

void throwPatchError(int code) {
  throw std::system_error(std::error_code(code, std::iostream_category()), std::string());
}

void throwPatchError(int code, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string message = formatMessage(format, args);
  va_end(args);
  throw std::system_error(std::error_code(code, std::iostream_category()), message);
}

void encodeOffset(std::int64_t value, std::uint8_t* out) {
  // Negating in unsigned arithmetic avoids signed overflow: -5 gives magnitude 5, written 05 00 00
  // 00 00 00 00 80.
  std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  for (int i = 0; i < kOffsetSize; ++i) {
    out[i] = static_cast<std::uint8_t>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  out[kOffsetSize - 1] &= static_cast<std::uint8_t>(~kSignBit);
  if (value < 0) {
    out[kOffsetSize - 1] |= kSignBit;
  }
}

std::int64_t decodeOffset(const std::uint8_t* in) {
  // Because the sign bit is masked off before the lower bytes are shifted in, the magnitude stays
  // below 2^63 and the cast cannot overflow.
  std::uint64_t magnitude = in[kOffsetSize - 1] & static_cast<std::uint8_t>(~kSignBit);
  for (int i = kOffsetSize - 2; i >= 0; --i) {
    magnitude = (magnitude << 8) | in[i];
  }
  const auto value = static_cast<std::int64_t>(magnitude);  // below 2^63
  return (in[kOffsetSize - 1] & kSignBit) != 0 ? -value : value;
}

}  // namespace KOVA::Platform::Bsdiff
