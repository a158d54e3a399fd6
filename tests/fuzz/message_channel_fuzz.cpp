// The message channel's reading of a block over any bytes a peer may send:
// a connection that ends early carries no message, a whole block gives the
// text before its first zero (all of it when there is none), and nothing is
// ever read past the block.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/message_channel.h"

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using KOVA::Platform::Misc::kMessageBlockSize;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string direct = KOVA::Platform::Misc::messageFromBlock(bytes);
    require(direct.size() <= size && direct.find('\0') == std::string::npos, "text stops at the first zero");
    require(bytes.substr(0, direct.size()) == direct, "text is the block's beginning");

    const int fd = ::memfd_create("block", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create");
    require(::write(fd, data, size) == static_cast<ssize_t>(size), "write");
    ::lseek(fd, 0, SEEK_SET);
    const auto text = KOVA::Platform::Misc::readMessageBlock(fd);
    const off_t consumed = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);

    if (size < kMessageBlockSize) {
        require(!text.has_value(), "a short block carries no message");
        return 0;
    }
    require(text.has_value(), "a whole block carries a message");
    require(consumed == static_cast<off_t>(kMessageBlockSize), "nothing read past the block");
    require(*text == KOVA::Platform::Misc::messageFromBlock(bytes.substr(0, kMessageBlockSize)),
            "the text comes from the block alone");
    return 0;
}
