/*
 * Compresses a list of files into raw deflate data on several threads and hands the results back
 * in file and offset order. The constructor cuts each file into tasks of at most kChunkSize bytes
 * and starts the workers. Each worker takes a batch of the next tasks under mutex_, compresses
 * them without the lock and stores them in results_; next() hands the results out in task order.
 * aheadBytes_ counts input taken but not yet handed out, and workers wait while taking more would
 * pass windowBytes_. Chunks are primed with preceding bytes and end in a sync flush, except the
 * last of each file.
 */
#include "parallel_deflate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace bz {
namespace {

// Chunks each worker may run ahead of the reader.
constexpr std::size_t kChunksAheadPerThread = 4;

// Owns a read-only descriptor; fd() is negative when the open failed.
class FileHandle {
public:
    explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads exactly `length` bytes at `offset`; returns how many were there
// before the end of the file, or -1 with errno set.
ssize_t readAt(int fd, unsigned char* buffer, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        // A read interrupted by a signal is retried. A 0 return is the end of the file, and the
        // short count then tells the caller that the file is shorter than expected.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ParallelDeflate::ParallelDeflate(std::vector<DeflateFile> files, unsigned threads, int level)
    : files_(std::move(files)), level_(level) {
    for (std::size_t f = 0; f < files_.size(); ++f) {
        const std::uint64_t size = files_[f].size;
        // Example: a file of 2.5 × kChunkSize bytes gives tasks at offsets 0, kChunkSize and 2 ×
        // kChunkSize; the last covers half a chunk and is marked last. An empty file gives no
        // task.
        for (std::uint64_t offset = 0; offset < size; offset += kChunkSize) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size - offset));
            tasks_.push_back(Task{f, offset, length, offset + length == size});
        }
    }
    // Workers start only after tasks_ and results_ are complete, because they read both.
    results_.resize(tasks_.size());
    threads = std::max(1u, threads);
    // With 4 threads the window is 4 × 4 = 16 chunks of input; even one thread gets room for 8
    // chunks.
    windowBytes_ = static_cast<std::uint64_t>(std::max(2u, threads)) * kChunksAheadPerThread * kChunkSize;
    // There are never more workers than tasks, and with no task at all no worker is started.
    const std::size_t workerCount = std::min<std::size_t>(threads, std::max<std::size_t>(1, tasks_.size()));
    for (std::size_t i = 0; i < workerCount && !tasks_.empty(); ++i) workers_.emplace_back([this] { work(); });
}

ParallelDeflate::~ParallelDeflate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (auto& w : workers_) w.join();
}

bool ParallelDeflate::mayTake(std::size_t index) const {
    // The task the reader needs next is always allowed, whatever the window holds. Otherwise the
    // reader could wait on a task that no worker may take.
    return index < tasks_.size() && (index == consumed_ || aheadBytes_ + tasks_[index].length <= windowBytes_);
}

std::optional<DeflatedChunk> ParallelDeflate::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once every task has been handed out, each further call returns nothing.
    if (consumed_ >= tasks_.size()) return std::nullopt;
    if (!results_[consumed_].has_value()) {
        readerWaiting_ = true;
        resultReady_.wait(lock, [&] { return results_[consumed_].has_value(); });
        readerWaiting_ = false;
    }
    DeflatedChunk chunk = std::move(*results_[consumed_]);
    results_[consumed_].reset();
    // Handing a chunk out frees its input bytes in the window, which may let a waiting worker take
    // the next task.
    aheadBytes_ -= tasks_[consumed_].length;
    ++consumed_;
    const bool wake = workersWaiting_ > 0 && mayTake(nextTask_);
    lock.unlock();
    if (wake) workReady_.notify_one();
    return chunk;
}

void ParallelDeflate::work() {
    z_stream stream{};
    // Negative window bits give raw deflate with no zlib header or trailer. If initialisation
    // fails, the worker still takes its tasks and gives each one an error chunk, so next() never
    // waits forever.
    const bool ready = deflateInit2(&stream, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::vector<unsigned char> input;
    std::vector<DeflatedChunk> done;
    for (;;) {
        std::size_t first = 0, end = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stopping_ && nextTask_ < tasks_.size() && !mayTake(nextTask_)) {
                ++workersWaiting_;
                workReady_.wait(lock, [&] { return stopping_ || nextTask_ >= tasks_.size() || mayTake(nextTask_); });
                --workersWaiting_;
            }
            if (stopping_ || nextTask_ >= tasks_.size()) break;
            // A batch of the next tasks, up to one chunk of input.
            first = end = nextTask_;
            std::uint64_t batchBytes = 0;
            // The first task is always taken; more are added only while the batch stays within one
            // chunk. Many small files are thus compressed in one turn, while a full-size chunk
            // goes alone.
            while (end < tasks_.size() && (end == first || batchBytes + tasks_[end].length <= kChunkSize) &&
                   mayTake(end)) {
                batchBytes += tasks_[end].length;
                aheadBytes_ += tasks_[end].length;
                ++end;
            }
            nextTask_ = end;
            // Room may be left for another worker.
            if (workersWaiting_ > 0 && mayTake(nextTask_)) workReady_.notify_one();
        }
        done.clear();
        // tasks_ and files_ are not changed after the constructor, so they are read here without
        // the lock.
        for (std::size_t index = first; index < end; ++index)
            done.push_back(compress(tasks_[index], ready ? &stream : nullptr, input));
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Results are stored under the lock, and the reader is woken only if it is waiting.
            for (std::size_t index = first; index < end; ++index) results_[index] = std::move(done[index - first]);
            wake = readerWaiting_;
        }
        if (wake) resultReady_.notify_one();
    }
    if (ready) deflateEnd(&stream);
}

DeflatedChunk ParallelDeflate::compress(const Task& task, z_stream_s* streamPointer,
                                        std::vector<unsigned char>& input) const {
    const DeflateFile& file = files_[task.file];
    DeflatedChunk chunk;
    chunk.file = task.file;
    chunk.last = task.last;
    chunk.inputSize = task.length;
    if (!streamPointer) {
        chunk.error = "Cannot compress " + file.path + ": out of memory";
        return chunk;
    }
    z_stream& stream = *streamPointer;

    FileHandle handle(file.path);
    if (handle.fd() < 0) {
        chunk.error = "Cannot open " + file.path + ": " + std::strerror(errno);
        return chunk;
    }
    // Up to kDictionarySize bytes before the chunk are read as well and given to deflate as a
    // dictionary, so matches can reach back across the chunk boundary. A chunk at offset 0 has no
    // dictionary.
    const std::size_t dictionary = static_cast<std::size_t>(std::min<std::uint64_t>(kDictionarySize, task.offset));
    // The extra byte leaves room for the probe past the end below.
    input.resize(dictionary + task.length + 1);
    const ssize_t got = readAt(handle.fd(), input.data(), dictionary + task.length, task.offset - dictionary);
    if (got < 0) {
        chunk.error = "Cannot read " + file.path + ": " + std::strerror(errno);
        return chunk;
    }
    // The file must hold the size the folder listing saw: a file that shrank
    // or grew while packing would otherwise be stored cut off or incomplete.
    bool changed = static_cast<std::size_t>(got) != dictionary + task.length;
    if (!changed && task.last) {
        // For a file's last chunk, a one-byte read at file.size must find the end of the file; any
        // byte there means the file grew.
        const ssize_t beyond = readAt(handle.fd(), input.data() + dictionary + task.length, 1, file.size);
        changed = beyond != 0;
    }
    if (changed) {
        chunk.error = "File changed while compressing: " + file.path;
        return chunk;
    }

    const unsigned char* data = input.data() + dictionary;
    // The CRC covers only this chunk's own bytes, not the dictionary.
    chunk.crc = static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(task.length)));

    if (deflateReset(&stream) != Z_OK ||
        (dictionary > 0 && deflateSetDictionary(&stream, input.data(), static_cast<uInt>(dictionary)) != Z_OK)) {
        chunk.error = "Cannot compress " + file.path;
        return chunk;
    }
    // Room for the worst case plus the sync-flush marker.
    chunk.data.resize(deflateBound(&stream, static_cast<uLong>(task.length)) + 16);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(task.length);
    // A sync flush ends the chunk on a byte boundary without a final block, so the next chunk's
    // data can follow directly. Only the last chunk of a file finishes the stream.
    const int flush = task.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    for (;;) {
        if (produced == chunk.data.size()) chunk.data.resize(chunk.data.size() * 2);
        stream.next_out = chunk.data.data() + produced;
        stream.avail_out = static_cast<uInt>(chunk.data.size() - produced);
        const int rc = deflate(&stream, flush);
        produced = chunk.data.size() - stream.avail_out;
        if (rc == Z_STREAM_ERROR) {
            chunk.error = "Cannot compress " + file.path;
            return chunk;
        }
        // A sync flush is complete only when all input is used and deflate still had output room.
        // With avail_out at 0 more output may be pending, so the buffer grows and deflate is
        // called again.
        const bool done = task.last ? rc == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out > 0);
        if (done) break;
    }
    chunk.data.resize(produced);
    return chunk;
}

}  // namespace bz
