// Small images made by the tests themselves.
#pragma once

#include <memory>
#include <random>

#include "Raster.h"
#include "WorkImage.h"

namespace zorvane::test {

inline std::shared_ptr<const Raster> solid(int w, int h, Pixel p) {
    return std::make_shared<const Raster>(w, h, p);
}

/// A w x h image of seeded random colours (fourth byte 0xFF, as decoded images have it).
inline std::shared_ptr<const Raster> noise(int w, int h, unsigned seed) {
    Raster r = Raster::uninitialized(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) r.at(x, y) = Pixel(rng()) | 0xFF000000u;
    return std::make_shared<const Raster>(std::move(r));
}

/// `base` with the rectangle [x0, x1) x [y0, y1) painted `p`.
inline std::shared_ptr<const Raster> withPatch(const Raster& base, int x0, int y0, int x1, int y1,
                                               Pixel p) {
    Raster r = base.clone();
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) r.at(x, y) = p;
    return std::make_shared<const Raster>(std::move(r));
}

}  // namespace zorvane::test
