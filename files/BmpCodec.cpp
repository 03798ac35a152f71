#include "BmpCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

/// Rows are read and written in blocks of about this many bytes (at least one row).
constexpr std::size_t kBlockBytes = std::size_t(256) << 10;  // stays in a core's cache

void convertRow24Plain(const std::uint8_t* src, Pixel* dst, int width) {
    for (int x = 0; x < width; ++x, src += 3) dst[x] = makePixel(src[2], src[1], src[0], 0xFF);
}

#if defined(__x86_64__) || defined(__i386__)
/// Four pixels per step: twelve bytes spread into four 32-bit pixels by one byte shuffle. Reads
/// up to four bytes past the row's last pixel, which the caller's buffer provides.
__attribute__((target("ssse3"))) void convertRow24Ssse3(const std::uint8_t* src, Pixel* dst,
                                                        int width) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i in =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * std::size_t(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                         _mm_or_si128(_mm_shuffle_epi8(in, spread), opaque));
    }
    convertRow24Plain(src + 3 * std::size_t(x), dst + x, width - x);
}
#endif

using RowConverter = void (*)(const std::uint8_t*, Pixel*, int);

/// Converts a row of 24-bit pixels; the source must have 16 readable bytes past the row.
const RowConverter convertRow24 = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // this runs as a static initialiser, maybe before libgcc's
    if (__builtin_cpu_supports("ssse3")) return &convertRow24Ssse3;
#endif
    return &convertRow24Plain;
}();

void convertRow32(const std::uint8_t* src, Pixel* dst, int width) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * std::size_t(x), 4);
        dst[x] = v | 0xFF000000u;
    }
}

void packRow24Plain(const Pixel* src, std::uint8_t* dst, int width) {
    for (int x = 0; x < width; ++x, dst += 3) {
        const Pixel p = src[x];
        dst[0] = std::uint8_t(p);
        dst[1] = std::uint8_t(p >> 8);
        dst[2] = std::uint8_t(p >> 16);
    }
}

#if defined(__x86_64__) || defined(__i386__)
/// Four pixels per step into twelve bytes. Each store writes four zero bytes past its twelve:
/// the next step (or the row's padding, or the next row, written later) takes them, so the
/// destination needs 4 writable bytes past the row and rows must be packed in order.
__attribute__((target("ssse3"))) void packRow24Ssse3(const Pixel* src, std::uint8_t* dst,
                                                     int width) {
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * std::size_t(x)),
                         _mm_shuffle_epi8(in, pack));
    }
    packRow24Plain(src + x, dst + 3 * std::size_t(x), width - x);
}
#endif

using RowPacker = void (*)(const Pixel*, std::uint8_t*, int);

/// Packs a row of pixels into 24-bit bytes; may write zeros up to 4 bytes past the row.
const RowPacker packRow24 = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // this runs as a static initialiser, maybe before libgcc's
    if (__builtin_cpu_supports("ssse3")) return &packRow24Ssse3;
#endif
    return &packRow24Plain;
}();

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
    std::size_t masksAt = 0;  // where the masks are stored, 0 when nowhere

    if (out.infoSize == 12) {  // the oldest form: 16-bit sizes, no compression, 3-byte colours
        if (size < 14 + 12) return ParseResult::Damaged;
        out.width = u16(info + 4);
        out.height = u16(info + 6);
        out.bitCount = u16(info + 10);
        out.paletteEntrySize = 3;
    } else if (out.infoSize == 40 || out.infoSize == 52 || out.infoSize == 56 ||
               out.infoSize == 64 || out.infoSize == 108 || out.infoSize == 124) {
        if (size < 14 + 40) return ParseResult::Damaged;
        const std::int32_t w = s32(info + 4);
        const std::int32_t h = s32(info + 8);
        out.width = w;
        out.topDown = h < 0;
        out.height = h < 0 ? -std::int64_t(h) : std::int64_t(h);
        out.bitCount = u16(info + 14);
        out.compression = u32(info + 16);
        out.colourCount = u32(info + 32);
        // The 64-byte form shares the common codes 0 to 2; its 3 and 4 mean other things.
        if (out.infoSize == 64 && out.compression > kRle4) return ParseResult::Unsupported;
        if (out.compression == kBitFields || out.compression == kAlphaBitFields)
            masksAt = 14 + 40;  // after the 40-byte header, or inside a later one
    } else {
        return ParseResult::Damaged;
    }

    if (out.width <= 0 || out.height <= 0) return ParseResult::Damaged;
    switch (out.compression) {
        case kRgb:
            if (out.bitCount != 1 && out.bitCount != 4 && out.bitCount != 8 && out.bitCount != 16 &&
                out.bitCount != 24 && out.bitCount != 32)
                return ParseResult::Damaged;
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

    std::size_t headersEnd = 14 + out.infoSize;
    if (masksAt != 0) {
        if (size < masksAt + 12) return ParseResult::Damaged;
        out.redMask = u32(data + masksAt);
        out.greenMask = u32(data + masksAt + 4);
        out.blueMask = u32(data + masksAt + 8);
        if (out.infoSize == 40) headersEnd += out.compression == kAlphaBitFields ? 16 : 12;
        for (const std::uint32_t m : {out.redMask, out.greenMask, out.blueMask}) {
            const std::uint32_t shifted = m == 0 ? 0 : m >> std::countr_zero(m);
            if ((shifted & (shifted + 1)) != 0) return ParseResult::Damaged;  // not contiguous
            if (out.bitCount == 16 && m > 0xFFFFu) return ParseResult::Damaged;
        }
    } else if (out.bitCount == 16) {
        out.redMask = 0x7C00u;
        out.greenMask = 0x03E0u;
        out.blueMask = 0x001Fu;
    } else if (out.bitCount == 32) {
        out.redMask = 0x00FF0000u;
        out.greenMask = 0x0000FF00u;
        out.blueMask = 0x000000FFu;
    }
    if (out.bitCount <= 8) {
        const std::uint32_t full = 1u << out.bitCount;
        if (out.colourCount == 0 || out.colourCount > full) out.colourCount = full;
        out.paletteOffset = std::uint32_t(headersEnd);
    }
    if (out.dataOffset < headersEnd) return ParseResult::Damaged;
    return ParseResult::Ok;
}

bool isUncompressed(const Header& h) { return h.compression != kRle8 && h.compression != kRle4; }

std::vector<Pixel> readPalette(const Header& h, const std::uint8_t* prefix, std::size_t size) {
    if (h.bitCount > 8) return {};
    std::vector<Pixel> palette(std::size_t(1) << h.bitCount, makePixel(0, 0, 0, 0xFF));
    const std::size_t end = std::min<std::size_t>(size, h.dataOffset);
    for (std::uint32_t i = 0; i < h.colourCount; ++i) {
        const std::size_t at = h.paletteOffset + std::size_t(i) * h.paletteEntrySize;
        if (at + 3 > end) break;
        palette[i] = makePixel(prefix[at + 2], prefix[at + 1], prefix[at], 0xFF);
    }
    return palette;
}

namespace {

/// One colour channel of a bit-field layout: where it sits and how to widen it to 8 bits.
struct Channel {
    explicit Channel(std::uint32_t m)
        : mask(m), shift(m == 0 ? 0 : std::countr_zero(m)), max(m == 0 ? 0 : m >> shift) {}
    unsigned operator()(std::uint32_t v) const {
        if (max == 0) return 0;
        return unsigned((std::uint64_t((v & mask) >> shift) * 255 + max / 2) / max);
    }
    std::uint32_t mask;
    int shift;
    std::uint32_t max;
};

struct FieldLayout {
    explicit FieldLayout(const Header& h) : r(h.redMask), g(h.greenMask), b(h.blueMask) {}
    Pixel operator()(std::uint32_t v) const { return makePixel(r(v), g(v), b(v), 0xFF); }
    Channel r, g, b;
};

bool isStandard32(const Header& h) {
    return h.bitCount == 32 && h.redMask == 0x00FF0000u && h.greenMask == 0x0000FF00u &&
           h.blueMask == 0x000000FFu;
}

void convertRow(const Header& h, const std::vector<Pixel>& palette, const FieldLayout& fields,
                const std::uint8_t* src, Pixel* dst, int width) {
    switch (h.bitCount) {
        case 24:
            convertRow24(src, dst, width);
            return;
        case 32:
            if (isStandard32(h)) {
                convertRow32(src, dst, width);
            } else {
                for (int x = 0; x < width; ++x) dst[x] = fields(u32(src + 4 * std::size_t(x)));
            }
            return;
        case 16:
            for (int x = 0; x < width; ++x) dst[x] = fields(u16(src + 2 * std::size_t(x)));
            return;
        default: {  // 1, 4 or 8 bits per index, the leftmost pixel in the high bits
            const int bits = h.bitCount;
            const unsigned perByte = 8u / unsigned(bits);
            const unsigned mask = (1u << bits) - 1;
            for (int x = 0; x < width; ++x) {
                const unsigned byte = src[unsigned(x) / perByte];
                const unsigned slot = perByte - 1 - unsigned(x) % perByte;
                dst[x] = palette[(byte >> (slot * unsigned(bits))) & mask];
            }
        }
    }
}

bool readUncompressed(const Header& h, const std::vector<Pixel>& palette, const ByteSource& source,
                      Raster& out) {
    const std::size_t stride = std::size_t(rowBytes(h.width, h.bitCount));
    const int width = out.width();
    const int height = out.height();
    const FieldLayout fields(h);
    const std::size_t rowsPerBlock = std::max<std::size_t>(1, kBlockBytes / stride);
    std::vector<std::uint8_t> block(rowsPerBlock * stride + 16);  // 16: see convertRow24
    for (int done = 0; done < height;) {
        const int rows = int(std::min<std::size_t>(rowsPerBlock, std::size_t(height - done)));
        const std::size_t want = std::size_t(rows) * stride;
        if (source(block.data(), want) != std::int64_t(want)) return false;
        for (int i = 0; i < rows; ++i) {
            const int fileRow = done + i;
            convertRow(h, palette, fields, block.data() + std::size_t(i) * stride,
                       out.row(h.topDown ? fileRow : height - 1 - fileRow), width);
        }
        done += rows;
    }
    return true;
}

/// Hands out the bytes of a source one at a time, reading it in blocks.
class ByteStream {
  public:
    explicit ByteStream(const ByteSource& source) : source_(source), buffer_(1 << 16) {}
    bool next(std::uint8_t& byte) {
        if (at_ == end_) {
            const std::int64_t got = source_(buffer_.data(), buffer_.size());
            if (got <= 0) return false;
            at_ = 0;
            end_ = std::size_t(got);
        }
        byte = buffer_[at_++];
        return true;
    }

  private:
    const ByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

/// Run-length data: pairs (count, index) give a run; (0, 0) ends a row, (0, 1) the image,
/// (0, 2, dx, dy) moves ahead, (0, n) starts n literal indices padded to a 16-bit boundary.
/// Pixels past the row's end are dropped; a stream that ends before its end marker (and before
/// its last row) is truncated. `put(x, y, index)` gets every pixel the stream stores, y counted
/// from the bottom row, x possibly past the row's end. The walk is the same whether it decodes
/// or only measures, so that both agree on where a stream ends.
template <typename Put>
RunLengthExtent walkRunLength(const Header& h, const ByteSource& source, Put put) {
    const bool four = h.compression == kRle4;
    const std::int64_t width = h.width, height = h.height;
    ByteStream in(source);
    std::int64_t x = 0, y = 0;
    const auto reached = [&] {
        if (y >= height) return std::uint64_t(width) * std::uint64_t(height);
        return std::uint64_t(y) * std::uint64_t(width) + std::uint64_t(std::min(x, width));
    };
    std::uint8_t count, value;
    while (y < height) {
        if (!in.next(count) || !in.next(value)) return {false, reached()};
        if (count > 0) {
            for (unsigned i = 0; i < count; ++i, ++x)
                put(x, y, four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
            continue;
        }
        if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return {true, reached()};
        } else if (value == 2) {
            std::uint8_t dx, dy;
            if (!in.next(dx) || !in.next(dy)) return {false, reached()};
            x += dx;
            y += dy;
        } else {
            const unsigned bytes = four ? (value + 1u) / 2u : value;
            std::uint8_t b = 0;
            for (unsigned i = 0; i < value; ++i, ++x) {
                if (!four || i % 2 == 0) {
                    if (!in.next(b)) return {false, reached()};
                }
                put(x, y, four ? (i % 2 == 0 ? b >> 4 : b & 0x0F) : b);
            }
            if (bytes % 2 == 1 && !in.next(b)) return {false, reached()};
        }
    }
    return {true, reached()};
}

bool readRunLength(const Header& h, const std::vector<Pixel>& palette, const ByteSource& source,
                   Raster& out) {
    const std::int64_t width = out.width(), height = out.height();
    out.fill(palette[0]);
    return walkRunLength(h, source,
                         [&](std::int64_t x, std::int64_t y, unsigned index) {
                             if (x < width && y < height)
                                 out.at(int(x), int(height - 1 - y)) = palette[index];
                         })
        .complete;
}

}  // namespace

RunLengthExtent measureRunLength(const Header& h, const ByteSource& source) {
    return walkRunLength(h, source, [](std::int64_t, std::int64_t, unsigned) {});
}

bool readPixels(const Header& h, const std::vector<Pixel>& palette, const ByteSource& source,
                Raster& out) {
    if (h.bitCount <= 8 && palette.size() != (std::size_t(1) << h.bitCount)) return false;
    return isUncompressed(h) ? readUncompressed(h, palette, source, out)
                             : readRunLength(h, palette, source, out);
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
    // Padding bytes stay 0; 16 more bytes take the last row's spill (see packRow24).
    std::vector<std::uint8_t> block(rowsPerBlock * stride + 16, 0);
    for (int done = 0; done < height;) {
        const int rows = int(std::min<std::size_t>(rowsPerBlock, std::size_t(height - done)));
        for (int i = 0; i < rows; ++i)
            packRow24(image.row(height - 1 - (done + i)), block.data() + std::size_t(i) * stride,
                      width);
        if (!sink(block.data(), std::size_t(rows) * stride)) return false;
        done += rows;
    }
    return true;
}

}  // namespace zorvane::files::bmp
