// One character image cut out against the background: the window's extraction run, driven by
// the command line's settings instead of the window's fields.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <QImage>

#include "Raster.h"

namespace zorvane::cli {

struct CutSettings {
    std::string toleranceText;  ///< as typed; converted by the run like the window's field
    std::string mergeText;
    bool samePart = false;
};

struct CutOutResult {
    enum class Status { Done, OutOfMemory, Stopped } status = Status::Stopped;
    std::shared_ptr<const Raster> result;  ///< the result image, as the window shows it
    std::shared_ptr<const Raster> key;     ///< the key image, when asked for
    std::string error;                     ///< for OutOfMemory: in English, with the size
};

/// Runs the extraction on `character` against `background` with `settings`, exactly as the
/// window program runs it, so the result is pixel for pixel the window's. Keeps the key image
/// (black where the images agree, white where they differ) when `keepKey`. Stops early, with
/// Status::Stopped, once `stop` is set.
CutOutResult cutOut(std::shared_ptr<const Raster> character,
                    std::shared_ptr<const Raster> background, const CutSettings& settings,
                    bool keepKey, const std::atomic<bool>& stop);

/// True for a key pixel whose result pixel is the character's own: white (differing) normally,
/// black (agreeing) when the matching part is kept.
inline bool isKept(Pixel key, bool samePart) {
    return (key & kRgbMask) == (samePart ? 0u : kRgbMask);
}

/// The cut-out with transparency: kept pixels opaque in the result's colour, all others
/// transparent black. Both rasters of the same size. Throws std::bad_alloc when memory runs out.
QImage alphaImage(const Raster& result, const Raster& key, bool samePart);

/// `raster` as an opaque QImage sharing its pixels (no copy); valid while `raster` lives.
QImage wrapOpaque(const Raster& raster);

}  // namespace zorvane::cli
