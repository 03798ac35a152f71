#include "BmpCodec.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zorvane::files::bmp {

namespace {

std::uint16_t u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::int32_t s32(const std::uint8_t* p) { return std::int32_t(u32(p)); }

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

/// Rows are read and written in blocks of about this many bytes.
constexpr std::size_t kBlockBytes = std::size_t(1) << 20;

void convertRow24(const std::uint8_t* src, Pixel* dst, int width) {
    // Four bytes at a time: the fourth is the next pixel's blue, replaced by 0xFF. The last
    // pixel is assembled from its three bytes so that no byte past the row is read.
    int x = 0;
    for (; x + 1 < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, src + 3 * std::size_t(x), 4);
        dst[x] = v | 0xFF000000u;
    }
    if (x < width) {
        const std::uint8_t* s = src + 3 * std::size_t(x);
        dst[x] = makePixel(s[2], s[1], s[0], 0xFF);
    }
}

void convertRow32(const std::uint8_t* src, Pixel* dst, int width) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * std::size_t(x), 4);
        dst[x] = v | 0xFF000000u;
    }
}

}  // namespace

std::uint64_t rowBytes(std::int64_t width, int bitCount) {
    return ((std::uint64_t(width) * std::uint64_t(bitCount) + 31) / 32) * 4;
}

ParseResult parseHeader(const std::uint8_t* data, std::size_t size, Header& out) {
    out = Header{};
    if (size < 2 || data[0] != 'B' || data[1] != 'M') return ParseResult::NotBmp;
    if (size < 18) return ParseResult::Damaged;
    out.dataOffset = u32(data + 10);
    out.infoSize = u32(data + 14);
    const std::uint8_t* info = data + 14;

    if (out.infoSize == 12) {  // the oldest form: 16-bit sizes, no compression
        if (size < 26) return ParseResult::Damaged;
        out.width = u16(info + 4);
        out.height = u16(info + 6);
        out.bitCount = u16(info + 10);
        out.compression = kRgb;
    } else if (out.infoSize >= 16 && out.infoSize <= 124) {
        if (out.infoSize < 40) return ParseResult::Unsupported;  // a short OS/2 form
        if (size < 14 + 40) return ParseResult::Damaged;
        const std::int32_t w = s32(info + 4);
        const std::int32_t h = s32(info + 8);
        out.width = w;
        out.topDown = h < 0;
        out.height = h < 0 ? -std::int64_t(h) : std::int64_t(h);
        out.bitCount = u16(info + 14);
        out.compression = u32(info + 16);
        if (out.compression == kBitFields || out.compression == kAlphaBitFields) {
            // The masks follow the 40-byte header, or are part of a later one.
            const std::size_t at = 14 + 40;
            if (size < at + 12) return ParseResult::Damaged;
            out.redMask = u32(data + at);
            out.greenMask = u32(data + at + 4);
            out.blueMask = u32(data + at + 8);
        }
        if (out.infoSize == 64) return ParseResult::Unsupported;  // OS/2 form, own codes
    } else {
        return ParseResult::Damaged;
    }

    if (out.width <= 0 || out.height <= 0) return ParseResult::Damaged;
    switch (out.bitCount) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            return ParseResult::Damaged;
    }
    switch (out.compression) {
        case kRgb:
            break;
        case kRle8:
            if (out.bitCount != 8 || out.topDown) return ParseResult::Damaged;
            break;
        case kRle4:
            if (out.bitCount != 4 || out.topDown) return ParseResult::Damaged;
            break;
        case kBitFields:
        case kAlphaBitFields:
            if (out.bitCount != 16 && out.bitCount != 32) return ParseResult::Damaged;
            break;
        case kJpeg:
        case kPng:
            return ParseResult::Unsupported;
        default:
            return ParseResult::Damaged;
    }
    if (out.dataOffset < 14 + out.infoSize) return ParseResult::Damaged;
    return ParseResult::Ok;
}

bool isDirect(const Header& h) {
    if (h.compression == kRgb) return h.bitCount == 24 || h.bitCount == 32;
    if (h.compression == kBitFields || h.compression == kAlphaBitFields)
        return h.bitCount == 32 && h.redMask == 0x00FF0000u && h.greenMask == 0x0000FF00u &&
               h.blueMask == 0x000000FFu;
    return false;
}

bool readDirect(const Header& h, const ByteSource& source, Raster& out) {
    const std::size_t stride = std::size_t(rowBytes(h.width, h.bitCount));
    const int width = out.width();
    const int height = out.height();
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, kBlockBytes / stride);
    std::vector<std::uint8_t> block(rowsPerBlock * stride);
    for (int done = 0; done < height;) {
        const int rows = int(std::min<std::size_t>(rowsPerBlock, std::size_t(height - done)));
        const std::size_t want = std::size_t(rows) * stride;
        if (source(block.data(), want) != std::int64_t(want)) return false;
        for (int i = 0; i < rows; ++i) {
            const int fileRow = done + i;
            Pixel* dst = out.row(h.topDown ? fileRow : height - 1 - fileRow);
            const std::uint8_t* src = block.data() + std::size_t(i) * stride;
            if (h.bitCount == 24)
                convertRow24(src, dst, width);
            else
                convertRow32(src, dst, width);
        }
        done += rows;
    }
    return true;
}

std::uint64_t bmp24FileSize(int width, int height) {
    return 54 + rowBytes(width, 24) * std::uint64_t(height);
}

bool writeBmp24(const Raster& image, const std::function<bool(const void*, std::size_t)>& sink) {
    if (image.empty()) return false;
    const int width = image.width();
    const int height = image.height();
    const std::size_t stride = std::size_t(rowBytes(width, 24));
    const std::uint64_t fileSize = bmp24FileSize(width, height);
    if (fileSize > 0xFFFFFFFFu) return false;

    std::uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, std::uint32_t(fileSize));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, std::uint32_t(width));
    put32(header + 22, std::uint32_t(height));  // positive: bottom row first
    put16(header + 26, 1);                      // planes
    put16(header + 28, 24);                     // bits per pixel
    put32(header + 30, kRgb);
    put32(header + 34, std::uint32_t(stride * std::size_t(height)));
    put32(header + 38, 3780);  // 96 dots per inch, in pixels per metre
    put32(header + 42, 3780);
    if (!sink(header, sizeof header)) return false;

    const std::size_t rowsPerBlock = std::max<std::size_t>(1, kBlockBytes / stride);
    std::vector<std::uint8_t> block(rowsPerBlock * stride, 0);  // padding bytes stay 0
    for (int done = 0; done < height;) {
        const int rows = int(std::min<std::size_t>(rowsPerBlock, std::size_t(height - done)));
        for (int i = 0; i < rows; ++i) {
            const Pixel* src = image.row(height - 1 - (done + i));
            std::uint8_t* dst = block.data() + std::size_t(i) * stride;
            for (int x = 0; x < width; ++x, dst += 3) {
                const Pixel p = src[x];
                dst[0] = std::uint8_t(p);
                dst[1] = std::uint8_t(p >> 8);
                dst[2] = std::uint8_t(p >> 16);
            }
        }
        if (!sink(block.data(), std::size_t(rows) * stride)) return false;
        done += rows;
    }
    return true;
}

}  // namespace zorvane::files::bmp
