/*
 * Turns option words and file extensions into formats, checks that a format can hold what the
 * options ask for, and describes the pictures that the encoders read. The picture functions
 * convert no pixels themselves: they set a size, a channel count and a depth, and store a row
 * callback that fills one output line from the rasters when it is called. The callbacks capture
 * shared pointers, so the rasters live as long as the image. encodedWrite then binds such an image
 * to its format and returns the function that writes it to a sink.
 */
#include "OutputFormat.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "CutOut.h"
#include "FormatCodecs.h"
#include "NativeFile.h"
#include "OutputWriter.h"
#include "PngWriter.h"

namespace zorvane::cli {

namespace fs = std::filesystem;

namespace {

// Shifts only A to Z, so the result does not depend on the locale and the bytes of non-ASCII UTF-8
// characters pass through unchanged.
std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return s;
}

// Serves both the value of --format and an extension without its dot, so the two accept the same
// spellings in any case.
std::optional<ImageFormat> formatOfWord(const std::string& word) {
    const std::string w = lowerAscii(word);
    if (w == "bmp") return ImageFormat::Bmp;
    if (w == "png") return ImageFormat::Png;
    if (w == "tif" || w == "tiff") return ImageFormat::Tiff;
    if (w == "webp") return ImageFormat::Webp;
    return std::nullopt;
}

// Accepts the text only if the number uses all of it: "90" gives 90, while "90%" stops at the
// percent sign and gives nothing. Empty text, a leading space or plus sign, and a value too large
// for int are refused as well.
std::optional<int> wholeNumber(std::string_view text) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ImageFormat> formatOfExtension(const fs::path& path) {
    const std::string ext = path.extension().string();
    // extension() includes the dot, so a name without an extension gives "" and one that ends in a
    // dot gives "."; neither leaves a word to look up.
    if (ext.size() < 2) return std::nullopt;
    return formatOfWord(ext.substr(1));
}

std::string extensionFor(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bmp:
            return ".bmp";
        case ImageFormat::Png:
            return ".png";
        case ImageFormat::Tiff:
            return ".tif";
        case ImageFormat::Webp:
            return ".webp";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return ".bmp";
}

std::string formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bmp:
            return "BMP";
        case ImageFormat::Png:
            return "PNG";
        case ImageFormat::Tiff:
            return "TIFF";
        case ImageFormat::Webp:
            return "WebP";
    }
    return "BMP";
}

bool hasAlphaChannel(ImageFormat format) { return format != ImageFormat::Bmp; }

// Stores a value only after it has passed its check, so a refused one leaves `options` as it was.
// The error text begins after the option's name, which the caller has to put in front.
std::string applyFormatOption(std::string_view longName, const std::string& value,
                              FormatOptions& options) {
    if (longName == "format") {
        const std::optional<ImageFormat> f = formatOfWord(value);
        if (!f) return "needs bmp, png, tif, tiff or webp, not '" + value + "'";
        options.folderFormat = f;
        return {};
    }
    if (longName == "depth") {
        const std::optional<int> d = wholeNumber(value);
        if (!d || (*d != 8 && *d != 16)) return "needs 8 or 16, not '" + value + "'";
        options.depth = *d;
        return {};
    }
    if (longName == "quality") {
        const std::optional<int> q = wholeNumber(value);
        if (!q || *q < 0 || *q > 100) return "needs a whole number from 0 to 100, not '" + value + "'";
        options.quality = q;
        return {};
    }
    return "internal error: not a format option";
}

// Reports the first conflict only. The test of quality is for its presence, not its value, so even
// a quality of 0 is refused for a format other than WebP.
std::string checkFormatOptions(ImageFormat format, const FormatOptions& options) {
    const std::string name = formatName(format);
    if (options.premultiplied && format != ImageFormat::Tiff)
        return "--premultiplied: " + name +
               " cannot mark alpha as premultiplied; write TIFF (.tif) for that";
    if (options.depth == 16 && format != ImageFormat::Png && format != ImageFormat::Tiff)
        return "--depth 16: " + name + " holds 8 bits a sample; write PNG or TIFF for 16";
    if (options.quality && format != ImageFormat::Webp)
        return "--quality applies to WebP output only, and the output is " + name;
    return {};
}

// One side over the limit is enough for a refusal; a side exactly at the limit passes.
std::string sizeRefusal(ImageFormat format, int width, int height) {
    if (format == ImageFormat::Webp &&
        (width > files::kMaxWebpSide || height > files::kMaxWebpSide)) {
        return "the image is " + std::to_string(width) + "x" + std::to_string(height) +
               ", larger than WebP allows (" + std::to_string(files::kMaxWebpSide) +
               " pixels a side)";
    }
    return {};
}

// `result` must not be null, and with `alpha` neither may `key`, because the row callbacks read
// both without a test.
files::OutputImage resultImage(std::shared_ptr<const Raster> result,
                               std::shared_ptr<const Raster> key,
                               std::shared_ptr<const files::DeepPixels> deep, bool alpha,
                               bool samePart, const FormatOptions& options, std::string icc) {
    files::OutputImage image;
    image.width = result->width();
    image.height = result->height();
    image.channels = alpha ? 4 : 3;
    image.depth = options.depth;
    // Every pixel is opaque or fully transparent (colour 0), so the samples are the same either
    // way; the flag only says what the file declares.
    image.premultiplied = alpha && options.premultiplied;
    // A profile travels only where it describes the output's colours: an RGB one (a grey
    // input's grey profile would make the RGB file invalid, and readers drop it).
    if (icc.size() >= 20 && icc.compare(16, 4, "RGB ") == 0) image.icc = std::move(icc);
    // The row callback indexes the deep pixels with the result's x and y, so another size would
    // read the wrong samples, and without a key it cannot tell which pixels are kept. Dropping the
    // pointer here, before the callback copies it, makes such pixels fall back to widened 8-bit
    // colour.
    if (deep && (deep->width != image.width || deep->height != image.height || !key)) deep.reset();
    // A local copy for the callbacks to capture, since they outlive this function and cannot refer
    // to `image`.
    const int channels = image.channels;
    if (image.depth == 8) {
        image.row = [result, key, alpha, samePart, channels](int y, void* out) {
            const Pixel* r = result->row(y);
            const Pixel* k = alpha ? key->row(y) : nullptr;
            auto* o = static_cast<std::uint8_t*>(out);
            for (int x = 0; x < result->width(); ++x, o += channels) {
                const Pixel p = r[x];
                // With alpha there are 4 channels, so 4 bytes clear the whole pixel. The loop
                // header still advances `o` after the continue.
                if (alpha && !isKept(k[x], samePart)) {
                    std::memset(o, 0, 4);
                    continue;
                }
                o[0] = std::uint8_t(redOf(p)), o[1] = std::uint8_t(greenOf(p)),
                o[2] = std::uint8_t(blueOf(p));
                if (alpha) o[3] = 0xFF;
            }
        };
    } else {
        image.row = [result, key, deep, alpha, samePart, channels](int y, void* out) {
            const Pixel* r = result->row(y);
            const Pixel* k = key ? key->row(y) : nullptr;
            const std::uint16_t* d = deep ? deep->row(y) : nullptr;
            auto* o = static_cast<std::uint16_t*>(out);
            for (int x = 0; x < result->width(); ++x, o += channels) {
                // Without alpha a pixel outside the kept part is still written, but from the 8-bit
                // result: the deep pixels hold the character's colour, not that of what lies
                // behind it.
                const bool kept = k && isKept(k[x], samePart);
                if (alpha && !kept) {
                    o[0] = o[1] = o[2] = o[3] = 0;
                    continue;
                }
                if (d && kept) {
                    // Deep pixels have three samples each, so x = 2 reads samples 6, 7 and 8.
                    o[0] = d[x * 3], o[1] = d[x * 3 + 1], o[2] = d[x * 3 + 2];
                } else {
                    const Pixel p = r[x];
                    // Multiplying by 257 repeats the byte in both halves and maps the full range
                    // exactly: 255 becomes 65535 and 128 (0x80) becomes 32896 (0x8080).
                    o[0] = std::uint16_t(redOf(p) * 257), o[1] = std::uint16_t(greenOf(p) * 257),
                    o[2] = std::uint16_t(blueOf(p) * 257);
                }
                if (alpha) o[3] = 0xFFFF;
            }
        };
    }
    return image;
}

files::OutputImage softImage(std::shared_ptr<const Raster> cutout,
                             std::shared_ptr<const std::vector<std::uint16_t>> alpha16,
                             const FormatOptions& options, std::string icc) {
    files::OutputImage image;
    image.width = cutout->width();
    image.height = cutout->height();
    image.channels = 4;
    image.depth = options.depth;
    image.premultiplied = options.premultiplied;
    // An ICC header names its colour space in bytes 16 to 19, so a profile needs at least 20 bytes
    // to be judged; a shorter or non-RGB one is left out.
    if (icc.size() >= 20 && icc.compare(16, 4, "RGB ") == 0) image.icc = std::move(icc);
    // The 16-bit alpha is read by pixel position, so a plane with another number of values is
    // dropped and the cut-out's own 8-bit alpha is widened instead.
    if (alpha16 && alpha16->size() != cutout->pixelCount()) alpha16.reset();
    const bool premultiply = options.premultiplied;
    if (image.depth == 8) {
        image.row = [cutout, premultiply](int y, void* out) {
            const Pixel* c = cutout->row(y);
            auto* o = static_cast<std::uint8_t*>(out);
            for (int x = 0; x < cutout->width(); ++x, o += 4) {
                const unsigned a = c[x] >> 24;
                const auto scale = [&](unsigned v) {
                    // Adding 127 before the division rounds to the nearest value: colour 201 at
                    // alpha 128 gives (25728 + 127) / 255 = 101, where plain division would give
                    // 100. Alpha 255 leaves the colour unchanged.
                    return std::uint8_t(premultiply ? (v * a + 127) / 255 : v);
                };
                o[0] = scale(redOf(c[x])), o[1] = scale(greenOf(c[x])), o[2] = scale(blueOf(c[x]));
                o[3] = std::uint8_t(a);
            }
        };
    } else {
        image.row = [cutout, alpha16, premultiply](int y, void* out) {
            const Pixel* c = cutout->row(y);
            // The alpha plane has no row padding, so row y starts at y times the width.
            const std::uint16_t* a16 =
                alpha16 ? alpha16->data() + std::size_t(y) * std::size_t(cutout->width()) : nullptr;
            auto* o = static_cast<std::uint16_t*>(out);
            for (int x = 0; x < cutout->width(); ++x, o += 4) {
                // Both sources end on the scale 0 to 65535, so the scaling below need not know
                // which one was used.
                const std::uint32_t a = a16 ? a16[x] : (c[x] >> 24) * 257u;
                const auto scale = [&](unsigned v8) {
                    const std::uint32_t v = v8 * 257u;
                    // The colour is widened before it is multiplied, so the product keeps 16-bit
                    // precision. Half of the divisor is added to round, as in the 8-bit branch.
                    return std::uint16_t(premultiply ? (std::uint64_t(v) * a + 32767) / 65535 : v);
                };
                o[0] = scale(redOf(c[x])), o[1] = scale(greenOf(c[x])), o[2] = scale(blueOf(c[x]));
                o[3] = std::uint16_t(a);
            }
        };
    }
    return image;
}

// Reads the same top byte that softImage uses as its 8-bit alpha, so the matte agrees with an
// 8-bit cut-out sample for sample.
files::OutputImage softMatteImage(std::shared_ptr<const Raster> cutout) {
    files::OutputImage image;
    image.width = cutout->width();
    image.height = cutout->height();
    image.channels = 1;
    image.depth = 8;
    image.row = [cutout](int y, void* out) {
        const Pixel* c = cutout->row(y);
        auto* o = static_cast<std::uint8_t*>(out);
        for (int x = 0; x < cutout->width(); ++x) o[x] = std::uint8_t(c[x] >> 24);
    };
    return image;
}

// Takes its size from the key alone and needs no result raster.
files::OutputImage matteImage(std::shared_ptr<const Raster> key) {
    files::OutputImage image;
    image.width = key->width();
    image.height = key->height();
    image.channels = 1;
    image.depth = 8;
    image.row = [key](int y, void* out) {
        const Pixel* k = key->row(y);
        auto* o = static_cast<std::uint8_t*>(out);
        // The key is black or white; its green channel is its grey.
        for (int x = 0; x < key->width(); ++x) o[x] = std::uint8_t(greenOf(k[x]));
    };
    return image;
}

// The image is moved into the returned function, which owns it from then on and reads it without
// changing it. `quality` matters to WebP only, and an empty one is handed on as it is.
ImageEncode encodedWrite(ImageFormat format, files::OutputImage image, std::optional<int> quality) {
    return [format, image = std::move(image), quality](const ByteSink& sink, std::string& error) {
        switch (format) {
            case ImageFormat::Png:
                return files::writePng(image, sink, error);
            case ImageFormat::Tiff:
                return files::writeTiff(image, sink, error);
            case ImageFormat::Webp:
                return files::writeWebp(image, quality, sink, error);
            case ImageFormat::Bmp:
                break;
        }
        // BMP has no encoder here, so calling the function for it fails with a message and writes
        // nothing to the sink.
        error = "BMP is written by the BMP writer";
        return false;
    };
}

}  // namespace zorvane::cli
