#include "PhotoCut.h"

#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include <opencv2/core.hpp>

#include "Stages.h"

namespace zorvane::photo {

namespace {

using namespace detail;

/// A pure noise pixel with the 3 x 3 minimum has a mean distance well below 1; a hole whose
/// pixels average above this did not match the plate, only missed the figure test. Not much
/// lower: in a noisy, compressed photo a gap between dense strands, which shows the plate, carries
/// their smear and averages 1.5 to 2, and filled, it turns a mat of strands solid.
constexpr float kHoleDistance = 1.8f;

/// The raster's pixels as an OpenCV matrix header (no copy). OpenCV only reads through it.
cv::Mat wrap(const Raster& r) {
    return cv::Mat(r.height(), r.width(), CV_8UC4,
                   const_cast<Pixel*>(r.data()));  // NOLINT: read-only use
}
cv::Mat wrap(Raster& r) { return cv::Mat(r.height(), r.width(), CV_8UC4, r.data()); }

PhotoResult run(const Raster& photoRaster, const Raster& plateRaster, const PhotoSettings& settings,
                const std::atomic<bool>* stop) {
    PhotoResult result;
    const cv::Mat photo = wrap(photoRaster);
    const cv::Mat original = wrap(plateRaster);
    Notes& notes = result.notes;
    // How long each stage took, for -v.
    std::string times;
    auto clock = std::chrono::steady_clock::now();
    auto lap = [&](const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        times += format("%s%s %.2f", times.empty() ? "" : ", ", stage,
                        std::chrono::duration<double>(now - clock).count());
        clock = now;
    };

    // 1. Align.
    Alignment alignment = estimateAlignment(photo, original, notes, stop);
    if (stopped(stop)) return result;
    // The moved plate, in the raster that the un-mixing then writes the cut-out over: a large
    // photo's cut-out needs no block of its own.
    Raster moved = Raster::uninitialized(photoRaster.width(), photoRaster.height());
    cv::Mat plate = wrap(moved);
    lap("align");
    warpPlate(original, alignment, plate);
    lap("warp");
    if (stopped(stop)) return result;

    // 2. Colour match, on the pixels that agree.
    Samples samples = sampleAgreeing(photo, plate, alignment, 200000);
    const ColourFit colour = fitColour(samples);
    if (colour.fitted) {
        std::string more;
        if (colour.toned) more += format("; a tone curve, up to %.1f levels", colour.toneMost);
        if (colour.lit)
            more +=
                format("; the light across the picture, up to %.1f %%", 100.0 * colour.lightMost);
        notes.push_back(
            format("colour matched: gain %.3f %.3f %.3f offset %.1f %.1f %.1f (red "
                   "green blue)%s",
                   colour.gain[2], colour.gain[1], colour.gain[0], colour.offset[2],
                   colour.offset[1], colour.offset[0], more.c_str()));
        applyColour(plate, colour);
        samples = sampleAgreeing(photo, plate, alignment, 200000);
    } else {
        notes.push_back("colour kept as it is: too few agreeing pixels to fit");
    }
    if (stopped(stop)) return result;

    lap("colour");
    // 3. Noise.
    NoiseModel noise = calibrateNoise(photo, plate, samples);
    if (!noise.measured && (alignment.warp || colour.fitted)) {
        // What agreed was only the figure's least different part: the motion and the colour
        // fit measured on it mean nothing.
        notes.push_back("plate kept as it is: too little of the picture agrees with the plate");
        original.copyTo(plate);
        alignment.warp = false;
        alignment.margins = {0, 0, 0, 0};
        samples = sampleAgreeing(photo, plate, alignment, 200000);
        noise = calibrateNoise(photo, plate, samples);
    }
    samples = Samples{};
    if (noise.measured) {
        notes.push_back(format(
            "noise sigma %.2f %.2f %.2f (red green blue), of the 7x7 mean %.2f %.2f %.2f"
            ", of the 15x15 mean %.2f %.2f %.2f; at the plate's detail + %.3f x "
            "gradient (means %.3f %.3f); ringing %.3f x the largest gradient near by%s (block "
            "grid %.3f); colour at %s resolution (its finest detail %.2f of its "
            "coarser)",
            noise.sigma[2], noise.sigma[1], noise.sigma[0], noise.sigmaMean[2], noise.sigmaMean[1],
            noise.sigmaMean[0], noise.sigmaWide[2], noise.sigmaWide[1], noise.sigmaWide[0],
            noise.edgeGain, noise.edgeGainMean, noise.edgeGainWide, noise.ringGain,
            noise.codedBlock > 0 ? " or in the same block (photo and plate coded alike)" : "",
            noise.blockGrid, noise.colourAtHalf ? "half" : "full", noise.colourDetail));
    } else {
        notes.push_back("noise not measurable (too few agreeing pixels): sigma 2 assumed");
    }

    lap("noise");
    // 4. Key.
    const bool keep = settings.shadows == ShadowMode::Keep;
    KeyMaps maps;
    computeKey(photo, plate, noise, true, keep, maps, stop);
    if (stopped(stop)) return result;
    const Thresholds thresholds = Thresholds::shifted(settings.thresholdShift);
    lap("key");
    const int reclaimed = reclaimSharpDarkenings(maps, photo, plate, thresholds, noise);
    if (reclaimed > 0)
        notes.push_back(
            format("%d faint darkening%s with a sharp edge taken for figure, not shadow", reclaimed,
                   reclaimed == 1 ? "" : "s"));
    lap("darkenings");
    // One map of labels serves the hysteresis and the cleaning after it: it is the largest of
    // all, and each fresh one costs the system a page fault and zeroing for each of its pages.
    cv::Mat labels;
    cv::Mat mask = hysteresis(maps, thresholds, labels);
    lap("hysteresis");
    if (stopped(stop)) return result;

    // 5. Clean.
    extendIntoMargins(mask, alignment.margins);
    // The sure-figure level of the pixel distance.
    const int sureScore = scoreLevel(thresholds.pixelHigh);
    const CleanReport clean = cleanMask(mask, maps, photo, plate, noise, kHoleDistance, sureScore,
                                        labels, alignment.margins);
    labels.release();
    lap("clean");
    notes.push_back(
        format("thresholds %.1f / %.1f sigma (pixel), %.1f / %.1f (window means); %d "
               "specks under %d px removed, %d small holes filled, %d holes kept",
               thresholds.pixelLow, thresholds.pixelHigh, thresholds.meanLow, thresholds.meanHigh,
               clean.specksRemoved, clean.minFigureArea, clean.holesFilled, clean.holesKept));
    if (clean.marginPartsRemoved > 0)
        notes.push_back(format("%d parts beside the strips the plate does not cover removed",
                               clean.marginPartsRemoved));
    if (clean.sliversRemoved > 0)
        notes.push_back(format("%d slivers that a sub-pixel move of the plate explains removed",
                               clean.sliversRemoved));
    if (stopped(stop)) return result;

    // 7 (its alpha is needed before the un-mixing). Shadows.
    cv::Mat shadow;
    if (keep) shadow = keptShadowAlpha(maps, mask, thresholds.meanLow);
    shadePlate(plate, maps.shadeField);
    maps.shadeField.release();
    maps.mean.release();
    maps.shade.release();
    maps.meanDirect.release();

    // 6. Soft alpha and un-mixing.
    cv::Mat figureColour;
    cv::Mat alpha =
        softAlpha(photo, plate, mask, maps.pixel, sureScore, noise, figureColour, stop, maps.ring);
    maps.ring.release();
    mask.release();
    // Strong: twice the sure level.
    const int islands = removeAlphaSpecks(alpha, maps.pixel, scoreLevel(2 * thresholds.pixelHigh),
                                          noise.blockCoded);
    maps = KeyMaps{};
    if (islands > 0)
        notes.push_back(
            format("%d opaque islands removed (under %d px, or under %d px where "
                   "nowhere strong)",
                   islands, minFigureArea(alpha.cols, alpha.rows),
                   faintIslandArea(alpha.cols, alpha.rows, noise.blockCoded)));
    lap("alpha");
    if (stopped(stop)) return result;
    // Every stage that wrote the plate wrote it in place.
    CV_Assert(plate.data == reinterpret_cast<uchar*>(moved.data()));
    unmix(photo, plate, alpha, figureColour, shadow, plate, stop, settings.premultiplied);
    if (stopped(stop)) return result;
    result.cutout = std::move(moved);
    lap("unmix");

    if (settings.alpha16) {
        result.alpha16.resize(photoRaster.pixelCount());
        cv::parallel_for_(cv::Range(0, alpha.rows), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const std::uint16_t* a = alpha.ptr<std::uint16_t>(y);
                std::uint16_t* o = result.alpha16.data() + std::size_t(y) * alpha.cols;
                if (shadow.empty()) {
                    std::memcpy(o, a, std::size_t(alpha.cols) * 2);
                    continue;
                }
                // The cut-out's alpha holds the shadow under the figure: a + (1 - a) s.
                const std::uint16_t* s = shadow.ptr<std::uint16_t>(y);
                for (int x = 0; x < alpha.cols; ++x) {
                    const double t = a[x] + (65535.0 - a[x]) * s[x] / 65535.0;
                    o[x] = std::uint16_t(std::lround(t));
                }
            }
        });
    }
    lap("alpha16");
    notes.push_back("seconds per stage: " + times);
    result.status = PhotoResult::Status::Done;
    return result;
}

}  // namespace

PhotoResult cutPhoto(const Raster& photo, const Raster& plate, const PhotoSettings& settings,
                     const std::atomic<bool>* stop) {
    assert(photo.width() == plate.width() && photo.height() == plate.height());
    auto outOfMemory = [&] {
        PhotoResult r;
        r.status = PhotoResult::Status::OutOfMemory;
        r.error = "not enough memory to cut out a " + std::to_string(photo.width()) + "x" +
                  std::to_string(photo.height()) + " photo";
        return r;
    };
    if (photo.empty() || plate.empty()) {
        PhotoResult r;
        r.status = PhotoResult::Status::Done;
        return r;
    }
    try {
        useLargePagesForLargeMats();
        return run(photo, plate, settings, stop);
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    } catch (const cv::Exception& e) {
        // OpenCV reports its own allocation failures this way; anything else it raises here
        // would be a fault of ours, and is reported as such rather than thrown at the caller.
        if (e.code == cv::Error::StsNoMem) return outOfMemory();
        PhotoResult r;
        r.status = PhotoResult::Status::OutOfMemory;
        r.error = std::string("internal error in the photo mode: ") + e.what();
        return r;
    }
}

}  // namespace zorvane::photo
