// Building blocks of the diff and patch engine. Private to the engine
// (platform/bsdiff_*.cpp) and its tests; everyone else includes
// platform/bsdiff.h, which also describes the arrays used here.
#pragma once

#if !defined(KOVA_BSDIFF_PRIVATE)
#error "platform/bsdiff_internal.h is private to the diff engine; include platform/bsdiff.h"
#endif

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/bsdiff.h"
#include "core/new_file.h"

namespace KOVA::Platform::Bsdiff {

using Core::NewFile;

// ---- Errors ---------------------------------------------------------------

// Raise std::system_error(std::error_code(code, std::iostream_category()),
// message). The message is formatted by printf rules and kept whole (paths
// longer than 255 characters are not cut). Never return.
[[noreturn]] void throwPatchError(int code);
[[noreturn]] void throwPatchError(int code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- Offset encoding ------------------------------------------------------

// Writes `value` sign-and-magnitude into out[0..7]. `value` must not be
// INT64_MIN (no file offset or length comes near it).
void encodeOffset(std::int64_t value, std::uint8_t* out);

// Reads out[0..7] written by encodeOffset; a set sign bit over a zero
// magnitude reads as 0. Every input decodes (the result is never INT64_MIN).
std::int64_t decodeOffset(const std::uint8_t* in);

// ---- Memory and files -----------------------------------------------------

// `count` default-initialised elements (not zeroed, so pages are only
// touched when used), or nullptr when the allocation fails or `count` is
// negative or too large to address.
template <typename T>
std::unique_ptr<T[]> allocateArray(std::int64_t count) {
  if (count < 0 ||
      static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
    return nullptr;
  }
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<std::size_t>(count)]);
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// An open C stream; closed without a check when dropped on a failure path.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Closes `file` (which is then empty) and tells whether the C library
// reported success. An empty handle counts as closed.
bool closeFile(FileHandle& file);

// Error codes readWholeFile raises for each step, and the file it names.
struct WholeFileCodes {
  int open;
  int seek;
  int alloc;
  int read;
  int close;
};

struct FileBytes {
  std::unique_ptr<std::uint8_t[]> bytes;  // size + 1 bytes; the last is spare
  std::int64_t size = 0;
};

// A file the engine reads whole: by its path, or, when `fd` is not -1, from
// that descriptor, which the caller opened and checked and keeps (it is
// read from its start and not closed). `path` names the file in messages.
struct InputFile {
  InputFile(std::string name, int descriptor = -1) : path(std::move(name)), fd(descriptor) {}
  std::string path;
  int fd;
};

// Reads `file` whole. Raises codes.open "Open failed :%s" when it cannot be
// opened or is a folder, codes.seek "Seek failed :%s" when its size cannot
// be measured, codes.alloc "Malloc failed :%s", codes.read "Read failed :%s"
// when fewer bytes than measured arrive, codes.close "Close failed :%s"; %s
// is its path.
FileBytes readWholeFile(const InputFile& file, const WholeFileCodes& codes);

// ---- bzip2 blocks -----------------------------------------------------------

// Hands `size` bytes to an open write stream in calls of at most `maxPiece`
// bytes (the pieces continue one stream). Returns BZ_OK, or the status of
// the first call that failed.
int writeBzipBlock(BZFILE* stream, const std::uint8_t* data, std::int64_t size,
                   std::int64_t maxPiece = kMaxBzipCall);

// Reads exactly `size` bytes from an open read stream in calls of at most
// `maxPiece` bytes. Returns false when the stream yields fewer bytes or a
// status other than BZ_OK or BZ_STREAM_END; `data` then holds what arrived.
bool readBzipBlock(BZFILE* stream, std::uint8_t* data, std::int64_t size,
                   std::int64_t maxPiece = kMaxBzipCall);

// ---- Suffix sort ----------------------------------------------------------

// Entries of `order` and of the match search: NarrowIndex for an old file
// below kNarrowIndexLimit bytes (every entry, 0 .. oldSize, fits with room),
// WideIndex from there on. Both are instantiated; nothing else is.
using NarrowIndex = std::int32_t;
using WideIndex = std::int64_t;
inline constexpr std::int64_t kNarrowIndexLimit = std::numeric_limits<NarrowIndex>::max();

// Fills order[0 .. oldSize] with the suffix array of old[0 .. oldSize - 1]:
// order[0] = oldSize (the empty suffix), then the starts of the other
// suffixes from smallest to largest (a proper prefix sorts first, bytes
// compare unsigned). `order` needs oldSize + 1 entries and oldSize must be
// a valid Index. Raises DiffError::kSortAlloc (empty message) when the
// sorter cannot get its working memory.
template <typename Index>
void buildSuffixArray(Index* order, const std::uint8_t* old, std::int64_t oldSize);

// ---- Match search ---------------------------------------------------------

// Length of the common prefix of a[0 .. aSize - 1] and b[0 .. bSize - 1].
std::int64_t matchLength(const std::uint8_t* a, std::int64_t aSize, const std::uint8_t* b,
                         std::int64_t bSize);

// The match search of one scan: for a tail next[pos .. newSize) of the new
// file, a binary search of the sorted suffixes of the old file for one that
// shares a long prefix with it.
//
// The search is the classic one, step for step, so that patches come out
// byte for byte as the classic bsdiff writes them: low = 0, high = oldSize;
// while high - low > 1, mid = low + (high - low) / 2, and the suffix at
// order[mid] is compared with the text as unsigned bytes over the shorter of
// the two; only a smaller suffix moves low to mid, an equal one (one the
// text begins with, or one that begins with the text) moves high. Then of the
// suffixes at low and high the one sharing more with the text wins, high on
// a tie. An equal suffix sorts below longer ones that share its bytes, so
// "smaller" is not monotone along `order`: the search does not always end
// at the longest match, and any other sequence of steps (a narrower start,
// another midpoint) could end elsewhere.
//
// What makes it fast changes no step's outcome:
// - A comparison skips the bytes the text is known to share with the
//   suffixes at low and high (every suffix sorted between them shares the
//   lesser of the two).
// - A step whose suffix does not start with the text's first two bytes is
//   decided by a table of where each two-byte pair's suffixes lie in
//   `order`, without reading the suffix.
// - The suffixes inside the stretch that ends the old file and repeats one
//   short period (a run of one byte value, or a pattern of up to
//   kMaxPeriod bytes) are compared by their first period and then by length
//   against the stretch over which the text repeats with that period, which
//   is measured once for all the positions inside it. A text that carries
//   such a stretch on has all of them as prefixes, so the search turns left
//   at each of them; compared byte by byte they would cost the stretch's
//   length at every step of every position, as in the classic program.
//
// Not thread-safe (the text's stretch is kept between calls); one per scan.
template <typename Index>
class MatchSearch {
 public:
  // `order` is the suffix array of old[0 .. oldSize - 1] (buildSuffixArray)
  // and next[0 .. newSize - 1] the new file; all three must outlive the
  // search. Raises DiffError::kSortAlloc when the pair table cannot be
  // allocated.
  MatchSearch(const Index* order, const std::uint8_t* old, std::int64_t oldSize,
              const std::uint8_t* next, std::int64_t newSize);

  // The length of the match the search ends on for next[pos .. newSize)
  // (0 <= pos < newSize), with its start in the old file in `matchPos`.
  // The new file's bytes must not change while the search is in use, except
  // below every position still to be searched (where the scan writes the
  // diff block).
  std::int64_t searchLongestMatch(std::int64_t pos, std::int64_t& matchPos);

 private:
  // The length of the common prefix of the old suffix at `start` and
  // next[pos .. newSize), of which the first `known` bytes agree.
  std::int64_t sharedLength(std::int64_t start, std::int64_t known, std::int64_t pos);
  // The length of the longest prefix of next[pos .. newSize) that repeats
  // with period_, counted up to the periodic tail's length; next[pos ..]
  // holds at least period_ bytes.
  std::int64_t textRepeat(std::int64_t pos);
  // Where the stretch that ends the old file and repeats with `period`
  // begins.
  std::int64_t periodicTailStart(std::int64_t period) const;

  static constexpr std::int64_t kPairs = 256 * 256;
  // Periods up to this long are looked for at the end of the old file, and
  // taken when they repeat over at least kLongTail bytes.
  static constexpr std::int64_t kMaxPeriod = 16;
  static constexpr std::int64_t kLongTail = 256;

  const Index* order_;
  const std::uint8_t* old_;
  std::int64_t oldSize_;
  const std::uint8_t* next_;
  std::int64_t newSize_;
  // first_[p]: the index in `order` of the first suffix of two bytes or
  // more that starts with pair p (p = first byte * 256 + second), or where
  // it would be; first_[kPairs] = oldSize + 1. The one-byte suffix (the
  // last old byte) stands just before the pairs that start with its byte.
  std::unique_ptr<Index[]> first_;
  int lastByte_;               // old[oldSize - 1]; -1 when the old file is empty
  std::int64_t loneIndex_;     // where the one-byte suffix stands in `order`
  // old[tailStart_ .. oldSize) repeats with period_: old[i] == old[i +
  // period_] wherever both lie in it.
  std::int64_t period_ = 1;
  std::int64_t tailStart_ = 0;
  // next[j] == next[j - period_] for repeatFrom_ + period_ <= j < repeatTo_
  // (nothing at first).
  std::int64_t repeatFrom_ = 0;
  std::int64_t repeatTo_ = 0;
};

// ---- Diff -----------------------------------------------------------------

// Where a patch goes: into `file`, a NewFile the caller started, or, when
// `file` is null, into a NewFile the writer starts beside `path` once the
// inputs have been read. `path` names the patch in messages.
struct PatchTarget {
  NewFile* file;
  std::string path;
};

// The diff once the old file is read: sorts it with Index entries, reads
// the new file, scans, and writes and commits the patch; every failure as
// bsdiff raises it. bsdiff picks Index by the old file's size; tests call
// either.
template <typename Index>
void diffAgainstOld(const FileBytes& old, const InputFile& next, const PatchTarget& patch);

// ---- Patch file writer ----------------------------------------------------

// Writes one patch file: the provisional header, the control stream fed one
// triple at a time, then the diff and extra blocks and the final header,
// and commits it. Not thread-safe; one writer per file. A writer dropped
// before finish() abandons its stream and leaves the NewFile uncommitted: a
// NewFile of its own is removed with what was written, the caller's is the
// caller's to drop.
class PatchWriter {
 public:
  // Starts the patch file (a NewFile of its own unless the target gives
  // one), writes the header with X = Y = 0 and opens the control stream.
  // Raises DiffError kPatchCreate, kHeaderWrite, kControlOpen.
  PatchWriter(const PatchTarget& target, std::int64_t newSize);
  ~PatchWriter();
  PatchWriter(const PatchWriter&) = delete;
  PatchWriter& operator=(const PatchWriter&) = delete;

  // Appends one triple to the control stream. Raises DiffError
  // kTripleWriteX, kTripleWriteY or kTripleWriteZ.
  void writeTriple(std::int64_t x, std::int64_t y, std::int64_t z);

  // Closes the control stream, writes the diff and extra blocks as one
  // stream each, rewrites the header with the real X and Y, closes the
  // stream's file and commits the NewFile. Raises DiffError kControlClose ..
  // kPatchClose, and kPatchCreate when the patch cannot take the target's
  // name (a folder stands there).
  void finish(const std::uint8_t* diff, std::int64_t diffSize, const std::uint8_t* extra,
              std::int64_t extraSize);

 private:
  // Writes one whole block as its own bzip2 stream; raises the given codes.
  void writeBlock(const std::uint8_t* data, std::int64_t size, int openCode, int writeCode,
                  int closeCode);
  void writeHeader(std::int64_t controlSize, std::int64_t diffSize, int code);

  std::string path_;
  std::int64_t newSize_;
  std::optional<NewFile> own_;  // the NewFile when the target gave none
  NewFile* patch_ = nullptr;    // the NewFile written, own_ or the caller's
  FileHandle file_;             // a stream over a duplicate of patch_'s descriptor
  BZFILE* stream_ = nullptr;    // the open write stream, if any
};

}  // namespace KOVA::Platform::Bsdiff
