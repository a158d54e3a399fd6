// What goes into an archive: the entries below one folder, in the order
// they are written.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bz {

struct FolderEntry {
    enum class Kind { Directory, File, Symlink };

    Kind kind = Kind::File;
    std::string name;               // relative to the folder, "/" between parts, no trailing "/"
    std::string path;               // where it is on disk
    std::uint64_t size = 0;         // bytes of a file; 0 otherwise
    std::time_t mtime = 0;
    mode_t mode = 0;                // st_mode: type and permission bits
    std::string linkTarget;         // target text of a symbolic link, as stored
};

// True when `name` matches the wildcard `pattern`: "*" stands for any run of
// characters (also none), "?" for exactly one; everything else matches
// itself, case-sensitively.
bool matchesWildcard(const std::string& pattern, const std::string& name);

// The entries below `folder`, depth first: a directory comes right before
// its contents, and the entries of one directory are sorted by name so the
// same folder always packs the same way. An entry whose own name matches an
// exclusion pattern is left out, a directory with everything below it.
// Without `recurse` only the folder's direct files are taken. Symbolic links
// are kept as links and never followed, so nothing outside the folder is
// packed. Sockets, pipes and devices are passed over, as is the file
// `skip` (the archive being written, when it lies inside the folder). Each
// folder is opened once, from its parent's descriptor and never through a
// link, and its entries are looked at through that descriptor.
// Throws std::runtime_error naming the path that cannot be read.
std::vector<FolderEntry> collectEntries(const std::filesystem::path& folder,
                                        const std::vector<std::string>& exclusions, bool recurse,
                                        const std::filesystem::path& skip);

}  // namespace bz
