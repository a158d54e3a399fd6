#include "folder_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace bz {
namespace {

std::runtime_error readError(const std::filesystem::path& path, int error) {
    return std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(error));
}

// Names in one directory, sorted; "." and ".." left out.
std::vector<std::string> directoryNames(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw readError(dir, errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0) names.emplace_back(n);
        errno = 0;
    }
    const int error = errno;
    ::closedir(d);
    if (error != 0) throw readError(dir, error);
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

    void visit(const std::filesystem::path& dir, const std::string& prefix) {
        for (const std::string& name : directoryNames(dir)) {
            if (excluded(name)) continue;
            const std::filesystem::path path = dir / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) throw readError(path, errno);
            if (haveSkip && st.st_dev == skip.st_dev && st.st_ino == skip.st_ino) continue;

            FolderEntry entry;
            entry.name = prefix + name;
            entry.path = path;
            entry.mtime = st.st_mtime;
            entry.mode = st.st_mode;
            if (S_ISDIR(st.st_mode)) {
                if (!recurse) continue;
                entry.kind = FolderEntry::Kind::Directory;
                entries.push_back(entry);
                visit(path, entry.name + "/");
            } else if (S_ISREG(st.st_mode)) {
                entry.kind = FolderEntry::Kind::File;
                entry.size = static_cast<std::uint64_t>(st.st_size);
                entries.push_back(std::move(entry));
            } else if (S_ISLNK(st.st_mode)) {
                std::error_code ec;
                entry.linkTarget = std::filesystem::read_symlink(path, ec).string();
                if (ec) throw readError(path, ec.value());
                entry.kind = FolderEntry::Kind::Symlink;
                entries.push_back(std::move(entry));
            }
        }
    }
};

}  // namespace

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
    walk.haveSkip = !skip.empty() && ::stat(skip.c_str(), &walk.skip) == 0;
    walk.visit(folder, "");
    return std::move(walk.entries);
}

}  // namespace bz
