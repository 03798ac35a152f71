// The size an input file claims, read from its header without decoding it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zorvane::cli {

struct ClaimedSize {
    std::int64_t width = 0;  ///< 0 when the header could not be read
    std::int64_t height = 0;
    /// True when the format decodes straight into the run's raster (BMP, JPEG): no second
    /// decoded copy exists at any time.
    bool decodesInPlace = false;
    bool known() const { return width > 0 && height > 0; }
};

/// Reads the header of `path` (a regular file only: a pipe or device is never opened, and
/// then nothing is known). Costs one open and a read of the first few kilobytes at most.
ClaimedSize probeClaimedSize(const std::filesystem::path& path);

}  // namespace zorvane::cli
