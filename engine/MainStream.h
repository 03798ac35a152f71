// Direct pixel access to a work image and the key-colour composite.
//
// A drawing surface in this engine is a reference to a work image: its current raster is read
// in full as w x h pixels and written back at (0, 0). The routines keep no state.
#pragma once

#include <cstdint>
#include <functional>

#include "Raster.h"
#include "WorkImage.h"

namespace zorvane {

/// A two-dimensional array of 32-bit pixels indexed (x, y) from 0, top row first, stored
/// contiguously x fastest: byte for byte a top-down 32-bit bitmap (blue, green, red, fourth).
/// Its size is read from the grid itself.
class PixelGrid {
  public:
    int width() const { return pixels_.width(); }
    int height() const { return pixels_.height(); }
    /// The upper bounds of the two indices (-1 for an empty grid).
    int upperBoundX() const { return pixels_.width() - 1; }
    int upperBoundY() const { return pixels_.height() - 1; }

    Pixel& operator()(int x, int y) { return pixels_.at(x, y); }
    Pixel operator()(int x, int y) const { return pixels_.at(x, y); }

    Raster& storage() { return pixels_; }
    const Raster& storage() const { return pixels_; }

    /// Re-dimensions to w x h, discarding what the grid held; the pixels are undefined until set.
    void redimension(int w, int h) { pixels_ = Raster::uninitialized(w, h); }

  private:
    Raster pixels_;
};

/// A rectangle record: left, top, right, bottom.
struct RectRecord {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

/// Called after each row of the threshold pass. Returns false when the pass must stop at once
/// (the window that started it is going away).
using RowYield = std::function<bool()>;

/// Copies the surface's whole current image into `grid`; returns the number of rows copied
/// (0 when the surface is empty or memory ran out; the grid is then empty).
std::int32_t GetPixelGrid(WorkImage& hdc, PixelGrid& grid);

/// Copies the whole grid onto the surface with its top-left pixel at (0, 0), clipped to the
/// surface; returns the number of rows transferred.
std::int32_t PutPixelGrid(WorkImage& hdc, PixelGrid& grid);

/// Like PutPixelGrid, but hands the grid's storage to the surface without copying when the
/// sizes agree (the grid is then empty). Falls back to the copy otherwise.
std::int32_t MovePixelGrid(WorkImage& hdc, PixelGrid& grid);

/// The rounded luminance (77 R + 150 G + 29 B) / 256 of a pixel, halves to even.
int luminance(Pixel p);

/// Turns columns x0.. x0+width-1 of rows y0.. y0+height-1 into black where the luminance is
/// below `threshold`, white elsewhere; the fourth byte is kept. A width (height) of 0 means up to
/// the last column (row). A rectangle reaching outside the grid is clipped to it. Calls `yield`
/// (when set) after each row; returns false when a yield asked to stop, true otherwise.
bool BinarizeGrid(PixelGrid& grid, std::int32_t threshold, std::int32_t x0, std::int32_t y0,
                  std::int32_t width, std::int32_t height, const RowYield& yield = {});

/// For every i < rect width, j < rect height, clipped to the three images:
/// dst(x + i, y + j) = src(x + i, y + j) where key(i, j) equals `color` exactly in red, green and
/// blue, otherwise key(i, j). `color` is a colour value with red in the low byte (0x00BBGGRR).
/// `dst` must be another work image than `src` and `key`.
void KeyColorBlt(WorkImage& dst, const WorkImage& src, const WorkImage& key, const RectRecord& rect,
                 std::int16_t x, std::int16_t y, std::uint32_t color);

/// A colour value (red in the low byte) as a pixel of our layout, fourth byte 0.
constexpr Pixel pixelFromColorValue(std::uint32_t color) {
    return makePixel(color & 0xFFu, (color >> 8) & 0xFFu, (color >> 16) & 0xFFu);
}

/// The largest weighted sum 77 R + 150 G + 29 B whose rounded luminance is below `threshold`,
/// or -1 when none is. Lets a pass test `sum <= limit` instead of rounding every pixel.
std::int32_t blackSumLimit(std::int32_t threshold);

}  // namespace zorvane
