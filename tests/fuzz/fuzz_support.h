// Shared pieces of the fuzz targets: a private scratch folder per process,
// and the check that stops a run on a broken invariant.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kova_fuzz {

// A folder of this process under $TMPDIR (or /tmp), made on first use. The
// targets point the daily log (XDG_DATA_HOME) and their files there, so a
// run writes nothing into the user's folders. Removed when the run ends
// normally; a run that stops on a finding leaves it for inspection.
inline const std::string& scratchDir()
{
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string* const dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kova-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDir(), ignored);
        });
        return new std::string(pattern);
    }();
    return *dir;
}

// Keeps every file the code under test may write inside scratchDir().
inline void privateDataHome()
{
    ::setenv("XDG_DATA_HOME", scratchDir().c_str(), 1);
    ::setenv("HOME", scratchDir().c_str(), 1);
}

// A finding: the input broke a rule the code promises. libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void broken(const char* rule)
{
    std::fprintf(stderr, "broken: %s\n", rule);
    std::abort();
}

inline void require(bool holds, const char* rule)
{
    if (!holds)
        broken(rule);
}

}  // namespace kova_fuzz
