// Fuzz target: our own BMP reader on arbitrary bytes. The header parser must give a size and
// layout it can stand behind, and the pixel reader must either say the data ended early or
// write every pixel: it runs twice, into rasters set to two different colours first and fed in
// pieces of different sizes, and a pixel it skipped would show the difference.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "BmpCodec.h"
#include "FuzzCheck.h"
#include "Raster.h"

namespace {

using namespace zorvane;
namespace bmp = zorvane::files::bmp;

constexpr std::int64_t kMaxFuzzPixels = std::int64_t(1) << 18;

bool readInto(const bmp::Header& h, const std::vector<Pixel>& palette, const std::uint8_t* data,
              std::size_t size, Raster& out, std::size_t chunk) {
    std::size_t at = std::min<std::size_t>(h.dataOffset, size);
    // Hands out the bytes in pieces of `chunk`, as a file read may.
    bmp::ByteSource source = [&](void* dst, std::size_t n) -> std::int64_t {
        std::size_t got = 0;
        while (got < n && at < size) {
            std::size_t k = std::min({n - got, size - at, chunk});
            std::memcpy(static_cast<std::uint8_t*>(dst) + got, data + at, k);
            got += k;
            at += k;
        }
        return std::int64_t(got);
    };
    return bmp::readPixels(h, palette, source, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bmp::Header h;
    bmp::ParseResult r = bmp::parseHeader(data, size, h);
    if (r != bmp::ParseResult::Ok) return 0;

    FUZZ_CHECK(h.width > 0 && h.height > 0, "accepted a header of %lldx%lld", (long long)h.width,
               (long long)h.height);
    FUZZ_CHECK(h.bitCount == 1 || h.bitCount == 4 || h.bitCount == 8 || h.bitCount == 16 ||
                   h.bitCount == 24 || h.bitCount == 32,
               "accepted %d bits per pixel", h.bitCount);
    FUZZ_CHECK(h.dataOffset >= 14 + h.infoSize, "pixel data at %u inside the headers",
               h.dataOffset);
    const std::uint64_t stride = bmp::rowBytes(h.width, h.bitCount);
    FUZZ_CHECK(stride % 4 == 0 && stride * 8 >= std::uint64_t(h.width) * h.bitCount,
               "row length %llu for width %lld", (unsigned long long)stride, (long long)h.width);
    if (h.width * h.height > kMaxFuzzPixels) return 0;

    const int w = int(h.width), ht = int(h.height);
    const std::vector<Pixel> palette = bmp::readPalette(h, data, size);
    Raster a(w, ht, 0x00000000u);
    Raster b(w, ht, 0xFFFFFFFFu);
    const bool okA = readInto(h, palette, data, size, a, size);
    const bool okB = readInto(h, palette, data, size, b, 7);
    FUZZ_CHECK(okA == okB, "the reader's answer depends on how the bytes arrive");
    const std::uint64_t needed = std::uint64_t(h.dataOffset) + stride * std::uint64_t(ht);
    if (bmp::isUncompressed(h)) {
        FUZZ_CHECK(okA == (needed <= size), "read %s with %zu of %llu bytes", okA ? "ok" : "failed",
                   size, (unsigned long long)needed);
    } else {
        // The walk that decides, before any pixel memory is taken, agrees with the decoder.
        std::size_t at = std::min<std::size_t>(h.dataOffset, size);
        const bmp::ByteSource source = [&](void* dst, std::size_t n) -> std::int64_t {
            const std::size_t k = std::min(n, size - at);
            std::memcpy(dst, data + at, k);
            at += k;
            return std::int64_t(k);
        };
        const bmp::RunLengthExtent extent = bmp::measureRunLength(h, source);
        FUZZ_CHECK(extent.complete == okA, "the walk says %s, the decoder %s",
                   extent.complete ? "whole" : "cut short", okA ? "whole" : "cut short");
        FUZZ_CHECK(extent.pixelsReached <= std::uint64_t(h.width) * std::uint64_t(h.height),
                   "the walk reached pixel %llu of %lld", (unsigned long long)extent.pixelsReached,
                   (long long)(h.width * h.height));
    }
    if (!okA) return 0;
    for (std::size_t i = 0; i < a.pixelCount(); ++i) {
        FUZZ_CHECK(a.data()[i] == b.data()[i], "pixel %zu not written (%08x vs %08x)", i,
                   a.data()[i], b.data()[i]);
        FUZZ_CHECK((a.data()[i] >> 24) == 0xFF, "pixel %zu has fourth byte %02x", i,
                   a.data()[i] >> 24);
    }
    // The common layouts read back by hand: bottom row first unless top-down, blue green red.
    const bool plain = h.compression == bmp::kRgb && (h.bitCount == 24 || h.bitCount == 32);
    if (!plain) return 0;
    const int bytesPerPixel = h.bitCount / 8;
    for (int fileRow = 0; fileRow < ht; ++fileRow) {
        const std::uint8_t* row = data + h.dataOffset + std::size_t(fileRow) * stride;
        const int y = h.topDown ? fileRow : ht - 1 - fileRow;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row + std::size_t(x) * bytesPerPixel;
            FUZZ_CHECK(a.at(x, y) == makePixel(p[2], p[1], p[0], 0xFF), "pixel (%d, %d) wrong", x,
                       y);
        }
    }
    return 0;
}
