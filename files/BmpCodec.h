// The BMP file format: reading the headers, a fast reader for the common uncompressed layouts,
// and the 24-bit writer.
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
    std::uint32_t fileHeaderSize = 14;
    std::uint32_t dataOffset = 0;
    std::uint32_t infoSize = 0;
    std::int64_t width = 0;   ///< as stored (positive in a valid file)
    std::int64_t height = 0;  ///< the number of rows (the stored height's magnitude)
    bool topDown = false;     ///< the stored height was negative
    int bitCount = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t redMask = 0, greenMask = 0, blueMask = 0;
};

enum class ParseResult {
    Ok,
    NotBmp,       ///< does not start with "BM"
    Damaged,      ///< the headers contradict themselves or end early
    Unsupported,  ///< a valid header of a layout this reader leaves to another decoder
};

/// Bytes needed to hold the file header and every information header form.
constexpr std::size_t kMaxHeaderBytes = 14 + 124 + 16;

/// Parses the start of a file (`size` bytes available of it). Fills `out` for Ok and
/// Unsupported; for Unsupported at least the size is set when the header carries it.
ParseResult parseHeader(const std::uint8_t* data, std::size_t size, Header& out);

/// The padded length of one stored row.
std::uint64_t rowBytes(std::int64_t width, int bitCount);

/// True for the layouts readDirect decodes: 24 bits, or 32 bits without masks or with the
/// standard ones (red 0x00FF0000, green 0x0000FF00, blue 0x000000FF); the fourth byte of a
/// 32-bit file is ignored, as the platform's picture loader does.
bool isDirect(const Header& header);

/// Reads bytes of the pixel data in order: fills `out` with up to `n` bytes and returns how
/// many (fewer only at the end of the data), or -1 on an error.
using ByteSource = std::function<std::int64_t(void* out, std::size_t n)>;

/// Decodes the rows of a direct layout into `out` (already header.width x header.height),
/// reading from the start of the pixel data. False when the data ends early or reading fails;
/// `out` is then partly written and must be discarded.
bool readDirect(const Header& header, const ByteSource& source, Raster& out);

/// The size of the 24-bit BMP file writeBmp24 produces for a w x h image.
std::uint64_t bmp24FileSize(int width, int height);

/// Writes `image` as a 24-bit bottom-up BMP file with a 40-byte information header; false when
/// the image is empty or the sink refused the bytes.
bool writeBmp24(const Raster& image, const std::function<bool(const void*, std::size_t)>& sink);

}  // namespace zorvane::files::bmp
