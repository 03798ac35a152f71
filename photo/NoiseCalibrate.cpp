// Stage 3: the noise of the difference photo - plate, measured on the pixels that agree, per
// channel, robustly (the median absolute deviation ignores the figure pixels that slipped into
// the agreeing set). Every threshold of the key is a multiple of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

// A noiseless pair (a screenshot) still needs thresholds: with these floors a difference of one
// level is a candidate and two are sure, as with the exact rule.
constexpr double kSigmaFloor = 0.35;
constexpr double kSigmaMeanFloor = 0.05;
constexpr std::size_t kMinSamples = 100;
constexpr double kMaxSigma = 16.0;
constexpr std::size_t kMaxMeanSamples = 8000;
constexpr std::size_t kMinRingSamples = 1000;
/// Below this noise (levels, every channel) a block-coded pair was coded from the same pixels.
constexpr double kCodedAlikeSigma = 1.0;
/// A JPEG's block of colour at half resolution: 8 x 8 samples of it, 16 x 16 pixels.
constexpr int kColourBlock = 16;
/// Block grid strengths (see blockGrid()) from which the photo is taken to ring fully, and
/// below which not at all.
constexpr double kGridNone = 0.03, kGridFull = 0.045;

/// body(i) for i = 0, every, 2 every, ... below `count`, in bands of samples at once; body writes
/// only its own sample's results, so the order of the threads does not matter.
template <typename Body>
void forEachSample(std::size_t count, std::size_t every, const Body& body) {
    const std::size_t picked = (count + every - 1) / every;
    cv::parallel_for_(cv::Range(0, int(picked)), [&](const cv::Range& range) {
        for (int j = range.start; j < range.end; ++j) body(std::size_t(j) * every);
    });
}

/// 1.4826 x the median absolute deviation. The differences are whole numbers, whose median
/// deviation is a whole number too (noise of sigma 2.2 and 2.8 would both measure as 2.97); a
/// fixed dither of +-0.5 spreads each value over its quantisation step first.
double mad(std::vector<double>& v, bool wholeNumbers) {
    if (v.empty()) return 0;
    std::uint32_t state = 0x9E3779B9u;
    for (double& x : v) {
        if (!wholeNumbers) break;
        state = state * 1664525u + 1013904223u;
        x += (double(state >> 8) / double(1u << 24)) - 0.5;
    }
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    const double med = v[v.size() / 2];
    for (double& x : v) x = std::abs(x - med);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return 1.4826 * v[v.size() / 2];
}

/// How clearly a picture shows a compression block grid: for both axes, the mean absolute step
/// between neighbours at the strongest of the eight phases against the median phase, less one;
/// the weaker axis counts. A picture that never went through a block coder measures about 0.01
/// to 0.04 from 480 rows on (its detail has no period of eight); a JPEG of quality 85 to 90,
/// 0.037 and more. Any phase: a pair of JPEGs cropped by a few pixels keeps its grid, off the
/// picture's corner. In a small picture a figure's texture that was a JPEG at about this scale
/// can measure as much (0.04 to 0.08 at 320 x 240) and a JPEG's grid as little (0.02).
/// Measured on the photo and on the difference photo - plate at once: a photo of a scene that
/// was a JPEG already shows the grid in both; a noisy pair coded separately shows it in the
/// difference most. The larger of the two is returned.
double blockGrid(const cv::Mat& photo, const cv::Mat& plate) {
    const int W = photo.cols, H = photo.rows;
    if (W < 64 || H < 64) return 0.0;
    // [picture: photo, difference][axis: across columns, down rows][phase]
    using Phases = std::array<std::array<std::array<double, 8>, 2>, 2>;
    Phases total{};
    std::mutex merge;
    cv::parallel_for_(cv::Range(0, H - 1), [&](const cv::Range& rows) {
        Phases local{};
        std::vector<int> here(std::size_t(W) * 2), below(std::size_t(W) * 2);
        auto greys = [&](int y, std::vector<int>& out) {
            const uchar* p = photo.ptr<uchar>(y);
            const uchar* b = plate.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                const int g = int(p[4 * x]) + p[4 * x + 1] + p[4 * x + 2];
                out[std::size_t(x)] = g;
                out[std::size_t(W + x)] = g - (int(b[4 * x]) + b[4 * x + 1] + b[4 * x + 2]);
            }
        };
        greys(rows.start, here);
        for (int y = rows.start; y < rows.end; ++y) {
            greys(y + 1, below);
            for (int k = 0; k < 2; ++k) {
                const int* a = here.data() + std::size_t(k) * W;
                const int* d = below.data() + std::size_t(k) * W;
                std::array<double, 8>& across = local[std::size_t(k)][0];
                long long downSum = 0;
                for (int x = 0; x + 1 < W; ++x) {
                    across[std::size_t(x & 7)] += std::abs(a[x + 1] - a[x]);
                    downSum += std::abs(d[x] - a[x]);
                }
                local[std::size_t(k)][1][std::size_t(y & 7)] += double(downSum);
            }
            std::swap(here, below);
        }
        const std::lock_guard<std::mutex> lock(merge);
        for (int k = 0; k < 2; ++k)
            for (int axis = 0; axis < 2; ++axis)
                for (int i = 0; i < 8; ++i)
                    total[std::size_t(k)][std::size_t(axis)][std::size_t(i)] +=
                        local[std::size_t(k)][std::size_t(axis)][std::size_t(i)];
    });
    // Each phase's mean step, from its sum over `steps` steps per line. Of those, phase i holds
    // (steps - i + 7) / 8, so the block edge's phase (7) holds one fewer than the first ones
    // unless steps is a multiple of 8: its sum would fall short by one step in steps / 8, 3 % of
    // it in a picture 240 rows high, as much as a JPEG's grid adds.
    auto strength = [](std::array<double, 8> phases, int steps) {
        for (int i = 0; i < 8; ++i) phases[std::size_t(i)] /= double((steps - i + 7) / 8);
        const double top = *std::max_element(phases.begin(), phases.end());
        std::nth_element(phases.begin(), phases.begin() + 4, phases.end());
        return phases[4] > 0 ? top / phases[4] - 1.0 : 0.0;
    };
    auto grid = [&](int k) {
        return std::min(strength(total[std::size_t(k)][0], W - 1),
                        strength(total[std::size_t(k)][1], H - 1));
    };
    return std::max(grid(0), grid(1));
}

}  // namespace

/// Fits gain in sigma(g)^2 = sigma^2 + (gain * g)^2 from (gradient, distance) pairs of the
/// agreeing pixels: distances are in units of sigma, so in bins of growing gradient their
/// median grows as sqrt(1 + (gain * g / sigma)^2) over that of the flattest bin.
double fitEdgeGain(std::vector<std::pair<float, float>>& gd, double sigma) {
    constexpr int kBins = 10;
    if (gd.size() < 20 * kBins) return 0.0;
    std::sort(gd.begin(), gd.end());
    std::array<double, kBins> g{}, dist{};
    for (int b = 0; b < kBins; ++b) {
        const std::size_t lo = gd.size() * b / kBins, hi = gd.size() * (b + 1) / kBins;
        std::vector<float> ds;
        for (std::size_t i = lo; i < hi; ++i) ds.push_back(gd[i].second);
        // The median: the thresholds that follow from these gains were set with it. The 90th
        // percentile (which would also see a bin where most pixels agree and a tenth ring)
        // made every allowance larger, and the key lost faint figure in most noisy pictures.
        const std::size_t at = ds.size() / 2;
        std::nth_element(ds.begin(), ds.begin() + at, ds.end());
        dist[b] = ds[at];
        g[b] = gd[(lo + hi) / 2].first;
    }
    // A pair that agrees exactly where it is flat (a resampled screenshot) has a distance of 0
    // there; the noise floor's own distance stands in for it.
    dist[0] = std::max(dist[0], 0.5);
    double num = 0, den = 0;
    for (int b = 1; b < kBins; ++b) {
        const double r = std::max(0.0, (dist[b] / dist[0]) * (dist[b] / dist[0]) - 1.0);
        const double dg = g[b] * g[b] - g[0] * g[0];
        if (dg <= 0) continue;
        num += r * dg;
        den += dg * dg;
    }
    return den > 0 ? sigma * std::sqrt(std::max(0.0, num / den)) : 0.0;
}

namespace {

/// The colour's finest detail against its detail one step coarser: the root mean square of the
/// 2 x 2 checkerboard response of the two colour-difference channels against that of the
/// difference between neighbouring 2 x 2 blocks' means, on every fourth row pair, leaving out
/// blocks with a clipped channel. A coder that keeps the colour at half resolution upsamples it
/// smoothly, so its colour has almost none of the former; natural colour, noise and a coder that
/// keeps the colour (whose coarser quantisation of colour takes some of its fine detail) have
/// plenty. Below kColourHalf the colour counts as at half resolution (measured: 0.17 to 0.32 at
/// 4:2:0, 0.40 to 0.86 at 4:4:4, 0.53 and more for lossless photos).
constexpr double kColourHalf = 0.33;

double colourDetail(const cv::Mat& photo) {
    const int W = photo.cols & ~1, H = photo.rows & ~1;
    // Row pairs 0, 8, 16, ... in a fixed number of bands, each summed apart and the bands in
    // order, so that the figure does not depend on the threads.
    const int pairs = (H + 7) / 8;
    const int bands = std::max(1, std::min(64, pairs));
    std::vector<double> sumFine(std::size_t(bands), 0.0), sumCoarse(std::size_t(bands), 0.0);
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band) {
            double fine2 = 0, coarse2 = 0;
            for (int pair = pairs * band / bands; pair < pairs * (band + 1) / bands; ++pair) {
                const int y = 8 * pair;
                if (y + 1 >= H) break;
                const uchar* a = photo.ptr<uchar>(y);
                const uchar* b = photo.ptr<uchar>(y + 1);
                float before[2] = {0, 0};  // the previous block's mean colour differences
                bool beside = false;       // whether the block before was measured
                for (int x = 0; x + 1 < W; x += 2) {
                    const uchar* px[4] = {a + 4 * x, a + 4 * x + 4, b + 4 * x, b + 4 * x + 4};
                    // A channel at 0 or 255 was clipped after the colour was upsampled, each
                    // pixel by its own brightness: that leaves fine colour detail in any coder's
                    // picture (a saturated sky, a backdrop of pure colour), so such blocks tell
                    // nothing.
                    bool clipped = false;
                    for (int k = 0; k < 4; ++k)
                        for (int c = 0; c < 3; ++c) clipped |= px[k][c] == 0 || px[k][c] == 255;
                    if (clipped) {
                        beside = false;
                        continue;
                    }
                    // The two colour differences of the 2 x 2 block's pixels.
                    float q[2][4];
                    for (int k = 0; k < 4; ++k) {
                        const float blue = px[k][0], green = px[k][1], red = px[k][2];
                        const float luma = 0.299f * red + 0.587f * green + 0.114f * blue;
                        q[0][k] = 0.564f * (blue - luma);
                        q[1][k] = 0.713f * (red - luma);
                    }
                    for (int c = 0; c < 2; ++c) {
                        const float checker = q[c][0] - q[c][1] - q[c][2] + q[c][3];
                        const float mean = (q[c][0] + q[c][1] + q[c][2] + q[c][3]) * 0.25f;
                        fine2 += double(checker) * checker;
                        if (beside) coarse2 += double(mean - before[c]) * (mean - before[c]);
                        before[c] = mean;
                    }
                    beside = true;
                }
            }
            sumFine[std::size_t(band)] = fine2;
            sumCoarse[std::size_t(band)] = coarse2;
        }
    });
    double fine2 = 0, coarse2 = 0;
    for (int band = 0; band < bands; ++band) {
        fine2 += sumFine[std::size_t(band)];
        coarse2 += sumCoarse[std::size_t(band)];
    }
    if (coarse2 <= 0) return 1.0;
    return std::sqrt(fine2 / coarse2);
}

}  // namespace

NoiseModel calibrateNoise(const cv::Mat& photo, const cv::Mat& plate, const Samples& samples) {
    NoiseModel model;
    model.colourDetail = colourDetail(photo);
    // A pair cropped by an odd number of pixels has its colour's 2 x 2 blocks at odd places; the
    // least detail over the four placements is the colour's own. Natural colour has as much at
    // every placement: a lossless photo's is measured four times over, and comes out as high.
    for (const cv::Point o : {cv::Point(1, 0), cv::Point(0, 1), cv::Point(1, 1)}) {
        if (model.colourDetail < kColourHalf || photo.cols < 2 || photo.rows < 2) break;
        model.colourDetail =
            std::min(model.colourDetail,
                     colourDetail(photo(cv::Rect(o.x, o.y, photo.cols - o.x, photo.rows - o.y))));
    }
    // Without enough agreeing pixels nothing can be measured; a camera's typical noise stands in.
    if (samples.size() < kMinSamples) {
        model.sigma = {2.0, 2.0, 2.0};
        model.sigmaMean = {0.8, 0.8, 0.8};
        model.sigmaWide = {0.5, 0.5, 0.5};
        return model;
    }
    const int W = photo.cols, H = photo.rows;
    auto rowOf = [](const cv::Mat& m, int y) { return m.ptr<uchar>(std::clamp(y, 0, m.rows - 1)); };
    std::vector<float> grad(samples.size());
    forEachSample(samples.size(), 1, [&](std::size_t i) {
        const cv::Point p = samples.where[i];
        grad[i] =
            plateGradient(rowOf(plate, p.y - 1), rowOf(plate, p.y), rowOf(plate, p.y + 1), p.x, W);
    });
    // The noise itself from the flatter half, where detail adds nothing.
    std::vector<float> sortedGrad = grad;
    std::nth_element(sortedGrad.begin(), sortedGrad.begin() + sortedGrad.size() / 2,
                     sortedGrad.end());
    const float flat = sortedGrad[sortedGrad.size() / 2];
    // The three channels at once, each as in one thread.
    cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& channels) {
        std::vector<double> d;
        d.reserve(samples.size());
        for (int c = channels.start; c < channels.end; ++c) {
            d.clear();
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if (grad[i] > flat) continue;
                const cv::Point p = samples.where[i];
                d.push_back(double(photo.ptr<uchar>(p.y)[4 * p.x + c]) -
                            plate.ptr<uchar>(p.y)[4 * p.x + c]);
            }
            model.sigma[c] = std::max(kSigmaFloor, mad(d, true));
        }
    });
    // Far beyond any camera's noise: the "agreeing" pixels are figure that differs least.
    if (std::max({model.sigma[0], model.sigma[1], model.sigma[2]}) > kMaxSigma) {
        model = NoiseModel{};
        model.sigma = {2.0, 2.0, 2.0};
        model.sigmaMean = {0.8, 0.8, 0.8};
        model.sigmaWide = {0.5, 0.5, 0.5};
        return model;
    }
    const double sigmaRms =
        std::sqrt((model.sigma[0] * model.sigma[0] + model.sigma[1] * model.sigma[1] +
                   model.sigma[2] * model.sigma[2]) /
                  3.0);

    // The pixel test's distance (closest of the 3 x 3 plate values) against the gradient.
    const std::size_t every = std::max<std::size_t>(1, samples.size() / kMaxMeanSamples);
    // Each sample's distance, and for a flat one the strongest plate edge near it (-1 else).
    const std::size_t picked = (samples.size() + every - 1) / every;
    std::vector<float> distance(picked);
    std::vector<int> edge(picked, -1);
    forEachSample(samples.size(), every, [&](std::size_t i) {
        const cv::Point p = samples.where[i];
        const uchar* I = photo.ptr<uchar>(p.y) + 4 * p.x;
        float best = 1e30f;
        for (int y = std::max(0, p.y - 1); y <= std::min(H - 1, p.y + 1); ++y) {
            for (int x = std::max(0, p.x - 1); x <= std::min(W - 1, p.x + 1); ++x) {
                const uchar* B = plate.ptr<uchar>(y) + 4 * x;
                float e = 0;
                for (int c = 0; c < 3; ++c) {
                    const float v = (float(I[c]) - B[c]) / float(model.sigma[c]);
                    e += v * v;
                }
                best = std::min(best, e);
            }
        }
        distance[i / every] = std::sqrt(best / 3.0f);
        // Ringing reaches up to a block from an edge, where the pixel itself is flat.
        if (grad[i] <= flat) {
            int strongest = 0;
            for (int y = std::max(0, p.y - kRingRadius); y <= std::min(H - 1, p.y + kRingRadius);
                 ++y)
                for (int x = std::max(0, p.x - kRingRadius);
                     x <= std::min(W - 1, p.x + kRingRadius); ++x)
                    strongest = std::max(strongest, channelGradient(plate, x, y));
            edge[i / every] = strongest;
        }
    });
    std::vector<std::pair<float, float>> gd, ring;
    for (std::size_t j = 0; j < picked; ++j) {
        gd.emplace_back(grad[j * every], distance[j]);
        if (edge[j] >= 0) ring.emplace_back(float(edge[j]), distance[j]);
    }
    model.edgeGain = fitEdgeGain(gd, sigmaRms);
    // Photo and plate ring independently at the plate's edges; at the figure's edges only the
    // photo does, hence the square root of two. Without enough flat pixels near edges to tell,
    // the allowance stays at the cautious default.
    // A block coder's ringing at the figure's edges is only in the photo: where photo and plate
    // went through the same coder from the same pixels, the plate's edges agree exactly and
    // show none of it. The photo's block grid tells it is there.
    model.blockGrid = blockGrid(photo, plate);
    // Natural colour has less fine detail than brightness in any picture; only a block coder's
    // photo has its colour at half resolution.
    model.blockCoded = model.blockGrid >= kGridNone;
    model.colourAtHalf = model.blockCoded && model.colourDetail < kColourHalf;
    // A grid between the two may be a faint coder's or a scene's own period; a grid and colour
    // at half resolution together are a coder's for sure. A small photo's detail swamps the
    // grid (0.03 to 0.045 in some JPEGs of 320 x 240, quality 85), not its colour.
    const double grid =
        model.colourAtHalf
            ? 1.0
            : std::clamp((model.blockGrid - kGridNone) / (kGridFull - kGridNone), 0.0, 1.0);
    model.ringGain = grid * kRingGain;
    if (ring.size() >= kMinRingSamples)
        model.ringGain = std::max(model.ringGain, fitEdgeGain(ring, sigmaRms) / std::sqrt(2.0));
    model.ringGain = std::min(model.ringGain, 2.0 * kRingGain);
    // A camera's pair differs everywhere by its noise, which the coder's error is part of; only
    // pictures coded from the same pixels agree to within a level (their noise floored).
    if (model.colourAtHalf &&
        std::max({model.sigma[0], model.sigma[1], model.sigma[2]}) < kCodedAlikeSigma)
        model.codedBlock = kColourBlock;

    // The window means of the difference, at a subset of the samples away from the border.
    auto windowNoise = [&](int r, std::array<double, 3>& sigmaOut, double& gainOut) {
        std::array<std::vector<double>, 3> m;
        std::vector<float> meanGrad;
        const double count = double((2 * r + 1) * (2 * r + 1));
        // Each sample's window means (NaN for one too near the border), then in sample order.
        std::vector<std::array<double, 4>> windows(picked);
        forEachSample(samples.size(), every, [&](std::size_t i) {
            const cv::Point p = samples.where[i];
            std::array<double, 4>& out = windows[i / every];
            if (p.x < r + 1 || p.y < r + 1 || p.x + r + 1 >= W || p.y + r + 1 >= H) {
                out[0] = std::numeric_limits<double>::quiet_NaN();
                return;
            }
            int sum[3] = {0, 0, 0};
            float gsum = 0;
            for (int y = p.y - r; y <= p.y + r; ++y) {
                const uchar* a = photo.ptr<uchar>(y);
                const uchar* b = plate.ptr<uchar>(y);
                for (int x = p.x - r; x <= p.x + r; ++x) {
                    for (int c = 0; c < 3; ++c) sum[c] += int(a[4 * x + c]) - int(b[4 * x + c]);
                    gsum +=
                        plateGradient(plate.ptr<uchar>(y - 1), b, plate.ptr<uchar>(y + 1), x, W);
                }
            }
            for (int c = 0; c < 3; ++c) out[std::size_t(c)] = sum[c] / count;
            out[3] = float(gsum / count);
        });
        for (const std::array<double, 4>& w : windows) {
            if (std::isnan(w[0])) continue;
            for (int c = 0; c < 3; ++c) m[std::size_t(c)].push_back(w[std::size_t(c)]);
            meanGrad.push_back(float(w[3]));
        }
        const std::array<std::vector<double>, 3> means = m;
        for (int c = 0; c < 3; ++c) {
            // Never below the independent-noise value: a small sample must not make it stricter.
            const double independent = model.sigma[c] / (2 * r + 1);
            sigmaOut[c] = m[c].size() >= kMinSamples ? std::max(independent, mad(m[c], false))
                                                     : 3 * independent;
            sigmaOut[c] = std::max(kSigmaMeanFloor, sigmaOut[c]);
        }
        gainOut = 0.0;
        if (means[0].size() >= kMinSamples) {
            std::vector<std::pair<float, float>> gm;
            for (std::size_t i = 0; i < means[0].size(); ++i) {
                float e = 0;
                for (int c = 0; c < 3; ++c) {
                    const float v = float(means[c][i] / sigmaOut[c]);
                    e += v * v;
                }
                gm.emplace_back(meanGrad[i], std::sqrt(e / 3.0f));
            }
            const double rms = std::sqrt((sigmaOut[0] * sigmaOut[0] + sigmaOut[1] * sigmaOut[1] +
                                          sigmaOut[2] * sigmaOut[2]) /
                                         3.0);
            gainOut = fitEdgeGain(gm, rms);
        }
    };
    windowNoise(kMeanRadius, model.sigmaMean, model.edgeGainMean);
    windowNoise(kWideRadius, model.sigmaWide, model.edgeGainWide);
    model.measured = true;
    return model;
}

}  // namespace zorvane::photo::detail
