// The patch file writer: header, control stream, diff and extra blocks.
#define KOVA_BSDIFF_PRIVATE
#include "platform/bsdiff_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace KOVA::Platform::Bsdiff {

namespace {

// A patch file gets the mode a plain create gives (less the umask).
constexpr mode_t kPatchMode = 0666;

// Ends a write stream after a failure. bzlib keeps (and leaks) the stream
// when its file reports an error, so the error is cleared first.
void abandonStream(std::FILE* file, BZFILE*& stream) {
  // stream_ is set to nullptr after every successful close, so this close only ever reaches a
  // stream that a thrown error left open.
  if (stream == nullptr) {
    return;
  }
  std::clearerr(file);
  int status = BZ_OK;
  // An abandon flag of 1 discards the pending compressed output instead of flushing it to the
  // file.
  BZ2_bzWriteClose(&status, stream, 1, nullptr, nullptr);
  stream = nullptr;
}

}  // namespace

PatchWriter::PatchWriter(const PatchTarget& target, std::int64_t newSize)
    : path_(target.path), newSize_(newSize), patch_(target.file) {
  // Without a caller-supplied file, the writer creates and owns its own NewFile at path_, and
  // patch_ then points at it; finish commits whichever one patch_ names.
  if (patch_ == nullptr) {
    int error = 0;
    own_ = NewFile::create(std::filesystem::path(path_), kPatchMode, error);
    if (!own_) {
      throwPatchError(DiffError::kPatchCreate, "Open failed %s", path_.c_str());
    }
    patch_ = &*own_;
  }
  // bzip2 writes through a C stream: one over a duplicate of the NewFile's
  // descriptor, so closing the stream leaves the NewFile's own to commit.
  const int fd = ::fcntl(patch_->fd(), F_DUPFD_CLOEXEC, 0);
  // If the duplicate fails, fd is negative and file_ stays empty, so the same kPatchCreate error
  // below covers both a failed fcntl and a failed fdopen.
  if (fd >= 0) {
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      ::close(fd);
    }
  }
  if (!file_) {
    throwPatchError(DiffError::kPatchCreate, "Open failed %s", path_.c_str());
  }
  // The header goes first with both block sizes zero as a placeholder, because they are known only
  // after compression; finish seeks back to offset 0 and rewrites it.
  writeHeader(0, 0, DiffError::kHeaderWrite);
  int status = BZ_OK;
  stream_ = BZ2_bzWriteOpen(&status, file_.get(), kBzipBlockSize100k, kBzipVerbosity,
                            kBzipWorkFactor);
  if (status != BZ_OK) {
    stream_ = nullptr;
    throwPatchError(DiffError::kControlOpen, "BZ2_bzWriteOpen, bz2err = %d", status);
  }
}

PatchWriter::~PatchWriter() {
  if (file_) {
    abandonStream(file_.get(), stream_);
  }
}

// Triples go into the control stream opened by the constructor, so every call must come before
// finish, which closes that stream.
void PatchWriter::writeTriple(std::int64_t x, std::int64_t y, std::int64_t z) {
  const std::int64_t values[3] = {x, y, z};
  const int codes[3] = {DiffError::kTripleWriteX, DiffError::kTripleWriteY,
                        DiffError::kTripleWriteZ};
  for (int i = 0; i < 3; ++i) {
    std::uint8_t encoded[kOffsetSize];
    encodeOffset(values[i], encoded);
    int status = BZ_OK;
    BZ2_bzWrite(&status, stream_, encoded, static_cast<int>(kOffsetSize));
    if (status != BZ_OK) {
      throwPatchError(codes[i], "BZ2_bzWrite, bz2err = %d", status);
    }
  }
}

void PatchWriter::finish(const std::uint8_t* diff, std::int64_t diffSize,
                         const std::uint8_t* extra, std::int64_t extraSize) {
  int status = BZ_OK;
  // Closing with abandon 0 flushes the whole compressed control block, so the following ftello
  // gives the offset where it ends.
  BZ2_bzWriteClose(&status, stream_, 0, nullptr, nullptr);
  if (status != BZ_OK) {
    throwPatchError(DiffError::kControlClose, "BZ2_bzWriteClose, bz2err = %d", status);
  }
  stream_ = nullptr;
  const std::int64_t controlEnd = ::ftello(file_.get());
  if (controlEnd == -1) {
    throwPatchError(DiffError::kControlTell, "ftello");
  }

  writeBlock(diff, diffSize, DiffError::kDiffOpen, DiffError::kDiffWrite, DiffError::kDiffClose);
  const std::int64_t diffEnd = ::ftello(file_.get());
  if (diffEnd == -1) {
    throwPatchError(DiffError::kDiffTell, "ftello");
  }

  writeBlock(extra, extraSize, DiffError::kExtraOpen, DiffError::kExtraWrite,
             DiffError::kExtraClose);

  if (::fseeko(file_.get(), 0, SEEK_SET) != 0) {
    throwPatchError(DiffError::kHeaderSeek, "fseeko");
  }
  // Offsets include the header: with a 32-byte header, a control end at 132 and a diff end at 400
  // give a control size of 100 and a diff size of 268.
  writeHeader(controlEnd - kHeaderSize, diffEnd - controlEnd, DiffError::kHeaderRewrite);
  // Closing the C stream pushes its buffered bytes, the rewritten header among them, through the
  // duplicate descriptor before the NewFile's commit runs.
  if (!closeFile(file_)) {
    throwPatchError(DiffError::kPatchClose, "fclose");
  }
  NewFile::CommitStep failed = NewFile::CommitStep::Flush;
  if (patch_->commit(&failed) != 0) {
    // Only a failed rename becomes kPatchCreate; a failed flush or close becomes kPatchClose.
    if (failed == NewFile::CommitStep::Rename) {
      throwPatchError(DiffError::kPatchCreate, "Open failed %s", path_.c_str());
    }
    throwPatchError(DiffError::kPatchClose, "fclose");
  }
}

// Each block gets its own bzip2 stream, so the reader can start decompressing it at its own offset
// through a separate handle.
void PatchWriter::writeBlock(const std::uint8_t* data, std::int64_t size, int openCode,
                             int writeCode, int closeCode) {
  int status = BZ_OK;
  stream_ = BZ2_bzWriteOpen(&status, file_.get(), kBzipBlockSize100k, kBzipVerbosity,
                            kBzipWorkFactor);
  if (status != BZ_OK) {
    stream_ = nullptr;
    throwPatchError(openCode, "BZ2_bzWriteOpen, bz2err = %d", status);
  }
  status = writeBzipBlock(stream_, data, size);
  if (status != BZ_OK) {
    throwPatchError(writeCode, "BZ2_bzWrite, bz2err = %d", status);
  }
  BZ2_bzWriteClose(&status, stream_, 0, nullptr, nullptr);
  if (status != BZ_OK) {
    throwPatchError(closeCode, "BZ2_bzWriteClose, bz2err = %d", status);
  }
  // Clearing stream_ here keeps the destructor from abandoning a block that was already written.
  stream_ = nullptr;
}

void PatchWriter::writeHeader(std::int64_t controlSize, std::int64_t diffSize, int code) {
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, kMagicSize);
  encodeOffset(controlSize, header + kMagicSize);
  encodeOffset(diffSize, header + kMagicSize + kOffsetSize);
  encodeOffset(newSize_, header + kMagicSize + 2 * kOffsetSize);
  // The header is written as one item, so any short write gives a count other than 1.
  if (std::fwrite(header, sizeof header, 1, file_.get()) != 1) {
    throwPatchError(code, "fwrite(%s)", path_.c_str());
  }
}

}  // namespace KOVA::Platform::Bsdiff
