// The command line of zorvane-cli: what it accepts and the texts it answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OutputFormat.h"

namespace zorvane::cli {

/// The largest tolerance and merge percentage accepted, as the window's fields accept them.
inline constexpr int kMaxTolerance = 64;
inline constexpr int kMaxMerge = 50;
/// The largest number of parallel jobs accepted by -j.
inline constexpr int kMaxJobs = 1024;

/// What the command line asks for. Paths are kept as the bytes they were given in.
struct CliOptions {
    std::string background;
    std::string output;
    std::optional<std::string> matte;
    /// The texts of -t and -m exactly as given (empty when absent); the run converts them with
    /// the same rule as the window's fields, so the same text gives the same result.
    std::string toleranceText;
    std::string mergeText;
    bool samePart = false;
    bool alpha = false;
    bool quiet = false;
    int jobs = 0;  ///< 0: one per core
    FormatOptions format;  ///< --format, --depth, --premultiplied, --quality
    /// Photo mode (--photo): a soft-edged cut-out from a photograph and its clean plate; -t then
    /// shifts the noise-derived thresholds instead of setting a tolerance.
    bool photo = false;
    bool keepShadows = false;  ///< --shadows keep (photo mode)
    bool verbose = false;      ///< -v: what the photo mode's stages found, per input
    std::vector<std::string> characters;

    // Clips (see VideoRun.h): a plate from frames of a clip, numbered from 1.
    std::int64_t plateFirst = 0;  ///< --plate-frames A-B: A (0 when not given)
    std::int64_t plateLast = 0;   ///< B
    bool plateMedian = false;     ///< --plate-median
    bool clip = false;            ///< --clip: the one input is a clip (an animated GIF)
    bool audio = false;           ///< --audio: copy the clip's audio into a clip output
    std::string fpsText;          ///< --fps N for an image sequence written as a clip
};

enum class ParseStatus { Run, Help, Version, UsageError };

struct ParseResult {
    ParseStatus status = ParseStatus::UsageError;
    CliOptions options;  ///< complete only for Run
    std::string error;   ///< for UsageError: one line, without the program name
};

/// Parses the arguments that follow the program name. Accepts short options (grouped flags,
/// "-t5" or "-t 5"), long options ("--tolerance=5" or "--tolerance 5") and "--" before
/// operands. Checks everything that needs no file system: required options present, numbers
/// well-formed and in range, at least one character image.
ParseResult parseCommandLine(const std::vector<std::string>& args);

/// True when `text` is a number whose value, rounded half to even, is at most `maximum`: the
/// rule of the window's numeric fields (negative values stand, however large).
bool acceptsSetting(std::string_view text, int maximum);

/// The one-line synopsis.
std::string usageLine();
/// The full --help text.
std::string helpText();
/// The --version text.
std::string versionText();

}  // namespace zorvane::cli
