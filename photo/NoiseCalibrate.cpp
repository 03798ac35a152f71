// Stage 3: the noise of the difference photo - plate, measured on the pixels that agree, per
// channel, robustly (the median absolute deviation ignores the figure pixels that slipped into
// the agreeing set). Every threshold of the key is a multiple of it.
#include <algorithm>
#include <cmath>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

// A noiseless pair (a screenshot) still needs thresholds: with these floors a difference of one
// level is a candidate and two are sure, as with the exact rule.
constexpr double kSigmaFloor = 0.35;
constexpr double kSigmaMeanFloor = 0.08;
constexpr std::size_t kMinSamples = 100;
constexpr std::size_t kMaxMeanSamples = 20000;

double mad(std::vector<double>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    const double med = v[v.size() / 2];
    for (double& x : v) x = std::abs(x - med);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return 1.4826 * v[v.size() / 2];
}

}  // namespace

NoiseModel calibrateNoise(const cv::Mat& photo, const cv::Mat& plate, const Samples& samples) {
    NoiseModel model;
    // Without enough agreeing pixels nothing can be measured; a camera's typical noise stands in.
    if (samples.size() < kMinSamples) {
        model.sigma = {2.0, 2.0, 2.0};
        model.sigmaMean = {0.8, 0.8, 0.8};
        return model;
    }
    std::vector<double> d(samples.size());
    for (int c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const cv::Point p = samples.where[i];
            d[i] = double(photo.ptr<uchar>(p.y)[4 * p.x + c]) - plate.ptr<uchar>(p.y)[4 * p.x + c];
        }
        model.sigma[c] = std::max(kSigmaFloor, mad(d));
    }

    // The 7 x 7 mean of the difference, at a subset of the samples away from the border.
    const int r = kMeanRadius;
    const std::size_t every = std::max<std::size_t>(1, samples.size() / kMaxMeanSamples);
    std::array<std::vector<double>, 3> m;
    for (std::size_t i = 0; i < samples.size(); i += every) {
        const cv::Point p = samples.where[i];
        if (p.x < r || p.y < r || p.x + r >= photo.cols || p.y + r >= photo.rows) continue;
        int sum[3] = {0, 0, 0};
        for (int y = p.y - r; y <= p.y + r; ++y) {
            const uchar* a = photo.ptr<uchar>(y);
            const uchar* b = plate.ptr<uchar>(y);
            for (int x = p.x - r; x <= p.x + r; ++x) {
                for (int c = 0; c < 3; ++c) sum[c] += int(a[4 * x + c]) - int(b[4 * x + c]);
            }
        }
        for (int c = 0; c < 3; ++c) m[c].push_back(sum[c] / double((2 * r + 1) * (2 * r + 1)));
    }
    for (int c = 0; c < 3; ++c) {
        // Never below the independent-noise value: a small sample must not make it stricter.
        const double independent = model.sigma[c] / (2 * r + 1);
        model.sigmaMean[c] =
            m[c].size() >= kMinSamples ? std::max(independent, mad(m[c])) : 3 * independent;
        model.sigmaMean[c] = std::max(kSigmaMeanFloor, model.sigmaMean[c]);
    }
    model.measured = true;
    return model;
}

}  // namespace zorvane::photo::detail
