/*
 * Turns a picture file into an 8-bit opaque raster for the command-line tool, plus extras such as
 * the ICC profile, source depth and 16-bit pixels. The leading bytes, not the file name, pick the
 * route. TIFF and WebP are decoded to RGBA samples here and blended over the fill colour, while
 * the other formats go through decodeImageFile, after which PNG and JPEG files are read again for
 * their extras. Failures come back as an Intake holding a status, a user message and an English
 * reason, and running out of memory during the sniffed routes becomes one too.
 */
#include "FormatIntake.h"

#include <algorithm>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "FormatCodecs.h"
#include "NativeFile.h"
#include "WorkImage.h"

namespace zorvane::files {

namespace {

enum class Content { Tiff, Webp, Png, Jpeg, BmpOrGif, Other };

// `n` is the count of bytes really read, so a file shorter than a signature cannot match it.
// Lengths are passed explicitly because some signatures contain zero bytes, where a string
// comparison would stop.
Content sniff(const std::uint8_t* h, std::size_t n) {
    const auto starts = [&](const char* magic, std::size_t len, std::size_t at = 0) {
        return n >= at + len && std::memcmp(h + at, magic, len) == 0;
    };
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        return Content::Tiff;
    // Bytes 4 to 7 hold the RIFF size, which varies by file, so the two tags are compared
    // separately.
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Content::Webp;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return Content::Png;
    if (starts("\xFF\xD8\xFF", 3)) return Content::Jpeg;
    if (starts("BM", 2) || starts("GIF8", 4)) return Content::BmpOrGif;
    return Content::Other;
}

// Half the physical memory in bytes. Where the system gives no figure the result is UINT64_MAX, so
// the budget itself then refuses nothing.
std::uint64_t memoryBudget() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return std::uint64_t(pages) * std::uint64_t(pageSize) / 2;
#endif
    return UINT64_MAX;
}

Intake refusal(IntakeStatus status, const QString& message, const QString& reason) {
    Intake r;
    r.status = status;
    r.message = message;
    r.title = kReadErrorTitle;
    r.reason = reason;
    return r;
}

// The texts show the full claimed size, while the int fields are capped at INT32_MAX, since a
// 64-bit side could otherwise turn negative when narrowed.
Intake tooLarge(std::int64_t w, std::int64_t h) {
    Intake r = refusal(IntakeStatus::TooLarge,
                       QStringLiteral("画像が大きすぎて読み込めません（%1×%2）。").arg(w).arg(h),
                       QStringLiteral("image too large (%1x%2 pixels)").arg(w).arg(h));
    r.width = int(std::min<std::int64_t>(w, INT32_MAX));
    r.height = int(std::min<std::int64_t>(h, INT32_MAX));
    return r;
}

// Maps a decoder's failure to an Intake; `d.status` must not be Ok, which would fall into the
// default branch and be reported as damage. A size is quoted only if the decoder got far enough to
// learn both sides.
Intake failed(const DecodedSamples& d, const char* format) {
    switch (d.status) {
        case DecodedSamples::Status::TooLarge:
            if (d.width > 0 && d.height > 0) return tooLarge(d.width, d.height);
            return refusal(IntakeStatus::TooLarge, kDamagedMessage,
                           QString::fromStdString(d.reason));
        case DecodedSamples::Status::Unsupported:
            return refusal(IntakeStatus::Undecodable, kUnsupportedMessage,
                           QStringLiteral("a %1 layout that is not supported (%2)")
                               .arg(format, QString::fromStdString(d.reason)));
        default:
            return refusal(IntakeStatus::Undecodable, kDamagedMessage,
                           QStringLiteral("damaged or truncated %1 data (%2)")
                               .arg(format, QString::fromStdString(d.reason)));
    }
}

/// Channel c over the fill channel f at alpha a, all of `max` levels, rounded.
template <typename T>
T over(std::uint64_t c, std::uint64_t f, std::uint64_t a, std::uint64_t max, bool premultiplied) {
    // Premultiplied colour already contains its alpha, so only the fill is weighted; capping c at
    // a keeps an inconsistent sample from exceeding full level. Adding max / 2 rounds to nearest:
    // straight c = 200, f = 255, a = 128, max = 255 gives (25600 + 32385 + 127) / 255 = 227.
    const std::uint64_t v = premultiplied ? (std::min(c, a) * max + f * (max - a) + max / 2) / max
                                          : (c * a + f * (max - a) + max / 2) / max;
    return T(std::min(v, max));
}

// Scales by 255 / 65535 with rounding, rather than dropping the low byte: 128 becomes 0, 129
// becomes 1 and 65535 becomes 255.
unsigned to8(std::uint16_t v) { return (unsigned(v) * 255u + 32767u) / 65535u; }

/// The 8-bit raster of a decoded picture, transparent parts over the fill colour, the same
/// rule as the other formats' (an opaque pixel keeps its colour exactly).
Raster rasterOf(const DecodedSamples& d) {
    // The rows start uninitialized, so both branches of the loop must write their pixel.
    Raster out = Raster::uninitialized(d.width, d.height);
    const unsigned fr = redOf(kFillColour), fg = greenOf(kFillColour), fb = blueOf(kFillColour);
    for (int y = 0; y < d.height; ++y) {
        Pixel* o = out.row(y);
        const std::size_t base = std::size_t(y) * std::size_t(d.width) * 4;
        for (int x = 0; x < d.width; ++x) {
            unsigned r, g, b, a;
            const std::size_t i = base + std::size_t(x) * 4;
            if (d.depth == 16) {
                r = to8(d.rgba16[i]), g = to8(d.rgba16[i + 1]), b = to8(d.rgba16[i + 2]);
                a = to8(d.rgba16[i + 3]);
            } else {
                r = d.rgba8[i], g = d.rgba8[i + 1], b = d.rgba8[i + 2], a = d.rgba8[i + 3];
            }
            // Without `alpha` the fourth sample is ignored. For 16-bit input the test sees the
            // reduced alpha, so 65500 already counts as opaque here, whereas deepOf blends
            // anything below 65535.
            if (!d.alpha || a == 255) {
                o[x] = makePixel(r, g, b, 0xFF);
                continue;
            }
            o[x] = makePixel(over<unsigned>(r, fr, a, 255, d.premultiplied),
                             over<unsigned>(g, fg, a, 255, d.premultiplied),
                             over<unsigned>(b, fb, a, 255, d.premultiplied), 0xFF);
        }
    }
    return out;
}

/// The 16-bit RGB of a decoded 16-bit picture, transparent parts over the fill colour.
std::shared_ptr<const DeepPixels> deepOf(const DecodedSamples& d) {
    auto deep = std::make_shared<DeepPixels>();
    deep->width = d.width;
    deep->height = d.height;
    deep->channels = 3;
    deep->samples.resize(std::size_t(d.width) * std::size_t(d.height) * 3);
    // Multiplying by 257 spreads an 8-bit level over the whole 16-bit range: 0 stays 0 and 255
    // becomes 65535.
    const std::uint64_t fill[3] = {redOf(kFillColour) * 257u, greenOf(kFillColour) * 257u,
                                   blueOf(kFillColour) * 257u};
    const std::size_t n = std::size_t(d.width) * std::size_t(d.height);
    for (std::size_t p = 0; p < n; ++p) {
        const std::uint16_t* s = d.rgba16.data() + p * 4;
        std::uint16_t* o = deep->samples.data() + p * 3;
        for (int c = 0; c < 3; ++c) {
            o[c] = !d.alpha || s[3] == 65535
                       ? s[c]
                       : over<std::uint16_t>(s[c], fill[c], s[3], 65535, d.premultiplied);
        }
    }
    return deep;
}

// The size is read before the raster is moved into the shared image; afterwards `raster` must not
// be used.
Intake loadedFrom(Raster&& raster) {
    Intake r;
    r.status = IntakeStatus::Loaded;
    r.width = raster.width();
    r.height = raster.height();
    r.image = std::make_shared<const Raster>(std::move(raster));
    return r;
}

}  // namespace

bool pictureSizeAllowed(std::int64_t w, std::int64_t h) {
    return fitsDataModel(w, h) && std::uint64_t(w) * std::uint64_t(h) * 4 <= memoryBudget();
}

// Works backwards: for each output pixel it computes the source pixel, so every output pixel is
// written exactly once. Orientation 1 and values outside 1..8 give a plain copy.
Raster orientRaster(const Raster& in, int orientation) {
    if (orientation < 2 || orientation > 8) return in.clone();
    const int w = in.width(), h = in.height();
    // Orientations 5 to 8 exchange rows and columns, so the output takes the input's height as its
    // width.
    const bool swap = orientation >= 5;
    Raster out = Raster::uninitialized(swap ? h : w, swap ? w : h);
    for (int y = 0; y < out.height(); ++y) {
        Pixel* o = out.row(y);
        for (int x = 0; x < out.width(); ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x, sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y, sy = x; break;
                // A quarter turn clockwise: a 4 x 3 input gives a 3 x 4 output, whose top left
                // pixel (0, 0) comes from (0, 2), the input's bottom left.
                case 6: sx = y, sy = h - 1 - x; break;
                case 7: sx = w - 1 - y, sy = h - 1 - x; break;
                case 8: sx = w - 1 - y, sy = x; break;
                default: break;
            }
            o[x] = in.at(sx, sy);
        }
    }
    return out;
}

// `extras` is reset first and filled along the way, so after a failure it may hold a profile or
// depth already found; use it only with a Loaded result.
Intake decodeCliPicture(const NativePath& path, bool keepDeep, ImageExtras& extras) {
    extras = {};
    detail::InputFile file;
    if (file.open(path.bytes) != detail::OpenResult::Opened) return decodeImageFile(path);
    std::uint8_t head[32] = {};
    const std::int64_t got = file.readAt(0, head, sizeof head);
    if (got < 0) return decodeImageFile(path);
    const Content content = sniff(head, std::size_t(got));
    // The reader refers to the local `file`, so neither `source` nor a copy of it may outlive this
    // call.
    ByteSource source{file.size(), [&file](std::uint64_t at, void* out, std::size_t n) {
                          return file.readAt(at, out, n);
                      }};
    try {
        switch (content) {
            case Content::Tiff:
            case Content::Webp: {
                const bool tiff = content == Content::Tiff;
                DecodedSamples d = tiff ? decodeTiff(source) : decodeWebp(source);
                if (d.status != DecodedSamples::Status::Ok) return failed(d, tiff ? "TIFF" : "WebP");
                extras.icc = std::move(d.icc);
                extras.sourceDepth = d.depth;
                // deepOf works from the 16-bit samples, as does rasterOf below, so `d` must keep
                // them until both have run.
                if (keepDeep && d.depth == 16) extras.deep = deepOf(d);
                Raster raster = rasterOf(d);
                return loadedFrom(std::move(raster));
            }
            case Content::Png: {
                Intake in = decodeImageFile(path);
                if (in.status != IntakeStatus::Loaded) return in;
                extras.icc = pngIccProfile(source);
                // Byte 24 of a PNG is the bit depth in IHDR: 8 signature bytes, 8 of chunk length
                // and type, then 4 each for width and height.
                extras.sourceDepth = got >= 25 ? head[24] : 8;
                if (keepDeep && extras.sourceDepth == 16) {
                    DecodedSamples d = decodePng16(source);
                    // The file is decoded a second time for its deep samples, and a failure there
                    // refuses the picture although the 8-bit decode succeeded.
                    if (d.status != DecodedSamples::Status::Ok) return failed(d, "PNG");
                    // Deep pixels are kept only if both decodes agree on the size, so they always
                    // match the raster pixel for pixel.
                    if (d.width == in.width && d.height == in.height) extras.deep = deepOf(d);
                }
                return in;
            }
            case Content::Jpeg: {
                Intake in = decodeImageFile(path);
                if (in.status != IntakeStatus::Loaded) return in;
                const JpegMetadata meta = readJpegMetadata(source);
                extras.icc = meta.icc;
                extras.orientation = meta.orientation;
                // The turn is applied to the pixels here, and loadedFrom rebuilds the Intake so
                // that its width and height follow a quarter turn. `extras.orientation` still
                // reports the value found in the file, so a caller must not turn the image again.
                if (meta.orientation != 1) {
                    Raster turned = orientRaster(*in.image, meta.orientation);
                    in = loadedFrom(std::move(turned));
                }
                return in;
            }
            case Content::BmpOrGif:
                break;
            case Content::Other: {
                Intake in = decodeImageFile(path);
                // Undecodable also covers damaged data, so the message is compared too; only the
                // reason is replaced.
                if (in.status == IntakeStatus::Undecodable && in.message == kUnsupportedMessage)
                    in.reason = QStringLiteral("not a BMP, JPEG, GIF, PNG, TIFF or WebP image");
                return in;
            }
        }
    } catch (const std::bad_alloc&) {
        return refusal(IntakeStatus::TooLarge, kDamagedMessage, QStringLiteral("not enough memory"));
    }
    // Only BMP and GIF content gets here, since the other cases return inside the switch.
    return decodeImageFile(path);
}

}  // namespace zorvane::files
