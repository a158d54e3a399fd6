// A lower limit of open descriptors for the time of a scope, and folder
// trees wide or deep enough to meet it. Header-only.
//
// ScopedDescriptorLimit lowers this process's soft RLIMIT_NOFILE and puts
// the old limits back when it goes, so a test that meets the limit leaves
// the next test in the same program unharmed. Opening fails with EMFILE
// once every descriptor number below the limit is taken.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kova_test {

class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t soft)
    {
        applied_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
        struct rlimit lower = old_;
        lower.rlim_cur = soft;
        applied_ = applied_ && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
        EXPECT_TRUE(applied_) << "the descriptor limit could not be lowered to " << soft;
    }
    ~ScopedDescriptorLimit()
    {
        if (applied_)
            ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

    bool applied() const { return applied_; }

private:
    struct rlimit old_ {};
    bool applied_ = false;
};

// The limit of open descriptors under which exactly `free` more can be
// opened, with what this process has open now (the listing's own left
// out): the descriptors below it that are not taken.
inline rlim_t limitLeaving(int free)
{
    std::vector<bool> taken;
    if (DIR* list = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(list);
        while (const dirent* entry = ::readdir(list)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd == own)
                continue;
            if (taken.size() <= static_cast<std::size_t>(fd))
                taken.resize(fd + 1);
            taken[fd] = true;
        }
        ::closedir(list);
    }
    rlim_t limit = 0;
    for (int left = free; left > 0; ++limit) {
        if (limit >= taken.size() || !taken[limit])
            --left;
    }
    return limit;
}

// Makes `count` folders named d0000, d0001, ... in `folder` and returns
// their names in the order the file system lists them (the order a walk
// meets them).
inline std::vector<std::string> makeFoldersSideBySide(const std::filesystem::path& folder, int count)
{
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "d%04d", i);
        std::filesystem::create_directory(folder / name);
    }
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_directory())
            listed.push_back(entry.path().filename().string());
    }
    return listed;
}

// `levels` levels of `width` folders side by side below `folder`, each
// level made in the last-listed folder of the one above: a walk that held
// a descriptor for every folder waiting its turn would hold the most at
// once there. The deepest level's last-listed folder, below `folder`.
inline std::filesystem::path makeNestedLevels(const std::filesystem::path& folder, int levels, int width)
{
    std::filesystem::path below;
    for (int level = 0; level < levels; ++level)
        below /= makeFoldersSideBySide(folder / below, width).back();
    return below;
}

}  // namespace kova_test
