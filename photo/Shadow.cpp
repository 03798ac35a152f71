// Stage 7: a kept shadow. The key already measured, over each 7 x 7 window, the factor s by which
// the plate is darkened with its own hue (photo ~ s * plate); where that darkening is more than
// noise and no figure covers it, the shadow becomes black of alpha 1 - s, which over a new
// background darkens it by the same factor. (Removing shadows needs nothing here: the key's
// shadow allowance already counts them as background.) Either way the plate is darkened by the
// key's shade field before the soft alpha: a shadow is the background the photo shows.
//
// What the shadow allowance takes for a faint shadow may be a part of the figure a few levels
// darker than the plate behind it: over a flat or noisy plate nothing in a window tells the two
// apart. The region's edge does. An object's edge is as sharp as the lens and the compression
// leave it, a pixel or two, and the plate beyond it is the plate as it is; a shadow that faint
// comes from a broad light, fades out over many pixels, and has darkened the plate beyond the
// point where the key sees it. So each region that only the allowance explains has the profile
// of its darkening across its outline fitted with a blurred step, and a faint one with a sharp,
// clean edge is given back to the figure.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

cv::Mat keptShadowAlpha(const KeyMaps& maps, const cv::Mat& mask, float meanLow) {
    const int W = mask.cols, H = mask.rows;
    cv::Mat alpha(H, W, CV_16U, cv::Scalar(0));
    if (maps.shade.empty() || maps.meanDirect.empty()) return alpha;
    const int significant = scoreLevel(meanLow);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* s = maps.shade.ptr<uchar>(y);
            const uchar* d = maps.meanDirect.ptr<uchar>(y);
            const uchar* m = mask.ptr<uchar>(y);
            std::uint16_t* a = alpha.ptr<std::uint16_t>(y);
            for (int x = 0; x < W; ++x) {
                if (m[x] || d[x] < significant || s[x] >= 255) continue;
                a[x] = std::uint16_t(std::lround((255 - s[x]) * (65535.0 / 255.0)));
            }
        }
    });
    return alpha;
}

namespace {

/// The region's outline is smoothed by a median of this size first: in noise the outline of the
/// pixels that pass a test is ragged by a pixel or two, which would blur the profile measured
/// against the distance from it.
constexpr int kOutlineMedian = 5;
/// The profile is measured to this distance on either side of the outline, in 1 px bins.
constexpr int kReach = 12;
constexpr int kBins = 2 * kReach + 1;
/// The step is measured between the pixels 3 to 6 px inside and outside the outline (past the
/// 7 x 7 window's reach), each ring holding at least kMinRing pixels, and the region must have
/// an interior (kMinInterior pixels 7 to 10 px in).
constexpr int kRingNear = 3, kRingFar = 6, kInteriorFar = 10;
constexpr int kMinRing = 30, kMinInterior = 10;
/// The step must be at least this many levels and this many times its standard error.
constexpr double kMinStep = 1.5, kStepSigmas = 4.0;
/// A darkening deeper than this share of the plate is a hard light's shadow, whose edges are
/// hard too: left as shadow.
constexpr double kFaintest = 0.15;
/// Sharp: the fitted blur at most this (the Gaussian's sigma, px), and the plate beyond the
/// outline darkened by at most kLeak of the step.
constexpr double kSharpWidth = 2.0, kLeak = 0.1;
/// A part of the figure a few levels off the plate is about as smooth as the plate beneath it:
/// its darkening spreads over its pixels by the noise, with some allowance for texture and
/// compression. Strands in a region (the gaps between dark strands over a dark plate) spread it
/// by far more.
constexpr double kSmoothSpread = 2.25;
/// Pixels where the compression's ringing allowance exceeds this share of the noise are left
/// out of the profile: beside strands a JPEG darkens the gaps, with edges as sharp as theirs.
constexpr double kRingingShare = 0.5;
/// Candidate regions are looked for at 1 / kCandidateScale of the size: blocks at least
/// kCandidateShare / 255 of whose pixels only the allowance explains, which survive an erosion
/// by kCandidateErosion blocks (4 px at full size: a region thick enough for an interior).
constexpr int kCandidateScale = 4, kCandidateErosion = 1, kCandidateShare = 96;
/// A candidate's box grows (its margin doubled) at most this many times to hold its region.
constexpr int kBoxAttempts = 3;
/// A candidate covers at least this many blocks (256 px: rings of kMinRing pixels and an
/// interior need about that much).
constexpr int kMinBlocks = 16;
/// The boxes measured at full size add up to at most this share of the picture.
constexpr double kBoxBudget = 1.0;

/// Each region's darkening profile: per bin of signed distance from the outline (inside
/// positive), the sum of the darkening along the plate's colour (levels), of its squares, and
/// the count, and the sum of the plate's brightness (|B|), for the darkening's share.
struct Profile {
    std::array<double, kBins> darkening{}, squares{}, plate{};
    std::array<int, kBins> count{};
    int binned = 0;  // its pixels in any bin, over a black plate too
};

/// The profile's fit with b + (a - b) Phi((d - c) / width), least squares over the bins
/// (weighted by their counts), on a grid of widths and centres.
struct StepFit {
    double width = 0, inside = 0, outside = 0;
};

StepFit fitStep(const Profile& p) {
    static constexpr double kWidths[] = {0.5, 1, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10, 12, 16};
    StepFit best;
    double bestError = HUGE_VAL;
    for (const double width : kWidths) {
        for (double centre = -5; centre <= 5; centre += 0.5) {
            // The model is linear in (b, k = a - b): m = b + k phi.
            double sw = 0, sp = 0, spp = 0, sy = 0, spy = 0, syy = 0;
            for (int i = 0; i < kBins; ++i) {
                if (p.count[std::size_t(i)] == 0) continue;
                const double n = p.count[std::size_t(i)];
                const double y = p.darkening[std::size_t(i)] / n;
                const double phi = 0.5 * std::erfc(-(i - kReach - centre) / (width * M_SQRT2));
                sw += n;
                sp += n * phi;
                spp += n * phi * phi;
                sy += n * y;
                spy += n * phi * y;
                syy += n * y * y;
            }
            const double det = sw * spp - sp * sp;
            if (det <= 1e-9) continue;
            const double k = (sw * spy - sp * sy) / det, b = (sy - k * sp) / sw;
            const double error =
                syy - 2 * (b * sy + k * spy) + b * b * sw + 2 * b * k * sp + k * k * spp;
            if (error < bestError) {
                bestError = error;
                best = StepFit{width, b + k, b};
            }
        }
    }
    return best;
}

/// The mean darkening over bins [from, to] of the profile, and the pixels it holds.
double ringMean(const Profile& p, int from, int to, int& count) {
    double sum = 0;
    count = 0;
    for (int d = from; d <= to; ++d) {
        sum += p.darkening[std::size_t(d + kReach)];
        count += p.count[std::size_t(d + kReach)];
    }
    return count > 0 ? sum / count : 0.0;
}

/// The regions of `shadowedAll` (only the allowance explains them) within `box`, judged, and
/// given back to the figure where sharp (see reclaimSharpDarkenings()); returns how many. A
/// region large enough to judge that reaches the box's edge inside the picture makes `cutOff`
/// true, and unless `lastTry` nothing is judged (the caller grows the box); on the last try it is
/// judged on what the box holds of it.
int reclaimIn(const cv::Rect& box, const cv::Mat& shadowedAll, const cv::Mat& figureAll,
              KeyMaps& maps, const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise,
              bool lastTry, bool& cutOff) {
    const cv::Rect all(0, 0, photo.cols, photo.rows);
    // The median needs its neighbourhood: it runs on the box grown by its radius.
    const int r = kOutlineMedian / 2;
    const cv::Rect grown =
        cv::Rect(box.x - r, box.y - r, box.width + 2 * r, box.height + 2 * r) & all;
    const cv::Rect inner(box.x - grown.x, box.y - grown.y, box.width, box.height);
    cv::Mat smooth;
    cv::medianBlur(shadowedAll(grown), smooth, kOutlineMedian);
    const cv::Mat figure = figureAll(box);
    cv::Mat region = smooth(inner).clone();
    region.setTo(0, figure);
    // Neither side of an outline: what differs, and what only the allowance explains but the
    // smoothed outline leaves out.
    const cv::Mat neither = figure | shadowedAll(box) | region;

    // Outside: the distance to the nearest region and its label (the regions are the connected
    // components of the zeros of region == 0). Inside: the distance to the nearest pixel that
    // agrees with the plate.
    cv::Mat outside, labels, inside;
    cv::distanceTransform(region == 0, outside, labels, cv::DIST_L2, 3, cv::DIST_LABEL_CCOMP);
    cv::distanceTransform(neither, inside, cv::DIST_L2, 3);
    double most = 0;
    cv::minMaxLoc(labels, nullptr, &most);
    const std::size_t labelCount = std::size_t(most) + 1;

    const double sigma = (noise.sigma[0] + noise.sigma[1] + noise.sigma[2]) / 3.0;
    const double sigmaWide = (noise.sigmaWide[0] + noise.sigmaWide[1] + noise.sigmaWide[2]) / 3.0;
    const cv::Mat ring = maps.ring.empty() ? cv::Mat() : maps.ring(box);
    // The signed distance's bin of a pixel (-1: none) and its label.
    auto binOf = [&](int y, int x, std::size_t& label) {
        const uchar in = region.at<uchar>(y, x);
        if (!in && neither.at<uchar>(y, x)) return -1;
        if (!ring.empty() && noise.ringGain * ring.at<uchar>(y, x) > kRingingShare * sigma)
            return -1;
        const float d = in ? inside.at<float>(y, x) : -outside.at<float>(y, x);
        const int bin = int(std::lround(d)) + kReach;
        if (bin < 0 || bin >= kBins) return -1;
        label = std::size_t(labels.at<int>(y, x));
        return bin;
    };
    // One pass: every region's profile, and which regions reach the box's edge.
    std::vector<Profile> profiles(labelCount);
    std::vector<uchar> cut(labelCount, 0);
    for (int y = 0; y < box.height; ++y) {
        const bool edgeRow =
            (y == 0 && box.y > 0) || (y == box.height - 1 && box.y + box.height < all.height);
        const uchar* I = photo.ptr<uchar>(box.y + y) + 4 * box.x;
        const uchar* B = plate.ptr<uchar>(box.y + y) + 4 * box.x;
        for (int x = 0; x < box.width; ++x) {
            if (region.at<uchar>(y, x) && (edgeRow || (x == 0 && box.x > 0) ||
                                           (x == box.width - 1 && box.x + box.width < all.width)))
                cut[std::size_t(labels.at<int>(y, x))] = 1;
            std::size_t label = 0;
            const int bin = binOf(y, x, label);
            if (bin < 0) continue;
            Profile& p = profiles[label];
            ++p.binned;
            float bb = 0, ib = 0;
            for (int c = 0; c < 3; ++c) {
                bb += float(B[4 * x + c]) * float(B[4 * x + c]);
                ib += float(I[4 * x + c]) * float(B[4 * x + c]);
            }
            if (bb < 1.0f) continue;
            const float norm = std::sqrt(bb);
            const float dark = (bb - ib) / norm;  // (B - I) . B / |B|
            p.darkening[std::size_t(bin)] += dark;
            p.squares[std::size_t(bin)] += double(dark) * dark;
            p.plate[std::size_t(bin)] += norm;
            ++p.count[std::size_t(bin)];
        }
    }
    // Only regions with enough pixels are judged; one of them cut off by the box's edge is
    // judged only on the last try.
    auto large = [&](std::size_t l) { return profiles[l].binned >= 2 * kMinRing + kMinInterior; };
    cutOff = false;
    for (std::size_t l = 0; l < labelCount; ++l) cutOff = cutOff || (cut[l] && large(l));
    if (cutOff && !lastTry) return 0;

    std::vector<uchar> reclaim(labelCount, 0);
    int reclaimed = 0;
    for (std::size_t l = 0; l < labelCount; ++l) {
        if (!large(l)) continue;
        const Profile& p = profiles[l];
        int nIn = 0, nOut = 0, nInterior = 0;
        const double in = ringMean(p, kRingNear, kRingFar, nIn);
        const double out = ringMean(p, -kRingFar, -kRingNear, nOut);
        ringMean(p, kRingFar + 1, kInteriorFar, nInterior);
        if (nIn < kMinRing || nOut < kMinRing || nInterior < kMinInterior) continue;
        double plateIn = 0, squaresIn = 0;
        for (int d = kRingNear; d <= kRingFar; ++d) {
            plateIn += p.plate[std::size_t(d + kReach)];
            squaresIn += p.squares[std::size_t(d + kReach)];
        }
        const double spreadIn = std::sqrt(std::max(0.0, squaresIn / nIn - in * in));
        // The standard error of a mean over n pixels, from the 15 x 15 mean's noise (which
        // allows for the noise's correlation between neighbours).
        const double error = sigmaWide * std::sqrt(225.0 / nIn + 225.0 / nOut);
        const double step = in - out;
        if (step < std::max(kMinStep, kStepSigmas * error)) continue;
        if (in * nIn > kFaintest * plateIn || spreadIn > kSmoothSpread * sigma) continue;
        const StepFit fit = fitStep(p);
        if (fit.width > kSharpWidth || fit.outside > kLeak * fit.inside) continue;
        reclaim[l] = 1;
        ++reclaimed;
    }
    if (reclaimed == 0) return 0;
    for (int y = 0; y < box.height; ++y) {
        const uchar* in = region.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        uchar* m = maps.mean.ptr<uchar>(box.y + y) + box.x;
        const uchar* d = maps.meanDirect.ptr<uchar>(box.y + y) + box.x;
        for (int x = 0; x < box.width; ++x)
            if (in[x] && reclaim[std::size_t(l[x])]) m[x] = d[x];
    }
    return reclaimed;
}

}  // namespace

int reclaimSharpDarkenings(KeyMaps& maps, const cv::Mat& photo, const cv::Mat& plate,
                           const Thresholds& t, const NoiseModel& noise) {
    if (maps.meanDirect.empty()) return 0;
    const int W = photo.cols, H = photo.rows;
    if (W < 4 * kCandidateScale || H < 4 * kCandidateScale) return 0;
    const int meanLow = scoreLevel(t.meanLow), pixelLow = scoreLevel(t.pixelLow);
    // shadowed: differs from the plate, and only the allowance explains it; figure: differs
    // otherwise. Everything else agrees with the plate as it is.
    cv::Mat shadowed(H, W, CV_8U), figure(H, W, CV_8U);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* m = maps.mean.ptr<uchar>(y);
            const uchar* d = maps.meanDirect.ptr<uchar>(y);
            const uchar* p = maps.pixel.ptr<uchar>(y);
            uchar* s = shadowed.ptr<uchar>(y);
            uchar* f = figure.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                const bool explained = d[x] >= meanLow && m[x] < meanLow;
                s[x] = explained ? 255 : 0;
                f[x] = !explained && (m[x] >= meanLow || p[x] >= pixelLow) ? 255 : 0;
            }
        }
    });
    // The candidates, found at a reduced scale, and the extent of each.
    cv::Mat small, core;
    cv::resize(shadowed, small, cv::Size(W / kCandidateScale, H / kCandidateScale), 0, 0,
               cv::INTER_AREA);
    small = small >= kCandidateShare;
    cv::erode(small, core, cv::Mat(), cv::Point(-1, -1), kCandidateErosion);
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(small, labels, stats, centroids, 8, CV_32S);
    std::vector<int> coreBlocks(std::size_t(n), 0);
    for (int y = 0; y < core.rows; ++y) {
        const uchar* c = core.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < core.cols; ++x)
            if (c[x]) ++coreBlocks[std::size_t(l[x])];
    }
    // The thickest first (the most blocks left by the erosion: a part of the figure is solid,
    // what lies between strands is not); the boxes measured at full size add up to at most
    // kBoxBudget of the picture, however many candidates a busy picture has.
    std::vector<int> candidates;
    for (int k = 1; k < n; ++k)
        if (coreBlocks[std::size_t(k)] > 0 && stats.at<int>(k, cv::CC_STAT_AREA) >= kMinBlocks)
            candidates.push_back(k);
    std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) {
        return coreBlocks[std::size_t(a)] > coreBlocks[std::size_t(b)];
    });
    const cv::Rect all(0, 0, W, H);
    double budget = kBoxBudget * double(W) * double(H);
    int reclaimed = 0;
    for (const int k : candidates) {
        // The region at full size can reach past its reduced extent by a block, its profile
        // kReach further. Where it runs on (joined by what the reduction lost), the box grows.
        int margin = kCandidateScale + kReach + 2;
        bool cutOff = true;
        for (int attempt = 0; attempt < kBoxAttempts && cutOff && budget > 0;
             ++attempt, margin *= 2) {
            const cv::Rect box =
                cv::Rect(stats.at<int>(k, cv::CC_STAT_LEFT) * kCandidateScale - margin,
                         stats.at<int>(k, cv::CC_STAT_TOP) * kCandidateScale - margin,
                         stats.at<int>(k, cv::CC_STAT_WIDTH) * kCandidateScale + 2 * margin,
                         stats.at<int>(k, cv::CC_STAT_HEIGHT) * kCandidateScale + 2 * margin) &
                all;
            budget -= double(box.area());
            reclaimed += reclaimIn(box, shadowed, figure, maps, photo, plate, noise,
                                   attempt == kBoxAttempts - 1, cutOff);
        }
        if (budget <= 0) break;
    }
    return reclaimed;
}

void shadePlate(cv::Mat& plate, const cv::Mat& field) {
    if (field.empty()) return;
    cv::parallel_for_(cv::Range(0, plate.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const ShadeRow shade(field, y);
            if (!shade.darkens()) continue;
            uchar* b = plate.ptr<uchar>(y);
            for (int x = 0; x < plate.cols; ++x) {
                const float s = shade.at(x);
                if (s >= 1.0f) continue;
                for (int c = 0; c < 3; ++c)
                    b[4 * x + c] = uchar(roundNonNegative(b[4 * x + c] * s));
            }
        }
    });
}

}  // namespace zorvane::photo::detail
