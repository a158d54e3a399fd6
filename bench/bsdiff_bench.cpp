// Speed, peak memory and patch size of the diff engine, side by side with
// the classic bsdiff and bspatch programs, on generated file pairs.
//
//   bsdiff_bench [MiB ...]        default sizes: 8 32 128
//
// Each size is run with three shapes of pair: a program with scattered
// small edits, a data file with runs inserted and deleted, and a game
// archive whose assets repeat inside it. Every operation runs as a whole
// process: the engine through bsdiff_bench_driver (built next to this
// program), the classic tools as /usr/bin/bsdiff and /usr/bin/bspatch. A
// measuring process started for each one (this program again, "--measure")
// starts it, takes the wall time to its end and its peak resident size
// (getrusage of the one child it waited for), so nothing of this program's
// own memory is counted.
//
// Both patch programs apply the engine's patch, so their times compare on
// the same input, and both rebuilt files are checked against the new file.
// "same" tells whether the engine's patch is byte for byte bsdiff's.
// Ratios are engine / classic tool: below 1 means the engine is faster or
// smaller.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kMiB = 1024.0 * 1024.0;
const char* const kClassicDiff = "/usr/bin/bsdiff";
const char* const kClassicPatch = "/usr/bin/bspatch";

// ---- Measuring process ------------------------------------------------------

// argv: --measure program args... Starts the program, waits for it, and
// prints "seconds peakKiB exitCode".
int measure(int argc, char** argv) {
  const std::vector<std::string> command(argv + 2, argv + argc);
  KOVA::Platform::ChildProcess child;
  const auto start = std::chrono::steady_clock::now();
  if (!child.start(command)) {
    std::fprintf(stderr, "cannot start %s: %s\n", command[0].c_str(), child.errorText().c_str());
    return 1;
  }
  const auto exit = child.wait();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);  // this process has had that one child only
  std::printf("%.6f %ld %d\n", seconds.count(), usage.ru_maxrss, exit ? exit->code : -1);
  return 0;
}

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;  // ran and exited with 0
};

Measure runMeasured(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"/proc/self/exe", "--measure"};
  argv.insert(argv.end(), command.begin(), command.end());
  KOVA::Platform::ChildProcess child;
  std::string output;
  KOVA::Platform::ChildOptions options;
  options.onStdoutLine = [&](const std::string& line) { output += line; };
  Measure result;
  if (!child.start(argv, options)) {
    std::fprintf(stderr, "cannot start the measuring process: %s\n", child.errorText().c_str());
    return result;
  }
  child.wait();
  std::istringstream in(output);
  long peakKiB = 0;
  int code = -1;
  if (in >> result.seconds >> peakKiB >> code) {
    result.peakMiB = static_cast<double>(peakKiB) / 1024.0;
    result.ok = code == 0;
  }
  return result;
}

// ---- Generated pairs --------------------------------------------------------

// Code-like bytes, address tables, zero padding and text, as in a program.
Bytes executableLike(std::mt19937_64& random, std::size_t size) {
  Bytes out;
  out.reserve(size + 4096);
  std::uint32_t address = 0x00401000;
  std::geometric_distribution<int> opcode(0.08);
  static const char kWords[] = "texture shader level player launcher patch ";
  while (out.size() < size) {
    switch (random() % 4) {
      case 0:
        for (int i = 0; i < 512; ++i) out.push_back(static_cast<std::uint8_t>(std::min(opcode(random), 255)));
        break;
      case 1:
        for (int i = 0; i < 64; ++i) {
          address += static_cast<std::uint32_t>(random() % 64) * 4;
          for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(address >> (8 * b)));
        }
        break;
      case 2:
        out.insert(out.end(), 64 + random() % 448, 0);
        break;
      default:
        for (int i = 0; i < 256; ++i) out.push_back(static_cast<std::uint8_t>(kWords[random() % (sizeof kWords - 1)]));
        break;
    }
  }
  out.resize(size);
  return out;
}

struct Pair {
  Bytes old;
  Bytes next;
};

// A rebuilt program: every 4 KiB or so a few bytes change (a moved address,
// a patched instruction).
Pair scatteredEdits(std::mt19937_64& random, std::size_t size) {
  Pair pair{executableLike(random, size), {}};
  pair.next = pair.old;
  for (std::size_t at = random() % 4096; at + 4 < pair.next.size(); at += 1024 + random() % 6144) {
    for (std::size_t i = 0; i < 1 + random() % 4; ++i) pair.next[at + i] = static_cast<std::uint8_t>(random());
  }
  return pair;
}

// A rebuilt data file: runs inserted and runs deleted, one of each per
// 256 KiB on average.
Pair insertedAndDeletedRuns(std::mt19937_64& random, std::size_t size) {
  Pair pair{executableLike(random, size), {}};
  const Bytes& old = pair.old;
  Bytes& next = pair.next;
  next.reserve(old.size() + old.size() / 16);
  std::size_t at = 0;
  while (at < old.size()) {
    const std::size_t keep = std::min(old.size() - at, static_cast<std::size_t>(64 * 1024 + random() % (384 * 1024)));
    next.insert(next.end(), old.begin() + static_cast<std::ptrdiff_t>(at),
                old.begin() + static_cast<std::ptrdiff_t>(at + keep));
    at += keep;
    if (random() % 2 == 0) {
      const std::size_t length = 16 + random() % 16384;
      for (std::size_t i = 0; i < length; ++i) next.push_back(static_cast<std::uint8_t>(random()));
    } else {
      at += 16 + random() % 16384;
    }
  }
  return pair;
}

// One asset of a game archive: program code, compressed data (random
// bytes) or slowly varying samples (sound, meshes).
Bytes asset(std::mt19937_64& random, std::size_t size) {
  switch (random() % 3) {
    case 0:
      return executableLike(random, size);
    case 1: {
      Bytes out(size);
      for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
      return out;
    }
    default: {
      Bytes out(size);
      int value = 128;
      for (auto& byte : out) {
        value = std::clamp(value + static_cast<int>(random() % 9) - 4, 0, 255);
        byte = static_cast<std::uint8_t>(value);
      }
      return out;
    }
  }
}

// A game archive: entries with a small header (name, size), whose assets
// come from a pool a tenth of the archive's size, so each repeats about ten
// times (shared textures, sounds, code). The next version edits a few bytes
// in one entry of ten, gives one of thirty a new asset, drops one of fifty
// and adds a new one after one of fifty.
Pair gameArchiveLike(std::mt19937_64& random, std::size_t size) {
  std::vector<Bytes> pool;
  std::size_t pooled = 0;
  while (pooled < size / 10) {
    pool.push_back(asset(random, 16 * 1024 + random() % (496 * 1024)));
    pooled += pool.back().size();
  }
  Pair pair;
  auto appendEntry = [&](Bytes& to, std::size_t number, const Bytes& content) {
    char header[64] = {};
    std::snprintf(header, sizeof header, "assets/level%02zu/item%06zu.bin", number % 40, number);
    const auto length = static_cast<std::uint32_t>(content.size());
    std::memcpy(header + 56, &length, sizeof length);
    to.insert(to.end(), header, header + sizeof header);
    to.insert(to.end(), content.begin(), content.end());
  };
  for (std::size_t number = 0; pair.old.size() < size; ++number) {
    const Bytes& content = pool[random() % pool.size()];
    appendEntry(pair.old, number, content);
    switch (random() % 150) {
      case 0: case 1: case 2: case 3: case 4:  // a new asset instead
        appendEntry(pair.next, number, asset(random, content.size()));
        break;
      case 5: case 6: case 7:  // dropped
        break;
      case 8: case 9: case 10:  // kept, and a new entry after it
        appendEntry(pair.next, number, content);
        appendEntry(pair.next, number + 1000000, asset(random, 16 * 1024 + random() % (128 * 1024)));
        break;
      default:
        if (random() % 10 == 0) {
          Bytes edited = content;
          for (int i = 0; i < 8; ++i) edited[random() % edited.size()] = static_cast<std::uint8_t>(random());
          appendEntry(pair.next, number, edited);
        } else {
          appendEntry(pair.next, number, content);
        }
        break;
    }
  }
  pair.old.resize(size);
  return pair;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Shape {
  const char* name;
  Pair (*make)(std::mt19937_64&, std::size_t);
};

std::string driverPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bsdiff_bench_driver").string();
}

// "same", or how the engine's patch differs in size from bsdiff's.
std::string compareBytes(const Bytes& ours, const Bytes& theirs) {
  if (ours == theirs) return "same";
  char text[48];
  std::snprintf(text, sizeof text, "differ %+lld B",
                static_cast<long long>(ours.size()) - static_cast<long long>(theirs.size()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) {
    return measure(argc, argv);
  }
  std::vector<std::size_t> sizesMiB;
  for (int i = 1; i < argc; ++i) sizesMiB.push_back(static_cast<std::size_t>(std::stoul(argv[i])));
  if (sizesMiB.empty()) sizesMiB = {8, 32, 128};

  const std::string driver = driverPath();
  if (::access(driver.c_str(), X_OK) != 0 || ::access(kClassicDiff, X_OK) != 0 ||
      ::access(kClassicPatch, X_OK) != 0) {
    std::fprintf(stderr, "needs %s, %s and %s\n", driver.c_str(), kClassicDiff, kClassicPatch);
    return 1;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kova-bsdiff-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::string oldPath = (dir / "old").string();
  const std::string newPath = (dir / "new").string();
  const std::string ourPatch = (dir / "patch.engine").string();
  const std::string theirPatch = (dir / "patch.bsdiff").string();
  const std::string ourRebuilt = (dir / "rebuilt.engine").string();
  const std::string theirRebuilt = (dir / "rebuilt.bspatch").string();

  const Measure idle = runMeasured({driver, "idle"});
  std::printf("peak of the engine's driver doing nothing: %.1f MiB\n", idle.peakMiB);
  std::printf("diff: bsdiff_bench_driver diff vs %s; patch: both apply the engine's patch\n\n", kClassicDiff);
  std::printf("%-4s %-14s | %8s %8s %5s | %8s %8s %5s | %7s %7s %5s | %7s %7s | %9s %9s %s\n", "MiB", "shape",
              "diff s", "bsdiff s", "ratio", "peak MiB", "bsdiff", "ratio", "patch s", "bspatch", "ratio",
              "peak", "bspatch", "patch KiB", "bsdiff", "bytes");

  const Shape shapes[] = {{"scattered", scatteredEdits},
                          {"ins/del runs", insertedAndDeletedRuns},
                          {"game archive", gameArchiveLike}};
  int failures = 0;
  for (std::size_t mib : sizesMiB) {
    for (std::size_t s = 0; s < std::size(shapes); ++s) {
      const Shape& shape = shapes[s];
      std::mt19937_64 random(mib * 7919 + s);
      {
        const Pair pair = shape.make(random, mib * 1024 * 1024);
        if (!writeFile(oldPath, pair.old) || !writeFile(newPath, pair.next)) {
          std::fprintf(stderr, "cannot write the inputs under %s\n", dir.c_str());
          return 1;
        }
      }
      const Measure ourDiff = runMeasured({driver, "diff", oldPath, newPath, ourPatch});
      const Measure theirDiff = runMeasured({kClassicDiff, oldPath, newPath, theirPatch});
      const Measure ourApply = runMeasured({driver, "patch", oldPath, ourRebuilt, ourPatch});
      const Measure theirApply = runMeasured({kClassicPatch, oldPath, theirRebuilt, ourPatch});

      const Bytes next = readFile(newPath);
      const bool rebuilt = ourDiff.ok && ourApply.ok && theirApply.ok && readFile(ourRebuilt) == next &&
                           readFile(theirRebuilt) == next;
      failures += rebuilt && theirDiff.ok ? 0 : 1;
      const Bytes ours = readFile(ourPatch);
      const Bytes theirs = readFile(theirPatch);
      std::printf("%-4zu %-14s | %8.2f %8.2f %5.2f | %8.1f %8.1f %5.2f | %7.2f %7.2f %5.2f | %7.1f %7.1f | %9.1f %9.1f %s%s\n",
                  mib, shape.name, ourDiff.seconds, theirDiff.seconds, ourDiff.seconds / theirDiff.seconds,
                  ourDiff.peakMiB, theirDiff.peakMiB, ourDiff.peakMiB / theirDiff.peakMiB, ourApply.seconds,
                  theirApply.seconds, ourApply.seconds / theirApply.seconds, ourApply.peakMiB,
                  theirApply.peakMiB, static_cast<double>(ours.size()) / 1024.0,
                  static_cast<double>(theirs.size()) / 1024.0, compareBytes(ours, theirs).c_str(),
                  rebuilt ? "" : "  REBUILT FILE DIFFERS OR A RUN FAILED");
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return failures == 0 ? 0 : 1;
}
