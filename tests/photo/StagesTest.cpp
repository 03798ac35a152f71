// The photo mode's stages one by one, each on a fixture where its fault would show.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "PhotoFixtures.h"
#include "Stages.h"

namespace zorvane::photo::detail {
namespace {

/// The sure-figure level of the pixel distance (4.5 sigma, as the default thresholds have it).
constexpr int kSure = 72;

/// The mask of the pixels where `inFigure(x, y)` holds, each of them given the pixel distance
/// `distance` (the key's maps as a soft-alpha test hands them over).
template <typename InFigure>
void figureMaps(int W, int H, InFigure inFigure, uchar distance, cv::Mat& mask, cv::Mat& score) {
    mask = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    score = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (inFigure(x, y)) {
                mask.at<uchar>(y, x) = 255;
                score.at<uchar>(y, x) = distance;
            }
}

using namespace zorvane::photo::test;

cv::Mat wrap(const Raster& r) {
    return cv::Mat(r.height(), r.width(), CV_8UC4, const_cast<Pixel*>(r.data()));
}

/// The soft alpha of `photo` over `plate`, the mask and the key's maps made by figureMaps(), with
/// a noise of one level per channel; `colourAtHalf` as the noise calibration would say it.
template <typename InFigure>
cv::Mat softAlphaOf(const Raster& photo, const Raster& plate, InFigure inFigure, uchar distance,
                    bool colourAtHalf = false) {
    cv::Mat mask, score;
    figureMaps(plate.width(), plate.height(), inFigure, distance, mask, score);
    NoiseModel noise;
    noise.sigma = {1.0, 1.0, 1.0};
    noise.colourAtHalf = colourAtHalf;
    cv::Mat figureColour;
    return softAlpha(wrap(photo), wrap(plate), mask, score, kSure, noise, figureColour, nullptr);
}

/// The noise model the photo mode measures for the pair: aligned, then calibrated on the pixels
/// that agree.
NoiseModel measuredNoise(const cv::Mat& photo, const cv::Mat& plate) {
    Notes notes;
    const Alignment alignment = estimateAlignment(photo, plate, notes, nullptr);
    return calibrateNoise(photo, plate, sampleAgreeing(photo, plate, alignment, 200000));
}

// The plate moved by a shift and a turn about the picture's centre; the photo is the scene
// itself with a figure in front. The measured motion must be the one applied. A picture of
// more than half a megapixel is aligned on a reduced copy, whose pixels must map back exactly.
struct Motion {
    double dx, dy, turnDeg, scale;
    int width = 320, height = 240;
};
void PrintTo(const Motion& m, std::ostream* os) {
    *os << "dx " << m.dx << " dy " << m.dy << " turn " << m.turnDeg << " scale " << m.scale << " "
        << m.width << "x" << m.height;
}
class AlignTest : public ::testing::TestWithParam<Motion> {};

TEST_P(AlignTest, RecoversAKnownShiftAndTurnToATenthOfAPixel) {
    const Motion m = GetParam();
    const int W = m.width, H = m.height;
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
    const double t = m.turnDeg * CV_PI / 180.0;
    // plate(A p) = scene(p): plate pixel q shows scene point A^-1 q.
    const double a = m.scale * std::cos(t), b = m.scale * std::sin(t);
    SceneMap inverse = [&](double x, double y, double& sx, double& sy) {
        const double u = x - cx - m.dx, v = y - cy - m.dy;
        const double det = a * a + b * b;
        sx = (a * u + b * v) / det + cx;
        sy = (-b * u + a * v) / det + cy;
    };
    const Raster plate = texture(W, H, 7, inverse);
    Raster photo = composite(texture(W, H, 7), makePixel(240, 20, 30),
                             [](int x, int y) { return disc(110, 100, 45, x, y); });
    addNoise(photo, 2.0, 1);

    Notes notes;
    const Alignment al = estimateAlignment(wrap(photo), wrap(plate), notes, nullptr);
    ASSERT_TRUE(al.confident) << (notes.empty() ? "" : notes[0]);
    EXPECT_NEAR(al.dx, m.dx, 0.1) << notes[0];
    EXPECT_NEAR(al.dy, m.dy, 0.1) << notes[0];
    EXPECT_NEAR(al.rotationDeg, m.turnDeg, 0.03) << notes[0];
    EXPECT_NEAR(al.scale, m.scale, 0.002) << notes[0];
}

INSTANTIATE_TEST_SUITE_P(Motions, AlignTest,
                         ::testing::Values(Motion{1.3, -0.7, 0.3, 1.0},
                                           Motion{-2.6, 0.4, -0.2, 1.0},
                                           Motion{0.25, 0.5, 0.0, 1.008},
                                           Motion{0.0, 0.0, 0.0, 1.0},
                                           Motion{1.3, -0.7, 0.3, 1.0, 1500, 1000},
                                           Motion{-0.6, 2.2, -0.15, 1.004, 2100, 1400}));

// A vivid scene (a colour wheel: at every pixel one channel at the top of its range and one at
// the bottom, the hue turning smoothly, a little texture over it), shot twice, the second time
// 4 to 6 % brighter per channel, the highlights staying clipped, the plate moved by a known
// shift. Neither the drift nor the clipping is a motion, and the wheel's smooth hues must not
// lead the coarse search astray.
class VividAlignTest : public ::testing::TestWithParam<cv::Point2d> {};

TEST_P(VividAlignTest, TakesNoWhiteBalanceDriftForAMotion) {
    const cv::Point2d shift = GetParam();
    const int W = 320, H = 240;
    const double gain[3] = {1.055, 1.04, 1.058};  // red, green, blue
    // The scene's red, green and blue at scene point (x, y).
    auto scene = [&](double x, double y, double out[3]) {
        const double hue = std::fmod(6.0 * (x / W + 0.3 * std::sin(3.1416 * y / H)) + 6.0, 6.0);
        auto ramp = [&](double centre) {
            const double d = std::abs(std::fmod(hue - centre + 9.0, 6.0) - 3.0);
            return 255.0 * std::clamp(d - 1.0, 0.0, 1.0);
        };
        const double v[3] = {ramp(3.0), ramp(5.0), ramp(1.0)};
        for (int c = 0; c < 3; ++c)
            out[c] = v[c] + 6.0 * std::sin(0.31 * x + 1.7 * c) * std::cos(0.27 * y - c);
    };
    Raster plate(W, H, 0), photo(W, H, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            double here[3], moved[3];
            scene(x, y, here);
            scene(x - shift.x, y - shift.y, moved);
            unsigned q[3], d[3];
            for (int c = 0; c < 3; ++c) {
                q[c] = unsigned(std::clamp(std::lround(moved[c]), 0L, 255L));
                d[c] = unsigned(
                    std::clamp(std::lround(std::clamp(here[c], 0.0, 255.0) * gain[c]), 0L, 255L));
            }
            plate.at(x, y) = makePixel(q[0], q[1], q[2]);
            photo.at(x, y) = makePixel(d[0], d[1], d[2]);
        }
    photo = composite(photo, makePixel(240, 240, 240),
                      [](int x, int y) { return disc(110, 100, 40, x, y); });
    addNoise(photo, 1.0, 3);
    addNoise(plate, 1.0, 4);
    Notes notes;
    const Alignment al = estimateAlignment(wrap(photo), wrap(plate), notes, nullptr);
    ASSERT_FALSE(notes.empty());
    ASSERT_TRUE(al.confident) << notes[0];
    EXPECT_LT(std::hypot(al.dx - shift.x, al.dy - shift.y), 0.1) << notes[0];
    EXPECT_LT(std::abs(al.rotationDeg), 0.02) << notes[0];
}

INSTANTIATE_TEST_SUITE_P(Shifts, VividAlignTest,
                         ::testing::Values(cv::Point2d(0, 0), cv::Point2d(1.3, -0.7),
                                           cv::Point2d(-3, 0)));

TEST(Align, KeepsThePlateOfAFlatPicture) {
    const Raster plate = flat(200, 150, makePixel(90, 100, 110));
    const Raster photo = composite(plate, makePixel(200, 40, 40),
                                   [](int x, int y) { return disc(100, 75, 30, x, y); });
    Notes notes;
    const Alignment al = estimateAlignment(wrap(photo), wrap(plate), notes, nullptr);
    EXPECT_FALSE(al.confident);
    EXPECT_FALSE(al.warp);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("plate kept as it is"), std::string::npos) << notes[0];
}

// The plate's own cubic warp against OpenCV's, on random pictures (every pixel value, every
// fractional position) and on maps that turn, scale and shift, some far enough that most
// pixels read the border: byte for byte.
TEST(Align, WarpsThePlateToTheByteAsOpenCVsCubicWarpDoes) {
    struct Case {
        int width, height;
        double turnDeg, scale, dx, dy;
    };
    const Case cases[] = {
        {64, 48, 0.2, 1.0, 1.3, -0.7},   {61, 37, -1.0, 1.01, -2.45, 3.1},
        {200, 150, 0.7, 0.99, 0.5, 0.5}, {33, 20, 0.0, 1.0, 0.03125, -0.015625},
        {40, 30, 3.0, 1.0, -25.0, 12.0}, {4, 4, 0.5, 1.0, 0.4, 0.6},
        {3, 7, -0.3, 1.0, 0.25, 0.75},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        cv::Mat src(c.height, c.width, CV_8UC4);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < 4 * c.width; ++x) src.ptr<uchar>(y)[x] = uchar(rng() & 255);
        const double t = c.turnDeg * CV_PI / 180.0;
        const cv::Matx23d m(c.scale * std::cos(t), -c.scale * std::sin(t), c.dx,
                            c.scale * std::sin(t), c.scale * std::cos(t), c.dy);
        cv::Mat expected;
        cv::warpAffine(src, expected, cv::Mat(m), src.size(),
                       cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        // Both builds of the sums: the baseline's, and AVX2's where the processor has it.
        for (const bool wide : {false, true}) {
            cv::Mat got;
            warpCubicBgra(src, m, got, wide);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0)
                << c.width << "x" << c.height << " turned " << c.turnDeg << " deg"
                << (wide ? ", wide" : "");
        }
        // Written in place into a caller's matrix of the right size.
        cv::Mat into(src.size(), CV_8UC4, cv::Scalar::all(0));
        const uchar* data = into.data;
        warpCubicBgra(src, m, into);
        EXPECT_EQ(into.data, data);
        EXPECT_EQ(cv::norm(into, expected, cv::NORM_INF), 0);
    }
}

// The colour fit of `s` recovers `gain` and `offset` in every channel within the tolerances.
void expectFit(const Samples& s, const std::array<double, 3>& gain,
               const std::array<double, 3>& offset, double gainTolerance, double offsetTolerance) {
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(fit.gain[c], gain[c], gainTolerance) << "channel " << c;
        EXPECT_NEAR(fit.offset[c], offset[c], offsetTolerance) << "channel " << c;
    }
}

/// `n` colour samples, sample i made by make(i, plate, photo).
template <typename Make>
Samples samplesOf(int n, Make make) {
    Samples s;
    for (int i = 0; i < n; ++i) {
        std::array<float, 3> q{}, p{};
        make(i, q, p);
        s.plate.push_back(q);
        s.photo.push_back(p);
        s.where.emplace_back(0, 0);
    }
    return s;
}

// Exposure and white balance: photo = gain * plate + offset per channel, with a fifth of the
// samples belonging to a figure that must not pull the fit.
TEST(ColourMatch, RecoversAKnownGainAndCast) {
    const std::array<double, 3> gain{1.05, 1.02, 0.96}, offset{3.0, -2.0, 1.5};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(20, 220);
    std::normal_distribution<float> noise(0, 1.5);
    const Samples s = samplesOf(20000, [&](int i, auto& q, auto& p) {
        q = {level(rng), level(rng), level(rng)};
        for (int c = 0; c < 3; ++c) p[c] = float(gain[c] * q[c] + offset[c]) + noise(rng);
        if (i % 5 == 0) p = {level(rng), level(rng), level(rng)};  // figure
    });
    expectFit(s, gain, offset, 0.005, 0.8);
}

// Both pictures as noisy as each other, over a scene of little contrast: a fit of the photo on
// the plate would take 3 % off the gain (the noise's share of the plate's spread).
TEST(ColourMatch, RecoversAGainWhenThePlateIsAsNoisyAsThePhoto) {
    const std::array<double, 3> gain{1.05, 1.0, 0.97}, offset{-2.0, 0.0, 3.0};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(60, 180);
    std::normal_distribution<float> noise(0, 6.0);
    const Samples s = samplesOf(40000, [&](int, auto& q, auto& p) {
        for (int c = 0; c < 3; ++c) {
            const float scene = level(rng);
            q[c] = scene + noise(rng);
            p[c] = float(gain[c] * scene + offset[c]) + noise(rng);
        }
    });
    expectFit(s, gain, offset, 0.01, 1.2);
}

// A vivid scene: at every pixel the red channel is clipped (0 or 255) in both pictures. The
// drift is still measured on the other two, and red keeps the plate's values.
TEST(ColourMatch, RecoversAGainWhereEveryPixelClipsOneChannel) {
    const std::array<double, 3> gain{1.05, 0.97, 1.0}, offset{2.0, -1.0, 0.0};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(20, 220);
    std::normal_distribution<float> noise(0, 1.0);
    const Samples s = samplesOf(20000, [&](int i, auto& q, auto& p) {
        const float red = i % 2 ? 255.0f : 0.0f;
        q = {level(rng), level(rng), red};
        for (int c = 0; c < 2; ++c) p[c] = float(gain[c] * q[c] + offset[c]) + noise(rng);
        p[2] = red;
    });
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(fit.gain[c], gain[c], 0.005) << "channel " << c;
        EXPECT_NEAR(fit.offset[c], offset[c], 0.8) << "channel " << c;
    }
    EXPECT_EQ(fit.gain[2], 1.0);
    EXPECT_EQ(fit.offset[2], 0.0);
}

// A night sky: nine samples in ten dark (levels 5 to 25), the rest bright stars. The gain shows
// only on the bright ones, which a fit starting from gain 1 takes for outliers.
TEST(ColourMatch, RecoversAGainOnAMostlyDarkScene) {
    const std::array<double, 3> gain{1.05, 1.04, 1.06}, offset{0.0, 0.0, 0.0};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dark(5, 25), bright(100, 240);
    std::normal_distribution<float> noise(0, 0.7);
    const Samples s = samplesOf(20000, [&](int i, auto& q, auto& p) {
        for (int c = 0; c < 3; ++c) {
            q[c] = i % 10 == 0 ? bright(rng) : dark(rng);
            p[c] = float(gain[c] * q[c] + offset[c]) + noise(rng);
        }
    });
    expectFit(s, gain, offset, 0.005, 0.5);
}

TEST(ColourMatch, FitsOnlyAnOffsetWhereThePlateHasNoSpread) {
    const Samples s = samplesOf(1000, [](int i, auto& q, auto& p) {
        const float v = 100.0f + float(i % 3);
        q = {v, v, v};
        p = {v + 4, v + 4, v + 4};
    });
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(fit.gain[c], 1.0);
        EXPECT_NEAR(fit.offset[c], 4.0, 0.01);
    }
}

/// A camera's exposure change through its tone curve: the photo's value for plate value v.
double toned(double v) { return 255.0 * std::pow(v / 255.0, 0.9); }

// An exposure change through a camera's curve is more than a gain and an offset: what they
// leave (up to 4 levels here) is the tone curve, recovered within half a level, with a fifth of
// the samples a figure's.
TEST(ColourMatch, RecoversAToneCurveThatTheGainLeaves) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(5, 250);
    std::normal_distribution<float> noise(0, 1.5);
    const Samples s = samplesOf(40000, [&](int i, auto& q, auto& p) {
        for (int c = 0; c < 3; ++c) {
            const float scene = level(rng);
            q[c] = std::round(scene + noise(rng));
            p[c] = std::round(float(toned(scene)) + noise(rng));
        }
        if (i % 5 == 0) p = {level(rng), level(rng), level(rng)};  // figure
    });
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    ASSERT_TRUE(fit.toned);
    EXPECT_FALSE(fit.lit);  // no positions: no light
    for (int c = 0; c < 3; ++c)
        for (int v = 20; v <= 240; v += 10) {
            const double m = fit.gain[c] * v + fit.offset[c] + fit.tone[c][v];
            EXPECT_NEAR(m, toned(v), 0.5) << "channel " << c << ", level " << v;
        }
}

/// Samples over a 600 x 400 picture, sample i at a pseudo-random place, made by
/// make(x, y, plate, photo).
template <typename Make>
Samples placedSamplesOf(int n, unsigned seed, Make make) {
    Samples s;
    s.picture = cv::Size(600, 400);
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) {
        const int x = int(rng() % 600), y = int(rng() % 400);
        std::array<float, 3> q{}, p{};
        make(x, y, q, p);
        s.plate.push_back(q);
        s.photo.push_back(p);
        s.where.emplace_back(x, y);
    }
    return s;
}

/// The light `fit` found at pixel (x, y) of placedSamplesOf()'s 600 x 400 picture.
double fittedLight(const ColourFit& fit, int x, int y) {
    const double u = (x + 0.5 - 300) / 600, v = (y + 0.5 - 200) / 600;
    const double terms[5] = {u, v, u * u, u * v, v * v};
    double l = 1;
    for (int k = 0; k < 5; ++k) l += fit.light[k] * terms[k];
    return l;
}

// Light that changed across the scene (4 % from one side to the other, more towards a corner)
// besides a gain: recovered within a fifth of a per cent at every corner, and no tone curve
// made up for it.
TEST(ColourMatch, RecoversTheLightsChangeAcrossThePicture) {
    auto light = [](double x, double y) {
        const double u = (x + 0.5 - 300) / 600, v = (y + 0.5 - 200) / 600;
        return 1 + 0.04 * u - 0.02 * v + 0.06 * u * v;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> level(20, 220);
    std::normal_distribution<float> noise(0, 1.5);
    const Samples s = placedSamplesOf(60000, 5, [&](int x, int y, auto& q, auto& p) {
        for (int c = 0; c < 3; ++c) {
            const float scene = level(rng);
            q[c] = std::round(scene + noise(rng));
            p[c] = std::round(float(1.02 * scene * light(x, y)) + noise(rng));
        }
    });
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    ASSERT_TRUE(fit.lit);
    EXPECT_FALSE(fit.toned);
    for (const cv::Point corner : {cv::Point(0, 0), cv::Point(599, 0), cv::Point(0, 399),
                                   cv::Point(599, 399), cv::Point(300, 200)}) {
        const double got = fittedLight(fit, corner.x, corner.y);
        // The gain takes the light's mean; the shares across the picture are the light's.
        EXPECT_NEAR(got * fit.gain[1] / 1.02, light(corner.x, corner.y), 0.002)
            << corner.x << "," << corner.y;
    }
}

// A vignette (5 % darker towards the corners) over a scene whose corners are its dark parts, as a
// night sky is: a tone curve fitted before the light takes a share of the light (the dark
// levels darker), and the light is recovered only as the two are fitted again in turn.
TEST(ColourMatch, RecoversAVignetteOverAScenesDarkCorners) {
    auto light = [](double x, double y) {
        const double u = (x + 0.5 - 300) / 600, v = (y + 0.5 - 200) / 600;
        return 1 - 0.05 * (u * u + v * v) / (0.25 + 0.1111);
    };
    std::mt19937 rng(13);
    std::normal_distribution<float> noise(0, 1.5);
    std::uniform_real_distribution<float> spread(-60, 60);
    const Samples s = placedSamplesOf(60000, 7, [&](int x, int y, auto& q, auto& p) {
        // Dark at the corners, bright in the middle.
        const double u = (x - 300.0) / 300.0, v = (y - 200.0) / 200.0;
        const double base = 200 - 150 * std::min(1.0, 0.5 * (u * u + v * v));
        for (int c = 0; c < 3; ++c) {
            const float scene = float(base) + spread(rng);
            q[c] = std::round(scene + noise(rng));
            p[c] = std::round(float(scene * light(x, y)) + noise(rng));
        }
    });
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    ASSERT_TRUE(fit.lit);
    const double centre = fittedLight(fit, 300, 200);
    for (const cv::Point corner :
         {cv::Point(0, 0), cv::Point(599, 0), cv::Point(0, 399), cv::Point(599, 399)}) {
        const double got = fittedLight(fit, corner.x, corner.y);
        // Against the centre: the gain and the curve take the light's mean.
        EXPECT_NEAR(got / centre, light(corner.x, corner.y) / light(300, 200), 0.005)
            << corner.x << "," << corner.y;
    }
}

// A bright, noisy scene under a gain of 1.03 (as a tripod's photo is): the photo clips at
// levels the gain takes the plate's brightest to, and what clipping leaves of those levels is
// the noise's lower side. That is no tone curve, and the light is the same everywhere.
TEST(ColourMatch, TakesNoToneCurveOrLightFromAGainWhereThePhotoClips) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(120, 252);
    std::normal_distribution<float> noise(0, 3.0);
    const Samples s = placedSamplesOf(60000, 9, [&](int, int, auto& q, auto& p) {
        for (int c = 0; c < 3; ++c) {
            const float scene = level(rng);
            q[c] = std::clamp(std::round(scene + noise(rng)), 0.0f, 255.0f);
            p[c] = std::clamp(std::round(1.03f * scene + noise(rng)), 0.0f, 255.0f);
        }
    });
    const ColourFit fit = fitColour(s);
    ASSERT_TRUE(fit.fitted);
    EXPECT_FALSE(fit.toned) << "a tone curve of up to " << fit.toneMost << " levels";
    EXPECT_FALSE(fit.lit) << "a light of up to " << fit.lightMost;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(fit.gain[c], 1.03, 0.005) << "channel " << c;
}

// Clean: a speck and a hole of the same size; the hole's pixels match the plate (score 0), so
// it stays open, the speck goes. A hole whose pixels only just missed the figure test inside
// solid figure is filled.
TEST(Clean, RemovesASpeckAndKeepsARealHoleOfTheSameSize) {
    const int W = 400, H = 300;
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(100, 80, 160, 140), cv::Scalar(255), cv::FILLED);
    const int side = 3;  // a hole of 9 pixels: small enough to be filled if it were false
    ASSERT_LT(side * side, 2 * minFigureArea(W, H));
    cv::rectangle(mask, cv::Rect(150, 120, side, side), cv::Scalar(0), cv::FILLED);  // real hole
    cv::rectangle(mask, cv::Rect(200, 150, side, side), cv::Scalar(0), cv::FILLED);  // false hole
    cv::Mat speckArea(mask, cv::Rect(20, 20, 2, 3));
    speckArea.setTo(255);  // 6 pixels, a speck
    ASSERT_LT(6, minFigureArea(W, H));
    KeyMaps maps;
    maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(200));
    maps.pixel(cv::Rect(150, 120, side, side)).setTo(0);  // matches the plate
    maps.pixel(cv::Rect(200, 150, side, side)).setTo(uchar(2.0f * kScoreScale));  // just missed

    cv::Mat labels;
    const CleanReport report =
        cleanMask(mask, maps, cv::Mat(), cv::Mat(), NoiseModel{}, 1.3f, kSure, labels);
    EXPECT_EQ(report.specksRemoved, 1);
    EXPECT_EQ(mask.at<uchar>(21, 21), 0) << "the speck stays";
    EXPECT_EQ(mask.at<uchar>(121, 151), 0) << "the real hole was filled";
    EXPECT_EQ(mask.at<uchar>(151, 201), 255) << "the false hole stays open";
    EXPECT_EQ(report.holesFilled, 1);
}

// The same judgement where the figure meets the picture's edge (the holes are looked for within
// the figure's bounding box, which there is the picture's edge): a false hole one pixel from the
// edge is filled, a notch open to the edge is background.
TEST(Clean, JudgesHolesBesideThePicturesEdge) {
    const int W = 200, H = 150;
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(120, 60, 80, 90), cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, cv::Rect(196, 100, 3, 3), cv::Scalar(0), cv::FILLED);  // false hole
    cv::rectangle(mask, cv::Rect(197, 80, 3, 3), cv::Scalar(0), cv::FILLED);   // notch, right
    cv::rectangle(mask, cv::Rect(150, 147, 3, 3), cv::Scalar(0), cv::FILLED);  // notch, bottom
    KeyMaps maps;
    maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(uchar(2.0f * kScoreScale)));
    cv::Mat labels;
    const CleanReport report =
        cleanMask(mask, maps, cv::Mat(), cv::Mat(), NoiseModel{}, 1.3f, kSure, labels);
    EXPECT_EQ(mask.at<uchar>(101, 197), 255) << "the false hole stays open";
    EXPECT_EQ(mask.at<uchar>(81, 199), 0) << "the notch at the right edge was filled";
    EXPECT_EQ(mask.at<uchar>(149, 151), 0) << "the notch at the bottom edge was filled";
    EXPECT_EQ(report.holesFilled, 1);
    EXPECT_EQ(report.holesKept, 0);
}

// The opaque islands left beside a figure: in a small block-coded photo a faint blotch of about
// a coder's block goes though it is larger than four specks; a strong island of that size, or
// a faint one in a lossless photo (a faint part), stays, as does a faint one larger than two
// blocks.
struct IslandCase {
    const char* name;
    int side;         // a square island of side x side pixels
    bool strong;      // one of its pixels differs strongly
    bool blockCoded;  // the photo went through a block coder
    bool stays;
};
void PrintTo(const IslandCase& c, std::ostream* os) { *os << c.name; }
class IslandTest : public ::testing::TestWithParam<IslandCase> {};

TEST_P(IslandTest, RemovesFaintBlotchesByTheCodersBlockSize) {
    const IslandCase& c = GetParam();
    const int W = 320, H = 240, strongScore = 2 * kSure;
    ASSERT_LT(4 * minFigureArea(W, H), 10 * 10) << "the 10 x 10 islands must be beyond 4 specks";
    cv::Mat alpha(H, W, CV_16U, cv::Scalar(0));
    alpha(cv::Rect(40, 40, 120, 120)).setTo(65535);  // the figure, which stays
    const cv::Rect island(200, 60, c.side, c.side);
    alpha(island).setTo(65535);
    cv::Mat score(H, W, CV_8U, cv::Scalar(0));
    score(cv::Rect(40, 40, 120, 120)).setTo(strongScore);
    score(island).setTo(kSure);
    if (c.strong) score.at<uchar>(island.y + 1, island.x + 1) = uchar(strongScore);

    const int removed = removeAlphaSpecks(alpha, score, strongScore, c.blockCoded);
    EXPECT_EQ(removed, c.stays ? 0 : 1);
    EXPECT_EQ(alpha.at<std::uint16_t>(island.y + 2, island.x + 2), c.stays ? 65535 : 0);
    EXPECT_EQ(alpha.at<std::uint16_t>(100, 100), 65535) << "the figure was removed";
}

INSTANTIATE_TEST_SUITE_P(
    Clean, IslandTest,
    ::testing::Values(IslandCase{"faint_blotch_block_coded", 10, false, true, false},
                      IslandCase{"faint_part_lossless", 10, false, false, true},
                      IslandCase{"strong_island_block_coded", 10, true, true, true},
                      IslandCase{"faint_island_beyond_two_blocks", 12, false, true, true}),
    [](const ::testing::TestParamInfo<IslandCase>& info) { return std::string(info.param.name); });

// The bounding box of the non-zero pixels, grown and clipped to the picture.
struct BoundsCase {
    const char* name;
    std::vector<cv::Point> on;  // the non-zero pixels of a 20 x 10 mask
    int margin;
    cv::Rect expected;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }
class BoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(BoundsTest, GrowsAndClipsTheBox) {
    cv::Mat mask(10, 20, CV_8U, cv::Scalar(0));
    for (const cv::Point& p : GetParam().on) mask.at<uchar>(p) = 7;
    EXPECT_EQ(grownBounds(mask, GetParam().margin), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Masks, BoundsTest,
    ::testing::Values(BoundsCase{"empty", {}, 3, cv::Rect()},
                      BoundsCase{"one pixel", {{5, 4}}, 0, cv::Rect(5, 4, 1, 1)},
                      BoundsCase{"grown", {{5, 4}, {9, 6}}, 2, cv::Rect(3, 2, 9, 7)},
                      BoundsCase{"clipped at the origin", {{0, 0}}, 2, cv::Rect(0, 0, 3, 3)},
                      BoundsCase{"clipped at the far corner", {{19, 9}}, 2, cv::Rect(17, 7, 3, 3)},
                      BoundsCase{
                          "first and last column", {{0, 3}, {19, 5}}, 1, cv::Rect(0, 2, 20, 5)},
                      BoundsCase{"first and last row", {{7, 0}, {8, 9}}, 0, cv::Rect(7, 0, 2, 10)}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == ' ') c = '_';
        return n;
    });

TEST(Clean, LeavesTheGapsBetweenStrandsOpen) {
    // Parallel strands 2 px wide, 2 px apart, from a body: the gaps are small holes where the
    // pixels differ a little from the plate (the strands' blur), but they frame no solid figure,
    // and the strands differ clearly.
    const int W = 300, H = 200;
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(50, 50, 100, 100), cv::Scalar(255), cv::FILLED);
    for (int x = 150; x < 200; x += 4)
        cv::rectangle(mask, cv::Rect(x, 60, 2, 40), cv::Scalar(255), cv::FILLED);
    cv::rectangle(mask, cv::Rect(150, 98, 50, 2), cv::Scalar(255),
                  cv::FILLED);  // joined at the tips
    KeyMaps maps;
    maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(uchar(2.0f * kScoreScale)));
    maps.pixel.setTo(200, mask);
    cv::Mat before = mask.clone();
    cv::Mat labels;
    cleanMask(mask, maps, cv::Mat(), cv::Mat(), NoiseModel{}, 1.3f, kSure, labels);
    EXPECT_EQ(cv::countNonZero(mask != before), 0);
}

TEST(Clean, FillsTheSmallHolesOfAFaintPart) {
    // A part only a few levels off the plate (every pixel's distance 2 sigma: the window tests
    // found it) beside a body: the noise left pinholes in it, which are filled, while a real hole
    // through it, larger, stays open. Strands from the body leave a short gap between them,
    // as faint as the pinholes, framed by the strands: it stays open.
    const int W = 400, H = 300;
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    KeyMaps maps;
    maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(60, 60, 100, 100), cv::Scalar(255), cv::FILLED);  // body
    maps.pixel(cv::Rect(60, 60, 100, 100)).setTo(200);
    const cv::Rect faint(160, 60, 80, 100);
    mask(faint).setTo(255);
    maps.pixel(faint).setTo(uchar(2.0f * kScoreScale));
    const std::vector<cv::Rect> pinholes{{180, 80, 3, 3}, {200, 120, 5, 4}, {220, 90, 1, 2}};
    for (const cv::Rect& r : pinholes) mask(r).setTo(0);
    const cv::Rect realHole(190, 135, 12, 12);
    ASSERT_GT(realHole.area(), 8 * minFigureArea(W, H));
    mask(realHole).setTo(0);
    for (int x : {100, 104}) {  // two strands 2 px wide below the body, joined at their tips
        mask(cv::Rect(x, 160, 2, 12)).setTo(255);
        maps.pixel(cv::Rect(x, 160, 2, 12)).setTo(200);
    }
    mask(cv::Rect(100, 172, 6, 2)).setTo(255);
    maps.pixel(cv::Rect(100, 172, 6, 2)).setTo(200);
    maps.pixel(cv::Rect(102, 160, 2, 12)).setTo(uchar(2.0f * kScoreScale));  // the gap

    cv::Mat labels;
    const CleanReport report =
        cleanMask(mask, maps, cv::Mat(), cv::Mat(), NoiseModel{}, 1.3f, kSure, labels);
    for (const cv::Rect& r : pinholes)
        EXPECT_EQ(cv::countNonZero(mask(r)), r.area()) << "pinhole at " << r.x << ", " << r.y;
    EXPECT_EQ(cv::countNonZero(mask(realHole)), 0) << "the real hole was filled";
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(102, 160, 2, 12))), 0) << "the gap was filled";
    EXPECT_EQ(report.holesFilled, int(pinholes.size()));
}

TEST(Clean, LeavesTheGapsBetweenNoisyStrandsOpenAndFillsAFaintPartsPinholes) {
    // In a noisy photo most of a strand's pixels fall under the sure level, so a gap between
    // strands has a frame as faint as a faint part's pinhole has. What tells them apart: the
    // strands differ from the plate by more than a faint part does, the gap shows the plate, and
    // somewhere the strands differ clearly. A faint part's pinhole, of the same size, is filled;
    // so is the same gap where no pixel of its frame differs clearly (nothing there is a strand
    // more than a faint part is).
    struct Case {
        const char* name;
        int strandLevels;  // the strands' difference from the plate, every channel
        bool strongTips;   // the bars that join the strands' ends differ clearly
        bool filled;
    };
    const Case cases[] = {
        {"noisy strands", 6, true, false},
        {"a faint part's pinhole", 2, true, true},
        {"no strand core anywhere", 6, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int W = 300, H = 200;
        cv::Mat plate(H, W, CV_8UC4, cv::Scalar(100, 120, 140, 255));
        cv::Mat photo = plate.clone();
        cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
        KeyMaps maps;
        maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(0));
        auto figure = [&](const cv::Rect& r, int levels, bool strong) {
            mask(r).setTo(255);
            photo(r).setTo(cv::Scalar(100 + levels, 120 + levels, 140 + levels, 255));
            maps.pixel(r).setTo(strong ? 200 : uchar(4.0f * kScoreScale));
        };
        // Two strands 2 px wide, 3 px apart and 20 long, joined at both ends.
        for (int x : {100, 105}) figure(cv::Rect(x, 140, 2, 20), c.strandLevels, false);
        for (int y : {138, 160})
            figure(cv::Rect(100, y, 7, 2), c.strongTips ? 40 : c.strandLevels, c.strongTips);
        const cv::Rect gap(102, 140, 3, 20);
        ASSERT_LE(gap.area(), 8 * minFigureArea(W, H));

        NoiseModel model;
        model.sigma = {2.0, 2.0, 2.0};
        cv::Mat labels;
        cleanMask(mask, maps, photo, plate, model, 1.3f, kSure, labels);
        EXPECT_EQ(cv::countNonZero(mask(gap)), c.filled ? gap.area() : 0);
    }
}

TEST(Clean, FillsALargerHoleOfAFaintPartOnlyWhereItDiffersFromThePlateAllOver) {
    // A faint part (every pixel's distance 2 sigma) beside a body, with three holes too large
    // for a pinhole. Where the window tests missed some of the part (beside an edge of the
    // plate, say), its pixels all differ from the plate by the part's few levels: filled. A real
    // hole shows the plate, and one that shows it in shadow is darker along the plate's own
    // colour: both stay open. Two faint strands a few pixels apart, joined at their tips, leave
    // a gap whose pixels differ by a few levels too (the strands' blur), but frame no solid
    // figure: it stays open.
    const int W = 400, H = 300;
    cv::Mat plate(H, W, CV_8UC4, cv::Scalar(100, 120, 140, 255));
    cv::Mat noise(H, W, CV_32FC3);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
    cv::Mat photo = plate.clone();
    auto shade = [&](const cv::Rect& r, const cv::Vec3f& offset, float gain) {
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) {
                const cv::Vec4b b = plate.at<cv::Vec4b>(y, x);
                cv::Vec4b& p = photo.at<cv::Vec4b>(y, x);
                for (int c = 0; c < 3; ++c)
                    p[c] = cv::saturate_cast<uchar>(b[c] * gain + offset[c] +
                                                    noise.at<cv::Vec3f>(y, x)[c]);
            }
    };
    shade(cv::Rect(0, 0, W, H), {0, 0, 0}, 1.0f);  // the noise everywhere
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    KeyMaps maps;
    maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    mask(cv::Rect(60, 60, 100, 100)).setTo(255);  // the body
    maps.pixel(cv::Rect(60, 60, 100, 100)).setTo(200);
    const cv::Rect faint(160, 60, 120, 100);
    mask(faint).setTo(255);
    maps.pixel(faint).setTo(uchar(2.0f * kScoreScale));
    const cv::Vec3f partOffset(4, -3, 5);
    shade(faint, partOffset, 1.0f);
    const cv::Rect missed(175, 80, 12, 12), real(215, 80, 12, 12), shadow(250, 120, 12, 12);
    ASSERT_GT(missed.area(), 8 * minFigureArea(W, H));
    for (const cv::Rect& r : {missed, real, shadow}) mask(r).setTo(0);
    shade(real, {0, 0, 0}, 1.0f);
    shade(shadow, {0, 0, 0}, 0.9f);
    // The strands below the body: 2 px wide, 3 px apart, 40 long.
    const cv::Rect gap(102, 160, 3, 40);
    for (int x : {100, 105}) {
        mask(cv::Rect(x, 160, 2, 40)).setTo(255);
        maps.pixel(cv::Rect(x, 160, 2, 40)).setTo(uchar(2.0f * kScoreScale));
    }
    mask(cv::Rect(100, 200, 7, 2)).setTo(255);
    maps.pixel(cv::Rect(100, 200, 7, 2)).setTo(uchar(2.0f * kScoreScale));
    shade(gap, partOffset, 1.0f);

    NoiseModel model;
    model.sigma = {2.0, 2.0, 2.0};
    model.sigmaWide = {0.3, 0.3, 0.3};
    cv::Mat labels;
    cleanMask(mask, maps, photo, plate, model, 1.3f, kSure, labels);
    EXPECT_EQ(cv::countNonZero(mask(missed)), missed.area()) << "the missed part stays open";
    EXPECT_EQ(cv::countNonZero(mask(real)), 0) << "the real hole was filled";
    EXPECT_EQ(cv::countNonZero(mask(shadow)), 0) << "the hole in shadow was filled";
    EXPECT_EQ(cv::countNonZero(mask(gap)), 0) << "the gap between the strands was filled";
}

// A turned plate, resampled, lands a fraction of a pixel off along its strong edges, and the
// window means take the difference there for a faint figure: a sliver along the edge, which a
// sub-pixel move of the plate explains, goes. A faint part 3 levels off the plate lying on the
// same edge (where a move explains most of any offset) stays, as do a faint part where the
// plate is flat and a body.
TEST(Clean, RemovesASliverThatASubPixelMoveOfThePlateExplains) {
    const int W = 320, H = 240;
    const cv::Point2d centre(160, 120);
    const double radius = 70;
    // A bright disc on a dark ground, its edge a logistic step of a pixel's scale.
    auto scene = [&](double x, double y, int c, double grow = 0) {
        const double bright[3] = {200, 190, 170}, dark[3] = {40, 60, 80};
        const double t =
            1.0 / (1.0 + std::exp(std::hypot(x - centre.x, y - centre.y) - radius - grow));
        return dark[c] + (bright[c] - dark[c]) * t;
    };
    cv::Mat plate(H, W, CV_8UC4), photo(H, W, CV_8UC4);
    cv::Mat noise(H, W, CV_32FC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 0.5);
    // Where each component of the mask lies: within a pixel of the edge, at angles (degrees).
    auto onEdge = [&](int x, int y, double from, double to) {
        const double d = std::hypot(x - centre.x, y - centre.y) - radius;
        double angle = std::atan2(y - centre.y, x - centre.x) * 180.0 / CV_PI;
        if (angle < 0) angle += 360;
        return std::abs(d) <= 1.0 && angle >= from && angle <= to;
    };
    const cv::Rect flatPart(150, 110, 20, 10), body(10, 10, 30, 30);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double offset = onEdge(x, y, 190, 230) || flatPart.contains({x, y}) ? 3.0 : 0.0;
            // A figure whose outline follows the disc's, 2 px further out.
            const double grow = onEdge(x, y, 100, 140) ? 2.0 : 0.0;
            for (int c = 0; c < 3; ++c) {
                plate.at<cv::Vec4b>(y, x)[c] = cv::saturate_cast<uchar>(scene(x, y, c));
                // The photo sees the scene 0.15 px to the right and 0.1 px up of where the
                // plate does.
                photo.at<cv::Vec4b>(y, x)[c] = cv::saturate_cast<uchar>(
                    scene(x + 0.15, y - 0.1, c, grow) + offset + noise.at<cv::Vec3f>(y, x)[c]);
            }
            plate.at<cv::Vec4b>(y, x)[3] = photo.at<cv::Vec4b>(y, x)[3] = 255;
        }
    photo(body).setTo(cv::Scalar(255, 0, 0, 255));
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (onEdge(x, y, 10, 50) || onEdge(x, y, 100, 140) || onEdge(x, y, 190, 230))
                mask.at<uchar>(y, x) = 255;
    mask(flatPart).setTo(255);
    mask(body).setTo(255);
    const int sliver = cv::countNonZero(mask(cv::Rect(160, 120, 160, 120)));
    const int before = cv::countNonZero(mask);
    ASSERT_GT(sliver, 10 * minFigureArea(W, H));
    KeyMaps maps;
    maps.pixel = mask.clone();
    NoiseModel model;
    model.sigma = {0.5, 0.5, 0.5};
    cv::Mat labels;
    const CleanReport report = cleanMask(mask, maps, photo, plate, model, 1.3f, kSure, labels);
    EXPECT_EQ(report.sliversRemoved, 1);
    EXPECT_EQ(cv::countNonZero(mask(cv::Rect(160, 120, 160, 120))), 0) << "the sliver stays";
    EXPECT_EQ(cv::countNonZero(mask), before - sliver) << "a faint part or the body went";
}

// Where the moved plate does not cover a strip along the picture's edge, no test saw the plate
// there, nor (within their windows' reach) beside it: a part within that reach goes, one as
// large beyond it stays, and a figure that the picture's edge cuts, reaching further in, stays.
TEST(Clean, RemovesPartsBesideTheStripsThePlateDoesNotCover) {
    const int W = 200, H = 150;
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0));
    const cv::Rect nearStrip(0, 20, 6, 5), beyond(100, 20, 6, 5), cutByTheEdge(0, 80, 40, 20);
    const cv::Rect nearBottom(150, H - 8, 6, 5);
    for (const cv::Rect& r : {nearStrip, beyond, cutByTheEdge, nearBottom}) mask(r).setTo(255);
    ASSERT_GE(nearStrip.area(), minFigureArea(W, H));
    KeyMaps maps;
    maps.pixel = mask.clone();
    cv::Mat labels;
    cv::Mat first = mask.clone();
    const CleanReport none =
        cleanMask(first, maps, cv::Mat(), cv::Mat(), NoiseModel{}, 1.3f, kSure, labels);
    EXPECT_EQ(none.marginPartsRemoved, 0);
    EXPECT_EQ(cv::countNonZero(first), cv::countNonZero(mask)) << "no strip, nothing removed";
    const CleanReport report = cleanMask(mask, maps, cv::Mat(), cv::Mat(), NoiseModel{}, 1.3f,
                                         kSure, labels, {3, 0, 0, 2});
    EXPECT_EQ(report.marginPartsRemoved, 2);
    EXPECT_EQ(cv::countNonZero(mask(nearStrip)), 0) << "the part beside the left strip stays";
    EXPECT_EQ(cv::countNonZero(mask(nearBottom)), 0) << "the part beside the bottom strip stays";
    EXPECT_EQ(cv::countNonZero(mask(beyond)), beyond.area());
    EXPECT_EQ(cv::countNonZero(mask(cutByTheEdge)), cutByTheEdge.area());
}

// Each 8 x 8 block of a raster shifted by its own small offset, as coarse quantisation leaves it.
void addBlockGrid(Raster& r, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> offset(-3, 3);
    for (int by = 0; by < r.height(); by += 8)
        for (int bx = 0; bx < r.width(); bx += 8) {
            const int o = offset(rng);
            for (int y = by; y < std::min(r.height(), by + 8); ++y)
                for (int x = bx; x < std::min(r.width(), bx + 8); ++x) {
                    const Pixel p = r.at(x, y);
                    auto q = [o](unsigned v) { return unsigned(std::clamp(int(v) + o, 0, 255)); };
                    r.at(x, y) = makePixel(q(redOf(p)), q(greenOf(p)), q(blueOf(p)));
                }
        }
}

// Each 2 x 2 block's colour made the block's mean colour, each pixel keeping its brightness: the
// colour at half resolution, as a JPEG's 4:2:0 keeps it.
void halveColour(Raster& r) {
    for (int y = 0; y + 1 < r.height(); y += 2)
        for (int x = 0; x + 1 < r.width(); x += 2) {
            double luma[4], cb = 0, cr = 0;
            for (int k = 0; k < 4; ++k) {
                const Pixel p = r.at(x + k % 2, y + k / 2);
                const double red = redOf(p), green = greenOf(p), blue = blueOf(p);
                luma[k] = 0.299 * red + 0.587 * green + 0.114 * blue;
                cb += (blue - luma[k]) / 4;
                cr += (red - luma[k]) / 4;
            }
            for (int k = 0; k < 4; ++k) {
                const double red = luma[k] + cr, blue = luma[k] + cb;
                const double green = (luma[k] - 0.299 * red - 0.114 * blue) / 0.587;
                auto q = [](double v) { return unsigned(std::clamp(std::lround(v), 0L, 255L)); };
                r.at(x + k % 2, y + k / 2) = makePixel(q(red), q(green), q(blue));
            }
        }
}

// The ringing allowance follows what the pair shows: none for a lossless pair, the full
// allowance when the photo carries a block coder's grid (here: each 8 x 8 block of the photo
// shifted by its own small offset, as coarse quantisation leaves it).
TEST(NoiseCalibrate, AllowsRingingOnlyWhereThePhotoShowsABlockGrid) {
    const int W = 256, H = 192;
    const Raster plateRaster = texture(W, H, 7);
    for (const bool blocky : {false, true}) {
        Raster photoRaster = plateRaster.clone();
        addNoise(photoRaster, 1.0, 4);
        if (blocky) addBlockGrid(photoRaster, 9);
        const cv::Mat photo = wrap(photoRaster), plate = wrap(plateRaster);
        const NoiseModel noise = measuredNoise(photo, plate);
        ASSERT_TRUE(noise.measured);
        if (blocky)
            EXPECT_GE(noise.ringGain, kRingGain * 0.99) << "block grid " << noise.blockGrid;
        else
            EXPECT_LT(noise.ringGain, kRingGain / 2) << "block grid " << noise.blockGrid;
    }
}

// A grid that shows faintly may be a faint coder's or a scene's own period, and earns part of
// the ringing allowance; with the colour at half resolution as well it is a coder's for sure,
// and earns all of it. Noise leaves the coder's grid faint, and photo and plate were coded
// alike, so that no ringing at the plate's edges tells the allowance apart from the grid.
TEST(NoiseCalibrate, AllowsFullRingingForAFaintGridWithColourAtHalfResolution) {
    const int W = 256, H = 192;
    Raster coded = texture(W, H, 7);
    addNoise(coded, 6.5, 4);
    addBlockGrid(coded, 9);
    halveColour(coded);
    const cv::Mat photo = wrap(coded).clone(), plate = wrap(coded).clone();
    const NoiseModel noise = measuredNoise(photo, plate);
    ASSERT_TRUE(noise.colourAtHalf) << "colour detail " << noise.colourDetail;
    ASSERT_LT(noise.blockGrid, 0.04) << "a faint grid, earning part of the allowance alone";
    EXPECT_GE(noise.ringGain, kRingGain * 0.99) << "block grid " << noise.blockGrid;
}

// A pair of JPEGs cropped by a few pixels (both alike, as an editor crops a pair and saves it
// without loss) keeps its coder's grid, off the picture's corner: it is still block coded.
TEST(NoiseCalibrate, TakesAGridOffThePicturesCornerForACodersToo) {
    const int W = 256, H = 192, off = 3;
    const Raster scene = texture(W + off, H + off, 7);
    Raster codedPhoto = scene.clone(), codedPlate = scene.clone();
    addNoise(codedPhoto, 2.0, 4);
    addNoise(codedPlate, 2.0, 5);
    addBlockGrid(codedPhoto, 9);
    addBlockGrid(codedPlate, 11);
    const cv::Rect kept(off, off, W, H);
    const cv::Mat photo = wrap(codedPhoto)(kept).clone(), plate = wrap(codedPlate)(kept).clone();
    const NoiseModel noise = measuredNoise(photo, plate);
    ASSERT_TRUE(noise.measured);
    EXPECT_TRUE(noise.blockCoded) << "block grid " << noise.blockGrid;
}

// The grid's strength compares the mean step at the block edge's phase with the others'. A
// picture 192 rows high has 191 steps down each column, of which the block edge's phase holds 23
// and the others 24: counted as sums, one row less than a multiple of eight would weaken the
// grid by a twenty-fourth, as much as a JPEG's grid shows at all in a small photo. The same
// pair, one row cut off, must measure the same.
TEST(NoiseCalibrate, MeasuresTheBlockGridAlikeWhereverThePictureEnds) {
    const int W = 257, H = 193;
    const Raster plateRaster = texture(W, H, 7);
    Raster photoRaster = plateRaster.clone();
    addNoise(photoRaster, 1.0, 4);
    addBlockGrid(photoRaster, 9);
    double grid[2] = {0, 0};
    for (const int rows : {H, H - 1}) {
        const cv::Rect kept(0, 0, W, rows);
        const cv::Mat photo = wrap(photoRaster)(kept).clone(),
                      plate = wrap(plateRaster)(kept).clone();
        const NoiseModel noise = measuredNoise(photo, plate);
        grid[rows == H - 1] = noise.blockGrid;
    }
    EXPECT_GT(grid[0], 0.1) << "the grid itself";
    EXPECT_NEAR(grid[1], grid[0], 0.01) << "one row cut off";
}

// Whether the photo's colour is at half resolution: only a block coder's photo whose colour has
// no detail finer than 2 x 2 (natural colour has less fine detail than brightness in any picture,
// so a lossless photo is never taken for one).
TEST(NoiseCalibrate, TellsAColourAtHalfResolution) {
    const int W = 256, H = 192;
    // The same scene in vivid colour: blue at its top, so that it clips where a coder's
    // upsampled colour meets each pixel's own brightness (the more so, the noisier it is).
    const Raster plain = texture(W, H, 7);
    Raster vivid = plain.clone();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const Pixel p = vivid.at(x, y);
            vivid.at(x, y) = makePixel(redOf(p) / 2, greenOf(p), 255);
        }
    struct Case {
        const char* name;
        bool blocks, halfColour, expected;
        bool vivid = false;
        int cropped = 0;  // pixels cut off the top and left of both pictures after coding
    };
    for (const Case& c :
         {Case{"lossless", false, false, false}, Case{"lossless, vivid", false, false, false, true},
          Case{"lossless, colour at half resolution", false, true, false},
          Case{"block coder", true, false, false},
          Case{"block coder, colour at half resolution", true, true, true},
          Case{"block coder, colour at half resolution, vivid", true, true, true, true},
          Case{"block coder, colour at half resolution, cropped by a pixel", true, true, true,
               false, 1},
          Case{"lossless, cropped by a pixel", false, false, false, false, 1}}) {
        const Raster& plateRaster = c.vivid ? vivid : plain;
        Raster photoRaster = plateRaster.clone();
        addNoise(photoRaster, c.vivid ? 7.0 : c.cropped ? 4.0 : 1.0, 4);
        if (c.blocks) addBlockGrid(photoRaster, 9);
        if (c.halfColour) halveColour(photoRaster);
        const cv::Rect kept(c.cropped, c.cropped, W - c.cropped, H - c.cropped);
        const cv::Mat photo = wrap(photoRaster)(kept).clone(),
                      plate = wrap(plateRaster)(kept).clone();
        const NoiseModel noise = measuredNoise(photo, plate);
        EXPECT_EQ(noise.colourAtHalf, c.expected)
            << c.name << ": colour detail " << noise.colourDetail << ", block grid "
            << noise.blockGrid;
    }
}

// A render and its plate, both saved by the same block coder: the backgrounds agree to the
// level, and the coder's error at the figure fills each 16 x 16 block of colour the figure
// changed. Such a pair is told by its colour at half resolution with almost no noise; a camera's
// pair (its own noise in both pictures) is not.
TEST(NoiseCalibrate, TellsAPairCodedAlikeFromTheSamePixels) {
    const int W = 256, H = 192;
    Raster coded = texture(W, H, 7);
    addBlockGrid(coded, 9);
    halveColour(coded);
    for (const bool camera : {false, true}) {
        Raster photoRaster = texture(W, H, 7), plateRaster = coded.clone();
        if (camera) {
            addNoise(photoRaster, 2.0, 4);
            addNoise(plateRaster, 2.0, 5);
        }
        addBlockGrid(photoRaster, 9);
        halveColour(photoRaster);
        const cv::Mat photo = wrap(photoRaster), plate = wrap(plateRaster);
        const NoiseModel noise = measuredNoise(photo, plate);
        ASSERT_TRUE(noise.colourAtHalf) << "camera " << camera;
        EXPECT_EQ(noise.codedBlock, camera ? 0 : 16)
            << "camera " << camera << ": sigma " << noise.sigma[0];
    }
}

// In such a pair the key allows the coder's error over the whole block a figure's edge lies in:
// a 4-level error 8 px from a strand, in the strand's block, is no figure; the same 4 levels in
// a block with no figure in it are (a faint part), as they are anywhere without that allowance.
TEST(Key, AllowsACodersErrorOverTheBlockAFigureChanged) {
    const int W = 96, H = 32;
    cv::Mat plate(H, W, CV_8UC4, cv::Scalar(100, 100, 100, 255));
    cv::Mat photo = plate.clone();
    photo(cv::Rect(33, 0, 2, H)).setTo(cv::Scalar(250, 250, 250, 255));  // the strand
    photo(cv::Rect(42, 0, 5, H)).setTo(cv::Scalar(104, 104, 104, 255));  // its block's error
    photo(cv::Rect(74, 0, 5, H)).setTo(cv::Scalar(104, 104, 104, 255));  // a faint part
    NoiseModel noise;
    noise.sigma = {0.4, 0.4, 0.4};
    noise.sigmaMean = {0.1, 0.1, 0.1};
    noise.sigmaWide = {0.05, 0.05, 0.05};
    noise.ringGain = kRingGain;
    const int low = scoreLevel(Thresholds{}.pixelLow), high = scoreLevel(Thresholds{}.pixelHigh);
    for (const int block : {0, 16}) {
        noise.codedBlock = block;
        KeyMaps maps;
        computeKey(photo, plate, noise, false, false, maps, nullptr);
        const int inBlock = maps.pixel.at<uchar>(16, 44), apart = maps.pixel.at<uchar>(16, 76);
        if (block > 0)
            EXPECT_LT(inBlock, low) << "the error in the strand's block";
        else
            EXPECT_GE(inBlock, high) << "without the block allowance";
        EXPECT_GE(apart, high) << "the faint part, block " << block;
    }
}

// The key's tests run four pixels at a time, or eight where the processor has AVX2: the same
// code, built twice. Whatever the lanes, every score must be the one the other build gives (a
// neighbour read from the wrong lane, a partial group at a row's end handled apart). An odd
// width leaves such a group on every row, and the darkened part takes the shadow variants.
// A region that only the shadow allowance explains (a disc, its key maps set so), over a flat
// noisy plate, darkened by 6 levels on average in three ways: evenly with a sharp edge (a part of
// the figure: given back), evenly with a soft edge (a shadow: left), and in stripes with a sharp
// edge (dark strands and the gaps between them: left).
struct DarkeningCase {
    const char* name;
    double edgeSigma;  // the darkening's edge blur, px (0: sharp)
    bool striped;
    int reclaimed;
};
void PrintTo(const DarkeningCase& c, std::ostream* os) { *os << c.name; }
class DarkeningTest : public ::testing::TestWithParam<DarkeningCase> {};

TEST_P(DarkeningTest, IsGivenBackToTheFigureOnlyWhenEvenAndSharp) {
    const DarkeningCase& c = GetParam();
    const int W = 200, H = 200;
    const double radius = 30;
    cv::Mat plate(H, W, CV_8UC4), photo(H, W, CV_8UC4);
    cv::RNG rng(9);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double r = std::hypot(x - 100.0, y - 100.0);
            const double inside = c.edgeSigma > 0
                                      ? 0.5 * std::erfc((r - radius) / (c.edgeSigma * M_SQRT2))
                                      : (r < radius ? 1.0 : 0.0);
            const double dark = c.striped ? (y % 4 < 2 ? 12.0 : 0.0) : 6.0;
            const double b = 100 + rng.gaussian(2.0);
            const double p = 100 - dark * inside + rng.gaussian(2.0);
            auto level = [](double v) { return uchar(std::clamp(std::lround(v), 0L, 255L)); };
            plate.at<cv::Vec4b>(y, x) = cv::Vec4b(level(b), level(b), level(b), 255);
            photo.at<cv::Vec4b>(y, x) = cv::Vec4b(level(p), level(p), level(p), 255);
        }
    KeyMaps maps;
    maps.pixel = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    maps.mean = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    maps.meanDirect = cv::Mat(H, W, CV_8U, cv::Scalar(0));
    cv::circle(maps.meanDirect, cv::Point(100, 100), int(radius), cv::Scalar(200), cv::FILLED);
    NoiseModel noise;
    noise.sigma = {2.8, 2.8, 2.8};
    noise.sigmaWide = {0.2, 0.2, 0.2};
    const int reclaimed = reclaimSharpDarkenings(maps, photo, plate, Thresholds{}, noise);
    EXPECT_EQ(reclaimed, c.reclaimed);
    EXPECT_EQ(maps.mean.at<uchar>(100, 100), c.reclaimed ? 200 : 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DarkeningTest,
                         ::testing::Values(DarkeningCase{"even_sharp", 0.0, false, 1},
                                           DarkeningCase{"even_soft", 6.0, false, 0},
                                           DarkeningCase{"striped_sharp", 0.0, true, 0}));

// A part a few levels off the plate beside a strong part of another colour: next to the strong
// part the window means point its way, so the faint part's own pixels fail the mean test there
// and a moat parts the two components. The faint part has no sure pixel of its own; it joins
// with the moat when it lies within reach of the strong part and is wide enough to hold whole
// windows, not when it lies further off, is a thin trace, or reaches the picture's edge (a change
// of the light over the background).
struct FaintNeighbour {
    const char* name;
    int gap;    // columns of plate between the strong part and the faint one
    int width;  // the faint part's width
    bool joins;
};
void PrintTo(const FaintNeighbour& c, std::ostream* os) { *os << c.name; }
class FaintNeighbourTest : public ::testing::TestWithParam<FaintNeighbour> {};

TEST_P(FaintNeighbourTest, JoinsTheStrongPartBesideItOnlyWhenNearAndWide) {
    const FaintNeighbour& c = GetParam();
    const int W = 160, H = 140;
    const cv::Mat plate(H, W, CV_8UC4, cv::Scalar(100, 100, 100, 255));
    cv::Mat photo = plate.clone();
    const cv::Rect strong(20, 20, 40, 100), faint(60 + c.gap, 20, c.width, 100);
    photo(strong).setTo(cv::Scalar(100, 100, 160, 255));  // red, far off the plate
    photo(faint).setTo(cv::Scalar(104, 100, 100, 255));   // blue, 4 levels off
    NoiseModel noise;
    noise.sigma = {1.0, 1.0, 1.0};
    noise.sigmaMean = {0.6, 0.6, 0.6};
    noise.sigmaWide = {0.6, 0.6, 0.6};
    noise.ringGain = 0;  // a lossless pair
    KeyMaps maps;
    computeKey(photo, plate, noise, false, false, maps, nullptr);
    const int sureMean = scoreLevel(Thresholds{}.meanHigh);
    const int centre = faint.x + faint.width / 2;
    ASSERT_EQ(cv::countNonZero(maps.mean(faint) >= sureMean), 0) << "the faint part is not sure";
    if (c.gap == 0) {
        ASSERT_EQ(maps.mean.at<uchar>(70, faint.x), 0) << "a moat parts it from the strong part";
    }
    ASSERT_GE(maps.mean.at<uchar>(70, centre), scoreLevel(Thresholds{}.meanLow))
        << "the faint part is found";
    cv::Mat labels;
    const cv::Mat mask = hysteresis(maps, Thresholds{}, labels);
    EXPECT_EQ(mask.at<uchar>(70, 30), 255) << "the strong part";
    EXPECT_EQ(mask.at<uchar>(70, centre), c.joins ? 255 : 0) << "the faint part";
    EXPECT_EQ(mask.at<uchar>(70, strong.x + strong.width), c.joins ? 255 : 0) << "the moat";
    EXPECT_EQ(mask.at<uchar>(70, 150), 0) << "the plate beyond";
}

INSTANTIATE_TEST_SUITE_P(Placings, FaintNeighbourTest,
                         ::testing::Values(FaintNeighbour{"beside", 0, 40, true},
                                           FaintNeighbour{"apart", 14, 40, false},
                                           FaintNeighbour{"thin_trace", 4, 10, false},
                                           FaintNeighbour{"to_the_edge", 0, 100, false}));

/// The key's maps, with the shadow allowance, of a clean pair (noise 0.5 a channel on each
/// picture, as a lossless pair calibrates) over a flat plate: the photo is the plate darkened by
/// `shade(x)`, with white strands where `strand(x, y)`.
template <typename Shade, typename Strand>
KeyMaps shadowedStrandsKey(int W, int H, int seed, Shade shade, Strand strand) {
    cv::Mat plate(H, W, CV_8UC4), photo(H, W, CV_8UC4);
    cv::RNG rng(seed);
    auto level = [](double v) { return uchar(std::clamp(std::lround(v), 0L, 255L)); };
    const cv::Vec3d b(200, 150, 100);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            cv::Vec4b& P = photo.at<cv::Vec4b>(y, x);
            cv::Vec4b& B = plate.at<cv::Vec4b>(y, x);
            for (int c = 0; c < 3; ++c) {
                B[c] = level(b[c] + rng.gaussian(0.5));
                P[c] = level((strand(x, y) ? 240.0 : shade(x) * b[c]) + rng.gaussian(0.5));
            }
            B[3] = P[3] = 255;
        }
    NoiseModel noise;
    noise.sigma = {0.7, 0.7, 0.7};
    noise.sigmaMean = {0.15, 0.15, 0.15};
    noise.sigmaWide = {0.08, 0.08, 0.08};
    noise.ringGain = 0;  // a lossless pair
    KeyMaps maps;
    computeKey(photo, plate, noise, true, false, maps, nullptr);
    return maps;
}

// A soft shadow under dense strands: no window between the strands is the darkened plate alone,
// and the shade field under them is filled in from beyond them, a little off the shadow's true
// darkening. The gaps between the strands must still be background to the pixel test, and the
// strands (another hue) figure.
TEST(Key, TakesTheGapsBetweenStrandsOverASoftShadowForBackground) {
    const int W = 240, H = 96;
    auto strand = [](int x) { return x >= 40 && x < 200 && x % 5 < 2; };
    // The darkening falls from 1 to 0.7 across the strands, smoothly at both ends.
    auto shade = [](int x) {
        const double t = std::clamp((x - 40) / 160.0, 0.0, 1.0);
        return 1.0 - 0.3 * t * t * (3 - 2 * t);
    };
    const KeyMaps maps = shadowedStrandsKey(W, H, 4, shade, [&](int x, int) { return strand(x); });
    ASSERT_FALSE(maps.shadeField.empty()) << "the field knows the shadow";
    const int low = scoreLevel(Thresholds{}.pixelLow), high = scoreLevel(Thresholds{}.pixelHigh);
    int gaps = 0, gapsFound = 0, strands = 0, strandsFound = 0;
    for (int y = 8; y < H - 8; ++y)
        for (int x = 48; x < 192; ++x) {
            const int score = maps.pixel.at<uchar>(y, x);
            if (strand(x)) {
                ++strands;
                strandsFound += score >= high;
            } else {
                ++gaps;
                gapsFound += score >= low;
            }
        }
    ASSERT_GT(gaps, 0);
    EXPECT_LT(gapsFound, gaps / 50)
        << gapsFound << " of " << gaps << " gap pixels taken for figure";
    EXPECT_EQ(strandsFound, strands);
}

// A shadow with a sharp edge over a flat plate, strands of another hue across it: across the edge
// the darkening changes within a window faster than the shade field follows. Along the edge
// neither test may find figure, in the open or between the strands, and the strands are found.
TEST(Key, FindsNoFigureAlongASharpShadowsEdge) {
    const int W = 240, H = 80;
    auto strand = [](int x, int y) { return y >= 40 && x % 16 < 2; };
    auto shade = [](int x) { return 1.0 - 0.2 * 0.5 * std::erfc(-(x - 120) / (2.0 * M_SQRT2)); };
    KeyMaps maps = shadowedStrandsKey(W, H, 6, shade, strand);
    cv::Mat labels;
    const cv::Mat mask = hysteresis(maps, Thresholds{}, labels);
    int edge = 0, strands = 0, strandsFound = 0;
    // Away from the picture's edges, where the windows are cut.
    for (int y = 4; y < H - 4; ++y)
        for (int x = 100; x < 140; ++x) {
            const bool inStrand = strand(x, y);
            // A strand's neighbours share its windows.
            const bool besideStrand = y >= 36 && (x % 16 < 6 || x % 16 > 12);
            if (inStrand) {
                ++strands;
                strandsFound += mask.at<uchar>(y, x) != 0;
            } else if (!besideStrand) {
                edge += mask.at<uchar>(y, x) != 0;
            }
        }
    EXPECT_EQ(edge, 0) << "figure found along the shadow's edge";
    EXPECT_EQ(strandsFound, strands);
}

TEST(Key, IsTheSameForFourAndEightLanes) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
    const int W = 203, H = 61;
    const Raster plateRaster = texture(W, H, 3);
    Raster photoRaster = composite(plateRaster, makePixel(200, 60, 40),
                                   [](int x, int y) { return disc(60, 30, 18, x, y); });
    for (int y = 0; y < H; ++y)
        for (int x = 110; x < 170; ++x) {
            const Pixel p = photoRaster.at(x, y);
            auto dark = [](unsigned v) { return unsigned(std::lround(v * 0.7)); };
            photoRaster.at(x, y) = makePixel(dark(redOf(p)), dark(greenOf(p)), dark(blueOf(p)));
        }
    addNoise(photoRaster, 2.0, 5);
    const cv::Mat photo = wrap(photoRaster), plate = wrap(plateRaster);
    const NoiseModel noise = measuredNoise(photo, plate);
    for (const bool keep : {false, true}) {
        KeyMaps wide, narrow;
        allowWideKeyLanes(true);
        computeKey(photo, plate, noise, true, keep, wide, nullptr);
        allowWideKeyLanes(false);
        computeKey(photo, plate, noise, true, keep, narrow, nullptr);
        allowWideKeyLanes(true);
        ASSERT_GT(cv::countNonZero(wide.pixel), W * H / 20) << "the fixture shows a figure";
        auto differing = [](const cv::Mat& a, const cv::Mat& b) {
            return cv::countNonZero(a != b);
        };
        EXPECT_EQ(differing(wide.pixel, narrow.pixel), 0) << "keep " << keep;
        EXPECT_EQ(differing(wide.mean, narrow.mean), 0) << "keep " << keep;
        if (keep) {
            EXPECT_EQ(differing(wide.shade, narrow.shade), 0);
            EXPECT_EQ(differing(wide.meanDirect, narrow.meanDirect), 0);
            EXPECT_GT(cv::countNonZero(wide.shade < 250), 0) << "the shadow variant took part";
        }
    }
}

TEST(SoftAlpha, KeepsAMatOfOverlappingStrandsSemiTransparent) {
    // A body and, 2 px from it, a mat 9 px wide where half-transparent strands overlap so
    // densely that the mask is solid. The mat is no body: its inside keeps the strands' alpha
    // (from the body's colour nearby) instead of the mask's full opacity.
    const int W = 120, H = 100;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    const Pixel figure = makePixel(220, 60, 40);
    auto inBody = [](int x, int y) { return x >= 20 && x < 60 && y >= 20 && y < 80; };
    auto inMat = [](int x, int y) { return x >= 62 && x < 71 && y >= 25 && y < 75; };
    const Raster photoRaster = composite(plateRaster, figure, [&](int x, int y) {
        return inBody(x, y) ? 1.0 : inMat(x, y) ? 0.5 : 0.0;
    });
    const cv::Mat photo = wrap(photoRaster), plate = wrap(plateRaster);
    cv::Mat mask(H, W, CV_8U, cv::Scalar(0)), score(H, W, CV_8U, cv::Scalar(0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (inBody(x, y) || inMat(x, y)) mask.at<uchar>(y, x) = 255;
            score.at<uchar>(y, x) = inBody(x, y) ? 250 : inMat(x, y) ? 120 : 0;
        }
    NoiseModel noise;
    noise.sigma = {1.0, 1.0, 1.0};
    cv::Mat figureColour;
    const cv::Mat alpha = softAlpha(photo, plate, mask, score, 72, noise, figureColour, nullptr);
    for (int y = 35; y < 65; y += 5) {
        const double a = alpha.at<std::uint16_t>(y, 66) / 65535.0;
        EXPECT_NEAR(a, 0.5, 0.1) << "inside the mat at y " << y;
    }
    EXPECT_EQ(alpha.at<std::uint16_t>(50, 40), 65535) << "the body's inside stays opaque";
}

/// A body from x 10 up to `matLeft` (rows 20 to 79) and, right beside it, a mat 40 px wide of
/// upright strands 4 px apart (rows 25 to 74): an opaque core each, then 0.4, 0.2, 0.4 between
/// them, so that every pixel is sure and the mask is solid, wide enough to survive any opening.
struct BodyBesideAMat {
    int matLeft;
    bool inBody(int x, int y) const { return x >= 10 && x < matLeft && y >= 20 && y < 80; }
    double cover(int x, int y) const {
        static constexpr double kStrand[4] = {1.0, 0.4, 0.2, 0.4};
        if (inBody(x, y)) return 1.0;
        const bool inMat = x >= matLeft && x < matLeft + 40 && y >= 25 && y < 75;
        return inMat ? kStrand[(x - matLeft) % 4] : 0.0;
    }
    /// The mean alpha error over the mat's inside (10 px from its sides and ends).
    double matError(const cv::Mat& alpha) const {
        double error = 0;
        int n = 0;
        for (int y = 35; y < 65; ++y)
            for (int x = matLeft + 10; x < matLeft + 30; ++x, ++n)
                error += std::abs(alpha.at<std::uint16_t>(y, x) / 65535.0 - cover(x, y));
        return error / n;
    }
};

TEST(SoftAlpha, ReadsAWideMatOfStrandsAsMixesAndKeepsABodysTextureOpaque) {
    // Beside a body, a mat 40 px wide of upright strands 4 px apart: an opaque core each, then
    // 0.4, 0.2, 0.4 between them, so every pixel is sure and the mask is solid, wide enough to
    // survive any opening. Its pixels lie on the line from the plate to the cores' colour: they
    // are mixes, and keep their alpha. The body holds a patch of a colour on that same line (a
    // texture, not a mix): enclosed by the body, it stays opaque.
    const int W = 140, H = 100;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    const Pixel figure = makePixel(220, 60, 40);
    const BodyBesideAMat scene{60};
    auto inPatch = [](int x, int y) { return x >= 30 && x < 38 && y >= 46 && y < 54; };
    auto cover = [&](int x, int y) { return scene.cover(x, y); };
    Raster photoRaster = composite(plateRaster, figure, cover);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (inPatch(x, y)) photoRaster.at(x, y) = makePixel(124, 66, 64);
    const cv::Mat alpha = softAlphaOf(
        photoRaster, plateRaster, [&](int x, int y) { return cover(x, y) > 0; }, 250);
    EXPECT_LT(scene.matError(alpha), 0.05) << "the mat's inside, mean alpha error";
    for (int y = 46; y < 54; ++y)
        for (int x = 30; x < 38; ++x)
            ASSERT_EQ(alpha.at<std::uint16_t>(y, x), 65535) << "the patch at " << x << ", " << y;
}

TEST(SoftAlpha, KeepsABodysShadingOpaqueOverADarkPlateAndReadsAMatThereAsMixes) {
    // A body over a near-black backdrop, lit from one side: across a band 10 px wide, top to
    // bottom, its colour falls from 0.46 to 0.22 of its light (a rounded side turning away), a
    // grain of 0.06 up and down in a checkerboard over it (a brushed metal).
    // Beside the lit part each of the band's pixels passes the mix test (its difference from
    // the plate points the lit colour's way, with under half of it), but it lies on the line
    // from black to that colour, well off the line from the plate: it is body, and stays opaque.
    // Beside the body, a mat of strands as in the test above: its pixels lie on the line from
    // the plate, and keep their alpha.
    const int W = 150, H = 100;
    const Raster plateRaster = flat(W, H, makePixel(12, 10, 14));
    const Pixel figure = makePixel(200, 160, 40);
    const BodyBesideAMat scene{70};
    auto cover = [&](int x, int y) { return scene.cover(x, y); };
    Raster photoRaster = composite(plateRaster, figure, cover);
    for (int y = 0; y < H; ++y)
        for (int x = 36; x < 46; ++x)
            if (scene.inBody(x, y)) {
                const double light = 0.46 - 0.024 * (x - 36) + ((x + y) % 2 ? 0.06 : -0.06);
                photoRaster.at(x, y) = makePixel(unsigned(std::lround(200 * light)),
                                                 unsigned(std::lround(160 * light)),
                                                 unsigned(std::lround(40 * light)));
            }
    const cv::Mat alpha = softAlphaOf(
        photoRaster, plateRaster, [&](int x, int y) { return cover(x, y) > 0; }, 250);
    for (int y = 25; y < 75; ++y)
        for (int x = 36; x < 46; ++x)
            ASSERT_EQ(alpha.at<std::uint16_t>(y, x), 65535) << "the band at " << x << ", " << y;
    EXPECT_LT(scene.matError(alpha), 0.05) << "the mat's inside, mean alpha error";
}

TEST(SoftAlpha, TrustsTheBrightnessBesideAStrandWhenTheColourIsAtHalfResolution) {
    // A strand two rows wide out of a body; the rows beside it have the plate's brightness but
    // half of the strand's colour, as a JPEG that keeps the colour at half resolution spreads
    // it. Read with the colour's full weight they look half covered; a photo whose colour is at
    // half resolution weighs its brightness more, and they look clear. The strand itself stays
    // opaque either way.
    const int W = 80, H = 40;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    const Pixel figure = makePixel(220, 60, 40);
    auto cover = [](int x, int y) {
        if (x < 20 && y >= 5 && y < 35) return 1.0;
        return x < 70 && (y == 20 || y == 21) ? 1.0 : 0.0;
    };
    Raster photoRaster = composite(plateRaster, figure, cover);
    auto bled = [](Pixel plate, Pixel strand) {
        auto luma = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
        const double y = luma(redOf(plate), greenOf(plate), blueOf(plate));
        const double ys = luma(redOf(strand), greenOf(strand), blueOf(strand));
        const double red = y + ((redOf(plate) - y) + (redOf(strand) - ys)) / 2;
        const double blue = y + ((blueOf(plate) - y) + (blueOf(strand) - ys)) / 2;
        const double green = (y - 0.299 * red - 0.114 * blue) / 0.587;
        auto q = [](double v) { return unsigned(std::clamp(std::lround(v), 0L, 255L)); };
        return makePixel(q(red), q(green), q(blue));
    };
    for (int x = 20; x < 70; ++x)
        for (int y : {19, 22}) photoRaster.at(x, y) = bled(plateRaster.at(x, y), figure);
    const cv::Mat photo = wrap(photoRaster), plate = wrap(plateRaster);
    cv::Mat mask, score;
    figureMaps(
        W, H,
        [&](int x, int y) {
            return cover(x, y) > 0 || (x >= 20 && x < 70 && (y == 19 || y == 22));
        },
        255, mask, score);
    double beside[2] = {0, 0};
    for (const bool half : {false, true}) {
        NoiseModel noise;
        noise.sigma = {1.0, 1.0, 1.0};
        noise.colourAtHalf = half;
        cv::Mat figureColour;
        const cv::Mat alpha =
            softAlpha(photo, plate, mask, score, kSure, noise, figureColour, nullptr);
        for (int x = 30; x < 60; ++x) {
            beside[half] += alpha.at<std::uint16_t>(22, x) / 65535.0 / 30;
            EXPECT_GT(alpha.at<std::uint16_t>(20, x) / 65535.0, 0.95) << "the strand at x " << x;
        }
    }
    EXPECT_GT(beside[false], 0.4) << "the full colour's reading";
    EXPECT_LT(beside[true], beside[false] - 0.08) << "the brightness weighed more";
    // The strand differs from the plate in brightness by far more than the noise, so the
    // brightness alone reads the rows beside it, and it says they are the plate's.
    EXPECT_LT(beside[true], 0.05) << "the brightness's own reading";
}

TEST(SoftAlpha, TellsAMatOfStrandsFromABodyByTheBrightnessWhenTheColourIsAtHalfResolution) {
    // A mat of strands one column wide with two columns between them, solid in the mask as such
    // a mat is. The columns between have 44 % of the strands' brightness difference from the
    // plate but 60 % of their colour difference, as a JPEG that keeps the colour at half
    // resolution spreads it: with the colour's weight they are more strand than plate, and the
    // mat would be taken for a body and made opaque. Their brightness says they are mostly
    // plate, and the mat must come out semi-transparent.
    const int W = 80, H = 60;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    auto inMat = [](int x, int y) { return x >= 20 && x < 60 && y >= 10 && y < 50; };
    Raster photoRaster = plateRaster.clone();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (inMat(x, y))
                photoRaster.at(x, y) = x % 3 == 0 ? makePixel(220, 60, 40) : makePixel(150, 58, 50);
    const cv::Mat alpha = softAlphaOf(photoRaster, plateRaster, inMat, 255, true);
    double between = 0;
    int n = 0;
    for (int y = 20; y < 40; ++y)
        for (int x = 30; x < 50; ++x) {
            const double a = alpha.at<std::uint16_t>(y, x) / 65535.0;
            if (x % 3 == 0) {
                EXPECT_GT(a, 0.95) << "the strand at " << x << ", " << y;
            } else {
                between += a;
                ++n;
            }
        }
    // Read against the mean colour of the mat near by (the strands' own colour explains them
    // less well, in colour), they come out between 0.6 and 0.9: more than their 0.44, but a
    // mat, not a body.
    EXPECT_LT(between / n, 0.8) << "the columns between the strands";
}

TEST(SoftAlpha, TakesOnlyAWiderPartForBodyWhenTheColourIsAtHalfResolution) {
    // With the colour at half resolution a mat's gaps carry the strands' colour, and a mat of
    // strands 12 px wide is solid in the mask: strands one column wide, two columns between them
    // that are 60 % strand (no mix of less than half, which the body's opening would leave
    // out). Such a mat is no body, and its gaps keep their partial alpha. A bar of one colour as
    // wide is read against its own colour and stays opaque.
    const int W = 80, H = 60;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    const Pixel strand = makePixel(220, 60, 40), gap = makePixel(156, 64, 56);  // 0.6 of it
    auto inMat = [](int x, int y) { return x >= 14 && x < 26 && y >= 10 && y < 50; };
    auto inBar = [](int x, int y) { return x >= 50 && x < 62 && y >= 10 && y < 50; };
    Raster photoRaster = plateRaster.clone();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (inMat(x, y)) photoRaster.at(x, y) = x % 3 == 0 ? strand : gap;
            if (inBar(x, y)) photoRaster.at(x, y) = strand;
        }
    const cv::Mat alpha = softAlphaOf(
        photoRaster, plateRaster, [&](int x, int y) { return inMat(x, y) || inBar(x, y); }, 255,
        true);
    for (int y = 15; y < 45; ++y) {
        for (int x = 16; x < 24; ++x) {
            if (x % 3 != 0) {
                EXPECT_NEAR(alpha.at<std::uint16_t>(y, x) / 65535.0, 0.6, 0.1)
                    << "the mat's gap at " << x << ", " << y;
            }
        }
        for (int x = 50; x < 62; ++x)
            EXPECT_GT(alpha.at<std::uint16_t>(y, x) / 65535.0, 0.95)
                << "the bar at " << x << ", " << y;
    }
}

TEST(SoftAlpha, KeepsAnEdgeOpaqueThatDiffersFromThePlateInColourMoreThanInBrightness) {
    // A blue body over a red plate of nearly its brightness (10 levels apart, 100 apart in
    // colour), the colour at half resolution, next to an edge strong enough for ringing. The
    // alpha of its edge comes from the brightness alone, and a small alpha there is taken for
    // 0 where ringing could explain it; but the colour says these pixels are no noise, and they
    // must stay as opaque as the rest of the body. Outside it the plate stays clear.
    const int W = 80, H = 60;
    const Raster plateRaster = flat(W, H, makePixel(200, 60, 40));
    auto inBody = [](int x, int y) { return x >= 20 && x < 60 && y >= 10 && y < 50; };
    Raster photoRaster = composite(plateRaster, makePixel(35, 95, 200),
                                   [&](int x, int y) { return inBody(x, y) ? 1.0 : 0.0; });
    cv::Mat mask, score;
    figureMaps(W, H, inBody, 255, mask, score);
    NoiseModel noise;
    noise.sigma = {1.0, 1.0, 1.0};
    noise.colourAtHalf = true;
    noise.ringGain = kRingGain;
    // A ringing allowance of some 10 levels: more than the brightness differs, far less than
    // the colour does.
    const cv::Mat ring(H, W, CV_8U, cv::Scalar(160));
    cv::Mat figureColour;
    const cv::Mat alpha = softAlpha(wrap(photoRaster), wrap(plateRaster), mask, score, kSure, noise,
                                    figureColour, nullptr, ring);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double a = alpha.at<std::uint16_t>(y, x) / 65535.0;
            if (inBody(x, y))
                EXPECT_GT(a, 0.95) << "the body at " << x << ", " << y;
            else
                EXPECT_LT(a, 0.05) << "the plate at " << x << ", " << y;
        }
}

TEST(SoftAlpha, ReadsABodysEdgeAgainstItsOwnTexture) {
    // A body of horizontal stripes three rows high in two colours, its last column opaque and
    // the one beyond it half covered. Further in, a block of the picture holds both stripes, so
    // their mean is neither colour: each edge pixel must be read against its own stripe's.
    const int W = 100, H = 60;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    const Pixel stripes[2] = {makePixel(220, 60, 40), makePixel(120, 40, 150)};
    auto cover = [](int x, int y) {
        if (y < 10 || y >= 50) return 0.0;
        return x >= 10 && x < 60 ? 1.0 : x == 60 ? 0.5 : 0.0;
    };
    Raster photoRaster = composite(plateRaster, stripes[0], cover);
    const Raster odd = composite(plateRaster, stripes[1], cover);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if ((y / 3) % 2) photoRaster.at(x, y) = odd.at(x, y);
    const cv::Mat alpha = softAlphaOf(
        photoRaster, plateRaster, [&](int x, int y) { return cover(x, y) > 0; }, 255);
    for (int y = 15; y < 45; ++y) {
        EXPECT_GT(alpha.at<std::uint16_t>(y, 59) / 65535.0, 0.97) << "the opaque edge at y " << y;
        EXPECT_NEAR(alpha.at<std::uint16_t>(y, 60) / 65535.0, 0.5, 0.05) << "the half at y " << y;
    }
}

TEST(SoftAlpha, KeepsAHoleClearBesideABodyColourCloseToThePlate) {
    // A body with a hole; beside the hole the body has a patch whose colour is only a few noise
    // units from the plate. The hole shows the plate a level or two off, as noise leaves it, and
    // the key took its first two columns for figure. Read against that patch, such a pixel
    // would look half covered; it is no more than noise, and must stay clear.
    const int W = 80, H = 80;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    auto inBody = [](int x, int y) { return x >= 10 && x < 70 && y >= 10 && y < 70; };
    auto inHole = [](int x, int y) { return x >= 34 && x < 46 && y >= 34 && y < 46; };
    auto inPatch = [](int x, int y) { return x >= 30 && x < 34 && y >= 36 && y < 44; };
    Raster photoRaster = composite(plateRaster, makePixel(220, 60, 40), [&](int x, int y) {
        return inBody(x, y) && !inHole(x, y) ? 1.0 : 0.0;
    });
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (inPatch(x, y)) photoRaster.at(x, y) = makePixel(66, 74, 84);
            if (inHole(x, y)) photoRaster.at(x, y) = makePixel(62, 71, 81);
        }
    const cv::Mat alpha = softAlphaOf(
        photoRaster, plateRaster,
        [&](int x, int y) { return inBody(x, y) && (!inHole(x, y) || x < 36); }, 250);
    for (int y = 37; y < 43; ++y)
        for (int x = 34; x < 36; ++x)
            EXPECT_LT(alpha.at<std::uint16_t>(y, x) / 65535.0, 0.1)
                << "the hole's masked pixel beside the patch at " << x << ", " << y;
}

TEST(SoftAlpha, ClosesACrackWhereTheBodysTextureCrossesThePlatesColour) {
    // A body with a gap, enclosed by it, where the photo is within a few levels of the plate:
    // the key left the gap out of the mask. Mostly the gap is a slot two columns wide. Where the
    // body's colours are one brighter than the plate and one darker by as much, and the slot
    // shows their blend, the plate's own colour, it is a line along which the texture crosses
    // the plate's colour: the photo runs on unbroken and the slot is body. So it is where the
    // body's colour runs evenly from below the plate's to above it, 4 levels a column: the
    // pixels beside the slot then look like mixes of the colours further out with the plate,
    // and are no body to the opening, but the body surrounds them. Where the body is of one
    // colour and the slot shows the plate, the plate breaks the texture: a real hole. Where the
    // body is barely off the plate, nothing tells the two apart, and the slot stays open. A
    // round hole 24 px across that shows the blend of the two colours it straddles stays open
    // too: its outline's chords join the two colours, but each is the edge of something open.
    // A body with a grain over its colours (each channel of each pixel up to 4 levels, 4 noise
    // units, off; the slot's plate colour as well, since the texture runs on through it) still
    // crosses the plate's colour along the slot: the grain puts some of the slot's pixels off
    // every segment by more than the noise allows, but by no more than it scatters the body's
    // own colours.
    struct Case {
        const char* what;
        std::function<int(int x, int channel)> offset;  // the body's colour off the plate's
        bool round, gapShowsPlate, closed;
        int grain = 0;            // up to this many levels of grain over the body
        bool grainedGap = false;  // and over the gap's plate colour
    };
    const int step[3] = {30, -20, 30}, faint[3] = {3, -2, 3};
    auto crossing = [&](int x, int c) { return x < 40 ? step[c] : -step[c]; };
    const Case cases[] = {
        {"a texture crossing the plate's colour", crossing, false, true, true},
        {"a texture running evenly through the plate's colour",
         [](int x, int) { return std::clamp((x - 40) * 4, -40, 40); }, false, false, true},
        {"a real hole in a body of one colour", [&](int, int c) { return step[c]; }, false, true,
         false},
        {"a body barely off the plate", [&](int x, int c) { return x < 40 ? faint[c] : -faint[c]; },
         false, true, false},
        {"a round hole showing the blend of the colours it straddles", crossing, true, true, false},
        {"a grained texture crossing the plate's colour", crossing, false, true, true, 4, true},
    };
    const int W = 80, H = 80;
    const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
    auto inBody = [](int x, int y) { return x >= 10 && x < 70 && y >= 10 && y < 70; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The gap, and the part of it that must come out as asked.
        auto within = [&](int x, int y, double margin) {
            if (!c.round) return (x == 39 || x == 40) && y >= 25 && y < 55;
            return std::hypot(x - 39.5, y - 39.5) < 12.0 - margin;
        };
        Raster photoRaster = plateRaster.clone();
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> grain(-c.grain, c.grain);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool plateShows = c.gapShowsPlate && within(x, y, 0);
                if (!inBody(x, y) || (plateShows && !c.grainedGap)) continue;
                int v[3];
                for (int k = 0; k < 3; ++k) v[k] = (plateShows ? 0 : c.offset(x, k)) + grain(rng);
                photoRaster.at(x, y) =
                    makePixel(unsigned(60 + v[0]), unsigned(70 + v[1]), unsigned(80 + v[2]));
            }
        const cv::Mat alpha = softAlphaOf(
            photoRaster, plateRaster,
            [&](int x, int y) { return inBody(x, y) && !within(x, y, 0); }, 250);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                if (!within(x, y, c.round ? 2 : 0)) continue;
                const double a = alpha.at<std::uint16_t>(y, x) / 65535.0;
                if (c.closed)
                    ASSERT_EQ(a, 1.0) << "the gap at " << x << ", " << y;
                else
                    ASSERT_LT(a, 0.1) << "the gap at " << x << ", " << y;
            }
    }
}

TEST(SoftAlpha, TakesAStrandsColourFromItsMostOpaquePixel) {
    // A horizontal strand three pixels wide out of a body, its core opaque and its two edges
    // half covered, on a clean pair: the key's score is saturated on all three rows, yet the
    // edges must be read against the core's colour, not against each other's. So must a faint
    // strand's, whose colour is only eight noise units off the plate: its solved alpha is a
    // better guess than the mask's 1.
    struct Row {
        const char* name;
        Pixel figure;
        double sigma;
    };
    const Row rows[] = {{"far from the plate", makePixel(220, 60, 40), 0.35},
                        {"eight noise units off", makePixel(68, 70, 80), 1.0}};
    for (const Row& row : rows) {
        const int W = 80, H = 40;
        const Raster plateRaster = flat(W, H, makePixel(60, 70, 80));
        auto cover = [](int x, int y) {
            if (x < 20 && y >= 5 && y < 35) return 1.0;
            if (x < 20 || x >= 70) return 0.0;
            return y == 20 ? 1.0 : (y == 19 || y == 21) ? 0.5 : 0.0;
        };
        const Raster photoRaster = composite(plateRaster, row.figure, cover);
        const cv::Mat photo = wrap(photoRaster), plate = wrap(plateRaster);
        cv::Mat mask, score;
        figureMaps(
            W, H, [&](int x, int y) { return cover(x, y) > 0; }, 255, mask, score);
        NoiseModel noise;
        noise.sigma = {row.sigma, row.sigma, row.sigma};
        cv::Mat figureColour;
        const cv::Mat alpha =
            softAlpha(photo, plate, mask, score, 72, noise, figureColour, nullptr);
        for (int x = 30; x < 70; x += 10) {
            EXPECT_NEAR(alpha.at<std::uint16_t>(19, x) / 65535.0, 0.5, 0.05)
                << row.name << ": upper edge at x " << x;
            EXPECT_NEAR(alpha.at<std::uint16_t>(21, x) / 65535.0, 0.5, 0.05)
                << row.name << ": lower edge at x " << x;
            EXPECT_GT(alpha.at<std::uint16_t>(20, x) / 65535.0, 0.95)
                << row.name << ": core at x " << x;
        }
    }
}

TEST(Margins, CarryTheMaskIntoTheStripsThePlateDoesNotCover) {
    cv::Mat mask(10, 12, CV_8U, cv::Scalar(0));
    mask.at<uchar>(2, 4) = 255;  // beside the top strip
    mask.at<uchar>(5, 9) = 255;  // beside the right strip
    extendIntoMargins(mask, {0, 2, 2, 0});
    EXPECT_EQ(mask.at<uchar>(0, 4), 255);
    EXPECT_EQ(mask.at<uchar>(1, 4), 255);
    EXPECT_EQ(mask.at<uchar>(5, 10), 255);
    EXPECT_EQ(mask.at<uchar>(5, 11), 255);
    EXPECT_EQ(mask.at<uchar>(0, 5), 0);
}

// The matrices' memory: large ones on 2 MiB boundaries (where huge pages can back them), every
// size usable and released, a caller's own data left alone. The sanitizer and valgrind runs
// check the releases.
// The histogram's bins must find the very value a full selection finds: the rank's element, at
// the edges of a bin, among repeats, at the largest value, and with negatives and a wide range.
TEST(Median, IsTheElementThatAFullSelectionFinds) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    std::uniform_int_distribution<int> levels(-3, 3);
    const std::vector<std::vector<double>> cases = [&] {
        std::vector<std::vector<double>> c = {{}, {4.5}, {2, 1}, std::vector<double>(5000, 7.0)};
        std::vector<double> a(100001), b(70000), d(9000);
        for (double& x : a) x = wide(rng);
        for (double& x : b) x = levels(rng);  // whole numbers: many values share a bin
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = i < 4600 ? 0.0 : 1e9;  // two far values
        std::vector<double> e(10000);  // the rank right at the first value of the last bin
        for (std::size_t i = 0; i < e.size(); ++i) e[i] = i < 5000 ? 0.0 : 1.0;
        c.push_back(a);
        c.push_back(b);
        c.push_back(d);
        c.push_back(e);
        return c;
    }();
    // The element of rank size / 2 that a full selection finds (0 when empty).
    auto fullSelection = [](auto copy) {
        using T = typename decltype(copy)::value_type;
        if (copy.empty()) return T(0);
        std::nth_element(copy.begin(), copy.begin() + std::ptrdiff_t(copy.size() / 2), copy.end());
        return copy[copy.size() / 2];
    };
    for (const std::vector<double>& v : cases) {
        const std::vector<double> before = v;
        EXPECT_EQ(medianOf(v), fullSelection(v)) << v.size() << " values";
        EXPECT_EQ(v, before);
        // The same values as floats (the alignment's residuals), against a float selection.
        const std::vector<float> f(v.begin(), v.end());
        EXPECT_EQ(medianOf(f), fullSelection(f)) << v.size() << " floats";
    }
}

TEST(LargeMats, MakesMatricesOfEverySizeAndLeavesACallersDataAlone) {
    useLargePagesForLargeMats();
    useLargePagesForLargeMats();  // a second call changes nothing
    for (const int rows : {1, 100, 1000, 4000}) {
        cv::Mat m(rows, 1500, CV_8UC4, cv::Scalar(1, 2, 3, 4));
        ASSERT_TRUE(m.isContinuous());
        EXPECT_EQ(m.step[0], std::size_t(1500 * 4));
        if (m.total() * m.elemSize() >= (std::size_t(8) << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.data) % (std::uintptr_t(2) << 20), 0u)
                << rows << " rows";
        }
        m.at<cv::Vec4b>(rows - 1, 1499) = cv::Vec4b(9, 9, 9, 9);
        EXPECT_EQ(cv::sum(m)[0], double(rows) * 1500 + 8) << rows << " rows";
        cv::Mat copy = m.clone();  // made by the same allocator, freed with it
        EXPECT_EQ(cv::norm(copy, m, cv::NORM_INF), 0.0);
    }
    std::vector<uchar> own(64 * 64, 7);
    {
        cv::Mat view(64, 64, CV_8U, own.data());
        cv::Mat roi = view(cv::Rect(8, 8, 16, 16));
        roi.setTo(1);
    }
    EXPECT_EQ(own[8 * 64 + 8], 1);
    EXPECT_EQ(own[0], 7);
}

TEST(Morphology, IsOpenCVsToTheBitInBandsOfRows) {
    // A sparse mask (the figure's specks and strands), a dense one (a body with pinholes) and
    // grey levels; tall enough for several bands, on their own and as a region of interest
    // whose surroundings differ (as the soft alpha's box of the mask is).
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> level(0, 255);
    cv::Mat sparse(700, 230, CV_8U), dense(700, 230, CV_8U), grey(700, 230, CV_8U);
    for (int y = 0; y < 700; ++y)
        for (int x = 0; x < 230; ++x) {
            const int v = level(rng);
            sparse.at<uchar>(y, x) = v < 20 ? 255 : 0;
            dense.at<uchar>(y, x) = v < 240 ? 255 : 0;
            grey.at<uchar>(y, x) = uchar(v);
        }
    const cv::Rect roi(9, 40, 200, 600);
    const struct {
        const char* name;
        cv::Mat image;
    } inputs[] = {{"sparse", sparse},
                  {"dense", dense},
                  {"grey", grey},
                  {"a region of the dense one", dense(roi)},
                  {"a region of the grey one", grey(roi)}};
    const int ops[] = {cv::MORPH_ERODE, cv::MORPH_DILATE, cv::MORPH_OPEN, cv::MORPH_CLOSE};
    const cv::Size sizes[] = {{3, 3}, {5, 5}, {13, 13}, {31, 31}, {7, 3}};
    for (const auto& input : inputs)
        for (const int op : ops)
            for (const cv::Size size : sizes)
                for (const int border : {int(cv::BORDER_CONSTANT), int(cv::BORDER_REPLICATE)}) {
                    cv::Mat expected, got;
                    cv::morphologyEx(input.image, expected, op,
                                     cv::getStructuringElement(cv::MORPH_RECT, size),
                                     cv::Point(-1, -1), 1, border);
                    parallelMorphology(input.image, got, op, size, border);
                    ASSERT_EQ(got.size(), expected.size());
                    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0)
                        << input.name << ", op " << op << ", " << size.width << " x " << size.height
                        << ", border " << border;
                }
    // In place, as a map grown where it stands.
    cv::Mat expected, inPlace = sparse.clone();
    cv::dilate(sparse, expected, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
    parallelMorphology(inPlace, inPlace, cv::MORPH_DILATE, cv::Size(9, 9));
    EXPECT_EQ(cv::norm(inPlace, expected, cv::NORM_INF), 0.0);
}
}  // namespace
}  // namespace zorvane::photo::detail
