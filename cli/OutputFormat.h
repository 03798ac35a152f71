// The output formats of zorvane-cli: which format a name asks for, the options that shape the
// file (--format, --depth, --premultiplied, --quality), and the image each output file gets.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ImageLayout.h"
#include "Raster.h"

namespace zorvane::cli {

enum class ImageFormat { Bmp, Png, Tiff, Webp };

/// What the format options ask for.
struct FormatOptions {
    std::optional<ImageFormat> folderFormat;  ///< --format: the format of files in a folder
    int depth = 8;                            ///< --depth: bits per sample, 8 or 16
    bool premultiplied = false;               ///< --premultiplied: associated alpha
    std::optional<int> quality;               ///< --quality: lossy WebP at this quality
};

/// The format a file name's extension asks for (.bmp .png .tif .tiff .webp, any case).
std::optional<ImageFormat> formatOfExtension(const std::filesystem::path& path);
/// The extension a folder output gets for `format`, with its dot.
std::string extensionFor(ImageFormat format);
/// The format's name in messages ("PNG").
std::string formatName(ImageFormat format);
/// True when the format can carry transparency.
bool hasAlphaChannel(ImageFormat format);

/// Applies the value of the format option `longName` ("format", "depth", "quality"); returns an
/// error line (without the option's spelling) or an empty string.
std::string applyFormatOption(std::string_view longName, const std::string& value,
                              FormatOptions& options);

/// The usage error, if any, of asking for `format` as the result's format with `options`; empty
/// when they go together.
std::string checkFormatOptions(ImageFormat format, const FormatOptions& options);

/// The refusal, if any, of writing a picture of w x h in `format` (WebP's size limit); empty
/// when it can be written.
std::string sizeRefusal(ImageFormat format, int width, int height);

/// The image a result file gets: the cut-out's pixels, opaque or with alpha (kept pixels opaque,
/// others transparent black), at `options.depth` bits. At 16 bits a kept pixel takes the
/// character's own 16-bit colour when `deep` holds it (same size), otherwise 8 bits widened.
/// `key` is needed with `alpha` or `deep`. The rasters are kept alive by the image.
files::OutputImage resultImage(std::shared_ptr<const Raster> result,
                               std::shared_ptr<const Raster> key,
                               std::shared_ptr<const files::DeepPixels> deep, bool alpha,
                               bool samePart, const FormatOptions& options, std::string icc);

/// The image a soft-edged cut-out's file gets (the photo mode's result): `cutout` holds straight
/// colour with alpha in the fourth byte; at 16 bits `alpha16` (one value per pixel, when given)
/// supplies the alpha at full precision. With `options.premultiplied` the colour is multiplied by
/// the alpha (rounded), for a format that can declare it.
files::OutputImage softImage(std::shared_ptr<const Raster> cutout,
                             std::shared_ptr<const std::vector<std::uint16_t>> alpha16,
                             const FormatOptions& options, std::string icc);

/// The soft cut-out's alpha as an 8-bit grey image (the photo mode's matte).
files::OutputImage softMatteImage(std::shared_ptr<const Raster> cutout);

/// The image a matte file gets: the key in grey, 8 bits.
files::OutputImage matteImage(std::shared_ptr<const Raster> key);

}  // namespace zorvane::cli
