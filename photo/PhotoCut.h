// The photo mode: a soft-edged cut-out of a figure from a photograph and a clean plate (the same
// scene without the figure), robust to what real photo pairs carry: sensor noise, JPEG, exposure
// and white-balance drift, a plate moved by a pixel or turned a little, the figure's shadow.
//
// Contract: pure functions on rasters. No Qt, no file, no global state; OpenCV is used inside
// and never appears in this interface. Safe to call from several threads at once on different
// inputs. The exact mode (engine/) does not depend on this library.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Raster.h"

namespace zorvane::photo {

enum class ShadowMode {
    Remove,  ///< a same-hue darkening of the plate is background
    Keep,    ///< a shadow becomes semi-transparent black, alpha from the darkening
};

struct PhotoSettings {
    /// Shifts every noise-derived threshold, in units of the measured noise (sigma): positive
    /// keeps less (stricter figure test), negative keeps more. 0 needs no tuning.
    double thresholdShift = 0.0;
    ShadowMode shadows = ShadowMode::Remove;
    /// Also fills PhotoResult::alpha16 (two bytes a pixel more); off for a caller that only
    /// uses the 8-bit cut-out. The cut-out is the same either way.
    bool alpha16 = true;
    /// The cut-out's colours multiplied by its alpha: the figure over black, as an opaque
    /// output shows it, each channel (c a + 127) / 255 of the straight colour c and alpha a.
    /// The alpha byte is kept.
    bool premultiplied = false;
};

struct PhotoResult {
    enum class Status { Done, Stopped, OutOfMemory } status = Status::Stopped;
    /// The cut-out, same size as the photo: each pixel's colour un-mixed from the plate
    /// (straight, unless PhotoSettings::premultiplied) with its alpha in the fourth byte (0
    /// transparent, 255 opaque). Pixels of alpha 0 are 0x00000000.
    Raster cutout;
    /// The same alpha at full precision, 0..65535, one value per pixel, rows top first; for
    /// 16-bit outputs; empty when PhotoSettings::alpha16 is off. alpha16[i] >> 8 need not equal
    /// the 8-bit alpha exactly (that is rounded).
    std::vector<std::uint16_t> alpha16;
    /// What the stages found, one line each, in English, for -v ("plate aligned: dx 1.02 dy
    /// -0.48 rot 0.19 deg scale 1.000", "plate kept as it is: no confident alignment", noise
    /// per channel, ...).
    std::vector<std::string> notes;
    std::string error;  ///< for OutOfMemory: in English, with the size
};

/// Cuts the figure out of `photo` against `plate`. Both rasters must have the same size (the
/// caller refuses other sizes with its own message; here that is an assert). Their fourth bytes
/// are ignored. Stops early with Status::Stopped once `stop` is set (checked between stages and
/// between bands of rows). Never throws: memory exhaustion gives Status::OutOfMemory.
PhotoResult cutPhoto(const Raster& photo, const Raster& plate, const PhotoSettings& settings,
                     const std::atomic<bool>* stop = nullptr);

}  // namespace zorvane::photo
