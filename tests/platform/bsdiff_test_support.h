// Helpers of the diff engine's tests: a private temporary folder, file
// contents, bzip2 blocks, and reading and crafting BSDIFF40 patch files.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/bsdiff.h"

namespace KOVA::Platform::BsdiffTest {

using Bytes = std::vector<std::uint8_t>;

// A folder of its own under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/kova-bsdiff-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// `size` bytes drawn from the first `alphabet` byte values.
inline Bytes randomBytes(std::mt19937_64& random, std::size_t size, unsigned alphabet = 256) {
  std::uniform_int_distribution<unsigned> pick(0, alphabet - 1);
  Bytes bytes(size);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(pick(random));
  }
  return bytes;
}

// One complete bzip2 stream of `data`, written as the engine writes blocks.
inline Bytes bzipCompress(const Bytes& data) {
  Bytes out(data.size() + data.size() / 100 + 600);
  auto outSize = static_cast<unsigned>(out.size());
  char none = 0;  // bzlib refuses a null source even for no bytes
  char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  const int status = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &outSize, source,
                                              static_cast<unsigned>(data.size()), 9, 0, 0);
  EXPECT_EQ(status, BZ_OK);
  out.resize(outSize);
  return out;
}

// Decompresses exactly one bzip2 stream that must fill data[0 .. size - 1]
// completely. nullopt when it is not a valid stream, ends early, or leaves
// bytes over.
inline std::optional<Bytes> bzipDecompressWhole(const std::uint8_t* data, std::size_t size) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    return std::nullopt;
  }
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  stream.avail_in = static_cast<unsigned>(size);
  Bytes out;
  char chunk[1 << 16];
  int status = BZ_OK;
  while (status == BZ_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = BZ2_bzDecompress(&stream);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out == sizeof chunk) {
      break;  // input ran out before the end of the stream
    }
  }
  const bool whole = status == BZ_STREAM_END && stream.avail_in == 0;
  BZ2_bzDecompressEnd(&stream);
  if (!whole) {
    return std::nullopt;
  }
  return out;
}

// Sign and magnitude, as the patch format stores offsets.
inline void putOffset(Bytes& to, std::int64_t value) {
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    to.push_back(static_cast<std::uint8_t>(magnitude >> (8 * i)));
  }
  if (value < 0) {
    to.back() |= 0x80;
  }
}

inline std::int64_t getOffset(const std::uint8_t* in) {
  std::uint64_t magnitude = 0;
  for (int i = 7; i >= 0; --i) {
    magnitude = (magnitude << 8) | (i == 7 ? in[i] & 0x7F : in[i]);
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  return (in[7] & 0x80) != 0 ? -value : value;
}

struct Triple {
  std::int64_t x;
  std::int64_t y;
  std::int64_t z;
  bool operator==(const Triple&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Triple& t) {
  return out << "(" << t.x << ", " << t.y << ", " << t.z << ")";
}

struct PatchContents {
  std::int64_t controlSize = 0;
  std::int64_t diffSize = 0;
  std::int64_t newSize = 0;
  std::vector<Triple> triples;
  Bytes diff;
  Bytes extra;
};

// Reads a patch file and checks that it is well formed: magic, header
// lengths that match the blocks, three complete bzip2 streams, a control
// block of whole triples, and blocks whose lengths add up to newSize.
inline ::testing::AssertionResult parsePatch(const Bytes& file, PatchContents& out) {
  if (file.size() < 32 || std::memcmp(file.data(), "BSDIFF40", 8) != 0) {
    return ::testing::AssertionFailure() << "no BSDIFF40 header";
  }
  out.controlSize = getOffset(file.data() + 8);
  out.diffSize = getOffset(file.data() + 16);
  out.newSize = getOffset(file.data() + 24);
  if (out.controlSize < 0 || out.diffSize < 0 || out.newSize < 0 ||
      static_cast<std::uint64_t>(32 + out.controlSize + out.diffSize) > file.size()) {
    return ::testing::AssertionFailure() << "header lengths out of range";
  }
  const std::uint8_t* base = file.data() + 32;
  const auto control = bzipDecompressWhole(base, static_cast<std::size_t>(out.controlSize));
  const auto diff = bzipDecompressWhole(base + out.controlSize,
                                        static_cast<std::size_t>(out.diffSize));
  const std::size_t extraOffset = static_cast<std::size_t>(32 + out.controlSize + out.diffSize);
  const auto extra = bzipDecompressWhole(file.data() + extraOffset, file.size() - extraOffset);
  if (!control || !diff || !extra) {
    return ::testing::AssertionFailure()
           << "block is not one complete bzip2 stream: control " << control.has_value()
           << ", diff " << diff.has_value() << ", extra " << extra.has_value();
  }
  if (control->size() % 24 != 0) {
    return ::testing::AssertionFailure() << "control block of " << control->size() << " bytes";
  }
  out.triples.clear();
  std::int64_t xTotal = 0;
  std::int64_t yTotal = 0;
  for (std::size_t i = 0; i < control->size(); i += 24) {
    const Triple t{getOffset(control->data() + i), getOffset(control->data() + i + 8),
                   getOffset(control->data() + i + 16)};
    if (t.x < 0 || t.y < 0) {
      return ::testing::AssertionFailure() << "negative length in triple " << t;
    }
    xTotal += t.x;
    yTotal += t.y;
    out.triples.push_back(t);
  }
  out.diff = *diff;
  out.extra = *extra;
  if (xTotal != static_cast<std::int64_t>(out.diff.size()) ||
      yTotal != static_cast<std::int64_t>(out.extra.size()) || xTotal + yTotal != out.newSize) {
    return ::testing::AssertionFailure()
           << "block lengths disagree: x " << xTotal << ", y " << yTotal << ", diff "
           << out.diff.size() << ", extra " << out.extra.size() << ", newSize " << out.newSize;
  }
  return ::testing::AssertionSuccess();
}

// A patch file from raw (already compressed or deliberately broken) blocks;
// X and Y default to the blocks' real lengths.
inline Bytes rawPatch(const Bytes& control, const Bytes& diff, const Bytes& extra,
                      std::int64_t newSize, std::optional<std::int64_t> x = std::nullopt,
                      std::optional<std::int64_t> y = std::nullopt) {
  Bytes file = toBytes("BSDIFF40");
  putOffset(file, x.value_or(static_cast<std::int64_t>(control.size())));
  putOffset(file, y.value_or(static_cast<std::int64_t>(diff.size())));
  putOffset(file, newSize);
  append(file, control);
  append(file, diff);
  append(file, extra);
  return file;
}

// A well-formed patch file of the given triples and block contents.
inline Bytes craftPatch(const std::vector<Triple>& triples, const Bytes& diff,
                        const Bytes& extra, std::int64_t newSize) {
  Bytes control;
  for (const Triple& t : triples) {
    putOffset(control, t.x);
    putOffset(control, t.y);
    putOffset(control, t.z);
  }
  return rawPatch(bzipCompress(control), bzipCompress(diff), bzipCompress(extra), newSize);
}

// Runs `call`, expecting std::system_error with `code` whose what() begins
// with `message`.
template <typename Call>
::testing::AssertionResult raisesPatchError(Call&& call, int code, const std::string& message) {
  try {
    call();
  } catch (const std::system_error& error) {
    const std::string what = error.what();
    if (error.code().value() != code || what.rfind(message, 0) != 0) {
      return ::testing::AssertionFailure()
             << "raised code " << error.code().value() << " \"" << what << "\", expected code "
             << code << " \"" << message << "\"";
    }
    if (error.code().category() != std::iostream_category()) {
      return ::testing::AssertionFailure() << "raised in category " << error.code().category().name();
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing raised, expected code " << code;
}

}  // namespace KOVA::Platform::BsdiffTest
