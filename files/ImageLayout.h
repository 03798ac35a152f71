// Images as the format writers take them and as the format readers give them beside the
// 8-bit raster: interleaved samples at 8 or 16 bits, with an optional colour profile.
//
// Samples are interleaved in the order grey[, alpha] or red, green, blue[, alpha]; rows top
// first. A 16-bit sample is a std::uint16_t in the machine's byte order (0..65535); the writers
// convert to the byte order of their format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvane::files {

/// An image to be written, its rows produced on demand so that no writer needs an interleaved
/// copy of the whole picture.
struct OutputImage {
    int width = 0;
    int height = 0;
    int channels = 4;  ///< 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int depth = 8;     ///< bits per sample: 8 or 16
    /// True when the colour samples are already multiplied by alpha (associated alpha); only a
    /// format that can say so (TIFF) may be given such an image.
    bool premultiplied = false;
    /// An ICC profile to embed unchanged (empty: none).
    std::string icc;
    /// Writes row `y` (width * channels samples) to `out`. Called from several threads at once,
    /// each with its own buffer, so it may only read shared data.
    std::function<void(int y, void* out)> row;

    bool hasAlpha() const { return channels == 2 || channels == 4; }
    std::size_t rowBytes() const {
        return std::size_t(width) * std::size_t(channels) * std::size_t(depth / 8);
    }
};

/// A decoded picture at 16 bits per sample, straight (unassociated) alpha: what a 16-bit input
/// keeps beside the 8-bit raster the comparison works on.
struct DeepPixels {
    int width = 0;
    int height = 0;
    int channels = 4;  ///< 3 RGB or 4 RGBA
    std::vector<std::uint16_t> samples;  ///< width * height * channels, rows top first
    const std::uint16_t* row(int y) const {
        return samples.data() + std::size_t(y) * std::size_t(width) * std::size_t(channels);
    }
};

/// What a reader found beside the pixels.
struct ImageExtras {
    std::string icc;                           ///< the embedded ICC profile, unchanged
    std::shared_ptr<const DeepPixels> deep;    ///< set for a 16-bit input when asked for
    int sourceDepth = 8;                       ///< bits per sample in the file
    int orientation = 1;                       ///< EXIF orientation applied (1: none)
};

}  // namespace zorvane::files
