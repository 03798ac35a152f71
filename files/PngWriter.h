// PNG files written with the deflate work spread over the cores.
#pragma once

#include <string>

#include "ImageLayout.h"
#include "NativeFile.h"

namespace zorvane::files {

struct PngSettings {
    /// Deflate with run-length matches only (zlib's Z_RLE): on the filtered rows of a photo or
    /// a cut-out, where long runs are what repeats, as small as full matching at level 4 and
    /// several times faster. false: full matching (Z_FILTERED) at `level`.
    bool runLength = true;
    /// zlib's compression level, 1 (fastest) to 9; only for full matching.
    int level = 6;
    /// Threads that compress; 0: one per core.
    int threads = 0;
};

/// Writes `image` (8 or 16 bits, 1 to 4 channels, straight alpha) as one PNG file to `sink`: the
/// signature, IHDR, iCCP when the image has a profile, IDAT, IEND. The rows are cut into bands;
/// each band is filtered (the filter chosen per row by the least sum of absolute differences)
/// and deflated by its own thread into a piece of a single zlib stream. Returns false with a
/// reason in English when the image cannot be written or the sink refuses bytes.
bool writePng(const OutputImage& image, const detail::ByteSink& sink, std::string& error,
              const PngSettings& settings = {});

}  // namespace zorvane::files
