#include "Raster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace zorvane {

void Raster::FreeDeleter::operator()(Pixel* p) const noexcept { std::free(p); }

Raster Raster::uninitialized(int width, int height) {
    Raster r;
    if (width == 0 || height == 0) return r;
    if (!fitsDataModel(width, height))
        throw std::length_error("raster size outside the data model");
    // malloc rather than new[]: large blocks come straight from fresh zero pages and are not
    // touched twice, which matters for 100-megapixel images.
    void* block = std::malloc(std::size_t(width) * std::size_t(height) * sizeof(Pixel));
    if (!block) throw std::bad_alloc();
    r.pixels_.reset(static_cast<Pixel*>(block));
    r.width_ = width;
    r.height_ = height;
    return r;
}

Raster::Raster(int width, int height, Pixel fillValue) {
    *this = uninitialized(width, height);
    fill(fillValue);
}

Raster Raster::clone() const {
    Raster r = uninitialized(width_, height_);
    if (!empty()) std::memcpy(r.data(), data(), byteCount());
    return r;
}

void Raster::fill(Pixel value) { std::fill_n(data(), pixelCount(), value); }

bool sameRgb(const Raster& a, const Raster& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    const Pixel* pa = a.data();
    const Pixel* pb = b.data();
    for (std::size_t i = 0, n = a.pixelCount(); i < n; ++i) {
        if (((pa[i] ^ pb[i]) & kRgbMask) != 0) return false;
    }
    return true;
}

}  // namespace zorvane
