// Pixel layout used throughout the engine.
//
// A Raster is width x height pixels of 32 bits, rows top first, x fastest, no padding between
// rows (stride = width * 4 bytes). In memory each pixel is four bytes: blue, green, red, fourth.
// Read as a little-endian uint32_t that is 0xXXRRGGBB, the layout of a top-down 32-bit
// uncompressed bitmap and of QImage::Format_RGB32. The fourth byte carries no colour; every
// operation that copies a pixel copies it along, and no comparison looks at it. Unless a function
// says otherwise, an output may not alias an input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorvane {

using Pixel = std::uint32_t;

/// The colour bits of a pixel (red, green, blue), without the fourth byte.
constexpr Pixel kRgbMask = 0x00FFFFFFu;

constexpr Pixel makePixel(unsigned r, unsigned g, unsigned b, unsigned fourth = 0) {
    return (Pixel(fourth & 0xFFu) << 24) | (Pixel(r & 0xFFu) << 16) | (Pixel(g & 0xFFu) << 8) |
           Pixel(b & 0xFFu);
}
constexpr unsigned redOf(Pixel p) { return (p >> 16) & 0xFFu; }
constexpr unsigned greenOf(Pixel p) { return (p >> 8) & 0xFFu; }
constexpr unsigned blueOf(Pixel p) { return p & 0xFFu; }

/// Largest pixel count a raster may have: its byte size stays below 2^31, the limit of the
/// 32-bit bitmap descriptions the pixel transfers are defined with.
constexpr std::int64_t kMaxPixels = (std::int64_t(1) << 29) - 1;

/// True when a raster of w x h fits the data model (both sides positive, byte size < 2^31).
constexpr bool fitsDataModel(std::int64_t w, std::int64_t h) {
    return w > 0 && h > 0 && w <= kMaxPixels && h <= kMaxPixels && w * h <= kMaxPixels;
}

/// An owned block of pixels. Move-only: copying a 24-megapixel image by accident costs 96 MB,
/// so a copy is always spelt clone().
class Raster {
  public:
    Raster() = default;
    /// Allocates w x h pixels, all set to `fill`. Throws std::bad_alloc when memory runs out and
    /// std::length_error when the size lies outside the data model.
    Raster(int width, int height, Pixel fill);
    /// Allocates w x h pixels without initialising them; the caller writes every pixel.
    static Raster uninitialized(int width, int height);

    Raster(Raster&&) noexcept = default;
    Raster& operator=(Raster&&) noexcept = default;
    Raster(const Raster&) = delete;
    Raster& operator=(const Raster&) = delete;

    Raster clone() const;

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    std::size_t pixelCount() const { return std::size_t(width_) * std::size_t(height_); }
    std::size_t byteCount() const { return pixelCount() * sizeof(Pixel); }

    Pixel* data() { return pixels_.get(); }
    const Pixel* data() const { return pixels_.get(); }
    Pixel* row(int y) { return pixels_.get() + std::size_t(y) * std::size_t(width_); }
    const Pixel* row(int y) const { return pixels_.get() + std::size_t(y) * std::size_t(width_); }
    Pixel& at(int x, int y) { return row(y)[x]; }
    Pixel at(int x, int y) const { return row(y)[x]; }

    void fill(Pixel value);

  private:
    struct FreeDeleter {
        void operator()(Pixel* p) const noexcept;
    };
    std::unique_ptr<Pixel[], FreeDeleter> pixels_;
    int width_ = 0;
    int height_ = 0;
};

/// True when both rasters have the same size and the same colour in every pixel (fourth byte
/// ignored).
bool sameRgb(const Raster& a, const Raster& b);

/// A block of `bytes` on a 2 MiB boundary, asked to be backed by 2 MiB pages where the system
/// offers them (a fresh block costs a page fault on the first touch of each of its pages: 512
/// times fewer of them). Null when memory runs out; released with std::free. For blocks of many
/// megabytes: a small one gains nothing and wastes most of a page.
void* hugePageBlock(std::size_t bytes);

}  // namespace zorvane
