// Deflate compression of many files on several threads.
//
// Each file is cut into chunks of kChunkSize bytes that are compressed
// independently, the way pigz does it: every chunk but a file's last ends
// with a sync flush (so it stops on a byte boundary without closing the
// stream) and is primed with the 32 KiB that precede it as its dictionary,
// so the chunks of one file joined in order are one raw deflate stream that
// compresses almost as well as a single pass. The CRC-32 of each chunk's
// input travels with it; the reader combines them per file.
//
// The chunks are handed back strictly in file order. A worker takes the
// next chunks in a batch of up to kChunkSize input bytes (many small files
// make one batch, so a build of many small files costs few hand-overs), and
// workers run at most kChunksAheadPerThread x kChunkSize input bytes per
// thread ahead of the reader, which bounds the memory in use to about twice
// that however large or many the files are. A waiting side is woken only
// when it waits.
//
// Threads: the constructor starts the workers; next() is called from one
// reading thread; the destructor stops and joins the workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct z_stream_s;

namespace bz {

inline constexpr std::size_t kChunkSize = 1024 * 1024;
inline constexpr std::size_t kDictionarySize = 32 * 1024;

struct DeflateFile {
    std::string path;
    std::uint64_t size = 0;  // bytes expected; the file must still hold exactly these
};

struct DeflatedChunk {
    std::vector<unsigned char> data;  // raw deflate bytes
    std::uint32_t crc = 0;            // CRC-32 of this chunk's input bytes
    std::uint64_t inputSize = 0;
    std::size_t file = 0;             // index into the constructor's files
    bool last = false;                // the file's last chunk
    std::string error;                // set when the chunk could not be made
};

class ParallelDeflate {
public:
    // `files` of size 0 yield no chunk. `level` is a zlib level.
    ParallelDeflate(std::vector<DeflateFile> files, unsigned threads, int level);
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // The next chunk in order, waiting for it when needed; nullopt after the
    // last one. A chunk whose file could not be read (or changed size) comes
    // back with `error` set.
    std::optional<DeflatedChunk> next();

private:
    struct Task {
        std::size_t file;
        std::uint64_t offset;
        std::size_t length;
        bool last;
    };

    void work();
    // `stream` is the worker's deflate stream, or null when it could not be
    // set up (the chunk then reports the failure).
    DeflatedChunk compress(const Task& task, z_stream_s* stream, std::vector<unsigned char>& input) const;

    // Whether a worker may take task `index` now (under the lock): the one
    // the reader waits for always, others while the window has room.
    bool mayTake(std::size_t index) const;

    std::vector<DeflateFile> files_;
    std::vector<Task> tasks_;
    std::vector<std::optional<DeflatedChunk>> results_;
    int level_;
    std::uint64_t windowBytes_;

    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable resultReady_;
    std::size_t nextTask_ = 0;     // first task no worker has taken
    std::size_t consumed_ = 0;     // first result the reader has not taken
    std::uint64_t aheadBytes_ = 0;  // input bytes of the tasks taken and not yet handed back
    unsigned workersWaiting_ = 0;
    bool readerWaiting_ = false;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace bz
