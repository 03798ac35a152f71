// Image sequences named by a printf pattern, as cameras and renderers number them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::video {

/// A file name pattern with one number in it: "frame_%04d.png" (zero-padded to four digits)
/// or "frame_%d.png" (no padding); "%%" stands for a percent sign.
struct FramePattern {
    std::filesystem::path folder;
    std::string prefix;
    std::string suffix;
    int width = 0;  ///< digits of zero padding; 0 for none
};

/// The pattern in `path`'s file name, or nothing when the name holds no "%d"/"%0Nd" (or holds
/// more than one, or another conversion).
std::optional<FramePattern> parseFramePattern(const std::filesystem::path& path);

/// The files that exist for `pattern`, in the order of their numbers. A number written with
/// other padding than the pattern's ("frame_7.png" for "%04d") does not match.
std::vector<std::filesystem::path> expandFramePattern(const FramePattern& pattern);

}  // namespace zorvane::video
