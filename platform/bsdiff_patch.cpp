// bspatch: rebuilds the new file from the old file and a BSDIFF40 patch.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <atomic>
#include <cstring>

namespace KOVA::Platform::Bsdiff {

namespace {

struct PatchHeader {
  std::int64_t controlSize;
  std::int64_t diffSize;
  std::int64_t newSize;
};

// Error codes of opening one block of the patch.
struct BlockCodes {
  int open;
  int seek;
  int stream;
};

// Reads the 32-byte header and checks it. Raises PatchError kPatchOpen ..
// kHeaderClose.
PatchHeader readHeader(const std::string& patchPath) {
  const char* name = patchPath.c_str();
  FileHandle file(std::fopen(name, "rb"));
  if (!file) {
    throwPatchError(PatchError::kPatchOpen, "fopen(%s)", name);
  }
  std::uint8_t header[kHeaderSize];
  if (std::fread(header, 1, sizeof header, file.get()) < sizeof header) {
    if (std::feof(file.get()) != 0) {
      throwPatchError(PatchError::kHeaderShort, "%s", kCorruptPatch);
    }
    throwPatchError(PatchError::kHeaderRead, "fread(%s)", name);
  }
  if (std::memcmp(header, kMagic, kMagicSize) != 0) {
    throwPatchError(PatchError::kBadMagic, "%s", kCorruptPatch);
  }
  const PatchHeader result{decodeOffset(header + kMagicSize),
                           decodeOffset(header + kMagicSize + kOffsetSize),
                           decodeOffset(header + kMagicSize + 2 * kOffsetSize)};
  // Both block offsets must be seekable; decoded values are below 2^63.
  if (result.controlSize < 0 || result.diffSize < 0 || result.newSize < 0 ||
      result.controlSize > std::numeric_limits<std::int64_t>::max() - kHeaderSize ||
      result.diffSize > std::numeric_limits<std::int64_t>::max() - kHeaderSize -
                            result.controlSize) {
    throwPatchError(PatchError::kBadLength, "%s", kCorruptPatch);
  }
  if (!closeFile(file)) {
    throwPatchError(PatchError::kHeaderClose, "fclose(%s)", name);
  }
  return result;
}

// One block of the patch file read through its own handle, so that the
// three streams can be read side by side.
class BlockReader {
 public:
  // Opens the patch file, seeks to `offset` and opens a read stream there.
  // Raises codes.open "fopen(%s)", codes.seek "fseeko(%s, %lld)" or
  // codes.stream "BZ2_bzReadOpen, bz2err = %d".
  BlockReader(const std::string& patchPath, std::int64_t offset, const BlockCodes& codes) {
    const char* name = patchPath.c_str();
    file_.reset(std::fopen(name, "rb"));
    if (!file_) {
      throwPatchError(codes.open, "fopen(%s)", name);
    }
    if (::fseeko(file_.get(), offset, SEEK_SET) != 0) {
      throwPatchError(codes.seek, "fseeko(%s, %lld)", name, static_cast<long long>(offset));
    }
    int status = BZ_OK;
    stream_ = BZ2_bzReadOpen(&status, file_.get(), kBzipVerbosity, kBzipSmallMode, nullptr, 0);
    if (status != BZ_OK) {
      stream_ = nullptr;
      throwPatchError(codes.stream, "BZ2_bzReadOpen, bz2err = %d", status);
    }
  }
  ~BlockReader() { closeStream(); }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Reads exactly `size` bytes; false on a short read or a bad status.
  bool read(std::uint8_t* data, std::int64_t size) { return readBzipBlock(stream_, data, size); }

  void closeStream() {
    if (stream_ != nullptr) {
      int status = BZ_OK;
      BZ2_bzReadClose(&status, stream_);
      stream_ = nullptr;
    }
  }

  // Closes the file (after closeStream); false when the C library reports
  // failure.
  bool closeFile() { return Bsdiff::closeFile(file_); }

 private:
  FileHandle file_;
  BZFILE* stream_ = nullptr;
};

// Adds to out[0 .. x - 1] the old bytes at oldPos .. oldPos + x - 1 that lie
// inside the old file; oldPos + x must not overflow.
void addOldBytes(std::uint8_t* out, std::int64_t x, const std::uint8_t* old,
                 std::int64_t oldSize, std::int64_t oldPos) {
  const std::int64_t oldEnd = oldPos + x;
  if (oldPos >= oldSize || oldEnd <= 0) {
    return;
  }
  const std::int64_t first = oldPos < 0 ? -oldPos : 0;  // oldPos > -x here
  const std::int64_t last = oldEnd > oldSize ? oldSize - oldPos : x;
  const std::uint8_t* in = old + (oldPos + first);
  for (std::int64_t i = 0; i < last - first; ++i) {
    out[first + i] = static_cast<std::uint8_t>(out[first + i] + in[i]);
  }
}

void advance(std::int64_t& position, std::int64_t by) {
  if (__builtin_add_overflow(position, by, &position)) {
    throwPatchError(PatchError::kControlCorrupt, "%s", kCorruptPatch);
  }
}

}  // namespace

}  // namespace KOVA::Platform::Bsdiff

namespace KOVA::Platform::Misc {

int bspatch(const std::string& oldPath, const std::string& newPath,
            const std::string& patchPath, bool& stop) {
  using namespace KOVA::Platform::Bsdiff;
  if (oldPath.empty() || newPath.empty() || patchPath.empty()) {
    throwPatchError(PatchError::kEmptyPath, "filename null");
  }

  const PatchHeader header = readHeader(patchPath);
  const std::int64_t newSize = header.newSize;
  BlockReader control(patchPath, kHeaderSize,
                      {PatchError::kControlOpen, PatchError::kControlSeek,
                       PatchError::kControlStream});
  BlockReader diff(patchPath, kHeaderSize + header.controlSize,
                   {PatchError::kDiffOpen, PatchError::kDiffSeek, PatchError::kDiffStream});
  BlockReader extra(patchPath, kHeaderSize + header.controlSize + header.diffSize,
                    {PatchError::kExtraOpen, PatchError::kExtraSeek, PatchError::kExtraStream});

  const FileBytes old = readWholeFile(
      oldPath, {PatchError::kOldOpen, PatchError::kOldSeek, PatchError::kOldAlloc,
                PatchError::kOldRead, PatchError::kOldClose});

  std::unique_ptr<std::uint8_t[]> rebuilt;
  if (newSize < std::numeric_limits<std::int64_t>::max()) {
    rebuilt = allocateArray<std::uint8_t>(newSize + 1);
  }
  if (!rebuilt) {
    throwPatchError(PatchError::kNewAlloc);
  }

  std::int64_t oldPos = 0;
  std::int64_t newPos = 0;
  const std::atomic_ref<bool> stopRequested(stop);
  while (newPos < newSize) {
    if (stopRequested.load(std::memory_order_relaxed)) {
      throwPatchError(PatchError::kStopped, "stop patch");
    }
    std::int64_t triple[3];
    for (std::int64_t& value : triple) {
      std::uint8_t encoded[kOffsetSize];
      if (!control.read(encoded, kOffsetSize)) {
        throwPatchError(PatchError::kControlCorrupt, "%s", kCorruptPatch);
      }
      value = decodeOffset(encoded);
    }
    const std::int64_t x = triple[0];
    const std::int64_t y = triple[1];
    const std::int64_t z = triple[2];

    if (x < 0 || x > newSize - newPos) {
      throwPatchError(PatchError::kDiffPastEnd, "%s", kCorruptPatch);
    }
    if (!diff.read(rebuilt.get() + newPos, x)) {
      throwPatchError(PatchError::kDiffCorrupt, "%s", kCorruptPatch);
    }
    std::int64_t oldAfterDiff = oldPos;
    advance(oldAfterDiff, x);
    addOldBytes(rebuilt.get() + newPos, x, old.bytes.get(), old.size, oldPos);
    newPos += x;
    oldPos = oldAfterDiff;

    if (y < 0 || y > newSize - newPos) {
      throwPatchError(PatchError::kExtraPastEnd, "%s", kCorruptPatch);
    }
    if (!extra.read(rebuilt.get() + newPos, y)) {
      throwPatchError(PatchError::kExtraCorrupt, "%s", kCorruptPatch);
    }
    newPos += y;
    advance(oldPos, z);
  }

  control.closeStream();
  diff.closeStream();
  extra.closeStream();
  const bool controlClosed = control.closeFile();
  const bool diffClosed = diff.closeFile();
  const bool extraClosed = extra.closeFile();
  if (!controlClosed || !diffClosed || !extraClosed) {
    throwPatchError(PatchError::kPatchClose, "fclose(%s)", patchPath.c_str());
  }

  const char* newName = newPath.c_str();
  FileHandle out(std::fopen(newName, "wb"));
  if (!out) {
    throwPatchError(PatchError::kNewCreate, "Create failed :%s", newName);
  }
  if (newSize > 0 && std::fwrite(rebuilt.get(), 1, static_cast<std::size_t>(newSize),
                                 out.get()) != static_cast<std::size_t>(newSize)) {
    throwPatchError(PatchError::kNewWrite, "Write failed :%s", newName);
  }
  if (!closeFile(out)) {
    throwPatchError(PatchError::kNewClose, "Close failed :%s", newName);
  }
  return 0;
}

}  // namespace KOVA::Platform::Misc
