/*
 * Runs one extraction without a window. cutOut puts the two images into a WorkImages, lets
 * ExtractionRun work on them through a host that answers from the settings, and takes the outcome
 * from Picture4 and Picture3. alphaImage combines such a result with its key, so a caller that
 * wants transparency has to pass keepKey to cutOut first. wrapOpaque needs no key and only views a
 * raster's pixels.
 */
#include "CutOut.h"

#include <new>
#include <string_view>

#include "ExtractionRun.h"

namespace zorvane::cli {

namespace {

/// The window's side of a run, answered from the command line. Nothing is shown; the result
/// stays in Picture4 and the key in Picture3.
class CliRunHost final : public RunHost {
  public:
    CliRunHost(const CutSettings& s, const std::atomic<bool>& stop) : settings_(s), stop_(stop) {}

    std::string toleranceText() override { return settings_.toleranceText; }
    std::string mergeText() override { return settings_.mergeText; }
    bool samePart() override { return settings_.samePart; }
    void setProgress(std::string_view) override {}
    void showResult(std::shared_ptr<const Raster>, std::string_view) override {}
    // Relaxed order is enough because the flag is only polled; no other data is read on the
    // strength of it.
    bool yieldRow() override { return !stop_.load(std::memory_order_relaxed); }
    void runFailed(std::string_view) override {}

  private:
    // Both members are references, so the settings and the flag must outlive the host.
    const CutSettings& settings_;
    const std::atomic<bool>& stop_;
};

}  // namespace

CutOutResult cutOut(std::shared_ptr<const Raster> character,
                    std::shared_ptr<const Raster> background, const CutSettings& settings,
                    bool keepKey, const std::atomic<bool>& stop) {
    CutOutResult out;
    // The size is read before the moves below empty `character`; the out-of-memory message still
    // needs it.
    const int w = character->width();
    const int h = character->height();
    WorkImages images;
    images.Picture1.setPicture(std::move(character));
    images.Picture2.setPicture(std::move(background));
    CliRunHost host(settings, stop);
    switch (ExtractionRun(images, host)) {
        case RunOutcome::Completed:
            out.status = CutOutResult::Status::Done;
            out.result = images.Picture4.image();
            if (keepKey) out.key = images.Picture3.image();
            break;
        case RunOutcome::OutOfMemory:
            out.status = CutOutResult::Status::OutOfMemory;
            out.error = "not enough memory to cut out a " + std::to_string(w) + "x" +
                        std::to_string(h) + " image";
            break;
        // `result` and `key` stay null here, so callers must check the status before using them.
        case RunOutcome::NoInput:
        case RunOutcome::Abandoned:
            out.status = CutOutResult::Status::Stopped;
            break;
    }
    return out;
}

QImage wrapOpaque(const Raster& raster) {
    // The row length is widened before multiplying so it cannot overflow int, and RGB32 ignores
    // each pixel's top byte.
    return QImage(reinterpret_cast<const uchar*>(raster.data()), raster.width(), raster.height(),
                  qsizetype(raster.width()) * 4, QImage::Format_RGB32);
}

QImage alphaImage(const Raster& result, const Raster& key, bool samePart) {
    QImage image(result.width(), result.height(), QImage::Format_ARGB32);
    // QImage reports a failed allocation as a null image; a zero width or height ends here too.
    if (image.isNull()) throw std::bad_alloc();
    for (int y = 0; y < result.height(); ++y) {
        const Pixel* r = result.row(y);
        const Pixel* k = key.row(y);
        auto* out = reinterpret_cast<Pixel*>(image.scanLine(y));
        // With samePart false, a white key turns 0x00123456 into 0xFF123456, and a black key gives
        // 0.
        for (int x = 0; x < result.width(); ++x)
            out[x] = isKept(k[x], samePart) ? (r[x] | 0xFF000000u) : 0u;
    }
    return image;
}

}  // namespace zorvane::cli
