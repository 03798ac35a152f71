#include "Raster.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zorvane {

namespace {

// Asks the kernel to back a large block with huge pages. Every fresh page of a block is zeroed
// and mapped on first touch; with 4 KiB pages a 24-megapixel image takes 23 000 page faults,
// which on a virtual machine cost more than the pixel work itself. Advice only: where huge
// pages are off or unavailable nothing changes.
void adviseHugePages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (bytes < 4 * kHuge) return;
    std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace

void Raster::FreeDeleter::operator()(Pixel* p) const noexcept { std::free(p); }

Raster Raster::uninitialized(int width, int height) {
    Raster r;
    if (width == 0 || height == 0) return r;
    if (!fitsDataModel(width, height))
        throw std::length_error("raster size outside the data model");
    // malloc rather than new[]: large blocks come straight from fresh zero pages and are not
    // touched twice, which matters for 100-megapixel images.
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * sizeof(Pixel);
    void* block = nullptr;
#if defined(__linux__)
    // Large blocks start on a 2 MiB boundary, so that huge pages can back all of them.
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    if (bytes >= 4 * kHugePage) {
        if (posix_memalign(&block, kHugePage, bytes) != 0) block = nullptr;
    } else {
        block = std::malloc(bytes);
    }
#else
    block = std::malloc(bytes);
#endif
    if (!block) throw std::bad_alloc();
    adviseHugePages(block, bytes);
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
