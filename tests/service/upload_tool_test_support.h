// Helpers shared by the upload service's tests: argument arrays, private
// folders, files with known contents and their SHA-1.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/standin_process.h"

namespace upload_test {

// Owns the argument strings and hands out the char* array a parser takes.
class Argv {
public:
    explicit Argv(std::vector<std::string> arguments) : strings_(std::move(arguments))
    {
        for (std::string& s : strings_)
            pointers_.push_back(s.data());
    }
    int argc() const { return static_cast<int>(pointers_.size()); }
    char** argv() { return pointers_.data(); }
    std::vector<char*> vector() const { return pointers_; }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// A private folder under $TMPDIR, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& tag) : path_(kova_test::makeTempDir(tag)) {}
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SHA-1 of `bytes` as 40 upper-case hex digits, computed independently of
// the code under test.
inline std::string sha1Upper(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static const char* const kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace upload_test
