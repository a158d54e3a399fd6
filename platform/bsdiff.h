// Binary diff and patch engine: BSDIFF40 patch files with bzip2-compressed
// blocks.
//
// `bsdiff` turns an old file and a new file into a patch file; `bspatch`
// applies such a patch to the old file and rebuilds the new one. The patch
// maker's folder walk calls `bsdiff` once for every changed file.
//
// Patch file layout (offsets in bytes from the start of the file):
//
//   0        8   "BSDIFF40" (no terminator)
//   8        8   X: length of the compressed control block   (offset-encoded)
//   16       8   Y: length of the compressed diff block      (offset-encoded)
//   24       8   newSize: size of the new file               (offset-encoded)
//   32       X   control block: one complete bzip2 stream
//   32+X     Y   diff block:    one complete bzip2 stream
//   32+X+Y   ..  extra block:   one complete bzip2 stream, to end of file
//
// Offset encoding: sign and magnitude, not two's complement. Bytes 0..7 hold
// the magnitude little-endian in the low 63 bits, bit 7 of byte 7 is the
// sign. 1 is 01 00 .. 00, -1 is 01 00 00 00 00 00 00 80, and a set sign bit
// over a zero magnitude reads as 0.
//
// Uncompressed, the control block is a run of triples (x, y, z), 24 bytes
// each: add x diff-block bytes to x old bytes at the current old position
// (modulo 256) and append the sums to the new file; append the next y
// extra-block bytes literally; then move the old position by x + z (z may be
// negative). The diff block holds every triple's x bytes, the extra block
// every triple's y bytes, in triple order. An empty block is still a
// complete, empty bzip2 stream.
//
// The patch of a pair of files is byte for byte the one the classic bsdiff
// writes: the match search and the scan take its steps and settle its ties
// alike (platform/bsdiff_internal.h describes the search).
//
// Working data and memory. An old file below 2 GiB (kNarrowIndexLimit in
// the engine) has 32-bit entries in `order` and the pair table, a larger
// one 64-bit entries (E = 4 or 8 bytes):
//
//   old file   oldSize + 1 bytes, read once                1 byte / old byte
//   order      oldSize + 1 entries: the suffix array of the old file;
//              entry k is the start of the k-th smallest suffix, entry 0
//              the empty suffix at oldSize                  E bytes / old byte
//   pairs      65 537 entries: where the suffixes starting with each
//              two-byte pair begin in `order`, so the match search decides
//              its steps outside the text's pair without reading them
//                                                           256 or 512 KiB
//   new file   newSize + 1 bytes, read once; the diff block is written over
//              its front as the scan leaves it behind       1 byte / new byte
//   extra      newSize + 1 bytes reserved, touched only as far as the extra
//              block fills it                 extra block's size, at most newSize
//
// Sorting (libdivsufsort) holds 1 + E bytes per old byte and a few hundred
// KiB of its own. Matching holds 1 + E bytes per old byte plus the new file
// plus the extra block: below 5 * oldSize + newSize + extraSize for old
// files below 2 GiB. `order` goes before bzip2 compresses the diff and extra
// blocks. On top comes one bzip2 stream state (about 8 MiB) while the patch
// is written. The match search allocates nothing and does no stream I/O.
//
// Applying a patch holds none of this: bspatch streams (see bspatch below),
// using two pieces of kPatchPieceSize bytes and three bzip2 read streams
// (about 3.5 MiB each) whatever the sizes of the files and the patch.
//
// Failures: every failure is raised as std::system_error whose code is one
// of the numbers below in std::iostream_category() and whose message is
// printf-formatted from the texts below (a path, a bzip2 status or a seek
// offset filled in). Nothing is retried. Neither direction leaves a
// partial file: each writes its output as a NewFile (core/new_file.h),
// a temporary file beside the target opened without following links, and
// renames it onto the target only when whole, so a failure leaves the target
// as it was and a link standing at the target is replaced, never written
// through. Every handle and buffer is released. Both functions are
// synchronous, lock nothing and may run on any thread; they never change the
// process locale (paths are byte strings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KOVA::Platform::Bsdiff {

inline constexpr char kMagic[] = "BSDIFF40";  // 8 letters on disk, no terminator
inline constexpr std::int64_t kMagicSize = 8;
inline constexpr std::int64_t kOffsetSize = 8;
inline constexpr std::int64_t kHeaderSize = kMagicSize + 3 * kOffsetSize;
inline constexpr std::int64_t kTripleSize = 3 * kOffsetSize;

// bzip2 stream parameters: 900 000-byte blocks, quiet, default work factor,
// normal (not small) memory mode when reading.
inline constexpr int kBzipBlockSize100k = 9;
inline constexpr int kBzipVerbosity = 0;
inline constexpr int kBzipWorkFactor = 0;
inline constexpr int kBzipSmallMode = 0;

// Largest count handed to one bzip2 read or write (their counts are 32-bit
// signed). Longer diff and extra blocks are written and read in pieces of
// this size; the pieces form one stream all the same.
inline constexpr std::int64_t kMaxBzipCall = std::int64_t{1} << 30;

// bspatch rebuilds the new file in pieces of this many bytes: each piece of
// a triple's diff or extra bytes is read, combined with the old bytes under
// it and written out before the next.
inline constexpr std::int64_t kPatchPieceSize = std::int64_t{1} << 20;

// A new match must beat the current alignment by more than this many bytes
// before the scan starts a new triple.
inline constexpr std::int64_t kMatchScoreMargin = 8;

// Message of every structural fault in a patch file.
inline constexpr const char* kCorruptPatch = "Corrupt patch\n";

// Error codes of bsdiff, with their messages (%s: the path named).
namespace DiffError {
inline constexpr int kOldOpen = 1;        // "Open failed :%s" (old path; also a folder)
inline constexpr int kOldSeek = 2;        // "Seek failed :%s"
inline constexpr int kOldAlloc = 3;       // "Malloc failed :%s"
inline constexpr int kOldRead = 4;        // "Read failed :%s"
inline constexpr int kOldClose = 5;       // "Close failed :%s"
inline constexpr int kSortAlloc = 6;      // order, group or split stack: empty message
inline constexpr int kNewOpen = 7;        // "Open failed :%s" (new path)
inline constexpr int kNewSeek = 8;        // "Seek failed :%s"
inline constexpr int kNewAlloc = 9;       // "Malloc failed :%s"
inline constexpr int kNewRead = 10;       // "Read failed :%s"
inline constexpr int kNewClose = 11;      // "Close failed :%s"
inline constexpr int kBlockAlloc = 12;    // diff or extra buffer: empty message
inline constexpr int kPatchCreate = 13;   // "Open failed %s" (patch path, no colon): the
                                          // temporary file or the final rename
inline constexpr int kHeaderWrite = 14;   // "fwrite(%s)"
inline constexpr int kControlOpen = 15;   // "BZ2_bzWriteOpen, bz2err = %d"
inline constexpr int kTripleWriteX = 16;  // "BZ2_bzWrite, bz2err = %d"
inline constexpr int kTripleWriteY = 17;  // "BZ2_bzWrite, bz2err = %d"
inline constexpr int kTripleWriteZ = 18;  // "BZ2_bzWrite, bz2err = %d"
inline constexpr int kControlClose = 19;  // "BZ2_bzWriteClose, bz2err = %d"
inline constexpr int kControlTell = 20;   // "ftello"
inline constexpr int kDiffOpen = 21;      // "BZ2_bzWriteOpen, bz2err = %d"
inline constexpr int kDiffWrite = 22;     // "BZ2_bzWrite, bz2err = %d"
inline constexpr int kDiffClose = 23;     // "BZ2_bzWriteClose, bz2err = %d"
inline constexpr int kDiffTell = 24;      // "ftello"
inline constexpr int kExtraOpen = 25;     // "BZ2_bzWriteOpen, bz2err = %d"
inline constexpr int kExtraWrite = 26;    // "BZ2_bzWrite, bz2err = %d"
inline constexpr int kExtraClose = 27;    // "BZ2_bzWriteClose, bz2err = %d"
inline constexpr int kHeaderSeek = 28;    // "fseeko"
inline constexpr int kHeaderRewrite = 29; // "fwrite(%s)"
inline constexpr int kPatchClose = 30;    // "fclose" (also: the flush to disk)
}  // namespace DiffError

// Error codes of bspatch, with their messages (%s: the path named).
namespace PatchError {
inline constexpr int kEmptyPath = 1;       // "filename null"
inline constexpr int kOldClose = 1;        // "Close failed :%s" (old path)
inline constexpr int kPatchOpen = 2;       // "fopen(%s)" (patch path)
inline constexpr int kHeaderShort = 3;     // "Corrupt patch\n": file ends inside the header
inline constexpr int kHeaderRead = 4;      // "fread(%s)"
inline constexpr int kBadMagic = 5;        // "Corrupt patch\n"
inline constexpr int kBadLength = 6;       // "Corrupt patch\n": X, Y or newSize negative,
                                           // or 32 + X + Y past the largest offset
inline constexpr int kHeaderClose = 7;     // "fclose(%s)"
inline constexpr int kControlOpen = 8;     // "fopen(%s)"
inline constexpr int kControlSeek = 9;     // "fseeko(%s, %lld)"
inline constexpr int kControlStream = 10;  // "BZ2_bzReadOpen, bz2err = %d"
inline constexpr int kDiffOpen = 11;       // "fopen(%s)"
inline constexpr int kDiffSeek = 12;       // "fseeko(%s, %lld)"
inline constexpr int kDiffStream = 13;     // "BZ2_bzReadOpen, bz2err = %d"
inline constexpr int kExtraOpen = 14;      // "fopen(%s)"
inline constexpr int kExtraSeek = 15;      // "fseeko(%s, %lld)"
inline constexpr int kExtraStream = 16;    // "BZ2_bzReadOpen, bz2err = %d"
inline constexpr int kOldOpen = 17;        // "Open failed :%s" (old path; also a folder)
inline constexpr int kOldSeek = 18;        // "Seek failed :%s"
inline constexpr int kOldAlloc = 19;       // "Malloc failed :%s" (not raised: the old
                                           // file is read in pieces, never whole)
inline constexpr int kOldRead = 20;        // "Read failed :%s" (also: the file shrank)
inline constexpr int kNewAlloc = 21;       // empty message: the two piece buffers
inline constexpr int kControlCorrupt = 22; // "Corrupt patch\n": short control read, bad
                                           // status, or an old position past the
                                           // 64-bit range
inline constexpr int kDiffPastEnd = 23;    // "Corrupt patch\n": x < 0 or past newSize
inline constexpr int kDiffCorrupt = 24;    // "Corrupt patch\n"
inline constexpr int kExtraPastEnd = 25;   // "Corrupt patch\n": y < 0 or past newSize
inline constexpr int kExtraCorrupt = 26;   // "Corrupt patch\n"
inline constexpr int kPatchClose = 27;     // "fclose(%s)" (patch path)
inline constexpr int kNewCreate = 28;      // "Create failed :%s" (new path): the
                                           // temporary file or the final rename
inline constexpr int kNewWrite = 29;       // "Write failed :%s" (a full disk, too)
inline constexpr int kNewClose = 30;       // "Close failed :%s"
inline constexpr int kStopped = 100;       // "stop patch"
}  // namespace PatchError

}  // namespace KOVA::Platform::Bsdiff

namespace KOVA::Core {
class NewFile;
}

namespace KOVA::Platform::Misc {

// Writes to `patchPath` the BSDIFF40 patch that turns the file at `oldPath`
// into the file at `newPath`. Paths are UTF-8 byte strings. The patch is
// made as a NewFile beside `patchPath` (mode 0666 less the umask), started
// once both inputs are read, and renamed onto `patchPath` when whole,
// replacing a file or link there (the folder holding it is opened as named).
// Returns 0 on success and -1, opening and creating nothing, when any path
// is empty. Every other failure raises std::system_error with a
// Bsdiff::DiffError code; `patchPath` is then as it was and no temporary
// file is left.
int bsdiff(const std::string& oldPath, const std::string& newPath,
           const std::string& patchPath);

// The same, written into `patch`, a NewFile the caller started where the
// patch belongs (for a folder the caller opened without following links);
// `patchName` is the patch's path as the messages name it. The patch is
// committed when whole, so on success it stands at the NewFile's target.
// Returns -1, writing nothing, when `oldPath` or `newPath` is empty. On
// every failure `patch` is left uncommitted, for the caller to drop; its
// target is then as it was.
int bsdiff(const std::string& oldPath, const std::string& newPath, Core::NewFile& patch,
           const std::string& patchName);

// The same, reading the old and new files from `oldFd` and `newFd`, which
// the caller opened and checked to be the files it means (so nothing that
// replaced them by name meanwhile is read). Each is read from its start and
// neither is closed. `oldPath` and `newPath` only name the files in
// messages; the failures of the reads keep their DiffError codes (a
// descriptor that cannot be read from raises kOldOpen or kNewOpen). Returns
// 0; on every failure `patch` is left uncommitted, as above.
int bsdiff(int oldFd, const std::string& oldPath, int newFd, const std::string& newPath,
           Core::NewFile& patch, const std::string& patchName);

// Applies the patch at `patchPath` to the file at `oldPath` and writes the
// result to `newPath` (it may name the old file).
//
// Streaming: nothing is allocated by the sizes the patch claims. The blocks
// are decompressed piece by piece, the old file is read at the positions the
// control block names (old bytes before its start or past its end add
// nothing), and the new file is written as it is rebuilt into a NewFile
// beside `newPath` (core/new_file.h; mode 0666 less the umask; the
// folder holding `newPath` is opened as named). Only once every triple has applied, exactly newSize bytes are
// written and the data is on disk is it renamed onto `newPath`, replacing
// what was there (a link there is replaced, not written through). On every
// failure and on a stop the temporary file is removed and an existing file
// at `newPath` stays as it was: a corrupt or hostile patch leaves nothing.
// A patch that claims a huge new file fails at the first block that does
// not deliver the bytes; one that delivers them writes them to disk, where
// a full disk or a file size limit fails it as kNewWrite.
//
// `stop` is read (never written) once before each control triple; another
// thread may set it while this runs, storing through std::atomic_ref<bool>.
// A patch whose newSize is 0 completes without reading it.
// Returns 0 on success. Every failure, an empty path included, raises
// std::system_error with a Bsdiff::PatchError code.
int bspatch(const std::string& oldPath, const std::string& newPath,
            const std::string& patchPath, bool& stop);

}  // namespace KOVA::Platform::Misc
