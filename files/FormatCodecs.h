// The readers and writers of the formats beyond BMP, JPEG and GIF: PNG (16 bits, with libspng),
// TIFF (libtiff) and WebP (libwebp), and the JPEG metadata the command-line tool honours.
//
// Contract for the readers: they read through a ByteSource, never trust a size the data states
// before the data is there (memory grows with the rows actually decoded, where the library
// allows it), refuse a damaged or truncated file with a reason, and never hand back a sample
// that was not decoded. All functions are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ImageLayout.h"
#include "NativeFile.h"

namespace zorvane::files {

/// Random access to a file's bytes.
struct ByteSource {
    std::uint64_t size = 0;
    /// Reads up to `n` bytes at `offset`; returns the count read (less only at the end) or -1.
    std::function<std::int64_t(std::uint64_t offset, void* out, std::size_t n)> readAt;
};

/// A decoded picture as RGBA samples (R first, straight alpha unless `premultiplied`).
struct DecodedSamples {
    enum class Status { Ok, Damaged, TooLarge, Unsupported } status = Status::Damaged;
    std::string reason;  ///< for a failure, in English
    int width = 0;       ///< the size the file claims, once known
    int height = 0;
    int depth = 8;  ///< 8: `rgba8` holds the samples; 16: `rgba16` does
    bool alpha = false;
    bool premultiplied = false;
    std::vector<std::uint8_t> rgba8;
    std::vector<std::uint16_t> rgba16;
    std::string icc;
};

/// True when a picture of w x h may be decoded: inside the data model, and its 16-bit samples
/// within half the machine's memory.
bool pictureSizeAllowed(std::int64_t w, std::int64_t h);

/// Decodes a PNG file to 16-bit RGBA (any colour type and depth, expanded exactly).
DecodedSamples decodePng16(const ByteSource& source);
/// The ICC profile of a PNG file's iCCP chunk, decompressed (empty when none or unreadable).
std::string pngIccProfile(const ByteSource& source);

/// Decodes a TIFF file's first image: 8- or 16-bit grey or RGB, with or without alpha, at full
/// depth; any other layout libtiff understands at 8 bits.
DecodedSamples decodeTiff(const ByteSource& source);
/// Writes `image` as a deflate-compressed TIFF, alpha marked associated or unassociated as the
/// image says, with its ICC profile.
bool writeTiff(const OutputImage& image, const detail::ByteSink& sink, std::string& error);

/// WebP's largest side, in pixels.
inline constexpr int kMaxWebpSide = 16383;
/// The picture size a WebP file's header claims, without decoding; false when it is not WebP.
bool webpClaimedSize(const std::uint8_t* data, std::size_t size, int& width, int& height);
/// Decodes a WebP file (lossy or lossless, with or without alpha; the first frame).
DecodedSamples decodeWebp(const ByteSource& source);
/// Writes `image` (8 bits) as WebP: lossless without `quality`, lossy at `quality` (0..100)
/// with it; the ICC profile goes into an ICCP chunk.
bool writeWebp(const OutputImage& image, std::optional<int> quality, const detail::ByteSink& sink,
               std::string& error);

/// What a JPEG file's header segments say beside the pixels.
struct JpegMetadata {
    int orientation = 1;  ///< EXIF orientation 1..8 (1 when absent or invalid)
    std::string icc;      ///< the ICC profile from the APP2 segments, joined in order
};
JpegMetadata readJpegMetadata(const ByteSource& source);

}  // namespace zorvane::files
