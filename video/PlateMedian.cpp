/*
 * Builds a median picture from equally sized frames by splitting the rows among threads, and picks
 * evenly spaced frames from a run of any length. The sampler holds only counts and a spacing, so
 * the caller stores the frames and discards those it no longer keeps.
 */
#include "PlateMedian.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace zorvane::video {

Raster medianPlate(const std::vector<const Raster*>& frames, unsigned threads) {
    assert(!frames.empty());
    const int w = frames.front()->width();
    const int h = frames.front()->height();
#ifndef NDEBUG
    for (const Raster* f : frames) assert(f->width() == w && f->height() == h);
#endif
    Raster out = Raster::uninitialized(w, h);
    const std::size_t n = frames.size();
    // Lower middle index: 2 for five frames, 1 for four.
    const std::size_t mid = (n - 1) / 2;

    // Each call writes only its own rows and has its own values buffer, so the threads need no
    // lock.
    auto rows = [&](int y0, int y1) {
        std::vector<std::uint8_t> values(n);
        for (int y = y0; y < y1; ++y) {
            Pixel* o = out.row(y);
            for (int x = 0; x < w; ++x) {
                Pixel p = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    for (std::size_t i = 0; i < n; ++i)
                        values[i] = std::uint8_t(frames[i]->row(y)[x] >> shift);
                    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid),
                                     values.end());
                    p |= Pixel(values[mid]) << shift;
                }
                o[x] = p;
            }
        }
    };
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // At least 16 rows per thread; a picture under 32 rows stays on the calling thread.
    threads = std::min<unsigned>(threads, unsigned(std::max(1, h / 16)));
    std::vector<std::thread> pool;
    // Bands meet without gaps: 100 rows on 3 threads split at 33 and 66, the calling thread taking
    // the first.
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(rows, int(std::int64_t(h) * t / threads),
                          int(std::int64_t(h) * (t + 1) / threads));
    rows(0, int(h / threads));
    for (std::thread& t : pool) t.join();
    return out;
}

FrameSampler::FrameSampler(std::size_t capacity, std::int64_t expected)
    : capacity_(std::max<std::size_t>(1, capacity)) {
    // Rounds up so the run fits: 1000 frames with capacity 300 give step 4, keeping 250.
    if (expected > 0)
        step_ = std::max<std::int64_t>(
            1, (expected + std::int64_t(capacity_) - 1) / std::int64_t(capacity_));
}

// The step can double even when the answer is false, so keeps() must be checked again after either
// result.
bool FrameSampler::offer(std::int64_t n) {
    if (n % step_ != 0) return false;
    if (kept_ == capacity_) {
        // Twice the spacing keeps every other frame kept so far.
        step_ *= 2;
        // Kept frames are 0, step, 2*step and so on, so the even positions survive, rounded up: of
        // 0 to 4, frames 0, 2 and 4 stay.
        kept_ = (kept_ + 1) / 2;
        if (n % step_ != 0) return false;
    }
    ++kept_;
    return true;
}

}  // namespace zorvane::video
