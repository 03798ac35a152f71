#include "PhotoJob.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "NumericText.h"
#include "OutputFormat.h"
#include "PhotoCut.h"

namespace zorvane::cli {

namespace {

std::string sizeText(const Raster& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height());
}

/// Runs rows(begin, end) over [0, height) in a few bands at once (a large picture's pass
/// costs a tenth of a second on one core).
template <typename Rows>
void inBands(int height, const Rows& rows) {
    const int bands =
        std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(1, height / 64));
    if (bands <= 1) {
        rows(0, height);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(bands) - 1);
    for (int b = 1; b < bands; ++b)
        threads.emplace_back([&rows, b, bands, height] {
            rows(int(std::int64_t(height) * b / bands),
                 int(std::int64_t(height) * (b + 1) / bands));
        });
    rows(0, int(std::int64_t(height) / bands));
    for (std::thread& t : threads) t.join();
}

/// The soft alpha as an opaque grey raster (for a BMP matte).
std::shared_ptr<Raster> greyRaster(const Raster& cutout) {
    auto out = std::make_shared<Raster>(Raster::uninitialized(cutout.width(), cutout.height()));
    inBands(cutout.height(), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const Pixel* in = cutout.row(y);
            Pixel* o = out->row(y);
            for (int x = 0; x < cutout.width(); ++x) {
                const unsigned a = in[x] >> 24;
                o[x] = makePixel(a, a, a);
            }
        }
    });
    return out;
}

/// A BMP encoder that keeps its raster alive as long as the encoding may run.
ImageEncode ownedBmpWrite(std::shared_ptr<Raster> image) {
    return [image, encode = bmpWrite(*image)](const ByteSink& sink, std::string& error) {
        return encode(sink, error);
    };
}

}  // namespace

double photoThresholdShift(const std::string& toleranceText) {
    if (toleranceText.empty()) return 0.0;
    return numericValue(toleranceText).value_or(0.0);
}

PhotoJobResult photoJob(const CliOptions& options, const PlannedInput& input, const Raster& photo,
                        const Raster& plate, const std::atomic<bool>& stop,
                        const std::string& icc) {
    PhotoJobResult out;
    if (photo.width() != plate.width() || photo.height() != plate.height()) {
        out.status = PhotoJobResult::Status::Failed;
        out.failure = "the photo is " + sizeText(photo) + " but the background is " +
                      sizeText(plate) + "; photo mode needs both of the same size";
        return out;
    }
    photo::PhotoSettings settings;
    settings.thresholdShift = photoThresholdShift(options.toleranceText);
    settings.shadows = options.keepShadows ? photo::ShadowMode::Keep : photo::ShadowMode::Remove;
    // The full-precision alpha is used only by a 16-bit output.
    settings.alpha16 = options.format.depth == 16;
    // A BMP is opaque: it shows the figure over black, made as the colours are, while the alpha
    // byte stays for a matte.
    settings.premultiplied = input.result.format == ImageFormat::Bmp;
    photo::PhotoResult cut = photo::cutPhoto(photo, plate, settings, &stop);
    out.notes = std::move(cut.notes);
    switch (cut.status) {
        case photo::PhotoResult::Status::Stopped:
            out.status = PhotoJobResult::Status::Stopped;
            return out;
        case photo::PhotoResult::Status::OutOfMemory:
            out.status = PhotoJobResult::Status::Failed;
            out.outOfMemory = true;
            out.failure = cut.error;
            return out;
        case photo::PhotoResult::Status::Done:
            break;
    }
    auto cutout = std::make_shared<Raster>(std::move(cut.cutout));
    std::shared_ptr<const std::vector<std::uint16_t>> alpha16;
    if (settings.alpha16)
        alpha16 = std::make_shared<const std::vector<std::uint16_t>>(std::move(cut.alpha16));
    cut.alpha16 = {};

    if (input.matte) {
        if (input.matte->format == ImageFormat::Bmp) {
            out.pending.push_back({input.matte->path, ownedBmpWrite(greyRaster(*cutout))});
        } else {
            out.pending.push_back(
                {input.matte->path,
                 encodedWrite(input.matte->format, softMatteImage(cutout), std::nullopt)});
        }
    }
    if (input.result.format == ImageFormat::Bmp) {
        // Premultiplied: the colours are the figure over black, the alpha the matte's.
        out.pending.insert(out.pending.begin(),
                           PendingFile{input.result.path, ownedBmpWrite(cutout)});
    } else {
        // The writer's rows read the cut-out, which the image holds alive.
        out.pending.insert(out.pending.begin(),
                           PendingFile{input.result.path,
                                       encodedWrite(input.result.format,
                                                    softImage(cutout, alpha16, options.format, icc),
                                                    options.format.quality)});
    }
    out.status = PhotoJobResult::Status::Done;
    return out;
}

}  // namespace zorvane::cli
