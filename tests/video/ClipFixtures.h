// Small clips made by the tests with FFmpeg's libraries, and clips read back through them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Raster.h"

namespace zorvane::video::test {

/// A picture that is not flat (a gradient), so that a cut has something to compare.
Raster background(int w, int h);
/// `background` with a square of side `side` in a colour far from it, its corner at (x, y).
Raster withSquare(const Raster& bg, int x, int y, int side);

struct ClipRecipe {
    std::string container = "nut";  ///< the muxer's name
    std::string codec = "ffv1";     ///< lossless, so that frames come back exactly
    int rateNum = 30;
    int rateDen = 1;
    int gop = 4;  ///< frames from one keyframe to the next
    bool audio = false;  ///< a PCM audio stream beside the video
    bool video = true;
    int audioSeconds = 1;
    double rotation = 0;  ///< degrees players turn the picture (display matrix), 0 for none
    /// The frames, in order; their sizes may differ (with a codec that allows it, "png").
    std::vector<Raster> frames;
};

/// Writes `recipe` to `path`; throws std::runtime_error on any failure of the libraries.
void makeClip(const std::filesystem::path& path, const ClipRecipe& recipe);

struct ReadBack {
    bool opened = false;
    int timeBaseNum = 0, timeBaseDen = 0;
    int rateNum = 0, rateDen = 0;
    std::vector<std::int64_t> pts;
    std::vector<double> seconds;
    std::vector<Raster> frames;  ///< blue, green, red, alpha
    int decodeErrors = 0;
    std::string pixelFormat;  ///< of the stored video
    std::string codec;
    bool hasAudio = false;
    std::string audioCodec;
    std::int64_t audioPackets = 0;
    double audioSeconds = 0;  ///< end of the last audio packet
    double rotation = 0;      ///< from the video's display matrix
};

/// Reads every frame of `path` back; `decoder` names the video decoder (nullptr: the default;
/// "libvpx-vp9" reads VP9's alpha).
ReadBack readClip(const std::filesystem::path& path, const char* decoder = nullptr);

/// Copies `from`'s video packets unchanged into a new file `to` (same container), leaving out
/// the first `drop` (the container is guessed from `to`'s name): a clip cut by copying
/// packets, which need not begin on a keyframe.
void copyClip(const std::filesystem::path& from, const std::filesystem::path& to, int drop);

/// Where in `path`'s file the video packet `n` (from 0) begins, and its size.
std::pair<std::int64_t, int> packetPlace(const std::filesystem::path& path, int n);

}  // namespace zorvane::video::test
