// One input cut in photo mode (--photo): the photo library's cut-out, turned into the files the
// command line asks for.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "OutputPlan.h"
#include "OutputWriter.h"
#include "Raster.h"

namespace zorvane::cli {

struct PhotoJobResult {
    enum class Status { Done, Failed, Stopped } status = Status::Stopped;
    std::string failure;               ///< for Failed: in English, without the input's name
    bool outOfMemory = false;          ///< for Failed: for want of memory (worth another try)
    std::vector<std::string> notes;    ///< what the stages found, one line each (for -v)
    std::vector<PendingFile> pending;  ///< for Done: the files to write; they own their images
};

/// Cuts `photo` against `plate` with the photo mode's settings from `options` and prepares
/// `input`'s outputs: a .png result is the cut-out with straight alpha (colour un-mixed), a .bmp
/// result the figure over black; the matte is the soft alpha as grey. A plate of another size
/// than the photo fails, naming both sizes. A .tif or .webp result holds the same as the .png,
/// at --depth 16 (PNG, TIFF) with the photo mode's 16-bit alpha, and gets the profile `icc`.
PhotoJobResult photoJob(const CliOptions& options, const PlannedInput& input, const Raster& photo,
                        const Raster& plate, const std::atomic<bool>& stop,
                        const std::string& icc = {});

/// The photo mode's threshold shift for -t's text (0 when absent): the number as typed, in units
/// of the measured noise.
double photoThresholdShift(const std::string& toleranceText);

}  // namespace zorvane::cli
