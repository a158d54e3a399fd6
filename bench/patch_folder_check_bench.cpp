// Time of the patch folder check over two large version trees.
//
//   patch_folder_check_bench [FILES] [RUNS]     defaults: 100000, 7
//
// Writes a previous and a current version of FILES empty files each in
// 2,220 folders three levels deep (20 folders, 10 in each, 10 in each of
// those; the files in the deepest 2,000) to a private temporary folder,
// walks both once so every run starts from the cache, then times
// LauncherPatchToolConfig::checkPatchFolder with a patch folder beside
// them (both version trees and the patch folder walked, as sbflPtc does
// three times a run) RUNS times and prints the best and the median wall
// and CPU milliseconds and the folders compared. The folder is removed at
// the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/patch_config.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 20;
constexpr int kMiddle = 10;
constexpr int kLeaf = 10;

void writeVersion(const fs::path& root, int files)
{
    constexpr int leaves = kTop * kMiddle * kLeaf;
    for (int leaf = 0; leaf < leaves; ++leaf) {
        const fs::path folder = root / ("t" + std::to_string(leaf / (kMiddle * kLeaf))) /
                                ("m" + std::to_string(leaf / kLeaf % kMiddle)) / ("l" + std::to_string(leaf % kLeaf));
        fs::create_directories(folder);
        for (int file = leaf; file < files; file += leaves)
            std::ofstream(folder / ("f" + std::to_string(file) + ".bin"));
    }
}

double cpuMilliseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (files <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: patch_folder_check_bench [FILES] [RUNS]\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "kova-folder-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    writeVersion(dir / "pre", files);
    writeVersion(dir / "next", files);
    fs::create_directories(dir / "patch");

    KOVA::Service::LauncherPatchToolConfig config;
    config.prePath = dir / "pre";
    config.nextPath = dir / "next";
    config.patchPath = dir / "patch";
    const std::size_t folders = config.checkPatchFolder().versionFolders.size();

    std::vector<double> wall;
    std::vector<double> cpu;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMilliseconds();
        const KOVA::Service::LauncherPatchToolConfig::PatchFolderCheck check = config.checkPatchFolder();
        cpu.push_back(cpuMilliseconds() - cpuStart);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!check.problem.empty()) {
            std::fprintf(stderr, "the check refused the patch folder: %s\n", check.problem.c_str());
            fs::remove_all(dir);
            return 1;
        }
    }
    fs::remove_all(dir);
    std::printf("checkPatchFolder, %d files and %zu folders in each version, %d runs\n", files, folders / 2, runs);
    std::printf("  wall ms: best %.2f  median %.2f\n", *std::min_element(wall.begin(), wall.end()), median(wall));
    std::printf("  CPU ms:  best %.2f  median %.2f\n", *std::min_element(cpu.begin(), cpu.end()), median(cpu));
    return 0;
}
