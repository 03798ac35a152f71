// A clean plate made from several frames of a locked-off clip: the per-pixel median.
#pragma once

#include <cstdint>
#include <vector>

#include "Raster.h"

namespace zorvane::video {

/// The per-pixel, per-channel median of `frames` (all of one size, at least one): a figure
/// that covers a pixel in fewer than half of the frames is gone from it. With an even count
/// the lower of the two middle values is taken, so every channel value is one that occurs.
/// The fourth byte is 0. Spread over `threads` threads (0: one per core).
Raster medianPlate(const std::vector<const Raster*>& frames, unsigned threads = 0);

/// Chooses which frames of a run to keep for a median while the run is read once, without
/// knowing its length: evenly spaced, at most `capacity` of them and more than half that many
/// once the run is long enough. Frames are offered in order, numbered from 0.
class FrameSampler {
  public:
    /// `expected`: the run's length when known (0: unknown), to start with the right spacing.
    FrameSampler(std::size_t capacity, std::int64_t expected);
    /// True when frame `n` is to be kept. Afterwards the caller drops every kept frame for which
    /// keeps() turned false.
    bool offer(std::int64_t n);
    /// True while frame `n`, kept earlier, is still one of the chosen ones.
    bool keeps(std::int64_t n) const { return n % step_ == 0; }
    std::int64_t step() const { return step_; }

  private:
    std::size_t capacity_;
    std::size_t kept_ = 0;
    std::int64_t step_ = 1;
};

}  // namespace zorvane::video
