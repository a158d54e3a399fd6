// Whole-file reads and bzip2 block transfers shared by both directions of
// the engine.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace KOVA::Platform::Bsdiff {

namespace {

// A count for one bzip2 call: at most `maxPiece` (at least 1), never past
// INT_MAX.
int pieceOf(std::int64_t remaining, std::int64_t maxPiece) {
  const std::int64_t limit = std::clamp(maxPiece, std::int64_t{1}, std::int64_t{INT_MAX});
  return static_cast<int>(std::min(remaining, limit));
}

}  // namespace

bool closeFile(FileHandle& file) {
  std::FILE* raw = file.release();
  return raw == nullptr || std::fclose(raw) == 0;
}

FileBytes readWholeFile(const InputFile& input, const WholeFileCodes& codes) {
  const char* name = input.path.c_str();
  FileHandle file;
  if (input.fd < 0) {
    file.reset(std::fopen(name, "rb"));
  } else if (const int own = ::fcntl(input.fd, F_DUPFD_CLOEXEC, 0); own >= 0) {
    // A stream over a second descriptor, so closing it leaves the caller's.
    file.reset(::fdopen(own, "rb"));
    if (!file) {
      ::close(own);
    }
  }
  if (!file) {
    throwPatchError(codes.open, "Open failed :%s", name);
  }
  // A folder opens for reading here but not on the system these tools were
  // made for; refuse it as that system does rather than read garbage sizes.
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    throwPatchError(codes.open, "Open failed :%s", name);
  }
  if (::fseeko(file.get(), 0, SEEK_END) != 0) {
    throwPatchError(codes.seek, "Seek failed :%s", name);
  }
  const std::int64_t size = ::ftello(file.get());
  if (size < 0) {
    throwPatchError(codes.seek, "Seek failed :%s", name);
  }
  FileBytes result;
  result.size = size;
  if (size < std::numeric_limits<std::int64_t>::max()) {
    result.bytes = allocateArray<std::uint8_t>(size + 1);
  }
  if (!result.bytes) {
    throwPatchError(codes.alloc, "Malloc failed :%s", name);
  }
  if (::fseeko(file.get(), 0, SEEK_SET) != 0) {
    throwPatchError(codes.seek, "Seek failed :%s", name);
  }
  if (size > 0 &&
      std::fread(result.bytes.get(), 1, static_cast<std::size_t>(size), file.get()) !=
          static_cast<std::size_t>(size)) {
    throwPatchError(codes.read, "Read failed :%s", name);
  }
  if (!closeFile(file)) {
    throwPatchError(codes.close, "Close failed :%s", name);
  }
  return result;
}

int writeBzipBlock(BZFILE* stream, const std::uint8_t* data, std::int64_t size,
                   std::int64_t maxPiece) {
  while (size > 0) {
    const int piece = pieceOf(size, maxPiece);
    int status = BZ_OK;
    // bzlib takes a non-const pointer but only reads from it.
    BZ2_bzWrite(&status, stream, const_cast<std::uint8_t*>(data), piece);
    if (status != BZ_OK) {
      return status;
    }
    data += piece;
    size -= piece;
  }
  return BZ_OK;
}

bool readBzipBlock(BZFILE* stream, std::uint8_t* data, std::int64_t size, std::int64_t maxPiece) {
  while (size > 0) {
    const int piece = pieceOf(size, maxPiece);
    int status = BZ_OK;
    const int got = BZ2_bzRead(&status, stream, data, piece);
    if ((status != BZ_OK && status != BZ_STREAM_END) || got != piece) {
      return false;
    }
    data += piece;
    size -= piece;
  }
  return true;
}

}  // namespace KOVA::Platform::Bsdiff
