// Small photo pairs for the photo mode's tests: a textured scene, a figure of known alpha, and
// what a camera does to them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "Raster.h"

namespace zorvane::photo::test {

/// Where pixel (x, y) of a picture shows the scene: the identity, or a camera's motion.
using SceneMap = std::function<void(double x, double y, double& sx, double& sy)>;

/// A smooth colour texture with detail at several scales (deterministic for a seed): enough
/// structure to align on, like a real background. Computed exactly at the scene points `map`
/// gives, so a moved plate carries no resampling error.
inline Raster texture(int w, int h, unsigned seed, const SceneMap& map = {}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    struct Wave {
        double fx, fy, phase, amp;
        int channel;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 40; ++i) {
        const double f = 0.02 + 0.25 * u(rng) * u(rng);
        const double angle = 6.2832 * u(rng);
        waves.push_back({f * std::cos(angle), f * std::sin(angle), 6.2832 * u(rng),
                         10 + 25 * u(rng), int(u(rng) * 3)});
    }
    Raster r(w, h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double c[3] = {110, 120, 130};
            double sx = x, sy = y;
            if (map) map(x, y, sx, sy);
            for (const Wave& wv : waves) {
                const double v = wv.amp * std::sin(wv.fx * sx + wv.fy * sy + wv.phase);
                c[wv.channel] += v;
                c[(wv.channel + 1) % 3] += 0.4 * v;
            }
            auto q = [](double v) { return unsigned(std::clamp(std::lround(v), 0L, 255L)); };
            r.at(x, y) = makePixel(q(c[2]), q(c[1]), q(c[0]));
        }
    }
    return r;
}

/// A flat raster of one colour.
inline Raster flat(int w, int h, Pixel colour) { return Raster(w, h, colour); }

/// The photo I = a F + (1 - a) B, with F a flat colour and a given per pixel.
inline Raster composite(const Raster& plate, Pixel figure,
                        const std::function<double(int, int)>& alpha) {
    Raster out = plate.clone();
    for (int y = 0; y < plate.height(); ++y) {
        for (int x = 0; x < plate.width(); ++x) {
            const double a = alpha(x, y);
            const Pixel b = plate.at(x, y);
            auto mix = [a](unsigned f, unsigned bg) {
                return unsigned(std::lround(a * f + (1 - a) * bg));
            };
            out.at(x, y) = makePixel(mix(redOf(figure), redOf(b)), mix(greenOf(figure), greenOf(b)),
                                     mix(blueOf(figure), blueOf(b)));
        }
    }
    return out;
}

/// The coverage of a disc of radius r about (cx, cy) at pixel (x, y), 4 x 4 supersampled.
inline double disc(double cx, double cy, double r, int x, int y) {
    int in = 0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const double px = x + (i + 0.5) / 4 - 0.5 - cx, py = y + (j + 0.5) / 4 - 0.5 - cy;
            in += px * px + py * py <= r * r;
        }
    return in / 16.0;
}

/// Adds Gaussian noise of `sigma` to every channel (deterministic for a seed).
inline void addNoise(Raster& r, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, sigma);
    for (int y = 0; y < r.height(); ++y) {
        for (int x = 0; x < r.width(); ++x) {
            const Pixel p = r.at(x, y);
            auto q = [&](unsigned v) {
                return unsigned(std::clamp(std::lround(v + n(rng)), 0L, 255L));
            };
            // One draw per channel in a fixed order (blue, green, red): the order in which a
            // call's arguments are evaluated is the compiler's, and the sanitizer build's
            // compiler would draw other noise.
            const unsigned blue = q(blueOf(p));
            const unsigned green = q(greenOf(p));
            const unsigned red = q(redOf(p));
            r.at(x, y) = makePixel(red, green, blue);
        }
    }
}

}  // namespace zorvane::photo::test
