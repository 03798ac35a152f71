// The photo mode as the result window calls it: the two pictures in, a cut-out with soft alpha
// out, stoppable. A seam, so that tests can stand in a cutter whose timing they control.
#pragma once

#include <atomic>
#include <functional>

#include "PhotoCut.h"
#include "Raster.h"

namespace zorvane::ui {

/// Cuts the figure out of `photo` against `plate` (both the same size); returns early with
/// Status::Stopped once `stop` is set. Called on a worker thread, never on the window's.
using PhotoCutter = std::function<photo::PhotoResult(const Raster& photo, const Raster& plate,
                                                     const std::atomic<bool>* stop)>;

/// The photo mode of the photo library with its default settings (no tuning, shadows removed).
PhotoCutter defaultPhotoCutter();

}  // namespace zorvane::ui
