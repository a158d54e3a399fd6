// The diff engine as a program of its own, for bsdiff_bench to measure as a
// whole process beside the classic bsdiff and bspatch programs:
//
//   bsdiff_bench_driver diff  old new patch
//   bsdiff_bench_driver patch old new patch
//   bsdiff_bench_driver idle                 (the program's own footprint)
//
// Exits 0 on success, 1 with the engine's message on standard error
// otherwise, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/bsdiff.h"

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::strcmp(argv[1], "diff") == 0) {
      return KOVA::Platform::Misc::bsdiff(argv[2], argv[3], argv[4]) == 0 ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "patch") == 0) {
      bool stop = false;
      return KOVA::Platform::Misc::bspatch(argv[2], argv[3], argv[4], stop) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "idle") == 0) {
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", argv[1], error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s diff|patch old new patch, or %s idle\n", argv[0], argv[0]);
  return 2;
}
