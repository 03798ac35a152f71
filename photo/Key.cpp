// Stage 4: the key. Two pieces of evidence per pixel, both in units of the measured noise:
// - the pixel test: the distance of the photo's colour to the closest plate colour in the 3 x 3
//   neighbourhood (what alignment leaves, a fraction of a pixel, then costs nothing at the
//   plate's edges);
// - the mean test: the distance between the 7 x 7 means of photo and plate, which finds a part
//   only a few levels off the background, something no single pixel can tell from noise.
// With the shadow allowance both compare the photo with s * plate, s the window's darkening
// factor (least squares, clamped to [kMinShade, 1]), so a same-hue darkening is agreement.
//
// This is the hot path: one pass over the image in bands of rows (parallel), the window sums
// kept as running column sums, no full-size temporaries.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

constexpr int kBandRows = 64;
// photo b g r, plate b g r, photo . plate, plate . plate, plate gradient x 8, photo . photo
constexpr int kSums = 10;
constexpr float kGradientScale = 8.0f;
/// How much more than the noise a window may differ from the darkened plate and still be a
/// shadow (in variance: 2.25 = 1.5 sigma).
constexpr float kShadowFit = 2.25f;
constexpr float kShadowDrift = 0.04f;

inline uchar toScore(float distance) {
    const float v = distance * kScoreScale + 0.5f;
    return v >= 255.0f ? uchar(255) : uchar(v);
}

struct Weights1 {
    float pixel[3], mean[3], wide[3];  // 1 / sigma at this pixel
};

struct Weights {
    float var[3];                       // sigma^2
    float varMean[3];                   // sigmaMean^2
    float varWide[3];                   // sigmaWide^2
    float edge2, edgeMean2, edgeWide2;  // the edge gains squared
};

constexpr int kWideSums = 7;  // photo b g r, plate b g r, plate gradient x 8

// Adds (sign +1) or removes (-1) row y to the wide window's column sums.
void accumulateWide(const cv::Mat& photoImage, const cv::Mat& plateImage, const cv::Mat& gradient,
                    int y, int sign, std::int32_t* col) {
    const int width = photoImage.cols;
    const uchar* photo = photoImage.ptr<uchar>(y);
    const uchar* plate = plateImage.ptr<uchar>(y);
    const std::uint16_t* grad = gradient.ptr<std::uint16_t>(y);
    for (int x = 0; x < width; ++x) {
        std::int32_t* c = col + kWideSums * x;
        for (int k = 0; k < 3; ++k) {
            c[k] += sign * photo[4 * x + k];
            c[3 + k] += sign * plate[4 * x + k];
        }
        c[6] += sign * int(grad[x]);
    }
}

// Adds (sign +1) or removes (-1) row y of both images to the column sums.
void accumulateRow(const cv::Mat& photoImage, const cv::Mat& plateImage, const cv::Mat& gradient,
                   int y, int sign, std::int32_t* col) {
    const int width = photoImage.cols;
    const uchar* photo = photoImage.ptr<uchar>(y);
    const uchar* plate = plateImage.ptr<uchar>(y);
    const std::uint16_t* grad = gradient.ptr<std::uint16_t>(y);
    for (int x = 0; x < width; ++x) {
        const int ib = photo[4 * x], ig = photo[4 * x + 1], ir = photo[4 * x + 2];
        const int bb = plate[4 * x], bg = plate[4 * x + 1], br = plate[4 * x + 2];
        const int g = grad[x];
        std::int32_t* c = col + kSums * x;
        c[0] += sign * ib;
        c[1] += sign * ig;
        c[2] += sign * ir;
        c[3] += sign * bb;
        c[4] += sign * bg;
        c[5] += sign * br;
        c[6] += sign * (ib * bb + ig * bg + ir * br);
        c[7] += sign * (bb * bb + bg * bg + br * br);
        c[8] += sign * g;
        c[9] += sign * (ib * ib + ig * ig + ir * ir);
    }
}

void keyBand(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& gradient,
             const cv::Mat& ring, const Weights& w, bool shadow, bool keepShadow, int y0, int y1,
             KeyMaps& out, std::vector<std::int32_t>& col, std::vector<std::int64_t>& win,
             std::vector<std::int32_t>& colWide, std::vector<std::int64_t>& winWide) {
    const int W = photo.cols, H = photo.rows, r = kMeanRadius, R = kWideRadius;
    std::fill(col.begin(), col.end(), 0);
    std::fill(colWide.begin(), colWide.end(), 0);
    // Column sums over rows [y - r, y + r] clipped; start with the rows before y0.
    for (int y = std::max(0, y0 - r); y <= std::min(H - 1, y0 + r); ++y)
        accumulateRow(photo, plate, gradient, y, +1, col.data());
    for (int y = std::max(0, y0 - R); y <= std::min(H - 1, y0 + R); ++y)
        accumulateWide(photo, plate, gradient, y, +1, colWide.data());
    for (int y = y0; y < y1; ++y) {
        if (y > y0) {
            if (y + r < H) accumulateRow(photo, plate, gradient, y + r, +1, col.data());
            if (y - r - 1 >= 0) accumulateRow(photo, plate, gradient, y - r - 1, -1, col.data());
            if (y + R < H) accumulateWide(photo, plate, gradient, y + R, +1, colWide.data());
            if (y - R - 1 >= 0)
                accumulateWide(photo, plate, gradient, y - R - 1, -1, colWide.data());
        }
        const int rowsInWindow = std::min(H - 1, y + r) - std::max(0, y - r) + 1;
        const int rowsInWide = std::min(H - 1, y + R) - std::max(0, y - R) + 1;
        // Horizontal prefix sums of the column sums: window [x - r, x + r] = win[x+r+1] - win[x-r].
        std::int64_t* acc = win.data();
        for (int k = 0; k < kSums; ++k) acc[k] = 0;
        for (int x = 0; x < W; ++x) {
            for (int k = 0; k < kSums; ++k)
                acc[kSums * (x + 1) + k] = acc[kSums * x + k] + col[kSums * x + k];
        }
        std::int64_t* accWide = winWide.data();
        for (int k = 0; k < kWideSums; ++k) accWide[k] = 0;
        for (int x = 0; x < W; ++x) {
            for (int k = 0; k < kWideSums; ++k)
                accWide[kWideSums * (x + 1) + k] =
                    accWide[kWideSums * x + k] + colWide[kWideSums * x + k];
        }

        const uchar* I = photo.ptr<uchar>(y);
        const uchar* Bm = plate.ptr<uchar>(std::max(0, y - 1));
        const uchar* B0 = plate.ptr<uchar>(y);
        const uchar* Bp = plate.ptr<uchar>(std::min(H - 1, y + 1));
        const uchar* ringRow = ring.ptr<uchar>(y);
        const std::uint16_t* gradRow = gradient.ptr<std::uint16_t>(y);
        uchar* pixelOut = out.pixel.ptr<uchar>(y);
        uchar* meanOut = out.mean.ptr<uchar>(y);
        uchar* shadeOut = keepShadow ? out.shade.ptr<uchar>(y) : nullptr;
        uchar* directOut = keepShadow ? out.meanDirect.ptr<uchar>(y) : nullptr;
        for (int x = 0; x < W; ++x) {
            const int xl = std::max(0, x - r), xr = std::min(W - 1, x + r);
            const float n = float(rowsInWindow * (xr - xl + 1));
            float sum[kSums];
            for (int k = 0; k < kSums; ++k)
                sum[k] = float(acc[kSums * (xr + 1) + k] - acc[kSums * xl + k]);
            const int wl = std::max(0, x - R), wr = std::min(W - 1, x + R);
            const float nWide = float(rowsInWide * (wr - wl + 1));
            float wide[kWideSums];
            for (int k = 0; k < kWideSums; ++k)
                wide[k] = float(accWide[kWideSums * (wr + 1) + k] - accWide[kWideSums * wl + k]);
            const float i0 = I[4 * x], i1 = I[4 * x + 1], i2 = I[4 * x + 2];
            const int xa = std::max(0, x - 1), xb = std::min(W - 1, x + 1);
            // This pixel's noise: the camera's, what detail in the plate adds, and ringing.
            const float g = gradRow[x] * (1.0f / kGradientScale);
            const float gMean = sum[8] / (n * kGradientScale);
            const float ringing = kRingGain * ringRow[x];
            const float extra = w.edge2 * g * g + ringing * ringing;
            const float extraMean = w.edgeMean2 * gMean * gMean + ringing * ringing * (1.0f / 9.0f);
            const float gWide = wide[6] / (nWide * kGradientScale);
            const float extraWide =
                w.edgeWide2 * gWide * gWide + ringing * ringing * (1.0f / 25.0f);
            Weights1 wt;
            for (int c = 0; c < 3; ++c) {
                wt.pixel[c] = 1.0f / std::sqrt(w.var[c] + extra);
                wt.mean[c] = 1.0f / std::sqrt(w.varMean[c] + extraMean);
                wt.wide[c] = 1.0f / std::sqrt(w.varWide[c] + extraWide);
            }
            float s = 1.0f;
            if (shadow && sum[7] > 0) {
                s = std::clamp(sum[6] / sum[7], kMinShade, 1.0f);
                // A shadow darkens the plate and leaves its texture: the whole window must be
                // the darkened plate within the noise, or a figure of a darker shade of the
                // plate's colours would pass for one.
                const float residual = (sum[9] - 2 * s * sum[6] + s * s * sum[7]) / n;
                const float noiseVar = (w.var[0] + w.var[1] + w.var[2]) + 3 * extra;
                // A soft shadow's edge changes the darkening across the window: that much of
                // the plate's own brightness is allowed on top.
                const float drift = kShadowDrift * kShadowDrift * s * s * sum[7] / n;
                if (residual > kShadowFit * noiseVar + drift) s = 1.0f;
            }

            // Both tests are made against the plate as it is and against the darkened plate,
            // and the better fit counts: the darkening factor of a window that holds figure
            // pixels is biased, and must not make the background beside a figure differ.
            float meanBest = 0, pixelBest = 0;
            for (int variant = 0; variant < (s < 1.0f ? 2 : 1); ++variant) {
                const float f = variant == 0 ? 1.0f : s;
                const float d0 = (i0 - f * B0[4 * x]) * wt.pixel[0];
                const float d1 = (i1 - f * B0[4 * x + 1]) * wt.pixel[1];
                const float d2 = (i2 - f * B0[4 * x + 2]) * wt.pixel[2];
                // A window test counts at a pixel only when the pixel's own difference points
                // the window mean's way and carries at least half of it: beside a figure's
                // edge the window holds figure pixels, the pixel does not. The wide window's
                // part is too faint for one pixel to show; there the 7 x 7 mean must carry half
                // of it instead (beside an edge it holds no figure beyond 3 pixels).
                float small[3], large[3], t2Small = 0, t2Large = 0;
                for (int c = 0; c < 3; ++c) {
                    small[c] = (sum[c] - f * sum[3 + c]) / n;
                    large[c] = (wide[c] - f * wide[3 + c]) / nWide;
                    t2Small += (small[c] * wt.mean[c]) * (small[c] * wt.mean[c]);
                    t2Large += (large[c] * wt.wide[c]) * (large[c] * wt.wide[c]);
                }
                auto carries = [&](const float* by, const float* of, float least) {
                    // `by` along `of`, both in levels scaled to pixel noise, against `of`'s size.
                    float dot = 0, size2 = 0;
                    for (int c = 0; c < 3; ++c) {
                        const float o = of[c] * wt.pixel[c];
                        dot += by[c] * wt.pixel[c] * o;
                        size2 += o * o;
                    }
                    if (size2 <= 0) return false;
                    const float size = std::sqrt(size2);
                    return dot / size >= std::max(least, 0.5f * size);
                };
                const float own[3] = {i0 - f * B0[4 * x], i1 - f * B0[4 * x + 1],
                                      i2 - f * B0[4 * x + 2]};
                const float meanSmall = carries(own, small, 0.5f) ? t2Small : 0.0f;
                const float meanLarge =
                    carries(small, large, 0.0f) && carries(own, large, -1e30f) ? t2Large : 0.0f;
                const float meanD2 = std::max(meanSmall, meanLarge);

                // The pixel test against the closest plate colour of the 3 x 3 neighbourhood.
                float best = d0 * d0 + d1 * d1 + d2 * d2;
                for (const uchar* B : {Bm, B0, Bp}) {
                    for (int q = xa; q <= xb; ++q) {
                        const float e0 = (i0 - f * B[4 * q]) * wt.pixel[0];
                        const float e1 = (i1 - f * B[4 * q + 1]) * wt.pixel[1];
                        const float e2 = (i2 - f * B[4 * q + 2]) * wt.pixel[2];
                        best = std::min(best, e0 * e0 + e1 * e1 + e2 * e2);
                    }
                }
                if (variant == 0 || meanD2 < meanBest) meanBest = meanD2;
                if (variant == 0 || best < pixelBest) pixelBest = best;
            }
            meanOut[x] = toScore(std::sqrt(meanBest / 3.0f));
            pixelOut[x] = toScore(std::sqrt(pixelBest / 3.0f));

            if (keepShadow) {
                shadeOut[x] = uchar(std::lround(s * 255.0f));
                float md = 0;
                for (int c = 0; c < 3; ++c) {
                    const float e = (sum[c] - sum[3 + c]) / n * wt.mean[c];
                    md += e * e;
                }
                directOut[x] = toScore(std::sqrt(md / 3.0f));
            }
        }
    }
}

/// The largest gradient of photo - plate (any channel, levels per pixel) within kRingRadius.
cv::Mat ringMap(const cv::Mat& photo, const cv::Mat& plate, const std::atomic<bool>* stop) {
    const int W = photo.cols, H = photo.rows;
    cv::Mat g(H, W, CV_8U);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            if (stopped(stop)) return;
            const uchar* I[3] = {photo.ptr<uchar>(std::max(0, y - 1)), photo.ptr<uchar>(y),
                                 photo.ptr<uchar>(std::min(H - 1, y + 1))};
            const uchar* B[3] = {plate.ptr<uchar>(std::max(0, y - 1)), plate.ptr<uchar>(y),
                                 plate.ptr<uchar>(std::min(H - 1, y + 1))};
            uchar* o = g.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                const int l = std::max(0, x - 1), r = std::min(W - 1, x + 1);
                int best = 0;
                for (int c = 0; c < 3; ++c) {
                    auto d = [&](int row, int i) {
                        return int(I[row][4 * i + c]) - int(B[row][4 * i + c]);
                    };
                    const int gx = std::abs(d(1, r) - d(1, l));
                    const int gy = std::abs(d(2, x) - d(0, x));
                    best = std::max(best, (gx + gy) / 2);
                }
                o[x] = uchar(std::min(255, best));
            }
        }
    });
    cv::dilate(g, g,
               cv::getStructuringElement(cv::MORPH_RECT,
                                         cv::Size(2 * kRingRadius + 1, 2 * kRingRadius + 1)));
    return g;
}

}  // namespace

void computeKey(const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise,
                bool shadowAllowance, bool keepShadowMaps, KeyMaps& out,
                const std::atomic<bool>* stop) {
    const int W = photo.cols, H = photo.rows;
    out.pixel.create(H, W, CV_8U);
    out.mean.create(H, W, CV_8U);
    if (keepShadowMaps) {
        out.shade.create(H, W, CV_8U);
        out.meanDirect.create(H, W, CV_8U);
    } else {
        out.shade.release();
        out.meanDirect.release();
    }
    Weights w;
    for (int c = 0; c < 3; ++c) {
        w.var[c] = float(noise.sigma[c] * noise.sigma[c]);
        w.varMean[c] = float(noise.sigmaMean[c] * noise.sigmaMean[c]);
    }
    w.edge2 = float(noise.edgeGain * noise.edgeGain);
    w.edgeMean2 = float(noise.edgeGainMean * noise.edgeGainMean);
    w.edgeWide2 = float(noise.edgeGainWide * noise.edgeGainWide);
    for (int c = 0; c < 3; ++c) w.varWide[c] = float(noise.sigmaWide[c] * noise.sigmaWide[c]);
    cv::Mat ring = ringMap(photo, plate, stop);
    if (stopped(stop)) return;
    // The plate's gradient, x kGradientScale, once for every use.
    cv::Mat gradient(H, W, CV_16U);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* above = plate.ptr<uchar>(std::max(0, y - 1));
            const uchar* row = plate.ptr<uchar>(y);
            const uchar* below = plate.ptr<uchar>(std::min(H - 1, y + 1));
            std::uint16_t* g = gradient.ptr<std::uint16_t>(y);
            for (int x = 0; x < W; ++x)
                g[x] =
                    std::uint16_t(plateGradient(above, row, below, x, W) * kGradientScale + 0.5f);
        }
    });
    const int bands = (H + kBandRows - 1) / kBandRows;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        std::vector<std::int32_t> col(std::size_t(kSums) * W);
        std::vector<std::int64_t> win(std::size_t(kSums) * (W + 1));
        std::vector<std::int32_t> colWide(std::size_t(kWideSums) * W);
        std::vector<std::int64_t> winWide(std::size_t(kWideSums) * (W + 1));
        for (int b = range.start; b < range.end; ++b) {
            if (stopped(stop)) return;
            keyBand(photo, plate, gradient, ring, w, shadowAllowance, keepShadowMaps, b * kBandRows,
                    std::min(H, (b + 1) * kBandRows), out, col, win, colWide, winWide);
        }
    });
}

Thresholds Thresholds::shifted(double shift) {
    Thresholds t;
    const float s = float(shift);
    // Below about one sigma every pixel of pure noise would pass; the floors keep the key usable
    // however far it is pushed.
    t.pixelLow = std::max(1.0f, t.pixelLow + s);
    t.pixelHigh = std::max(t.pixelLow + 0.5f, t.pixelHigh + s);
    t.meanLow = std::max(1.0f, t.meanLow + s);
    t.meanHigh = std::max(t.meanLow + 0.5f, t.meanHigh + s);
    return t;
}

cv::Mat hysteresis(const KeyMaps& maps, const Thresholds& t) {
    const int W = maps.pixel.cols, H = maps.pixel.rows;
    auto level = [](float d) { return int(std::ceil(d * kScoreScale)); };
    const int pl = level(t.pixelLow), ph = level(t.pixelHigh);
    const int ml = level(t.meanLow), mh = level(t.meanHigh);
    cv::Mat candidate(H, W, CV_8U);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* p = maps.pixel.ptr<uchar>(y);
            const uchar* m = maps.mean.ptr<uchar>(y);
            uchar* c = candidate.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) c[x] = (p[x] >= pl || m[x] >= ml) ? 255 : 0;
        }
    });
    cv::Mat labels;
    const int count = cv::connectedComponents(candidate, labels, 8, CV_32S);
    // Bands of rows mark their components at the same time; a flag only ever goes from 0 to 1.
    std::vector<std::atomic<uchar>> sure(static_cast<std::size_t>(count));
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* p = maps.pixel.ptr<uchar>(y);
            const uchar* m = maps.mean.ptr<uchar>(y);
            const int* l = labels.ptr<int>(y);
            for (int x = 0; x < W; ++x) {
                if ((p[x] >= ph || m[x] >= mh) && !sure[std::size_t(l[x])].load(std::memory_order_relaxed))
                    sure[std::size_t(l[x])].store(1, std::memory_order_relaxed);
            }
        }
    });
    sure[0] = 0;  // the label of everything below the low thresholds
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const int* l = labels.ptr<int>(y);
            uchar* c = candidate.ptr<uchar>(y);
            for (int x = 0; x < W; ++x)
                c[x] = sure[std::size_t(l[x])].load(std::memory_order_relaxed) ? 255 : 0;
        }
    });
    return candidate;
}

}  // namespace zorvane::photo::detail
