// The archiver's command line:
//
//   bz.exe c -storeroot:no -y -r [-t:N] [-ex:"*p1;*p2;..."] ZIP "FOLDER"
//
// "c" creates ZIP from the contents of FOLDER. Switch names are not case
// sensitive. Values may carry the double quotes a Windows command line
// would have kept around them; they are removed.
//   -storeroot:no  entry names are relative to FOLDER (the only form kept)
//   -y             answer yes to every question: an existing ZIP is replaced
//   -r             include the contents of subfolders
//   -t:N           compress on N threads (default: one per processor; at
//                  most kMaxThreads)
//   -ex:LIST       leave out every entry whose name matches one of the
//                  ";"-separated wildcard patterns ("*" any run, "?" one
//                  character); a folder left out takes its contents along
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace bz {

struct CommandLine {
    std::string zipPath;
    std::string folder;
    std::vector<std::string> exclusions;
    unsigned threads = 0;  // 0: one per processor
    bool recurse = false;
};

// A command line that cannot be carried out as written.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Most threads an archive is packed on; a larger -t count is taken as this.
inline constexpr unsigned kMaxThreads = 256;

// The command line from the program's arguments (without the program name).
// Throws UsageError naming what is wrong.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// `text` without one pair of surrounding double quotes, if it has them.
std::string unquote(const std::string& text);

}  // namespace bz
