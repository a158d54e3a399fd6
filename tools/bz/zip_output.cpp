#include "zip_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include "parallel_deflate.h"
#include "stop_signal.h"

namespace bz {
namespace {

// MS-DOS attribute bit of a directory, set beside the Unix mode as zip
// tools expect.
constexpr zip_uint32_t kDosDirectoryBit = 0x10;

// Names tried for the empty archive's temporary file.
constexpr int kTemporaryAttempts = 100;

// "<archive>.bz-<8 hex>" with fresh random digits.
std::string temporaryNameFor(const std::string& zipPath) {
    unsigned int random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned int>(::getpid()) ^ static_cast<unsigned int>(::time(nullptr));
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", random);
    return zipPath + ".bz-" + tag;
}

// An archive with no entries: the end-of-central-directory record alone,
// written to a new file beside the archive (a random name, created
// exclusively, so nothing standing there is opened) and renamed onto it.
void writeEmptyArchive(const std::string& zipPath) {
    const char record[22] = {'P', 'K', 5, 6};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
        temporary = temporaryNameFor(zipPath);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw std::runtime_error("Cannot create the archive " + zipPath + ": " + std::strerror(errno));
    const ssize_t put = ::write(fd, record, sizeof record);
    int error = put == static_cast<ssize_t>(sizeof record) ? 0 : put < 0 ? errno : ENOSPC;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), zipPath.c_str()) != 0) error = errno;
    if (error != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("Cannot create the archive " + zipPath + ": " + std::strerror(error));
    }
}

struct Packer;

// The libzip source of one regular file: serves the file's chunks from the
// shared ParallelDeflate as they come, in order.
struct FileSource {
    Packer* packer = nullptr;
    const FolderEntry* entry = nullptr;
    std::size_t deflateIndex = 0;  // index of the file among those deflated
    std::vector<unsigned char> deflated;  // the bytes of the chunk being served
    std::size_t position = 0;
    bool sawChunk = false;
    bool finished = false;
    std::uint32_t crc = 0;
    zip_error_t error{};

    zip_int64_t read(void* data, zip_uint64_t length);
    zip_int64_t fail(const std::string& why);
};

struct Packer {
    ParallelDeflate deflate;
    const ProgressLine& progress;
    std::string failure;  // first reason a source gave up, for the message

    Packer(std::vector<DeflateFile> files, unsigned threads, int level, const ProgressLine& p)
        : deflate(std::move(files), threads, level), progress(p) {}
};

zip_int64_t FileSource::fail(const std::string& why) {
    if (packer->failure.empty()) packer->failure = why;
    zip_error_set(&error, ZIP_ER_READ, 0);
    return -1;
}

zip_int64_t FileSource::read(void* data, zip_uint64_t length) {
    // A failed read makes libzip give the archive up and remove its
    // temporary file.
    if (stopRequested()) return fail("Stopped");
    if (entry->size == 0) return 0;
    while (position >= deflated.size()) {
        if (finished) return 0;
        std::optional<DeflatedChunk> next = packer->deflate.next();
        if (!next || next->file != deflateIndex) return fail("Internal error: chunks out of order at " + entry->name);
        if (!next->error.empty()) return fail(next->error);
        crc = sawChunk ? static_cast<std::uint32_t>(
                             crc32_combine(crc, next->crc, static_cast<z_off_t>(next->inputSize)))
                       : next->crc;
        sawChunk = true;
        finished = next->last;
        deflated = std::move(next->data);
        position = 0;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(length, deflated.size() - position));
    std::memcpy(data, deflated.data() + position, n);
    position += n;
    // The file's last bytes are out: the source lives on until the archive
    // is closed, its data need not.
    if (finished && position == deflated.size()) {
        std::vector<unsigned char>().swap(deflated);
        position = 0;
    }
    return static_cast<zip_int64_t>(n);
}

zip_int64_t fileSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    FileSource& source = *static_cast<FileSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        if (stopRequested()) return source.fail("Stopped");
        if (source.packer->progress)
            source.packer->progress("Adding: " + source.entry->name, source.entry->size > kChunkSize);
        return 0;
    case ZIP_SOURCE_READ:
        return source.read(data, length);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error);
        if (!st) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
        st->size = source.entry->size;
        st->mtime = source.entry->mtime;
        // The data handed over is already deflated, so libzip copies it as
        // it is; its CRC is known once the last chunk has passed.
        st->comp_method = source.entry->size == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        if (source.entry->size == 0 || source.finished) {
            st->valid |= ZIP_STAT_CRC;
            st->crc = source.crc;
        }
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string archiveError(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

}  // namespace

ArchiveSummary writeArchive(const std::string& zipPath, const std::vector<FolderEntry>& entries,
                            unsigned threads, int level, const ProgressLine& progress) {
    ArchiveSummary summary;
    if (entries.empty()) {
        writeEmptyArchive(zipPath);
        return summary;
    }

    int openError = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Cannot create the archive " + zipPath + ": " + why);
    }

    std::vector<DeflateFile> files;
    for (const auto& e : entries)
        if (e.kind == FolderEntry::Kind::File && e.size > 0) files.push_back(DeflateFile{e.path, e.size});
    // The sources and the deflater outlive every libzip call that reads
    // them: zip_close on success, zip_discard on failure.
    std::vector<std::unique_ptr<FileSource>> sources;
    Packer packer(std::move(files), threads, level, progress);

    auto abandon = [&](const std::string& why) {
        zip_discard(archive);
        throw std::runtime_error(why);
    };

    std::size_t deflateIndex = 0;
    for (const auto& e : entries) {
        zip_int64_t index = -1;
        zip_uint32_t attributes = static_cast<zip_uint32_t>(e.mode) << 16;
        switch (e.kind) {
        case FolderEntry::Kind::Directory:
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_GUESS);
            attributes |= kDosDirectoryBit;
            ++summary.folders;
            break;
        case FolderEntry::Kind::Symlink: {
            zip_source_t* source = zip_source_buffer(archive, e.linkTarget.data(), e.linkTarget.size(), 0);
            if (source && (index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_GUESS)) < 0)
                zip_source_free(source);
            if (index >= 0) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
            ++summary.files;
            break;
        }
        case FolderEntry::Kind::File: {
            auto state = std::make_unique<FileSource>();
            state->packer = &packer;
            state->entry = &e;
            if (e.size > 0) state->deflateIndex = deflateIndex++;
            zip_source_t* source = zip_source_function(archive, fileSourceCallback, state.get());
            if (source && (index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_GUESS)) < 0)
                zip_source_free(source);
            if (index >= 0 && e.size == 0)
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
            sources.push_back(std::move(state));
            ++summary.files;
            break;
        }
        }
        if (index < 0) abandon("Cannot add " + e.name + " to the archive: " + archiveError(archive));
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_file_set_mtime(archive, i, e.mtime, 0) != 0 ||
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, attributes) != 0)
            abandon("Cannot add " + e.name + " to the archive: " + archiveError(archive));
    }

    if (zip_close(archive) != 0) {
        const std::string why = packer.failure.empty() ? archiveError(archive) : packer.failure;
        abandon("Cannot write the archive " + zipPath + ": " + why);
    }
    return summary;
}

}  // namespace bz
