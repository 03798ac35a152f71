// The BMP file format: a reader for every layout of the format (1 to 32 bits per pixel, colour
// tables, bit fields, run-length compression, all header forms) and the 24-bit writer.
//
// A BMP file is a 14-byte file header ("BM", file size, two reserved words, offset of the pixel
// data), an information header whose first four bytes give its own size (12 for the oldest
// form, 40 for the common one, 52 to 124 for the later ones with colour masks, colour space and
// profile), an optional colour table, then the rows, each padded to a multiple of 4 bytes,
// bottom row first unless the height is negative. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Raster.h"

namespace zorvane::files::bmp {

/// Compression codes of the information header.
enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,
    kJpeg = 4,
    kPng = 5,
    kAlphaBitFields = 6,
};

struct Header {
    std::uint32_t dataOffset = 0;
    std::uint32_t infoSize = 0;
    std::int64_t width = 0;   ///< as stored (positive in a valid file)
    std::int64_t height = 0;  ///< the number of rows (the stored height's magnitude)
    bool topDown = false;     ///< the stored height was negative
    int bitCount = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t redMask = 0, greenMask = 0, blueMask = 0;  ///< for 16 and 32 bits
    std::uint32_t colourCount = 0;  ///< colour table entries to use (1, 4 and 8 bits)
    std::uint32_t paletteOffset = 0;
    std::uint32_t paletteEntrySize = 4;  ///< 3 in the oldest form
};

enum class ParseResult {
    Ok,
    NotBmp,       ///< does not start with "BM"
    Damaged,      ///< the headers contradict themselves or end early
    Unsupported,  ///< a valid header of a layout no reader of ours decodes (JPEG or PNG inside)
};

/// Bytes of the file's start that hold every header form and the largest colour table.
constexpr std::size_t kMaxPrefixBytes = 14 + 124 + 16 + 256 * 4;

/// Parses the start of a file (`size` bytes available of it; kMaxPrefixBytes suffice). For Ok
/// every field is consistent: width and height positive, a known bit count and compression, the
/// masks filled in (the defaults where the file has none), the pixel data after the headers.
ParseResult parseHeader(const std::uint8_t* data, std::size_t size, Header& out);

/// The padded length of one stored row.
std::uint64_t rowBytes(std::int64_t width, int bitCount);

/// True when the pixel data is stored uncompressed, so its length follows from the header.
bool isUncompressed(const Header& header);

/// The colour table of a 1-, 4- or 8-bit file as pixels (fourth byte 0xFF), always 2^bits
/// entries: those the file lacks are black. `prefix` is the file's start (`size` bytes).
std::vector<Pixel> readPalette(const Header& header, const std::uint8_t* prefix, std::size_t size);

/// Reads bytes of the pixel data in order: fills `out` with up to `n` bytes and returns how
/// many (fewer only at the end of the data), or -1 on an error.
using ByteSource = std::function<std::int64_t(void* out, std::size_t n)>;

/// Decodes the pixel data of any layout parseHeader accepted into `out` (already
/// header.width x header.height), reading from the start of the pixel data. Every pixel of
/// `out` is written: pixels a run-length stream skips take colour 0 of the table. False when the
/// data ends early or reading fails; `out` must then be discarded.
bool readPixels(const Header& header, const std::vector<Pixel>& palette, const ByteSource& source,
                Raster& out);

/// How far a run-length stream reaches without decoding it (no pixel memory is taken).
struct RunLengthExtent {
    bool complete = false;  ///< it ends with its end marker or after its last row, as a whole file
    /// Pixels from the bottom-left corner, row by row, up to where the stream stops storing:
    /// its runs, literals, row ends and moves count; what an early end marker leaves does not.
    std::uint64_t pixelsReached = 0;
};

/// Walks the run-length pixel data of `header` (RLE8 or RLE4) from its start the way readPixels
/// decodes it; `complete` is exactly readPixels' answer on the same bytes.
RunLengthExtent measureRunLength(const Header& header, const ByteSource& source);

/// The size of the 24-bit BMP file writeBmp24 produces for a w x h image.
std::uint64_t bmp24FileSize(int width, int height);

/// Writes `image` as a 24-bit bottom-up BMP file with a 40-byte information header; false when
/// the image is empty or the sink refused the bytes.
bool writeBmp24(const Raster& image, const std::function<bool(const void*, std::size_t)>& sink);

}  // namespace zorvane::files::bmp
