#include "Raster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zorvane {

void Raster::FreeDeleter::operator()(Pixel* p) const noexcept { std::free(p); }

Raster Raster::uninitialized(int width, int height) {
    Raster r;
    if (width == 0 || height == 0) return r;
    if (!fitsDataModel(width, height))
        throw std::length_error("raster size outside the data model");
    // malloc rather than new[]: large blocks come straight from fresh zero pages and are not
    // touched twice, which matters for 100-megapixel images.
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * sizeof(Pixel);
    // A fresh block costs a page fault on the first touch of each page: 23 000 of them for a
    // 24-megapixel image in 4 KiB pages, which took four times as long as an extraction pass.
    // Huge pages only for blocks that malloc would map fresh from the system every time (from
    // 32 MiB on); smaller ones it recycles from its heap without any fault, which huge pages
    // would only slow.
    void* block = bytes >= (std::size_t(32) << 20) ? hugePageBlock(bytes) : std::malloc(bytes);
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

void* hugePageBlock(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) return nullptr;
    madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
    return block;
#else
    return std::malloc(bytes);
#endif
}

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
