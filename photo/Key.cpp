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
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

constexpr int kBandRows = 64;
constexpr int kSums = 8;  // photo b g r, plate b g r, photo . plate, plate . plate

inline uchar toScore(float distance) {
    const float v = distance * kScoreScale + 0.5f;
    return v >= 255.0f ? uchar(255) : uchar(v);
}

struct Weights {
    float pixel[3];  // 1 / sigma
    float mean[3];   // 1 / sigmaMean
};

// Adds (sign +1) or removes (-1) row y of both images to the column sums.
void accumulateRow(const uchar* photo, const uchar* plate, int width, int sign, std::int32_t* col) {
    for (int x = 0; x < width; ++x) {
        const int ib = photo[4 * x], ig = photo[4 * x + 1], ir = photo[4 * x + 2];
        const int bb = plate[4 * x], bg = plate[4 * x + 1], br = plate[4 * x + 2];
        std::int32_t* c = col + kSums * x;
        c[0] += sign * ib;
        c[1] += sign * ig;
        c[2] += sign * ir;
        c[3] += sign * bb;
        c[4] += sign * bg;
        c[5] += sign * br;
        c[6] += sign * (ib * bb + ig * bg + ir * br);
        c[7] += sign * (bb * bb + bg * bg + br * br);
    }
}

void keyBand(const cv::Mat& photo, const cv::Mat& plate, const Weights& w, bool shadow,
             bool keepShadow, int y0, int y1, KeyMaps& out, std::vector<std::int32_t>& col,
             std::vector<std::int64_t>& win) {
    const int W = photo.cols, H = photo.rows, r = kMeanRadius;
    std::fill(col.begin(), col.end(), 0);
    // Column sums over rows [y - r, y + r] clipped; start with the rows before y0.
    int top = std::max(0, y0 - r), bottom = std::min(H - 1, y0 + r);  // inclusive, for row y0
    for (int y = top; y <= bottom; ++y) accumulateRow(photo.ptr<uchar>(y), plate.ptr<uchar>(y), W, +1, col.data());
    for (int y = y0; y < y1; ++y) {
        if (y > y0) {
            const int add = y + r, drop = y - r - 1;
            if (add < H) accumulateRow(photo.ptr<uchar>(add), plate.ptr<uchar>(add), W, +1, col.data());
            if (drop >= 0) accumulateRow(photo.ptr<uchar>(drop), plate.ptr<uchar>(drop), W, -1, col.data());
        }
        const int rowsInWindow = std::min(H - 1, y + r) - std::max(0, y - r) + 1;
        // Horizontal prefix sums of the column sums: window [x - r, x + r] = win[x+r+1] - win[x-r].
        std::int64_t* acc = win.data();
        for (int k = 0; k < kSums; ++k) acc[k] = 0;
        for (int x = 0; x < W; ++x) {
            for (int k = 0; k < kSums; ++k) acc[kSums * (x + 1) + k] = acc[kSums * x + k] + col[kSums * x + k];
        }

        const uchar* I = photo.ptr<uchar>(y);
        const uchar* Bm = plate.ptr<uchar>(std::max(0, y - 1));
        const uchar* B0 = plate.ptr<uchar>(y);
        const uchar* Bp = plate.ptr<uchar>(std::min(H - 1, y + 1));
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
            const float i0 = I[4 * x], i1 = I[4 * x + 1], i2 = I[4 * x + 2];
            const int xa = std::max(0, x - 1), xb = std::min(W - 1, x + 1);
            float s = 1.0f;
            if (shadow && sum[7] > 0) s = std::clamp(sum[6] / sum[7], kMinShade, 1.0f);

            // Both tests are made against the plate as it is and against the darkened plate,
            // and the better fit counts: the darkening factor of a window that holds figure
            // pixels is biased, and must not make the background beside a figure differ.
            float meanBest = 0, pixelBest = 0;
            for (int variant = 0; variant < (s < 1.0f ? 2 : 1); ++variant) {
                const float f = variant == 0 ? 1.0f : s;
                // The mean test, and the direction it points in.
                float m[3], m2 = 0;
                for (int c = 0; c < 3; ++c) {
                    m[c] = (sum[c] - f * sum[3 + c]) / n * w.mean[c];
                    m2 += m[c] * m[c];
                }
                const float d0 = (i0 - f * B0[4 * x]) * w.pixel[0];
                const float d1 = (i1 - f * B0[4 * x + 1]) * w.pixel[1];
                const float d2 = (i2 - f * B0[4 * x + 2]) * w.pixel[2];
                // The pixel's own difference along the mean's direction, in noise units.
                const float along =
                    m2 > 0 ? (d0 * m[0] + d1 * m[1] + d2 * m[2]) / std::sqrt(m2) : 0;
                const float meanD2 = along > 0.5f ? m2 : 0.0f;

                // The pixel test against the closest plate colour of the 3 x 3 neighbourhood.
                float best = d0 * d0 + d1 * d1 + d2 * d2;
                for (const uchar* B : {Bm, B0, Bp}) {
                    for (int q = xa; q <= xb; ++q) {
                        const float e0 = (i0 - f * B[4 * q]) * w.pixel[0];
                        const float e1 = (i1 - f * B[4 * q + 1]) * w.pixel[1];
                        const float e2 = (i2 - f * B[4 * q + 2]) * w.pixel[2];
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
                    const float e = (sum[c] - sum[3 + c]) / n * w.mean[c];
                    md += e * e;
                }
                directOut[x] = toScore(std::sqrt(md / 3.0f));
            }
        }
    }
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
        w.pixel[c] = float(1.0 / noise.sigma[c]);
        w.mean[c] = float(1.0 / noise.sigmaMean[c]);
    }
    const int bands = (H + kBandRows - 1) / kBandRows;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        std::vector<std::int32_t> col(std::size_t(kSums) * W);
        std::vector<std::int64_t> win(std::size_t(kSums) * (W + 1));
        for (int b = range.start; b < range.end; ++b) {
            if (stopped(stop)) return;
            keyBand(photo, plate, w, shadowAllowance, keepShadowMaps, b * kBandRows,
                    std::min(H, (b + 1) * kBandRows), out, col, win);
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
    std::vector<uchar> sure(std::size_t(count), 0);
    for (int y = 0; y < H; ++y) {
        const uchar* p = maps.pixel.ptr<uchar>(y);
        const uchar* m = maps.mean.ptr<uchar>(y);
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < W; ++x) {
            if (p[x] >= ph || m[x] >= mh) sure[std::size_t(l[x])] = 1;
        }
    }
    sure[0] = 0;  // the label of everything below the low thresholds
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const int* l = labels.ptr<int>(y);
            uchar* c = candidate.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) c[x] = sure[std::size_t(l[x])] ? 255 : 0;
        }
    });
    return candidate;
}

}  // namespace zorvane::photo::detail
