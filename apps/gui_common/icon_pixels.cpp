#include "apps/gui_common/icon_pixels.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace KOVA::Gui {
namespace {

// A shape in unit coordinates (0,0 top left, 1,1 bottom right): the colour
// of the point, or 0 (transparent) outside the picture.
using Shape = std::function<std::uint32_t(double x, double y)>;

bool inDisc(double x, double y, double cx, double cy, double r)
{
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool inRect(double x, double y, double left, double top, double right, double bottom)
{
    return x >= left && x <= right && y >= top && y <= bottom;
}

// Each pixel is the average of 4 x 4 samples, so edges are smooth at 16
// pixels too.
IconImage render(int size, const Shape& shape)
{
    constexpr int kSamples = 4;
    IconImage image;
    image.size = size;
    image.pixels.resize(static_cast<std::size_t>(size) * size);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double a = 0, r = 0, g = 0, b = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / size;
                    const double y = (py + (sy + 0.5) / kSamples) / size;
                    const std::uint32_t c = shape(x, y);
                    const double alpha = (c >> 24) / 255.0;
                    a += alpha;
                    r += alpha * ((c >> 16) & 0xFF);
                    g += alpha * ((c >> 8) & 0xFF);
                    b += alpha * (c & 0xFF);
                }
            }
            std::uint32_t out = 0;
            if (a > 0) {
                const auto channel = [&](double sum) {
                    return static_cast<std::uint32_t>(std::lround(std::clamp(sum / a, 0.0, 255.0)));
                };
                const auto alpha = static_cast<std::uint32_t>(std::lround(a / (kSamples * kSamples) * 255));
                out = (alpha << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
            }
            image.pixels[static_cast<std::size_t>(py) * size + px] = out;
        }
    }
    return image;
}

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// An up arrow over a bar, white on a blue disc: sending a build up.
std::uint32_t uploaderShape(double x, double y)
{
    constexpr std::uint32_t kDisc = 0xFF1E6FD0;
    if (!inDisc(x, y, 0.5, 0.5, 0.48))
        return 0;
    const bool head = y >= 0.16 && y <= 0.46 && std::abs(x - 0.5) <= (y - 0.16) * 0.9;
    const bool shaft = inRect(x, y, 0.42, 0.44, 0.58, 0.68);
    const bool bar = inRect(x, y, 0.26, 0.74, 0.74, 0.82);
    return head || shaft || bar ? kWhite : kDisc;
}

// A page with a folded corner and a plus on it, on a green disc: a new
// version made from an old one.
std::uint32_t patchMakerShape(double x, double y)
{
    constexpr std::uint32_t kDisc = 0xFF2E9E52;
    if (!inDisc(x, y, 0.5, 0.5, 0.48))
        return 0;
    // The top right corner is cut off along a diagonal: the fold.
    const bool page = inRect(x, y, 0.28, 0.2, 0.72, 0.8) && !(x - 0.58 > y - 0.2);
    const bool plus = inRect(x, y, 0.44, 0.38, 0.56, 0.7) || inRect(x, y, 0.34, 0.48, 0.66, 0.6);
    if (page)
        return plus ? kDisc : kWhite;
    return kDisc;
}

// A question mark: the upper part of a ring, a stem and a dot.
std::uint32_t helpShape(double x, double y)
{
    constexpr std::uint32_t kDisc = 0xFF2A62C9;
    if (!inDisc(x, y, 0.5, 0.5, 0.5))
        return 0;
    const double dx = x - 0.5, dy = y - 0.36;
    const double d = std::sqrt(dx * dx + dy * dy);
    const bool ring = d >= 0.1 && d <= 0.2 && !(dy > 0 && dx < 0.02);
    const bool stem = inRect(x, y, 0.44, 0.5, 0.56, 0.64);
    const bool dot = inDisc(x, y, 0.5, 0.77, 0.075);
    return ring || stem || dot ? kWhite : kDisc;
}

void put16(std::string& out, unsigned value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One image as the icon format stores it: a bitmap header of double height,
// the colour rows bottom-up, then the transparency mask rows bottom-up.
std::string encodeImage(const IconImage& image)
{
    const int size = image.size;
    const std::uint32_t maskRow = static_cast<std::uint32_t>((size + 31) / 32 * 4);
    std::string out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, static_cast<std::uint32_t>(size * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(size * size * 4) + maskRow * size);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int row = size - 1; row >= 0; --row) {
        for (int col = 0; col < size; ++col) {
            const std::uint32_t c = image.pixels[static_cast<std::size_t>(row) * size + col];
            out += static_cast<char>(c & 0xFF);
            out += static_cast<char>((c >> 8) & 0xFF);
            out += static_cast<char>((c >> 16) & 0xFF);
            out += static_cast<char>((c >> 24) & 0xFF);
        }
    }
    for (int row = size - 1; row >= 0; --row) {
        std::string bits(maskRow, '\0');
        for (int col = 0; col < size; ++col) {
            if ((image.pixels[static_cast<std::size_t>(row) * size + col] >> 24) == 0)
                bits[col / 8] = static_cast<char>(bits[col / 8] | (0x80 >> (col % 8)));
        }
        out += bits;
    }
    return out;
}

}  // namespace

IconImage drawProgramIcon(const std::string& baseName, int size)
{
    if (baseName == kUploaderIconName)
        return render(size, uploaderShape);
    if (baseName == kPatchMakerIconName)
        return render(size, patchMakerShape);
    throw std::invalid_argument("no icon is called " + baseName);
}

IconImage drawHelpSign(int size)
{
    return render(size, helpShape);
}

std::string encodeIco(const std::vector<IconImage>& images)
{
    std::string header;
    put16(header, 0);
    put16(header, 1);
    put16(header, static_cast<unsigned>(images.size()));
    std::string data;
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const IconImage& image : images) {
        const std::string bytes = encodeImage(image);
        header += static_cast<char>(image.size >= 256 ? 0 : image.size);
        header += static_cast<char>(image.size >= 256 ? 0 : image.size);
        header += '\0';  // no palette
        header += '\0';
        put16(header, 1);
        put16(header, 32);
        put32(header, static_cast<std::uint32_t>(bytes.size()));
        put32(header, offset);
        offset += static_cast<std::uint32_t>(bytes.size());
        data += bytes;
    }
    return header + data;
}

}  // namespace KOVA::Gui
