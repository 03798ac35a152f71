// Stage 2: the exposure and white-balance drift between plate and photo, as a gain and an offset
// per channel, fitted by iteratively reweighted least squares (Tukey's biweight on the residual
// of the channels together, so that a figure pixel is left out of every channel at once; a
// channel that clips at a sample is left out of that sample's residual and fit).
// The plate is a photograph too, as noisy as the photo: a fit of the photo on the plate would
// take the plate's noise for spread that the photo does not follow and draw the gain towards 0
// (by the noise's share of the plate's variance: 3 % on a noisy, low-contrast pair, a few levels
// at the ends of the range). Each gain is the orthogonal fit's, which allows for equal noise in
// both.
// A camera meters each shot: its exposure changes through its tone curve, which a gain matches
// only to a few levels, and light falls differently across the scene. Where what the gain
// leaves is more than a level and a half, a tone curve per channel and a smooth light over the
// picture take it; a pair that needs neither keeps the gain and offset alone, to the byte.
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
/// The tone curve's remainder is a curve through knots kToneStep levels apart, kept only where
/// it reaches kToneLeast levels somewhere (less is within what the noise thresholds allow for,
/// and as much is measured on pairs that differ by a gain alone) and nowhere kToneMost (more is
/// no exposure change).
constexpr int kToneStep = 4, kToneKnots = 256 / kToneStep + 1;
constexpr double kToneLeast = 1.5, kToneMost = 48.0;
/// The knots with less of the samples than this (each by its agreement) lie beyond what was
/// measured.
constexpr double kToneKnotWeight = 16.0;
/// How much the remainder's slope may change from one knot to the next (levels): a camera's
/// curve bends by less, a few samples' mean by more.
constexpr double kToneBend = 0.0625;
/// The light's change across the picture is kept where it reaches kLightLeast somewhere, and
/// nowhere kLightMost. It is measured in cells of 1 / kLightCells of the picture's larger side,
/// each with kLightCellSamples samples or more, at least kLightCellsLeast of them; the cells'
/// spread is taken as no less than kLightSpreadLeast.
constexpr double kLightLeast = 0.005, kLightMost = 0.25, kLightSpreadLeast = 0.001;
constexpr int kLightCells = 16;
/// A light is kept only where it leaves at most this share of the cells' spread.
constexpr double kLightExplains = 0.5;
constexpr std::size_t kLightCellSamples = 24, kLightCellsLeast = 24;

/// The light's five terms at a position: u, v, u^2, u v, v^2, from the picture's centre in units
/// of its larger side.
inline std::array<double, 5> lightTerms(double x, double y, const cv::Size& picture) {
    const double side = std::max(picture.width, picture.height);
    const double u = (x + 0.5 - 0.5 * picture.width) / side;
    const double v = (y + 0.5 - 0.5 * picture.height) / side;
    return {u, v, u * u, u * v, v * v};
}

inline double lightAt(const std::array<double, 5>& a, const std::array<double, 5>& terms) {
    double l = 1.0;
    for (int k = 0; k < 5; ++k) l += a[std::size_t(k)] * terms[std::size_t(k)];
    return l;
}

/// The tone curve at a plate value that may lie between levels.
inline double toneAt(const std::array<float, 256>& tone, double level) {
    const double t = std::clamp(level, 0.0, 255.0);
    const int i = std::min(254, int(t));
    return tone[std::size_t(i)] + (t - i) * (tone[std::size_t(i) + 1] - tone[std::size_t(i)]);
}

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
    // Each sample's weight (Tukey's biweight of its residual in the channels together) under the
    // model model(c, i), sample i's photo value in channel c.
    auto reweigh = [&](const auto& model) {
        perChannel([&](int c) {
            if (!measured[std::size_t(c)]) return;
            std::vector<double>& r = residual[std::size_t(c)];
            r.resize(validCount[std::size_t(c)]);
            std::size_t k = 0;
            for (std::size_t j = 0; j < use.size(); ++j) {
                if (!(valid[j] >> c & 1u)) continue;
                const std::size_t i = use[j];
                r[k++] = std::abs(s.photo[i][c] - model(c, i));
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
                    const double e = (s.photo[i][c] - model(c, i)) / scale[c];
                    u2 += e * e;
                    ++channels;
                }
                // A cut-off of sqrt(channels) * 4.685 sigma.
                const double u = channels ? std::sqrt(u2 / channels) / 4.685 : 1.0;
                weight[j] = u < 1 ? (1 - u * u) * (1 - u * u) : 0.0;
            }
        });
    };
    auto affine = [&](int c, std::size_t i) { return fit.gain[c] * s.plate[i][c] + fit.offset[c]; };
    for (int iter = 0; iter < 8; ++iter) {
        reweigh(affine);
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

    // What the gain and offset leave, on the samples that agree with them: the tone curve given
    // the light, then the light given the tone curve, in rounds (see `rounds` below).
    ColourFit more = fit;
    const bool placed = !s.picture.empty() && s.where.size() == s.size();
    std::vector<double> lightOf(s.size(), 1.0);  // the light at each sample, as fitted so far
    auto matched = [&](int c, std::size_t i) {
        return more.gain[c] * s.plate[i][c] + more.offset[c] +
               toneAt(more.tone[std::size_t(c)], s.plate[i][c]);
    };
    // The cells in which the light is measured: a median over each is not moved by a faint part
    // of the figure that agrees with the plate within the fit's allowance, as a mean would be.
    const int side = placed ? std::max(s.picture.width, s.picture.height) : 1;
    const int cell = std::max(1, (side + kLightCells - 1) / kLightCells);
    const int cellsX = placed ? (s.picture.width + cell - 1) / cell : 0;
    const int cellsY = placed ? (s.picture.height + cell - 1) / cell : 0;
    std::vector<std::vector<float>> ratios(std::size_t(cellsX) * std::size_t(cellsY));
    std::vector<char> lightCell(ratios.size(), 0);  // whose median the light was fitted to
    bool lightExplains = false;  // whether the light takes most of the cells' spread
    // Per channel, the first and last knot measured in any round.
    std::array<int, 3> toneLow{kToneKnots, kToneKnots, kToneKnots}, toneHigh{-1, -1, -1};
    // The light's largest share over the cells it was fitted to.
    auto lightShare = [&] {
        double most = 0;
        for (int cy = 0; cy < cellsY; ++cy)
            for (int cx = 0; cx < cellsX; ++cx) {
                if (!lightCell[std::size_t(cy) * std::size_t(cellsX) + std::size_t(cx)]) continue;
                const auto t =
                    lightTerms((cx + 0.5) * cell - 0.5, (cy + 0.5) * cell - 0.5, s.picture);
                most = std::max(most, std::abs(lightAt(more.light, t) - 1.0));
            }
        return most;
    };
    // Where the light is kept, two rounds more: where the scene's dark parts lie where the light
    // fell most (a night sky in a vignette's corners), the first curve took a share of the light,
    // and each round gives a part of it back.
    int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        reweigh([&](int c, std::size_t i) { return matched(c, i) * lightOf[i]; });
        perChannel([&](int c) {
            if (!measured[std::size_t(c)]) return;
            // Binned on the mean of the photo's level and the matched plate's: binned on either
            // alone, the other's noise would bend the curve towards the samples' mean where they
            // thin out, by a level or two at the ends of the range.
            // Near the top of the range, clipping leaves of a level's noisy samples only those
            // whose noise went down: chosen by the photo's clipping and the plate's, which the
            // gain moves, the curve there would be bent by a level or two. Chosen alike on the
            // photo's value and the matched plate's, each sample's difference is as likely to
            // have either sign. (At the foot of the range the offset moves the plate's clipping
            // away from the photo's, and what the photo's darkest levels do is what is measured:
            // a camera's curve keeps black black.)
            const double high =
                std::min(double(kHighClip), more.gain[c] * kHighClip + more.offset[c]);
            // The curve through knots kToneStep levels apart, each sample's difference taken
            // by the two knots about its level in proportion to its nearness (so that a sample
            // near a clipped end pins the curve where it lies, not at a bin's middle).
            cv::Mat a(kToneKnots, kToneKnots, CV_64F, cv::Scalar(0));
            cv::Mat rhs(kToneKnots, 1, CV_64F, cv::Scalar(0));
            std::array<double, kToneKnots> reach{};  // each knot's share of the samples
            double sum2 = 0, count = 0;
            for (std::size_t j = 0; j < use.size(); ++j) {
                if (weight[j] == 0 || !(valid[j] >> c & 1u)) continue;
                const std::size_t i = use[j];
                const double p = s.photo[i][c] / lightOf[i];
                const double m = more.gain[c] * s.plate[i][c] + more.offset[c];
                if (std::max(p, m) >= high) continue;
                const double t = 0.5 * (p + m) / kToneStep;
                const int k = std::clamp(int(t), 0, kToneKnots - 2);
                const double h1 = t - k, h0 = 1.0 - h1, w = weight[j], d = p - m;
                a.at<double>(k, k) += w * h0 * h0;
                a.at<double>(k, k + 1) += w * h0 * h1;
                a.at<double>(k + 1, k) += w * h0 * h1;
                a.at<double>(k + 1, k + 1) += w * h1 * h1;
                rhs.at<double>(k) += w * h0 * d;
                rhs.at<double>(k + 1) += w * h1 * d;
                reach[std::size_t(k)] += w * h0;
                reach[std::size_t(k) + 1] += w * h1;
                sum2 += w * d * d;
                count += w;
            }
            std::array<float, 256>& tone = more.tone[std::size_t(c)];
            tone.fill(0.0f);
            if (count < kMinSamples) return;
            for (int k = 0; k < kToneKnots; ++k) {
                if (reach[std::size_t(k)] < kToneKnotWeight) continue;
                toneLow[std::size_t(c)] = std::min(toneLow[std::size_t(c)], k);
                toneHigh[std::size_t(c)] = std::max(toneHigh[std::size_t(c)], k);
            }
            // The samples weighed by their noise, the curve's bends by 1 / kToneBend^2: where
            // samples are few the curve follows its neighbours, and beyond them goes on straight.
            const double variance = std::max(0.25, sum2 / count);
            a /= variance;
            rhs /= variance;
            const double bend = 1.0 / (kToneBend * kToneBend);
            for (int k = 1; k + 1 < kToneKnots; ++k) {
                const int at[3] = {k - 1, k, k + 1};
                const double d[3] = {1.0, -2.0, 1.0};
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v < 3; ++v) a.at<double>(at[u], at[v]) += bend * d[u] * d[v];
            }
            cv::Mat r;
            if (!cv::solve(a, rhs, r, cv::DECOMP_CHOLESKY)) return;
            // Plate value v maps to photo level gain v + offset.
            for (int v = 0; v < 256; ++v) {
                const double t = std::clamp((more.gain[c] * v + more.offset[c]) / kToneStep, 0.0,
                                            double(kToneKnots - 1));
                const int k = std::min(kToneKnots - 2, int(t));
                const double value =
                    r.at<double>(k) + (t - k) * (r.at<double>(k + 1) - r.at<double>(k));
                tone[std::size_t(v)] = float(std::clamp(value, -kToneMost, kToneMost));
            }
        });
        if (!placed) continue;
        // The light: one change for the three channels (the light's strength; a change of its
        // colour across the scene is rare), photo = matched (1 + light . terms), fitted to the
        // cells' medians of photo / matched, cells weighed by their samples and reweighted.
        for (auto& r : ratios) r.clear();
        for (std::size_t j = 0; j < use.size(); ++j) {
            if (weight[j] == 0) continue;
            const std::size_t i = use[j];
            double p = 0, m = 0;
            for (int c = 0; c < 3; ++c) {
                if (!measured[std::size_t(c)] || !(valid[j] >> c & 1u)) continue;
                p += s.photo[i][c];
                m += matched(c, i);
            }
            if (m < kRatioLevel) continue;  // too dark to show a share
            const int cx = s.where[i].x / cell, cy = s.where[i].y / cell;
            ratios[std::size_t(cy) * std::size_t(cellsX) + std::size_t(cx)].push_back(float(p / m));
        }
        std::vector<std::array<double, 5>> cellTerms;
        std::vector<double> cellRatio, cellWeight;
        std::vector<std::size_t> cellIndex;
        for (int cy = 0; cy < cellsY; ++cy)
            for (int cx = 0; cx < cellsX; ++cx) {
                const std::size_t k = std::size_t(cy) * std::size_t(cellsX) + std::size_t(cx);
                lightCell[k] = 0;
                if (ratios[k].size() < kLightCellSamples) continue;
                const int x0 = cx * cell, y0 = cy * cell;
                const int x1 = std::min(s.picture.width, x0 + cell);
                const int y1 = std::min(s.picture.height, y0 + cell);
                cellTerms.push_back(
                    lightTerms(0.5 * (x0 + x1) - 0.5, 0.5 * (y0 + y1) - 0.5, s.picture));
                cellRatio.push_back(medianOf(ratios[k]));
                cellWeight.push_back(std::sqrt(double(ratios[k].size())));
                cellIndex.push_back(k);
            }
        std::array<double, 5> light{};
        lightExplains = false;
        if (cellRatio.size() >= kLightCellsLeast) {
            // The cells' spread about their median, with no light: what a light must explain.
            std::vector<double> about = cellRatio;
            const double middle = medianOf(about);
            for (double& r : about) r = std::abs(r - middle);
            const double before = 1.4826 * medianOf(about) / middle;
            double after = before;
            std::vector<double> w = cellWeight;
            for (int iter = 0; iter < 6; ++iter) {
                cv::Matx<double, 6, 6> a = cv::Matx<double, 6, 6>::zeros();
                cv::Vec<double, 6> rhs = cv::Vec<double, 6>::all(0);
                for (std::size_t k = 0; k < cellRatio.size(); ++k) {
                    const double t[6] = {1.0,
                                         cellTerms[k][0],
                                         cellTerms[k][1],
                                         cellTerms[k][2],
                                         cellTerms[k][3],
                                         cellTerms[k][4]};
                    for (int u = 0; u < 6; ++u) {
                        rhs[u] += w[k] * t[u] * cellRatio[k];
                        for (int v = 0; v < 6; ++v) a(u, v) += w[k] * t[u] * t[v];
                    }
                }
                cv::Vec<double, 6> x;
                if (!cv::solve(a, rhs, x, cv::DECOMP_CHOLESKY)) {
                    light = {};
                    break;
                }
                // The constant is the gain's and the tone curve's: the light only shares it out.
                for (int k = 0; k < 5; ++k) light[std::size_t(k)] = x[k + 1] / x[0];
                std::vector<double> e(cellRatio.size());
                for (std::size_t k = 0; k < cellRatio.size(); ++k)
                    e[k] = std::abs(cellRatio[k] / x[0] - lightAt(light, cellTerms[k]));
                std::vector<double> sorted = e;
                after = 1.4826 * medianOf(sorted);
                const double spread = std::max(kLightSpreadLeast, after);
                for (std::size_t k = 0; k < cellRatio.size(); ++k) {
                    const double u = e[k] / (4.685 * spread);
                    w[k] = u < 1 ? cellWeight[k] * (1 - u * u) * (1 - u * u) : 0.0;
                }
            }
            for (std::size_t k = 0; k < cellIndex.size(); ++k) lightCell[cellIndex[k]] = w[k] > 0;
            // A light that leaves the cells nearly as spread as they were is a figure's faint
            // part or the noise, not light.
            lightExplains = after <= kLightExplains * before;
        }
        more.light = light;
        for (const std::size_t i : use)
            lightOf[i] = lightAt(light, lightTerms(s.where[i].x, s.where[i].y, s.picture));
        if (round == 1 && lightExplains && lightShare() >= kLightLeast) rounds = 4;
    }
    // How much each part changes: the tone over the plate values of the bins measured, the light
    // over the cells it was fitted to.
    double toneMost = 0, lightMost = 0;
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) {
            const double level = (more.gain[c] * v + more.offset[c]) / kToneStep;
            if (level < toneLow[std::size_t(c)] || level > toneHigh[std::size_t(c)]) continue;
            toneMost =
                std::max(toneMost, double(std::abs(more.tone[std::size_t(c)][std::size_t(v)])));
        }
    lightMost = lightShare();
    if (toneMost >= kToneLeast && toneMost < kToneMost) {
        fit.toned = true;
        fit.tone = more.tone;
        fit.toneMost = toneMost;
    }
    if (lightExplains && lightMost >= kLightLeast && lightMost < kLightMost) {
        fit.lit = true;
        fit.light = more.light;
        fit.lightMost = lightMost;
    }
    return fit;
}

void applyColour(cv::Mat& plate, const ColourFit& fit) {
    if (!fit.fitted) return;
    std::array<std::array<uchar, 256>, 3> lut;
    std::array<std::array<float, 256>, 3> level;
    bool identity = true;
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
            double m = fit.gain[c] * v + fit.offset[c];
            if (fit.toned) m += fit.tone[std::size_t(c)][std::size_t(v)];
            level[std::size_t(c)][std::size_t(v)] = float(m);
            lut[c][v] = uchar(std::clamp(std::lround(m), 0L, 255L));
            identity = identity && lut[c][v] == v;
        }
    }
    if (fit.lit) {
        // Per pixel: the light along a row is a quadratic in u, its terms in v fixed.
        const cv::Size picture = plate.size();
        const double side = std::max(picture.width, picture.height);
        cv::parallel_for_(cv::Range(0, plate.rows), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const double v = (y + 0.5 - 0.5 * picture.height) / side;
                const auto& a = fit.light;
                const float c0 = float(1.0 + a[1] * v + a[4] * v * v);
                const float c1 = float(a[0] + a[3] * v), c2 = float(a[2]);
                uchar* p = plate.ptr<uchar>(y);
                for (int x = 0; x < plate.cols; ++x) {
                    const float u = float((x + 0.5 - 0.5 * picture.width) / side);
                    const float l = c0 + u * (c1 + u * c2);
                    for (int c = 0; c < 3; ++c) {
                        const float m = level[std::size_t(c)][p[4 * x + c]] * l;
                        p[4 * x + c] = uchar(std::clamp(m + 0.5f, 0.0f, 255.0f));
                    }
                }
            }
        });
        return;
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
