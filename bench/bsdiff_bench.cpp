// Speed and peak memory of the diff engine on generated file pairs.
//
//   bsdiff_bench [MiB ...]        default sizes: 1 8 32
//
// For each size and shape the pair is written to a private temporary
// folder, then bsdiff and bspatch each run in a fresh child process (this
// program started again with "--run"), so that the child's VmHWM is the
// peak memory of that one operation. Speed is MiB of new file per second.
// The budget column is 17 bytes per old byte plus 3 per new byte; peak-budg
// is what the diff used beyond it (the process itself, bzip2's state).
#include <stdlib.h>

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

#include "platform/bsdiff.h"
#include "platform/child_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kMiB = 1024.0 * 1024.0;

// ---- Child side -------------------------------------------------------------

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// argv: --run diff|patch|idle old new patch. Prints "seconds peakKiB".
int runChild(int argc, char** argv) {
  const std::string what = argv[2];
  const auto start = std::chrono::steady_clock::now();
  try {
    if (what == "diff" && argc == 6) {
      KOVA::Platform::Misc::bsdiff(argv[3], argv[4], argv[5]);
    } else if (what == "patch" && argc == 6) {
      bool stop = false;
      KOVA::Platform::Misc::bspatch(argv[3], argv[4], argv[5], stop);
    } else if (what != "idle") {
      std::fprintf(stderr, "usage: --run diff|patch|idle old new patch\n");
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), error.what());
    return 1;
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %ld\n", seconds.count(), peakResidentKiB());
  return 0;
}

// ---- Parent side ------------------------------------------------------------

struct Measure {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

Measure runMeasured(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/proc/self/exe", "--run"};
  argv.insert(argv.end(), args.begin(), args.end());
  KOVA::Platform::ChildProcess child;
  std::string output;
  KOVA::Platform::ChildOptions options;
  options.onStdoutLine = [&](const std::string& line) { output += line; };
  Measure result;
  if (!child.start(argv, options)) {
    std::fprintf(stderr, "cannot start the measuring child: %s\n", child.errorText().c_str());
    return result;
  }
  const auto exit = child.wait();
  std::istringstream in(output);
  result.ok = exit && exit->succeeded() && static_cast<bool>(in >> result.seconds >> result.peakKiB);
  return result;
}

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

// A rebuilt program: every 4 KiB or so a few bytes change (a moved address,
// a patched instruction).
Bytes scatteredEdits(std::mt19937_64& random, const Bytes& old) {
  Bytes next = old;
  for (std::size_t at = random() % 4096; at + 4 < next.size(); at += 1024 + random() % 6144) {
    for (std::size_t i = 0; i < 1 + random() % 4; ++i) next[at + i] = static_cast<std::uint8_t>(random());
  }
  return next;
}

// A rebuilt data file: runs inserted and runs deleted, one of each per
// 256 KiB on average.
Bytes insertedAndDeletedRuns(std::mt19937_64& random, const Bytes& old) {
  Bytes next;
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
  return next;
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
  Bytes (*edit)(std::mt19937_64&, const Bytes&);
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
    return runChild(argc, argv);
  }
  std::vector<std::size_t> sizesMiB;
  for (int i = 1; i < argc; ++i) sizesMiB.push_back(static_cast<std::size_t>(std::stoul(argv[i])));
  if (sizesMiB.empty()) sizesMiB = {1, 8, 32};

  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kova-bsdiff-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::string oldPath = (dir / "old").string();
  const std::string newPath = (dir / "new").string();
  const std::string patchPath = (dir / "patch").string();
  const std::string rebuiltPath = (dir / "rebuilt").string();

  const Measure idle = runMeasured({"idle"});
  std::printf("baseline peak of an idle child: %.1f MiB\n\n", static_cast<double>(idle.peakKiB) / 1024.0);
  std::printf("%-6s %-22s %9s %9s %9s %9s %10s %10s %10s %10s %10s\n", "MiB", "shape", "patch KiB",
              "diff s", "diff MB/s", "patch s", "patch MB/s", "diff peak", "budget", "peak-budg", "patch peak");

  const Shape shapes[] = {{"scattered small edits", scatteredEdits},
                          {"inserted/deleted runs", insertedAndDeletedRuns}};
  int failures = 0;
  for (std::size_t mib : sizesMiB) {
    for (const Shape& shape : shapes) {
      std::mt19937_64 random(mib * 7919 + (shape.edit == scatteredEdits ? 1 : 2));
      const Bytes old = executableLike(random, mib * 1024 * 1024);
      const Bytes next = shape.edit(random, old);
      if (!writeFile(oldPath, old) || !writeFile(newPath, next)) {
        std::fprintf(stderr, "cannot write the inputs under %s\n", dir.c_str());
        return 1;
      }
      const Measure diff = runMeasured({"diff", oldPath, newPath, patchPath});
      const Measure patch = runMeasured({"patch", oldPath, rebuiltPath, patchPath});
      const bool same = diff.ok && patch.ok && readFile(rebuiltPath) == next;
      failures += same ? 0 : 1;
      const double newMiB = static_cast<double>(next.size()) / kMiB;
      const double budgetMiB = (17.0 * static_cast<double>(old.size()) + 3.0 * static_cast<double>(next.size())) / kMiB;
      const double diffPeakMiB = static_cast<double>(diff.peakKiB) / 1024.0;
      std::printf("%-6zu %-22s %9.1f %9.2f %9.2f %9.3f %10.1f %8.1f M %8.1f M %8.1f M %8.1f M%s\n", mib,
                  shape.name, static_cast<double>(std::filesystem::file_size(patchPath)) / 1024.0,
                  diff.seconds, newMiB / diff.seconds, patch.seconds, newMiB / patch.seconds, diffPeakMiB,
                  budgetMiB, diffPeakMiB - budgetMiB, static_cast<double>(patch.peakKiB) / 1024.0,
                  same ? "" : "  REBUILT FILE DIFFERS");
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return failures == 0 ? 0 : 1;
}
