// Cost of reading a raw header block as the number of lines grows.
//
//   http_header_bench [Google Benchmark options]
//
// parseHeaderText over blocks of 1 000 to 64 000 header lines, once with
// every name different (each line adds a field) and once with one name
// repeated (each line replaces the value). Google Benchmark fits the time to
// the line count and prints the complexity it finds: the goal is O(N), a
// constant cost per line however many fields are already held (before the
// index by name, each line scanned every field: 37 000 lines took 17 s).
// Status-line parsing of one line of N characters is measured the same way.
#include <benchmark/benchmark.h>

#include <string>

#include "net/http_client.h"

namespace {

std::string distinctLines(int count)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
        text += "X-Field-" + std::to_string(i) + ": value\r\n";
    return text + "\r\n";
}

std::string repeatedLines(int count)
{
    std::string text = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i)
        text += (i % 2 == 0 ? "X-Same: " : "x-same: ") + std::to_string(i) + "\r\n";
    return text + "\r\n";
}

void parseDistinctNames(benchmark::State& state)
{
    const std::string text = distinctLines(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(KOVA::Core::HTTPClient::parseHeaderText(text));
    state.SetComplexityN(state.range(0));
}

void parseRepeatedName(benchmark::State& state)
{
    const std::string text = repeatedLines(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(KOVA::Core::HTTPClient::parseHeaderText(text));
    state.SetComplexityN(state.range(0));
}

void parseLongStatusLine(benchmark::State& state)
{
    const std::string text =
        "HTTP/1.1 200 " + std::string(static_cast<std::size_t>(state.range(0)), 'A') + "\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(KOVA::Core::HTTPClient::parseStatusMessage(text));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(parseDistinctNames)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();
BENCHMARK(parseRepeatedName)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();
BENCHMARK(parseLongStatusLine)->RangeMultiplier(4)->Range(1000, 1 << 20)->Complexity();

}  // namespace

BENCHMARK_MAIN();
