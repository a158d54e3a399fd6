/*
 * Turns the archiver's arguments into a CommandLine. The first argument must be the command "c" in
 * either case. Every later argument that starts with "-" and is at least two characters long is a
 * switch, written as name or name:value; every other argument is positional, and there must be
 * exactly two: the archive path and the folder. Switch names are compared in lower case and values
 * are unquoted; anything not understood throws UsageError.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>

namespace bz {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A count above kMaxThreads is taken as kMaxThreads, so that the uploaders,
// which ask for one thread per processor, can pack on any machine.
unsigned parseThreads(const std::string& value, const std::string& original) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        throw UsageError("Invalid thread count: " + original);
    // Leading zeros are skipped and at most nine significant digits are parsed. So "-t:0008" gives
    // 8, "-t:1000" gives 256, and "-t:99999999999" returns kMaxThreads without parsing. An empty,
    // non-digit or all-zero value is refused.
    const std::size_t significant = value.find_first_not_of('0');
    if (significant == std::string::npos) throw UsageError("Invalid thread count: " + original);
    constexpr std::size_t kMaxDigits = 9;  // below the range of unsigned long on every platform
    if (value.size() - significant > kMaxDigits) return kMaxThreads;
    return static_cast<unsigned>(std::min<unsigned long>(std::stoul(value.substr(significant)), kMaxThreads));
}

// Empty pieces are dropped: "*.a;;*.b;" gives {"*.a", "*.b"}, and an empty list gives none. The
// loop runs while start is at most the size, so a last piece without a trailing ";" is still
// taken.
std::vector<std::string> splitPatterns(const std::string& list) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) patterns.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return patterns;
}

}  // namespace

std::string unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("Missing command");
    if (lower(args.front()) != "c") throw UsageError("Unknown command: " + args.front());

    CommandLine result;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as a positional argument, not as a switch.
        if (arg.size() < 2 || arg.front() != '-') {
            positional.push_back(unquote(arg));
            continue;
        }
        const std::string name = lower(arg.substr(0, arg.find(':')));
        const std::size_t colon = arg.find(':');
        const std::string value = colon == std::string::npos ? std::string() : unquote(arg.substr(colon + 1));
        // "-storeroot:no" and a bare "-y" are accepted and change nothing. Any other storeroot
        // value falls through to "Unknown switch".
        if (name == "-storeroot" && lower(value) == "no") {
            continue;
        } else if (name == "-y" && colon == std::string::npos) {
            continue;
        } else if (name == "-r" && colon == std::string::npos) {
            result.recurse = true;
        } else if (name == "-t" && colon != std::string::npos) {
            result.threads = parseThreads(value, arg);
        } else if (name == "-ex" && colon != std::string::npos) {
            for (auto& p : splitPatterns(value)) result.exclusions.push_back(std::move(p));
        } else {
            throw UsageError("Unknown switch: " + arg);
        }
    }

    if (positional.empty() || positional[0].empty()) throw UsageError("Missing archive path");
    if (positional.size() < 2 || positional[1].empty()) throw UsageError("Missing folder to compress");
    if (positional.size() > 2) throw UsageError("Unexpected argument: " + positional[2]);
    result.zipPath = positional[0];
    result.folder = positional[1];
    return result;
}

}  // namespace bz
