// Stage 1: how the plate moved against the photo.
//
// On a grey pyramid of at most half a megapixel: phase correlation for the coarse shift at
// the top, then at every level, finest last, a fit of the motion restricted to the pixels where
// photo and (moved) plate agree, the agreeing set re-measured after each fit: our own
// Gauss-Newton fit of the motion with a grey gain and offset, of a shift at the top, a shift and a
// turn below it, a similarity (shift, turn, scale) on the finest. The fit is invariant to a global
// gain and offset, as ECC's correlation is, so exposure drift does not disturb it; the agreeing set
// uses a robust grey gain and offset fit for the same reason. A white balance's drift (the
// channels' gains apart) would: where the top level's fit shows one, the plate's grey is made with
// it and the top is fitted again.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

namespace {

// The finest level the motion is fitted on. On 6000 x 4000 JPEG pairs with a known motion (shift
// up to 3 px, turn up to 0.3 degrees, scale up to 0.3 %) the error at the centre stayed under
// 0.05 px with this level as with one of twice the pixels, at two thirds of the time.
constexpr double kFinestPixels = 0.5e6;
constexpr int kCoarsestSide = 96;    // the pyramid's top level has about this short side
constexpr double kMaxTurnDeg = 1.5;  // beyond these the estimate is not trusted
constexpr double kMaxScaleOff = 0.015;
constexpr double kMaxShiftFraction = 0.05;
constexpr double kMinAgreeFraction = 0.10;
constexpr double kMaxPrecisionPx = 0.1;  // at full resolution
constexpr double kMaxAgreeSigma = 10.0;  // grey levels, on the reduced levels
// Steps of the finest level's fit; it starts from the level above's motion and moves the map by
// under a thousandth of a pixel after three or four.
constexpr int kFinestSteps = 10;
/// The coarser levels' fits, each from a motion good to about a pixel of that level.
constexpr int kCoarseSteps = 10;

/// A grey (CV_32F) copy of `bgra` reduced by the whole factor `step`: pixel (x, y) is the mean
/// grey of the full pixels [step x, step x + step) x [step y, step y + step), as
/// estimateAlignment() maps the levels back. Columns and rows beyond the last whole block are
/// left out. With `gain` (blue, green, red; empty: none, and at full resolution the grey is
/// OpenCV's, in whole levels) each channel is first multiplied by its gain and clipped at the
/// top of the range, as a camera given that much more light would clip it.
cv::Mat greyLevel(const cv::Mat& bgra, int step, const std::optional<std::array<float, 3>>& gain) {
    cv::Mat f;
    if (step == 1 && !gain) {
        cv::Mat grey;
        cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
        grey.convertTo(f, CV_32F);
        return f;
    }
    // One pass over the large picture, no full-size grey copy: each block's channel sums (whole
    // numbers where the levels are the picture's own), weighed into grey once per block.
    const int w = bgra.cols / step, h = bgra.rows / step;
    f.create(h, w, CV_32F);
    const float perPixel = 1.0f / float(step * step);
    auto reduce = [&](auto zero, const auto& level) {
        using Sum = decltype(zero);
        cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& rows) {
            std::vector<Sum> sums(3 * std::size_t(w));
            for (int y = rows.start; y < rows.end; ++y) {
                std::fill(sums.begin(), sums.end(), zero);
                for (int yy = y * step; yy < (y + 1) * step; ++yy) {
                    const uchar* p = bgra.ptr<uchar>(yy);
                    for (int x = 0; x < w; ++x) {
                        const uchar* q = p + 4 * std::size_t(x) * std::size_t(step);
                        Sum* s = sums.data() + 3 * std::size_t(x);
                        for (int k = 0; k < step; ++k)
                            for (int c = 0; c < 3; ++c) s[c] += level(c, q[4 * k + c]);
                    }
                }
                float* o = f.ptr<float>(y);
                for (int x = 0; x < w; ++x) {
                    const Sum* s = sums.data() + 3 * std::size_t(x);
                    o[x] = (0.114f * float(s[0]) + 0.587f * float(s[1]) + 0.299f * float(s[2])) *
                           perPixel;
                }
            }
        });
    };
    if (gain)
        reduce(0.0f,
               [g = *gain](int c, uchar v) { return std::min(255.0f, g[std::size_t(c)] * v); });
    else
        reduce(std::uint32_t(0), [](int, uchar v) { return std::uint32_t(v); });
    return f;
}

/// The white balance's drift between the shots: each channel's gain of the photo over the plate
/// (blue, green, red), with the plate's pixel (x, y) taken at (x, y) + `moved`. It is the ratio
/// of blocks' mean levels (over the pixels that clip in neither picture) that most blocks agree
/// on: most show the background, and a block's mean hardly changes with a motion of a few
/// pixels, where a single pixel's does on any texture. Gains of 1 and no agreement where too few
/// blocks agree.
struct ChannelGains {
    std::array<float, 3> gain{1, 1, 1};
    float agreement = 0;  ///< the least share of a channel's blocks at its ratio (0: none known)
};
ChannelGains channelGains(const cv::Mat& photo, const cv::Mat& plate, cv::Point moved) {
    const ChannelGains none;
    const int block = std::max(16, std::min(photo.cols, photo.rows) / 24);
    const int stride = std::max(1, block / 8);  // pixels looked at within a block, each way
    // Each row of blocks in parallel (a large picture's samples are as many cache misses), then
    // in row order.
    const int blockRows = photo.rows / block;
    std::vector<std::array<std::vector<float>, 3>> rowRatios(std::size_t(std::max(0, blockRows)));
    cv::parallel_for_(cv::Range(0, blockRows), [&](const cv::Range& range) {
        for (int row = range.start; row < range.end; ++row) {
            const int by = row * block;
            for (int bx = 0; bx + block <= photo.cols; bx += block) {
                // Each channel over the pixels where it clips in neither picture.
                double a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
                int n[3] = {0, 0, 0}, looked = 0;
                for (int y = by; y < by + block; y += stride) {
                    const uchar* p = photo.ptr<uchar>(y);
                    const uchar* q = plate.ptr<uchar>(std::clamp(y + moved.y, 0, plate.rows - 1));
                    for (int x = bx; x < bx + block; x += stride, ++looked)
                        for (int c = 0; c < 3; ++c) {
                            const int qx = std::clamp(x + moved.x, 0, plate.cols - 1);
                            const int pc = p[4 * x + c], qc = q[4 * qx + c];
                            if (pc >= 250 || qc >= 250 || pc <= 4) continue;
                            a[c] += pc;
                            b[c] += qc;
                            ++n[c];
                        }
                }
                for (int c = 0; c < 3; ++c) {
                    // Most of the block unclipped, and bright enough for a gain to show.
                    if (2 * n[c] < looked || b[c] < 32.0 * n[c]) continue;
                    rowRatios[std::size_t(row)][std::size_t(c)].push_back(float(a[c] / b[c]));
                }
            }
        }
    });
    std::array<std::vector<float>, 3> ratios;
    for (const auto& row : rowRatios)
        for (int c = 0; c < 3; ++c)
            ratios[std::size_t(c)].insert(ratios[std::size_t(c)].end(), row[std::size_t(c)].begin(),
                                          row[std::size_t(c)].end());
    // The background's blocks agree on one ratio, the figure's scatter (and a figure of many
    // strands touches most blocks): the ratio is the densest one, a histogram's peak over the
    // logarithm of the ratio, refined as the median of the ratios near it.
    constexpr int kBins = 700;  // ln 0.5 to ln 2, 0.2 % each
    constexpr float kLow = -0.6931472f, kBin = 2 * 0.6931472f / kBins;
    ChannelGains out;
    out.agreement = 1;
    for (int c = 0; c < 3; ++c) {
        std::vector<float>& r = ratios[std::size_t(c)];
        if (r.size() < 50) return none;
        std::vector<int> count(kBins, 0);
        for (float v : r) {
            const int b = int((std::log(std::clamp(v, 0.5f, 1.999f)) - kLow) / kBin);
            ++count[std::size_t(std::clamp(b, 0, kBins - 1))];
        }
        int peak = 0, most = -1;
        for (int b = 0; b < kBins; ++b) {
            int n = 0;
            for (int k = std::max(0, b - 2); k <= std::min(kBins - 1, b + 2); ++k)
                n += count[std::size_t(k)];
            if (n > most) most = n, peak = b;
        }
        const float centre = std::exp(kLow + (peak + 0.5f) * kBin);
        std::vector<float> near;
        for (float v : r)
            if (std::abs(std::log(v / centre)) <= 3 * kBin) near.push_back(v);
        // Too few blocks agree on a ratio (a dark scene, a figure filling it): none known.
        if (most < 20 || std::size_t(most) * 4 < r.size() || near.empty()) return none;
        out.gain[std::size_t(c)] = medianOf(near);
        out.agreement = std::min(out.agreement, float(most) / float(r.size()));
    }
    return out;
}

/// Whether the channels drift apart (beyond kSameDrift of their mean): a common gain is the
/// grey fits' own, but otherwise a colourful scene's grey would change by hue, which the fits
/// would take for a motion.
constexpr float kSameDrift = 0.005f;
bool driftApart(const std::array<float, 3>& gain) {
    const float mean = (gain[0] + gain[1] + gain[2]) / 3;
    for (float g : gain)
        if (std::abs(g / mean - 1) >= kSameDrift) return true;
    return false;
}

/// Robust fit photo ~ g * plate + o on grey levels, over `mask` (all where empty); returns the
/// residual's robust sigma.
double robustGreyFit(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& mask, double& g,
                     double& o) {
    std::vector<float> p, q;
    const int stride = std::max(1, int(std::ceil(std::sqrt(double(photo.total()) / 40000.0))));
    for (int y = 0; y < photo.rows; y += stride) {
        const float* pr = photo.ptr<float>(y);
        const float* qr = plate.ptr<float>(y);
        const uchar* mr = mask.empty() ? nullptr : mask.ptr<uchar>(y);
        for (int x = 0; x < photo.cols; x += stride) {
            if (mr && !mr[x]) continue;
            p.push_back(pr[x]);
            q.push_back(qr[x]);
        }
    }
    g = 1;
    o = 0;
    if (p.size() < 50) return 1.0;
    std::vector<float> r(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) r[i] = p[i] - q[i];
    o = medianOf(r);
    double sigma = 1.0;
    for (int iter = 0; iter < 6; ++iter) {
        for (std::size_t i = 0; i < p.size(); ++i) r[i] = std::abs(p[i] - (g * q[i] + o));
        sigma = std::max(0.3, 1.4826 * medianOf(r));
        double sw = 0, sq = 0, sp = 0, sqq = 0, sqp = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            const double u = r[i] / (4.685 * sigma);
            if (u >= 1) continue;
            const double w = (1 - u * u) * (1 - u * u);
            sw += w;
            sq += w * q[i];
            sp += w * p[i];
            sqq += w * q[i] * q[i];
            sqp += w * q[i] * p[i];
        }
        if (sw <= 0) break;
        const double varQ = sqq / sw - (sq / sw) * (sq / sw);
        if (varQ > 25.0) {
            g = std::clamp((sqp / sw - (sq / sw) * (sp / sw)) / varQ, 0.5, 2.0);
        }
        o = sp / sw - g * sq / sw;
    }
    return sigma;
}

/// Where the moved plate agrees with the photo at one level (CV_8U 0/255), and its fraction.
cv::Mat agreeingPixels(const cv::Mat& photo, const cv::Mat& plate, const cv::Matx23f& warp,
                       const cv::Mat& previous, double floor, double& sigma, double& fraction) {
    cv::Mat moved;
    cv::warpAffine(plate, moved, warp, photo.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    double g = 1, o = 0;
    sigma = robustGreyFit(photo, moved, previous, g, o);
    cv::Mat residual = cv::abs(photo - (moved * g + o));
    // Before the first fit a misalignment still to be found makes textured background differ
    // by far more than the noise (`floor` allows for it). A part only a few levels off the
    // background would pull the fit with its edges: the window mean finds it.
    // A residual misalignment of a fraction of a pixel shows in proportion to the plate's
    // gradient; that much is allowed as well, so textured background stays in the set.
    cv::Mat mean, gx, gy, grad, gradMean;
    cv::blur(photo - (moved * g + o), mean, cv::Size(7, 7));
    cv::Sobel(moved, gx, CV_32F, 1, 0, 3, g / 8.0);
    cv::Sobel(moved, gy, CV_32F, 0, 1, 3, g / 8.0);
    cv::magnitude(gx, gy, grad);
    cv::blur(grad, gradMean, cv::Size(7, 7));
    cv::Mat agree = (residual < std::max(4.0 * sigma, floor) + 0.7 * grad) &
                    (cv::abs(mean) < std::max(1.5 * sigma, floor / 4) + 0.35 * gradMean);
    // Leave out the figure's rim too: the pixels next to a difference are mixed.
    cv::erode(agree, agree, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    fraction = double(cv::countNonZero(agree)) / double(agree.total());
    return agree;
}

/// The closest similarity (shift, turn, uniform scale) to an affine map.
cv::Matx23f toSimilarity(const cv::Matx23f& m) {
    const float a = 0.5f * (m(0, 0) + m(1, 1));
    const float b = 0.5f * (m(1, 0) - m(0, 1));
    return {a, -b, m(0, 2), b, a, m(1, 2)};
}

/// The Cramér-Rao bound of a shift measured on `grey` over `mask` with noise `sigma`: sigma /
/// sqrt(smallest eigenvalue of the gradient's structure tensor).
double shiftPrecision(const cv::Mat& grey, const cv::Mat& mask, double sigma) {
    cv::Mat gx, gy;
    cv::Sobel(grey, gx, CV_32F, 1, 0, 3, 1.0 / 8.0);
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3, 1.0 / 8.0);
    double sxx = 0, syy = 0, sxy = 0;
    for (int y = 1; y + 1 < grey.rows; ++y) {
        const float* a = gx.ptr<float>(y);
        const float* b = gy.ptr<float>(y);
        const uchar* m = mask.ptr<uchar>(y);
        for (int x = 1; x + 1 < grey.cols; ++x) {
            if (!m[x]) continue;
            sxx += double(a[x]) * a[x];
            syy += double(b[x]) * b[x];
            sxy += double(a[x]) * b[x];
        }
    }
    const double tr = sxx + syy;
    const double det = sxx * syy - sxy * sxy;
    const double lmin = 0.5 * (tr - std::sqrt(std::max(0.0, tr * tr - 4 * det)));
    if (lmin <= 1e-9) return 1e9;
    // The noise of the difference is that of two images; each carries half of its variance.
    return (sigma / std::sqrt(2.0)) / std::sqrt(lmin);
}

/// What a fit may change: the shift alone, the shift and the turn, or the scale as well.
enum class Motion { Shift, ShiftAndTurn, Similarity };

/// Gauss-Newton fit of plate(W x) * g + o ~ photo(x) over `mask` (on the photo's grid), W a
/// similarity (shift, turn, uniform scale; `motion` says which of them may change), g and o a
/// grey gain and offset: the fit ECC makes, whose correlation is invariant to the gain and
/// offset. ECC's own passes (a full set of warped images per step, one thread) were most of the
/// alignment's time. Both images are smoothed as ECC smooths them. Rows are summed in bands at
/// once and then in row order, so the result does not depend on the threads. Returns false when
/// the normal equations are singular (too few pixels, no detail); `warp` is then unchanged.
bool refineSimilarity(const cv::Mat& photoLevel, const cv::Mat& plateLevel, const cv::Mat& mask,
                      cv::Matx23f& warp, int maxSteps, Motion motion = Motion::Similarity) {
    cv::Mat P, Q, gx, gy;
    cv::GaussianBlur(photoLevel, P, cv::Size(3, 3), 0, 0);
    cv::GaussianBlur(plateLevel, Q, cv::Size(3, 3), 0, 0);
    const cv::Matx13f derivative(-0.5f, 0.0f, 0.5f);
    cv::filter2D(Q, gx, -1, derivative);
    cv::filter2D(Q, gy, -1, derivative.t());
    const int W = P.cols, H = P.rows;
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, scale = std::max(cx, cy);
    double a = 0.5 * (warp(0, 0) + warp(1, 1)), b = 0.5 * (warp(1, 0) - warp(0, 1));
    double tx = warp(0, 2), ty = warp(1, 2), gain = 1, offset = 0;
    const double fixedScale = std::hypot(a, b);
    constexpr int kParams = 6, kSumsPerRow = kParams * (kParams + 1) / 2 + kParams + 1;
    std::vector<double> rows(std::size_t(H) * kSumsPerRow);
    for (int step = 0; step < maxSteps; ++step) {
        std::fill(rows.begin(), rows.end(), 0.0);
        cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& range) {
            for (int y = range.start; y < range.end; ++y) {
                const float* p = P.ptr<float>(y);
                const uchar* m = mask.ptr<uchar>(y);
                double* out = rows.data() + std::size_t(y) * kSumsPerRow;
                double JtJ[kParams][kParams] = {}, Jtr[kParams] = {};
                int count = 0;
                const double v = (y - cy) / scale;
                for (int x = 0; x < W; ++x) {
                    if (!m[x]) continue;
                    const double u = (x - cx) / scale;
                    const double X = a * x - b * y + tx, Y = b * x + a * y + ty;
                    const int x0 = int(std::floor(X)), y0 = int(std::floor(Y));
                    if (x0 < 0 || y0 < 0 || x0 >= W - 1 || y0 >= H - 1) continue;
                    const float fx = float(X - x0), fy = float(Y - y0);
                    auto sample = [&](const cv::Mat& img) {
                        const float* r0 = img.ptr<float>(y0) + x0;
                        const float* r1 = img.ptr<float>(y0 + 1) + x0;
                        const float top = r0[0] + fx * (r0[1] - r0[0]);
                        const float bottom = r1[0] + fx * (r1[1] - r1[0]);
                        return double(top + fy * (bottom - top));
                    };
                    const double q = sample(Q), qx = gain * sample(gx), qy = gain * sample(gy);
                    const double J[kParams] = {qx * u + qy * v, qy * u - qx * v, qx, qy, q, 1.0};
                    const double r = p[x] - (gain * q + offset);
                    for (int i = 0; i < kParams; ++i) {
                        Jtr[i] += J[i] * r;
                        for (int j = i; j < kParams; ++j) JtJ[i][j] += J[i] * J[j];
                    }
                    ++count;
                }
                int k = 0;
                for (int i = 0; i < kParams; ++i)
                    for (int j = i; j < kParams; ++j) out[k++] = JtJ[i][j];
                for (int i = 0; i < kParams; ++i) out[k++] = Jtr[i];
                out[k] = count;
            }
        });
        cv::Matx66d JtJ;
        cv::Vec6d Jtr;
        double count = 0;
        for (int y = 0; y < H; ++y) {
            const double* in = rows.data() + std::size_t(y) * kSumsPerRow;
            int k = 0;
            for (int i = 0; i < kParams; ++i)
                for (int j = i; j < kParams; ++j) JtJ(i, j) += in[k++];
            for (int i = 0; i < kParams; ++i) Jtr[i] += in[k++];
            count += in[k];
        }
        if (count < 50) return false;
        for (int i = 0; i < kParams; ++i)
            for (int j = 0; j < i; ++j) JtJ(i, j) = JtJ(j, i);
        // A parameter the fit may not change (the scale, then the turn) has a step of 0.
        const int fixedParams = motion == Motion::Shift          ? 2
                                : motion == Motion::ShiftAndTurn ? 1
                                                                 : 0;
        for (int f = 0; f < fixedParams; ++f) {
            for (int i = 0; i < kParams; ++i) JtJ(f, i) = JtJ(i, f) = 0;
            JtJ(f, f) = 1;
            Jtr[f] = 0;
        }
        cv::Vec6d d;
        if (!cv::solve(JtJ, Jtr, d, cv::DECOMP_CHOLESKY)) return false;
        // The step in pixels: d0 and d1 move a pixel at (u, v) by about |d0| + |d1| times its
        // distance from the centre in units of `scale`, at most sqrt(2) of it.
        const double moved = std::hypot(d[2], d[3]) + std::sqrt(2.0) * std::hypot(d[0], d[1]);
        a += d[0] / scale;
        b += d[1] / scale;
        // A turn alone keeps the scale: a and b on its circle.
        if (motion != Motion::Similarity)
            a = std::sqrt(std::max(0.0, fixedScale * fixedScale - b * b));
        tx += d[2] - (d[0] * cx - d[1] * cy) / scale;
        ty += d[3] - (d[1] * cx + d[0] * cy) / scale;
        gain += d[4];
        offset += d[5];
        if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(tx) && std::isfinite(ty) &&
              gain > 0.1))
            return false;
        if (moved < 1e-3) break;
    }
    warp = cv::Matx23f(float(a), float(-b), float(tx), float(b), float(a), float(ty));
    return true;
}

}  // namespace

Alignment estimateAlignment(const cv::Mat& photo, const cv::Mat& plate, Notes& notes,
                            const std::atomic<bool>* stop) {
    Alignment out;
    const int W = photo.cols, H = photo.rows;
    out.step = std::max(1, int(std::ceil(std::sqrt(double(W) * H / kFinestPixels))));
    if (W / out.step < 16 || H / out.step < 16) {
        out.agree =
            cv::Mat(std::max(1, H / out.step), std::max(1, W / out.step), CV_8U, cv::Scalar(255));
        notes.push_back("plate kept as it is: the picture is too small to align");
        return out;
    }

    // The pyramid, finest first. Where the white balance drifted, it is made again once the
    // coarse shift is known (see below).
    std::vector<cv::Mat> P, Q;
    auto pyramid = [&](const std::optional<std::array<float, 3>>& photoGain,
                       const std::optional<std::array<float, 3>>& plateGain) {
        P = {greyLevel(photo, out.step, photoGain)};
        Q = {greyLevel(plate, out.step, plateGain)};
        while (std::min(P.back().cols, P.back().rows) >= 2 * kCoarsestSide) {
            cv::Mat p, q;
            cv::pyrDown(P.back(), p);
            cv::pyrDown(Q.back(), q);
            P.push_back(p);
            Q.push_back(q);
        }
    };
    pyramid(std::nullopt, std::nullopt);
    if (stopped(stop)) return out;

    // Coarse shift at the top (phase correlation answers shifts of many pixels, which a fit
    // alone might not reach). Its sign: plate(x + shift) = photo(x).
    const int top = int(P.size()) - 1;
    cv::Mat window;
    cv::createHanningWindow(window, P[top].size(), CV_32F);
    double response = 0;
    // phaseCorrelate applies the window in place when no padding is needed: give it copies.
    cv::Point2d shift = cv::phaseCorrelate(P[top].clone(), Q[top].clone(), window, &response);
    if (!(std::abs(shift.x) < P[top].cols * 0.25 && std::abs(shift.y) < P[top].rows * 0.25))
        shift = {0, 0};
    cv::Matx23f warp(1, 0, float(shift.x), 0, 1, float(shift.y));
    if (shift.x != 0 || shift.y != 0) {
        // On a smooth picture (a studio backdrop, a sky) the correlation's peak can lie many
        // pixels off, and the fits below never come back from there; a camera nudged by a
        // pixel or two is found from no shift at all. The start whose moved plate differs
        // less from the photo (the robust spread of the difference) is taken.
        const cv::Matx23f still(1, 0, 0, 0, 1, 0);
        double sigmaShifted = 0, sigmaStill = 0, fractionShifted = 0, fractionStill = 0;
        agreeingPixels(P[top], Q[top], warp, cv::Mat(), 8.0, sigmaShifted, fractionShifted);
        agreeingPixels(P[top], Q[top], still, cv::Mat(), 8.0, sigmaStill, fractionStill);
        if (sigmaStill < sigmaShifted) warp = still;
    }

    const cv::Matx23f start = warp;
    bool fitFailed = false, driftMeasured = false;
    cv::Mat agree;
    double sigma = 1, fraction = 1;
    for (int level = top; level >= 0; --level) {
        if (level != top) {
            // pyrDown samples pixel 2x of the finer level at pixel x: coordinates double.
            warp(0, 2) *= 2.0f;
            warp(1, 2) *= 2.0f;
            cv::resize(agree, agree, P[level].size(), 0, 0, cv::INTER_NEAREST);
        }
        // The finest level starts from a motion already good to a pixel of the next one.
        const int rounds = level == top ? 3 : level == 0 ? 1 : 2;
        for (int round = 0; round < rounds; ++round) {
            if (stopped(stop)) return out;
            const bool first = round == 0 && level == top;
            agree = agreeingPixels(P[level], Q[level], warp, first ? cv::Mat() : agree,
                                   first ? 8.0 : 2.0, sigma, fraction);
            if (fraction < kMinAgreeFraction) break;
            // Few parameters where there are few pixels: a shift at the top, a turn added
            // below it, the scale only on the finest level.
            cv::Matx23f trial = warp;
            if (level == 0) {
                if (!refineSimilarity(P[0], Q[0], agree, trial, kFinestSteps)) {
                    fitFailed = true;
                    break;
                }
            } else {
                const Motion motion = level == top ? Motion::Shift : Motion::ShiftAndTurn;
                if (!refineSimilarity(P[level], Q[level], agree, trial, kCoarseSteps, motion)) {
                    fitFailed = true;
                    break;
                }
            }
            // A step that leaves a nudged camera's range is a divergence, not a motion.
            const cv::Matx23f next = toSimilarity(trial);
            const double turn = std::abs(std::atan2(next(1, 0), next(0, 0))) * 180.0 / CV_PI;
            const double scaleOff = std::abs(std::hypot(next(0, 0), next(1, 0)) - 1.0);
            const double jump = std::hypot(next(0, 2) - warp(0, 2), next(1, 2) - warp(1, 2));
            if (turn > 2 * kMaxTurnDeg || scaleOff > 2 * kMaxScaleOff || jump > 8.0) break;
            warp = next;
        }
        if (fitFailed || fraction < kMinAgreeFraction) break;
        if (level == top && !driftMeasured) {
            // The white-balance drift, measured with the plate moved by the coarse shift (a
            // vivid scene's blocks change with a shift of a few pixels). Where the channels
            // drifted apart, the plate's grey is made with the gains the photo had, as the camera
            // would clip it, the photo's in the same way, and the top level is fitted again from
            // the same start. A common gain is the grey fits' own.
            driftMeasured = true;
            // Measured on the plate as it is too, the one that more blocks agree on is taken:
            // the drift itself may have pulled the coarse shift by a pixel.
            const double full = double(out.step) * double(1 << top);
            const cv::Point moved(int(std::lround(warp(0, 2) * full)),
                                  int(std::lround(warp(1, 2) * full)));
            ChannelGains measured = channelGains(photo, plate, cv::Point(0, 0));
            if (moved != cv::Point(0, 0)) {
                const ChannelGains shifted = channelGains(photo, plate, moved);
                if (shifted.agreement > measured.agreement) measured = shifted;
            }
            const std::array<float, 3>& gains = measured.gain;
            if (driftApart(gains)) {
                pyramid(std::array<float, 3>{1, 1, 1}, gains);
                warp = start;
                ++level;  // the top again
            }
        }
    }
    if (!fitFailed && fraction >= kMinAgreeFraction) {
        agree = agreeingPixels(P[0], Q[0], warp, agree, 2.0, sigma, fraction);
    }
    out.agree = agree.empty() ? cv::Mat(P[0].size(), CV_8U, cv::Scalar(255)) : agree;

    // Back to full resolution: level pixel x covers full pixels [k x, k x + k), centred on
    // k x + c with c = (k - 1) / 2, so X = k x + c.
    const double k = out.step, c = (k - 1) / 2.0;
    cv::Matx23d full;
    for (int r = 0; r < 2; ++r) {
        full(r, 0) = warp(r, 0);
        full(r, 1) = warp(r, 1);
        full(r, 2) = k * warp(r, 2) + c - (warp(r, 0) * c + warp(r, 1) * c);
    }
    const double a = full(0, 0), b = full(1, 0);
    out.scale = std::sqrt(a * a + b * b);
    out.rotationDeg = std::atan2(b, a) * 180.0 / CV_PI;
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
    out.dx = full(0, 0) * cx + full(0, 1) * cy + full(0, 2) - cx;
    out.dy = full(1, 0) * cx + full(1, 1) * cy + full(1, 2) - cy;

    const char* refusal = nullptr;
    if (fitFailed) {
        refusal = "the plate's motion could not be measured";
    } else if (fraction < kMinAgreeFraction || sigma > kMaxAgreeSigma) {
        // A "noise" this large means that what agrees is only what differs least.
        refusal = "too little of the picture agrees with the plate";
    } else if (std::abs(out.rotationDeg) > kMaxTurnDeg || std::abs(out.scale - 1) > kMaxScaleOff ||
               std::abs(out.dx) > kMaxShiftFraction * W ||
               std::abs(out.dy) > kMaxShiftFraction * H) {
        refusal = "the measured motion is larger than a nudged camera's";
    } else {
        // The plate's detail is what a shift is measured against: a figure's edges in a flat
        // picture give the photo detail but tell nothing about where the plate lies.
        out.precisionPx = k * shiftPrecision(Q[0], agree, sigma);
        if (out.precisionPx > kMaxPrecisionPx) refusal = "the picture has too little detail";
    }
    if (refusal != nullptr) {
        notes.push_back(
            format("plate kept as it is: no confident alignment (%s; measured dx "
                   "%.2f dy %.2f rot %.3f deg scale %.4f)",
                   refusal, out.dx, out.dy, out.rotationDeg, out.scale));
        out.plateFromPhoto = cv::Matx23d(1, 0, 0, 0, 1, 0);
        out.dx = out.dy = out.rotationDeg = 0;
        out.scale = 1;
        return out;
    }
    out.confident = true;
    out.plateFromPhoto = full;
    // Where the photo's edge pixels land on the plate; whatever lands outside it is not known.
    auto src = [&](double x, double y, int r) {
        return full(r, 0) * x + full(r, 1) * y + full(r, 2);
    };
    auto cover = [](double outside) { return int(std::ceil(std::max(0.0, outside) - 1e-3)); };
    const double right = W - 1, bottom = H - 1;
    out.margins[0] = cover(-std::min(src(0, 0, 0), src(0, bottom, 0)));
    out.margins[1] = cover(-std::min(src(0, 0, 1), src(right, 0, 1)));
    out.margins[2] = cover(std::max(src(right, 0, 0), src(right, bottom, 0)) - right);
    out.margins[3] = cover(std::max(src(0, bottom, 1), src(right, bottom, 1)) - bottom);
    // A warp resamples: worth it only for a motion that moves some pixel by a twentieth.
    const double corner = std::abs(out.rotationDeg) * CV_PI / 180.0 * std::hypot(cx, cy) +
                          std::abs(out.scale - 1) * std::hypot(cx, cy);
    out.warp = std::hypot(out.dx, out.dy) + corner > 0.05;
    // A plate used as it is covers the whole picture.
    if (!out.warp) out.margins = {0, 0, 0, 0};
    notes.push_back(
        format("plate aligned: dx %.2f dy %.2f rot %.3f deg scale %.4f (precision "
               "%.3f px, %.0f %% of the picture agrees)%s",
               out.dx, out.dy, out.rotationDeg, out.scale, out.precisionPx, 100.0 * fraction,
               out.warp ? "" : "; too small a motion to warp"));
    return out;
}

void warpPlate(const cv::Mat& plate, const Alignment& alignment, cv::Mat& out) {
    if (!alignment.warp) {
        plate.copyTo(out);
        return;
    }
    // A whole-pixel shift (a cropped screenshot, a frame grabbed one line off) is copied
    // exactly: resampling would only add its own error.
    const cv::Matx23d& m = alignment.plateFromPhoto;
    const double tx = m(0, 2), ty = m(1, 2);
    const bool plainShift = std::abs(m(0, 0) - 1) < 2e-5 && std::abs(m(1, 1) - 1) < 2e-5 &&
                            std::abs(m(0, 1)) < 2e-5 && std::abs(m(1, 0)) < 2e-5;
    if (plainShift && std::abs(tx - std::round(tx)) < 0.03 &&
        std::abs(ty - std::round(ty)) < 0.03) {
        const cv::Matx23d whole(1, 0, std::round(tx), 0, 1, std::round(ty));
        cv::warpAffine(plate, out, cv::Mat(whole), plate.size(),
                       cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        return;
    }
    warpCubicBgra(plate, alignment.plateFromPhoto, out);
}

Samples sampleAgreeing(const cv::Mat& photo, const cv::Mat& plate, const Alignment& alignment,
                       std::size_t maxCount) {
    Samples s;
    s.picture = photo.size();
    const double total = double(photo.total());
    const int stride = std::max(1, int(std::ceil(std::sqrt(total / double(maxCount)))));
    const int k = alignment.step;
    s.photo.reserve(std::size_t(total / (double(stride) * stride)) + 1);
    s.plate.reserve(s.photo.capacity());
    for (int y = stride / 2; y < photo.rows; y += stride) {
        const int ay = std::min(alignment.agree.rows - 1, y / k);
        const uchar* ar = alignment.agree.ptr<uchar>(ay);
        const uchar* pr = photo.ptr<uchar>(y);
        const uchar* qr = plate.ptr<uchar>(y);
        for (int x = stride / 2; x < photo.cols; x += stride) {
            if (!ar[std::min(alignment.agree.cols - 1, x / k)]) continue;
            s.photo.push_back({float(pr[4 * x]), float(pr[4 * x + 1]), float(pr[4 * x + 2])});
            s.plate.push_back({float(qr[4 * x]), float(qr[4 * x + 1]), float(qr[4 * x + 2])});
            s.where.emplace_back(x, y);
        }
    }
    return s;
}

void extendIntoMargins(cv::Mat& mask, const std::array<int, 4>& margins) {
    const int W = mask.cols, H = mask.rows;
    const int left = std::min(margins[0], W / 4), top = std::min(margins[1], H / 4);
    const int right = std::min(margins[2], W / 4), bottom = std::min(margins[3], H / 4);
    for (int y = 0; y < H; ++y) {
        uchar* m = mask.ptr<uchar>(y);
        for (int x = 0; x < left; ++x) m[x] = m[left];
        for (int x = W - right; x < W; ++x) m[x] = m[W - right - 1];
    }
    for (int y = 0; y < top; ++y) mask.row(top).copyTo(mask.row(y));
    for (int y = H - bottom; y < H; ++y) mask.row(H - bottom - 1).copyTo(mask.row(y));
}

}  // namespace zorvane::photo::detail
