// bspatch: rebuilds the new file from the old file and a BSDIFF40 patch,
// streaming: the three blocks are decompressed a piece at a time, the old
// file is read at the positions asked for, and the new file is written as it
// is rebuilt. Memory does not depend on the sizes in the patch.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace KOVA::Platform::Bsdiff {

using Core::NewFile;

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

// The old file, read in pieces at the positions the control block asks for.
// Holds only the descriptor; the bytes stay in the page cache, so memory does
// not grow with the file. A file that shrinks while the patch runs gives a
// short read, which is reported, never read past.
class OldFile {
 public:
  // Raises kOldOpen "Open failed :%s" (also for a folder) or kOldSeek "Seek
  // failed :%s" when its size cannot be measured.
  explicit OldFile(const std::string& path) : path_(path) {
    const char* name = path_.c_str();
    fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throwPatchError(PatchError::kOldOpen, "Open failed :%s", name);
    }
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
      throwPatchError(PatchError::kOldOpen, "Open failed :%s", name);
    }
    size_ = ::lseek(fd_, 0, SEEK_END);
    if (size_ < 0) {
      throwPatchError(PatchError::kOldSeek, "Seek failed :%s", name);
    }
  }
  ~OldFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OldFile(const OldFile&) = delete;
  OldFile& operator=(const OldFile&) = delete;

  std::int64_t size() const { return size_; }

  // Adds to out[0 .. count - 1] the old bytes at position .. position +
  // count - 1 that lie inside the old file; bytes outside it add nothing.
  // `scratch` holds at least `count` bytes; position + count must not
  // overflow. Raises kOldRead "Read failed :%s" on a failed or short read.
  void addTo(std::uint8_t* out, std::int64_t count, std::int64_t position,
             std::uint8_t* scratch) const {
    const std::int64_t first = std::max<std::int64_t>(position, 0);
    const std::int64_t last = std::min(position + count, size_);
    if (first >= last) {
      return;
    }
    const auto wanted = static_cast<std::size_t>(last - first);
    std::size_t got = 0;
    while (got < wanted) {
      const ssize_t n = ::pread(fd_, scratch + got, wanted - got,
                                static_cast<off_t>(first + static_cast<std::int64_t>(got)));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        throwPatchError(PatchError::kOldRead, "Read failed :%s", path_.c_str());
      }
      got += static_cast<std::size_t>(n);
    }
    std::uint8_t* target = out + (first - position);
    for (std::size_t i = 0; i < wanted; ++i) {
      target[i] = static_cast<std::uint8_t>(target[i] + scratch[i]);
    }
  }

  // Raises kOldClose "Close failed :%s" when the system reports failure.
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      throwPatchError(PatchError::kOldClose, "Close failed :%s", path_.c_str());
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The new file while it is rebuilt: a NewFile beside the target, renamed
// onto the target only by commit(). Dropped without commit (any failure),
// it removes its temporary file, so no partial new file is ever seen under
// the target's name and nothing is left behind.
class NewFileWriter {
 public:
  // Starts the file with the mode a plain create would give (0666 less the
  // umask). Raises kNewCreate "Create failed :%s" (the new path) when the
  // folder does not take it.
  explicit NewFileWriter(const std::string& newPath) : target_(newPath) {
    int error = 0;
    file_ = NewFile::create(std::filesystem::path(newPath), kNewFileMode, error);
    if (!file_) {
      throwPatchError(PatchError::kNewCreate, "Create failed :%s", target_.c_str());
    }
  }

  // Appends `count` bytes. Raises kNewWrite "Write failed :%s" (a full disk,
  // a file size limit).
  void write(const std::uint8_t* data, std::int64_t count) {
    if (file_->write(data, static_cast<std::size_t>(count)) != 0) {
      throwPatchError(PatchError::kNewWrite, "Write failed :%s", target_.c_str());
    }
  }

  // Flushes the file to disk and renames it onto the target, replacing a
  // file or link there. Raises kNewWrite when the flush fails, kNewClose
  // "Close failed :%s" when the close does, and kNewCreate "Create failed
  // :%s" when the rename does (the target is a folder, for example).
  void commit() {
    NewFile::CommitStep failed = NewFile::CommitStep::Flush;
    if (file_->commit(&failed) == 0) {
      return;
    }
    switch (failed) {
      case NewFile::CommitStep::Flush:
        throwPatchError(PatchError::kNewWrite, "Write failed :%s", target_.c_str());
      case NewFile::CommitStep::Close:
        throwPatchError(PatchError::kNewClose, "Close failed :%s", target_.c_str());
      case NewFile::CommitStep::Rename:
        break;
    }
    throwPatchError(PatchError::kNewCreate, "Create failed :%s", target_.c_str());
  }

 private:
  static constexpr mode_t kNewFileMode = 0666;

  std::string target_;
  std::optional<NewFile> file_;
};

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

  OldFile old(oldPath);
  NewFileWriter out(newPath);

  // The only buffers: one piece of the new file and the old bytes under it.
  const std::unique_ptr<std::uint8_t[]> piece = allocateArray<std::uint8_t>(kPatchPieceSize);
  const std::unique_ptr<std::uint8_t[]> oldPiece = allocateArray<std::uint8_t>(kPatchPieceSize);
  if (!piece || !oldPiece) {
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
    std::int64_t oldAfterDiff = oldPos;
    advance(oldAfterDiff, x);
    for (std::int64_t done = 0; done < x;) {
      const std::int64_t count = std::min(x - done, kPatchPieceSize);
      if (!diff.read(piece.get(), count)) {
        throwPatchError(PatchError::kDiffCorrupt, "%s", kCorruptPatch);
      }
      old.addTo(piece.get(), count, oldPos + done, oldPiece.get());
      out.write(piece.get(), count);
      done += count;
    }
    newPos += x;
    oldPos = oldAfterDiff;

    if (y < 0 || y > newSize - newPos) {
      throwPatchError(PatchError::kExtraPastEnd, "%s", kCorruptPatch);
    }
    for (std::int64_t done = 0; done < y;) {
      const std::int64_t count = std::min(y - done, kPatchPieceSize);
      if (!extra.read(piece.get(), count)) {
        throwPatchError(PatchError::kExtraCorrupt, "%s", kCorruptPatch);
      }
      out.write(piece.get(), count);
      done += count;
    }
    newPos += y;
    advance(oldPos, z);
  }

  old.close();
  control.closeStream();
  diff.closeStream();
  extra.closeStream();
  const bool controlClosed = control.closeFile();
  const bool diffClosed = diff.closeFile();
  const bool extraClosed = extra.closeFile();
  if (!controlClosed || !diffClosed || !extraClosed) {
    throwPatchError(PatchError::kPatchClose, "fclose(%s)", patchPath.c_str());
  }
  // The loop wrote exactly newSize bytes: every triple was checked against
  // the room left.
  out.commit();
  return 0;
}

}  // namespace KOVA::Platform::Misc
