// The multipart upload of a 512 MiB archive to the stand-in service, next to
// `curl -F` posting the same file to the same endpoint. Prints the time of
// each run and the throughput ratio (upload / curl; the goal is at least
// 0.9). Each side runs kRuns times, alternating; the best and the median run
// of each are compared.
//
// Below 200 MiB the upload's send buffer is a hundredth of the form (so that
// every percent is reported), so a size such as 16 or 64 measures that
// smaller buffer against curl.
//
// Usage: upload_bench [SIZE_MIB]   (KOVA_BUILD_DIR defaults to the build
// folder this program was built in)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/machine_info.h"
#include "service/upload_metadata.h"
#include "service/upload_multipart.h"
#include "support/standin_process.h"

namespace {

constexpr int kRuns = 6;
constexpr std::size_t kDefaultSizeMiB = 512;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that neither side could compress on the way.
void writeArchive(const std::string& path, std::size_t sizeMiB)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    unsigned state = 12345;
    for (std::size_t mib = 0; mib < sizeMiB; ++mib) {
        for (char& c : block) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

double timeUpload(const std::string& url, const std::vector<KOVA::Service::UploadFormField>& fields)
{
    const Clock::time_point start = Clock::now();
    KOVA::Service::postMultipart(url, fields, 3600, nullptr, [](std::string) {});
    return secondsSince(start);
}

double timeCurl(const std::string& url, const std::string& caFile, const std::string& archive,
                const std::string& hash)
{
    KOVA::Platform::ChildProcess curl;
    std::string answer;
    KOVA::Platform::ChildOptions options;
    options.onStdoutLine = [&answer](const std::string& line) { answer += line; };
    const Clock::time_point start = Clock::now();
    if (!curl.start({"curl", "-sS", "--fail", "--cacert", caFile, "-o", "-", "-F", "origin=@" + archive, "-F",
                     "originHash=" + hash, url},
                    options))
        throw std::runtime_error("cannot start curl: " + curl.errorText());
    const auto exit = curl.wait();
    const double seconds = secondsSince(start);
    if (!exit || !exit->succeeded())
        throw std::runtime_error("curl failed: " + answer);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t sizeMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultSizeMiB;
    if (!std::getenv("KOVA_BUILD_DIR")) {
        const std::string buildDir =
            std::filesystem::path(KOVA::Platform::Misc::getCurrentPath()).parent_path().string();
        setenv("KOVA_BUILD_DIR", buildDir.c_str(), 1);
    }

    const std::string dir = kova_test::makeTempDir("uploadbench");
    int status = 0;
    try {
        kova_test::StandinProcess standin("{}");
        standin.applyEnv();
        const std::string archive = dir + "/launcher_1.0.zip";
        writeArchive(archive, sizeMiB);
        const std::string hash = KOVA::Service::getFileHash(archive);
        const std::string url = "https://" + standin.uploadHost() + "/versions/1.0/upload";
        const std::vector<KOVA::Service::UploadFormField> fields{
            KOVA::Service::UploadFormField(archive, "origin", KOVA::Service::UploadFormField::kFile),
            KOVA::Service::UploadFormField(hash, "originHash", KOVA::Service::UploadFormField::kText),
        };

        std::printf("multipart upload of %zu MiB to the stand-in over HTTPS on loopback\n", sizeMiB);
        std::vector<double> uploads, curls;
        // The order alternates, so neither client always runs while the
        // service's storage is still writing out the other's upload.
        for (int run = 1; run <= kRuns; ++run) {
            if (run % 2 == 1) {
                uploads.push_back(timeUpload(url, fields));
                curls.push_back(timeCurl(url, standin.caFile(), archive, hash));
            } else {
                curls.push_back(timeCurl(url, standin.caFile(), archive, hash));
                uploads.push_back(timeUpload(url, fields));
            }
            std::printf("run %d: postMultipart %.3f s (%.1f MiB/s), curl -F %.3f s (%.1f MiB/s)\n", run,
                        uploads.back(), sizeMiB / uploads.back(), curls.back(), sizeMiB / curls.back());
        }
        std::sort(uploads.begin(), uploads.end());
        std::sort(curls.begin(), curls.end());
        const double bestUpload = uploads.front(), bestCurl = curls.front();
        const double medianUpload = uploads[uploads.size() / 2], medianCurl = curls[curls.size() / 2];
        std::printf("best:   postMultipart %.1f MiB/s, curl -F %.1f MiB/s, ratio %.2f\n", sizeMiB / bestUpload,
                    sizeMiB / bestCurl, bestCurl / bestUpload);
        std::printf("median: postMultipart %.1f MiB/s, curl -F %.1f MiB/s, ratio %.2f\n", sizeMiB / medianUpload,
                    sizeMiB / medianCurl, medianCurl / medianUpload);
        std::printf("throughput ratio postMultipart / curl -F: %.2f (goal >= 0.90)\n", medianCurl / medianUpload);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
