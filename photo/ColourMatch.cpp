// Stage 2: the exposure and white-balance drift between plate and photo, as a gain and an offset
// per channel, fitted by iteratively reweighted least squares (Tukey's biweight on the residual
// of the channels together, so that a figure pixel is left out of every channel at once; a
// channel that clips at a sample is left out of that sample's residual and fit).
// The plate is a photograph too, as noisy as the photo: a fit of the photo on the plate would
// take the plate's noise for spread that the photo does not follow and draw the gain towards 0
// (by the noise's share of the plate's variance: 3 % on a noisy, low-contrast pair, a few levels
// at the ends of the range). Each gain is the orthogonal fit's, which allows for equal noise in
// both.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

constexpr std::size_t kMinSamples = 200;
constexpr double kMinSpread = 8.0;  // a channel's plate values must spread this far (std)
// Near the ends of the range the camera clips, and a clipped pixel does not follow a gain.
constexpr float kLowClip = 4.0f, kHighClip = 251.0f;
/// The start's gain is the median ratio photo / plate over samples at least this bright.
constexpr float kRatioLevel = 32.0f;

/// body(c) for the three channels at once (each channel's arithmetic stays as in one thread).
template <typename Body>
void perChannel(const Body& body) {
    cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& r) {
        for (int c = r.start; c < r.end; ++c) body(c);
    });
}

template <typename T>
T medianOfValues(const std::vector<T>& v) {
    if (v.empty()) return 0;
    const std::size_t rank = v.size() / 2;
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    const double lo = *low, span = double(*high) - double(*low);
    if (!(span > 0)) return *low;  // all alike (or not numbers)
    std::vector<T> part;
    constexpr std::size_t kFewValues = 4096;
    if (v.size() <= kFewValues || !std::isfinite(span)) {
        part = v;
        std::nth_element(part.begin(), part.begin() + std::ptrdiff_t(rank), part.end());
        return part[rank];
    }
    constexpr int kBins = 4096;
    const double scale = kBins / span;
    // Every value's bin by the same expression in both passes; the largest falls in the last.
    auto binOf = [&](T x) { return std::min(kBins - 1, int((double(x) - lo) * scale)); };
    std::vector<std::size_t> count(kBins, 0);
    for (T x : v) ++count[std::size_t(binOf(x))];
    int bin = 0;
    std::size_t below = 0;
    while (below + count[std::size_t(bin)] <= rank) below += count[std::size_t(bin++)];
    part.reserve(count[std::size_t(bin)]);
    for (T x : v)
        if (binOf(x) == bin) part.push_back(x);
    const std::size_t at = rank - below;
    std::nth_element(part.begin(), part.begin() + std::ptrdiff_t(at), part.end());
    return part[at];
}

}  // namespace

double medianOf(const std::vector<double>& v) { return medianOfValues(v); }
float medianOf(const std::vector<float>& v) { return medianOfValues(v); }

ColourFit fitColour(const Samples& s) {
    ColourFit fit;
    // A sample takes part in the channels where neither picture clips; a vivid scene can have
    // some channel clipped at nearly every pixel, and the others still measure the drift.
    auto unclipped = [&](std::size_t i, int c) {
        return s.plate[i][c] > kLowClip && s.plate[i][c] < kHighClip && s.photo[i][c] > kLowClip &&
               s.photo[i][c] < kHighClip;
    };
    std::vector<std::size_t> use;
    std::vector<unsigned char> valid;  // bit c: channel c counts
    use.reserve(s.size());
    valid.reserve(s.size());
    std::array<std::size_t, 3> validCount{};
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char v = 0;
        for (int c = 0; c < 3; ++c) {
            if (!unclipped(i, c)) continue;
            v |= (unsigned char)(1u << c);
            ++validCount[std::size_t(c)];
        }
        if (v == 0) continue;
        use.push_back(i);
        valid.push_back(v);
    }
    // A channel with too few unclipped samples keeps gain 1 and offset 0.
    std::array<bool, 3> measured{};
    for (int c = 0; c < 3; ++c)
        measured[std::size_t(c)] = validCount[std::size_t(c)] >= kMinSamples;
    if (!measured[0] && !measured[1] && !measured[2]) return fit;

    // Start: the median ratio of the brighter samples as the gain (where most of a picture is
    // dark, its few bright pixels are where a gain shows; from gain 1 they would be outliers
    // and the fit would see no spread to measure a gain on), the median difference left as the
    // offset.
    std::array<std::vector<double>, 3> residual;
    perChannel([&](int c) {
        if (!measured[std::size_t(c)]) return;
        std::vector<double>& r = residual[std::size_t(c)];
        r.clear();
        for (std::size_t j = 0; j < use.size(); ++j) {
            const std::size_t i = use[j];
            if ((valid[j] >> c & 1u) && s.plate[i][c] >= kRatioLevel)
                r.push_back(double(s.photo[i][c]) / s.plate[i][c]);
        }
        if (r.size() >= kMinSamples) fit.gain[c] = std::clamp(medianOf(r), 0.5, 2.0);
        r.resize(validCount[std::size_t(c)]);
        std::size_t k = 0;
        for (std::size_t j = 0; j < use.size(); ++j)
            if (valid[j] >> c & 1u)
                r[k++] = double(s.photo[use[j]][c]) - fit.gain[c] * s.plate[use[j]][c];
        fit.offset[c] = medianOf(r);
    });
    std::vector<double> weight(use.size());
    std::array<double, 3> scale{1, 1, 1};
    for (int iter = 0; iter < 8; ++iter) {
        perChannel([&](int c) {
            if (!measured[std::size_t(c)]) return;
            std::vector<double>& r = residual[std::size_t(c)];
            r.resize(validCount[std::size_t(c)]);
            std::size_t k = 0;
            for (std::size_t j = 0; j < use.size(); ++j) {
                if (!(valid[j] >> c & 1u)) continue;
                const std::size_t i = use[j];
                r[k++] = std::abs(s.photo[i][c] - (fit.gain[c] * s.plate[i][c] + fit.offset[c]));
            }
            scale[c] = std::max(0.5, 1.4826 * medianOf(r));
        });
        // Each sample's weight on its own, in bands at once.
        cv::parallel_for_(cv::Range(0, int(use.size())), [&](const cv::Range& r) {
            for (std::size_t j = std::size_t(r.start); j < std::size_t(r.end); ++j) {
                const std::size_t i = use[j];
                double u2 = 0;
                int channels = 0;
                for (int c = 0; c < 3; ++c) {
                    if (!measured[std::size_t(c)] || !(valid[j] >> c & 1u)) continue;
                    const double e =
                        (s.photo[i][c] - (fit.gain[c] * s.plate[i][c] + fit.offset[c])) / scale[c];
                    u2 += e * e;
                    ++channels;
                }
                // A cut-off of sqrt(channels) * 4.685 sigma.
                const double u = channels ? std::sqrt(u2 / channels) / 4.685 : 1.0;
                weight[j] = u < 1 ? (1 - u * u) * (1 - u * u) : 0.0;
            }
        });
        perChannel([&](int c) {
            if (!measured[std::size_t(c)]) return;
            double sw = 0, sq = 0, sp = 0, sqq = 0, sqp = 0, spp = 0;
            for (std::size_t j = 0; j < use.size(); ++j) {
                const double w = weight[j];
                if (w == 0 || !(valid[j] >> c & 1u)) continue;
                const double q = s.plate[use[j]][c], p = s.photo[use[j]][c];
                sw += w;
                sq += w * q;
                sp += w * p;
                sqq += w * q * q;
                sqp += w * q * p;
                spp += w * p * p;
            }
            if (sw < kMinSamples / 2) {
                // Too little of this channel agrees: it keeps the plate's values.
                measured[std::size_t(c)] = false;
                fit.gain[c] = 1.0;
                fit.offset[c] = 0.0;
                return;
            }
            const double mq = sq / sw, mp = sp / sw;
            const double varQ = sqq / sw - mq * mq, varP = spp / sw - mp * mp;
            const double cov = sqp / sw - mq * mp;
            if (varQ > kMinSpread * kMinSpread && cov > 0) {
                // The slope of the line that the samples lie closest to (perpendicular
                // distances): the larger root of cov g^2 - (varP - varQ) g - cov = 0.
                const double d = varP - varQ;
                fit.gain[c] =
                    std::clamp((d + std::sqrt(d * d + 4 * cov * cov)) / (2 * cov), 0.5, 2.0);
            } else if (varQ > kMinSpread * kMinSpread) {
                fit.gain[c] = 0.5;  // photo and plate do not rise together: the least gain allowed
            } else {
                fit.gain[c] = 1.0;
            }
            fit.offset[c] = mp - fit.gain[c] * mq;
        });
        if (!measured[0] && !measured[1] && !measured[2]) return ColourFit{};
    }
    fit.fitted = true;
    return fit;
}

void applyColour(cv::Mat& plate, const ColourFit& fit) {
    if (!fit.fitted) return;
    std::array<std::array<uchar, 256>, 3> lut;
    bool identity = true;
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
            const double m = fit.gain[c] * v + fit.offset[c];
            lut[c][v] = uchar(std::clamp(std::lround(m), 0L, 255L));
            identity = identity && lut[c][v] == v;
        }
    }
    if (identity) return;
    cv::parallel_for_(cv::Range(0, plate.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uchar* p = plate.ptr<uchar>(y);
            for (int x = 0; x < plate.cols; ++x) {
                p[4 * x] = lut[0][p[4 * x]];
                p[4 * x + 1] = lut[1][p[4 * x + 1]];
                p[4 * x + 2] = lut[2][p[4 * x + 2]];
            }
        }
    });
}

}  // namespace zorvane::photo::detail
