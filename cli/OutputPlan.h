// Where each input's outputs go, decided before any file is read or written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "OutputFormat.h"

namespace zorvane::cli {


struct OutputTarget {
    std::filesystem::path path;
    ImageFormat format = ImageFormat::Bmp;
};

struct PlannedInput {
    std::filesystem::path character;
    OutputTarget result;
    std::optional<OutputTarget> matte;
    /// Non-empty when the input is refused before it is read (its outputs would overwrite an
    /// input or another input's output): the reason, in English, without the input's name.
    std::string refusal;
};

struct OutputPlan {
    std::vector<PlannedInput> inputs;
    /// Folders to create before the first output is written (the -o or --matte folder).
    std::vector<std::filesystem::path> folders;
    /// Non-empty for a usage error (an output path that cannot serve as asked).
    std::string usageError;
};

/// Plans the outputs for `options`. With one character image -o (and --matte) name a file,
/// unless they name an existing folder or end in a separator; with several they name a folder,
/// and each output is named after its input's file name without the last extension. Outputs
/// are checked against every input and against each other, so no input and no earlier output
/// is ever overwritten; symbolic links are followed for the comparison.
OutputPlan planOutputs(const CliOptions& options);

/// The format of a file output named `path` (.bmp .png .tif .tiff .webp in any case), or nothing.
std::optional<ImageFormat> formatOfName(const std::filesystem::path& path);

/// A path for messages: the bytes the user gave, with control characters and bytes that are not
/// UTF-8 escaped (see escapeForMessage).
std::string displayPath(const std::filesystem::path& path);

}  // namespace zorvane::cli
