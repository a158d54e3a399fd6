/*
 * Lists a folder tree for packing without ever following a link. Each folder is opened with openat
 * from its parent's descriptor with O_NOFOLLOW, and each entry is examined with fstatat and
 * AT_SYMLINK_NOFOLLOW. Walk::visit recurses depth first and appends each directory before its
 * contents. Names are sorted within each folder, exclusion patterns are tested against an entry's
 * own name only, and the archive being written is recognised by device and inode.
 */
#include "folder_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bz {
namespace {

std::runtime_error readError(const std::string& path, int error) {
    return std::runtime_error("Cannot read " + path + ": " + std::strerror(error));
}

// An open folder's listing, closed (with its descriptor) when it goes.
using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;

// The folder `fd` (owned from here on) as a listing, or throws naming `path`.
Listing listingOf(int fd, const std::string& path) {
    // The result of open or openat is checked here, so callers pass it straight in.
    if (fd < 0) throw readError(path, errno);
    DIR* d = ::fdopendir(fd);
    // When fdopendir fails it has not taken the descriptor, so the descriptor is closed here. Once
    // fdopendir succeeds, the closedir in Listing closes it.
    if (!d) {
        const int error = errno;
        ::close(fd);
        throw readError(path, error);
    }
    return Listing(d, ::closedir);
}

// Names in one listed folder, sorted; "." and ".." left out.
std::vector<std::string> directoryNames(DIR* d, const std::string& path) {
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure. errno is therefore cleared before each
    // call, and only a non-zero errno after the loop means a read error.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0) names.emplace_back(n);
        errno = 0;
    }
    if (errno != 0) throw readError(path, errno);
    // std::string compares bytes, so "B" sorts before "a".
    std::sort(names.begin(), names.end());
    return names;
}

struct Walk {
    const std::vector<std::string>& exclusions;
    bool recurse;
    bool haveSkip;
    struct stat skip;
    std::vector<FolderEntry> entries;

    bool excluded(const std::string& name) const {
        return std::any_of(exclusions.begin(), exclusions.end(),
                           [&](const std::string& p) { return matchesWildcard(p, name); });
    }

    // The folder `listing` (at `dirPath` on disk) below the root, whose
    // entries are named `prefix` and their name.
    void visit(DIR* listing, const std::string& dirPath, const std::string& prefix) {
        const int dir = ::dirfd(listing);
        for (const std::string& name : directoryNames(listing, dirPath)) {
            if (excluded(name)) continue;
            std::string path = dirPath + "/" + name;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw readError(path, errno);
            // Matching device and inode skips the archive however its path was spelled. If `skip`
            // did not exist at the start, haveSkip is false and nothing is skipped.
            if (haveSkip && st.st_dev == skip.st_dev && st.st_ino == skip.st_ino) continue;

            FolderEntry entry;
            entry.name = prefix + name;
            entry.mtime = st.st_mtime;
            entry.mode = st.st_mode;
            if (S_ISDIR(st.st_mode)) {
                // Without recurse a subfolder is left out entirely; it does not even appear as an
                // entry.
                if (!recurse) continue;
                entry.kind = FolderEntry::Kind::Directory;
                // With O_NOFOLLOW, a folder replaced by a link since fstatat fails to open and
                // throws instead of being entered.
                const Listing below =
                    listingOf(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path);
                // Built before the entry is moved into the list.
                std::string belowPrefix = entry.name + "/";
                entry.path = path;
                entries.push_back(std::move(entry));
                visit(below.get(), path, belowPrefix);
            } else if (S_ISREG(st.st_mode)) {
                entry.kind = FolderEntry::Kind::File;
                entry.size = static_cast<std::uint64_t>(st.st_size);
                entry.path = std::move(path);
                entries.push_back(std::move(entry));
            } else if (S_ISLNK(st.st_mode)) {
                // st_size is the link's length as fstatat saw it. The extra byte lets a full
                // buffer reveal that the link grew in the meantime; the buffer is then doubled and
                // the link read again.
                std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
                for (;;) {
                    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
                    if (n < 0) throw readError(path, errno);
                    if (static_cast<std::size_t>(n) < target.size()) {
                        target.resize(static_cast<std::size_t>(n));
                        break;
                    }
                    target.resize(target.size() * 2);
                }
                entry.linkTarget = std::move(target);
                entry.kind = FolderEntry::Kind::Symlink;
                entry.path = std::move(path);
                entries.push_back(std::move(entry));
            }
        }
    }
};

}  // namespace

// Example: matching "*b" against "abab". The star sets resume to 0; 'a' fails, so n moves to 1,
// where 'b' matches. The pattern then ends before the name, so the star retries from n=2, which
// fails on 'a', and then from n=3, where 'b' matches the last character.
bool matchesWildcard(const std::string& pattern, const std::string& name) {
    // Greedy match with one backtrack point: the last "*" seen.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<FolderEntry> collectEntries(const std::filesystem::path& folder,
                                        const std::vector<std::string>& exclusions, bool recurse,
                                        const std::filesystem::path& skip) {
    Walk walk{exclusions, recurse, false, {}, {}};
    // stat follows links, so a skip path given through a link still names the archive file itself.
    walk.haveSkip = !skip.empty() && ::stat(skip.c_str(), &walk.skip) == 0;
    const Listing root = listingOf(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder.string());
    walk.visit(root.get(), folder.string(), "");
    return std::move(walk.entries);
}

}  // namespace bz
