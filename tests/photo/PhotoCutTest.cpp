// The photo mode as a whole: soft edges, un-mixed colour, shadows, the fallbacks, and the
// contract on every output value.
#include <algorithm>
#include <cmath>
#include <ostream>

#include <gtest/gtest.h>

#include "PhotoCut.h"
#include "PhotoFixtures.h"

namespace zorvane::photo {
namespace {

using namespace zorvane::photo::test;

double alphaAt(const PhotoResult& r, int x, int y) {
    return r.alpha16[std::size_t(y) * r.cutout.width() + x] / 65535.0;
}

/// Every output value within its contract: sizes, alpha 0 means a zero pixel, the 8-bit
/// alpha is the rounded 16-bit one.
void expectWellFormed(const PhotoResult& r, int w, int h) {
    ASSERT_EQ(r.status, PhotoResult::Status::Done);
    ASSERT_EQ(r.cutout.width(), w);
    ASSERT_EQ(r.cutout.height(), h);
    ASSERT_EQ(r.alpha16.size(), std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Pixel p = r.cutout.at(x, y);
            const unsigned a8 = p >> 24;
            const unsigned a16 = r.alpha16[std::size_t(y) * w + x];
            ASSERT_LE(std::abs(int(a8) - int(std::lround(a16 / 257.0))), 1) << x << "," << y;
            if (a8 == 0) {
                ASSERT_EQ(p, 0u) << x << "," << y;
            }
        }
    }
}

// A soft edge (alpha ramps over 3 px, a lens's blur) of a red figure over a textured plate: the
// alpha is recovered, and the un-mixed colour is the figure's, with no plate colour left in it.
TEST(PhotoCut, UnmixingRecoversTheFigureColourOnASoftEdge) {
    const int W = 240, H = 160;
    const Raster plate = texture(W, H, 11);
    const Pixel red = makePixel(230, 30, 40);
    auto truth = [](int x, int) { return std::clamp((x - 100) / 3.0, 0.0, 1.0); };
    const Raster photo = composite(plate, red, truth);
    const PhotoResult r = cutPhoto(photo, plate, {});
    expectWellFormed(r, W, H);
    double worst = 0;
    for (int y = 10; y < H - 10; ++y) {
        for (int x = 96; x < 112; ++x) {
            worst = std::max(worst, std::abs(alphaAt(r, x, y) - truth(x, y)));
            if (truth(x, y) >= 0.25) {
                const Pixel p = r.cutout.at(x, y);
                EXPECT_NEAR(double(redOf(p)), 230.0, 12.0) << x << "," << y;
                EXPECT_NEAR(double(greenOf(p)), 30.0, 12.0) << x << "," << y;
                EXPECT_NEAR(double(blueOf(p)), 40.0, 12.0) << x << "," << y;
            }
        }
    }
    EXPECT_LT(worst, 0.1);
    EXPECT_EQ(alphaAt(r, 20, 80), 0.0);
    EXPECT_EQ(alphaAt(r, 200, 80), 1.0);
}

// The plate darkened by shade(x, y) (1: not at all) with its own hue, as a shadow darkens it.
template <typename Shade>
Raster shadowedBy(const Raster& plate, Shade shade) {
    Raster out = plate.clone();
    for (int y = 0; y < plate.height(); ++y)
        for (int x = 0; x < plate.width(); ++x) {
            const Pixel p = plate.at(x, y);
            const double s = shade(x, y);
            auto dim = [s](unsigned v) { return unsigned(std::lround(v * s)); };
            out.at(x, y) = makePixel(dim(redOf(p)), dim(greenOf(p)), dim(blueOf(p)));
        }
    return out;
}

// A shadow: the plate darkened to 60 % with its own hue over a disc beside the figure.
struct ShadowCase {
    ShadowMode mode;
    double shadowAlpha;  // expected in the shadow's core
};
void PrintTo(const ShadowCase& c, std::ostream* os) {
    *os << (c.mode == ShadowMode::Keep ? "keep" : "remove");
}
class ShadowTest : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(ShadowTest, IsRemovedOrKeptAsSemiTransparentBlack) {
    const int W = 260, H = 180;
    Raster plate = texture(W, H, 5);
    Raster photo = composite(plate, makePixel(30, 200, 60),
                             [](int x, int y) { return disc(70, 90, 35, x, y); });
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const double d = std::hypot(x - 180.0, y - 90.0);
            const double s = 1.0 - 0.4 * std::clamp((45.0 - d) / 10.0, 0.0, 1.0);
            const Pixel p = photo.at(x, y);
            auto dim = [s](unsigned v) { return unsigned(std::lround(v * s)); };
            photo.at(x, y) = makePixel(dim(redOf(p)), dim(greenOf(p)), dim(blueOf(p)));
        }
    }
    addNoise(photo, 1.5, 2);
    addNoise(plate, 1.5, 3);
    PhotoSettings settings;
    settings.shadows = GetParam().mode;
    const PhotoResult r = cutPhoto(photo, plate, settings);
    expectWellFormed(r, W, H);
    EXPECT_GT(alphaAt(r, 70, 90), 0.99) << "the figure";
    double sum = 0;
    int n = 0;
    for (int y = 70; y < 110; ++y)
        for (int x = 160; x < 200; ++x) {
            sum += alphaAt(r, x, y);
            ++n;
            if (GetParam().mode == ShadowMode::Keep && (r.cutout.at(x, y) >> 24) > 0) {
                EXPECT_LE(r.cutout.at(x, y) & kRgbMask, makePixel(8, 8, 8)) << "a shadow is black";
            }
        }
    EXPECT_NEAR(sum / n, GetParam().shadowAlpha, 0.06);

    // Without the full-precision alpha (an 8-bit output's cut) the cut-out is the same.
    settings.alpha16 = false;
    const PhotoResult lean = cutPhoto(photo, plate, settings);
    ASSERT_EQ(lean.status, PhotoResult::Status::Done);
    EXPECT_TRUE(lean.alpha16.empty());
    ASSERT_EQ(lean.cutout.pixelCount(), r.cutout.pixelCount());
    EXPECT_TRUE(
        std::equal(r.cutout.data(), r.cutout.data() + r.cutout.pixelCount(), lean.cutout.data()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ShadowTest,
                         ::testing::Values(ShadowCase{ShadowMode::Remove, 0.0},
                                           ShadowCase{ShadowMode::Keep, 0.4}));

// A soft shadow (30 % dark) with thin strands lying across it, on a lossless pair: between the
// strands no 7 x 7 window is shadow alone, yet the gaps are shadow, and are removed, while the
// strands stay.
TEST(PhotoCut, RemovesAShadowBetweenTheStrandsThatFallOnIt) {
    const int W = 260, H = 180;
    const Raster plate = texture(W, H, 5);
    auto shade = [](int x, int y) {
        const double d = std::hypot(x - 150.0, y - 90.0);
        return 1.0 - 0.3 * std::clamp((60.0 - d) / 15.0, 0.0, 1.0);
    };
    // Strands 2 px wide every 7 px, from a body on the left across the shadow.
    auto strand = [](int x, int y) { return x >= 40 && x < 230 && (y % 7) < 2; };
    auto body = [](int x, int y) { return disc(30, 90, 28, x, y); };
    const Raster shadowed = shadowedBy(plate, shade);
    const Raster photo = composite(shadowed, makePixel(240, 220, 40), [&](int x, int y) {
        return std::max(body(x, y), strand(x, y) ? 0.9 : 0.0);
    });
    const PhotoResult r = cutPhoto(photo, plate, {});
    expectWellFormed(r, W, H);
    double gaps = 0, strands = 0;
    int nGaps = 0, nStrands = 0;
    for (int y = 70; y < 110; ++y)
        for (int x = 130; x < 170; ++x) {
            if (strand(x, y)) {
                strands += alphaAt(r, x, y);
                ++nStrands;
            } else if (y % 7 >= 3 && y % 7 <= 5) {
                gaps += alphaAt(r, x, y);
                ++nGaps;
            }
        }
    EXPECT_LT(gaps / nGaps, 0.1) << "the shadow between the strands";
    EXPECT_GT(strands / nStrands, 0.6) << "the strands over the shadow";
}

// A dark figure standing in its own soft shadow: just outside its edge the photo is the plate
// darkened, which read against the plate as it is looks like a mix of the figure's dark colour.
// Against the shadowed plate it is background, whether the shadow is removed or kept.
TEST(PhotoCut, ReadsAFiguresEdgeAgainstItsShadowNotAgainstThePlate) {
    const int W = 240, H = 180;
    Raster plate = texture(W, H, 5);
    auto shade = [](int x, int y) {
        const double d = std::hypot(x - 120.0, y - 90.0);
        return 1.0 - 0.35 * std::clamp((65.0 - d) / 20.0, 0.0, 1.0);
    };
    const Raster shadowed = shadowedBy(plate, shade);
    Raster photo = composite(shadowed, makePixel(45, 40, 50),
                             [](int x, int y) { return disc(120, 90, 35, x, y); });
    addNoise(photo, 1.0, 7);
    addNoise(plate, 1.0, 8);
    for (const ShadowMode mode : {ShadowMode::Remove, ShadowMode::Keep}) {
        PhotoSettings settings;
        settings.shadows = mode;
        const PhotoResult r = cutPhoto(photo, plate, settings);
        expectWellFormed(r, W, H);
        EXPECT_GT(alphaAt(r, 120, 90), 0.99) << "the figure";
        // The ring 2 to 4 px outside the figure's edge, in the shadow's core: its alpha is the
        // kept shadow's (0.35) or nothing, not the figure's.
        double sum = 0;
        int n = 0;
        for (int k = 0; k < 360; k += 3) {
            const double a = k * 3.14159265358979 / 180;
            for (const double d : {37.5, 39.0}) {
                sum += alphaAt(r, int(std::lround(120 + d * std::cos(a))),
                               int(std::lround(90 + d * std::sin(a))));
                ++n;
            }
        }
        EXPECT_NEAR(sum / n, mode == ShadowMode::Keep ? 0.35 : 0.0, 0.05)
            << (mode == ShadowMode::Keep ? "keep" : "remove");
    }
}

// Over a flat, noisy plate, a part of the figure 6 % darker than the plate with the plate's own
// hue, and on the figure's other side a soft shadow just as deep: in a window the two look the
// same. The part's edge is sharp and the shadow's fades out over many pixels: the part is
// figure, the shadow is background.
TEST(PhotoCut, TakesAFaintDarkPartWithASharpEdgeForFigureAndASoftShadowForShadow) {
    const int W = 320, H = 200;
    Raster plate = flat(W, H, makePixel(110, 110, 110));
    auto body = [](int x, int y) { return disc(160, 100, 30, x, y); };
    auto part = [](int x, int y) { return disc(215, 100, 32, x, y); };
    // The shadow's darkening: 6 % in its core, fading out over 25 px.
    auto shade = [](int x, int y) {
        const double d = std::hypot(x - 100.0, y - 100.0);
        const double t = std::clamp((60.0 - d) / 25.0, 0.0, 1.0);
        return 1.0 - 0.06 * t * t * (3 - 2 * t);
    };
    Raster photo =
        composite(shadowedBy(plate, [&](int x, int y) { return shade(x, y) - 0.06 * part(x, y); }),
                  makePixel(200, 60, 40), body);
    addNoise(photo, 4.0, 21);
    addNoise(plate, 4.0, 22);
    const PhotoResult r = cutPhoto(photo, plate, {});
    expectWellFormed(r, W, H);
    int partPixels = 0, partFigure = 0, shadowPixels = 0, shadowFigure = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (std::hypot(x - 160.0, y - 100.0) < 36) continue;  // the body and its edge
            const bool figure = alphaAt(r, x, y) > 0.5;
            if (std::hypot(x - 215.0, y - 100.0) < 28) {
                ++partPixels;
                partFigure += figure;
            } else if (shade(x, y) < 0.97) {
                ++shadowPixels;
                shadowFigure += figure;
            }
        }
    ASSERT_GT(partPixels, 1000);
    ASSERT_GT(shadowPixels, 3000);
    EXPECT_GT(partFigure, 0.9 * partPixels) << "the dark part was taken for shadow";
    EXPECT_LT(shadowFigure, 0.02 * shadowPixels) << "the soft shadow was taken for figure";
}

TEST(PhotoCut, AFigureFillingTheFrameFallsBackCleanly) {
    const int W = 120, H = 90;
    const Raster plate = texture(W, H, 1);
    const Raster photo = texture(W, H, 2);  // nothing agrees with the plate
    const PhotoResult r = cutPhoto(photo, plate, {});
    expectWellFormed(r, W, H);
    bool keptPlate = false;
    for (const std::string& n : r.notes)
        keptPlate |= n.find("plate kept as it is") != std::string::npos;
    EXPECT_TRUE(keptPlate);
    double sum = 0;
    for (std::uint16_t a : r.alpha16) sum += a / 65535.0;
    EXPECT_GT(sum / double(r.alpha16.size()), 0.95);
}

// A plate moved by too little to be worth warping (0.03 px) is used as it is and covers the
// whole picture: small parts of the figure beside the picture's edges are figure, not parts
// beside strips that a moved plate would leave uncovered.
TEST(PhotoCut, KeepsSmallPartsBesideTheEdgesOfAPlateNotMoved) {
    const int W = 160, H = 120;
    const Raster plate =
        texture(W, H, 6, [](int x, int y, double& sx, double& sy) { sx = x + 0.03, sy = y; });
    const Raster scene = texture(W, H, 6);
    const Raster photo = composite(scene, makePixel(230, 40, 60), [](int x, int y) {
        const bool left = x >= 1 && x < 8 && y >= 50 && y < 57;
        const bool right = x >= W - 8 && x < W - 1 && y >= 50 && y < 57;
        return left || right || disc(80, 60, 25, x, y) > 0 ? 1.0 : 0.0;
    });
    const PhotoResult r = cutPhoto(photo, plate, {});
    expectWellFormed(r, W, H);
    bool unmoved = false;
    for (const std::string& n : r.notes)
        unmoved |= n.find("too small a motion") != std::string::npos;
    ASSERT_TRUE(unmoved) << "the fixture's plate was warped";
    EXPECT_GT(alphaAt(r, 4, 53), 0.9) << "the part beside the left edge";
    EXPECT_GT(alphaAt(r, W - 5, 53), 0.9) << "the part beside the right edge";
}

// Odd sizes, flat and random pictures, and extreme threshold shifts: always a well-formed
// result.
struct OddCase {
    int w, h;
    bool random;
    double shift;
};
void PrintTo(const OddCase& c, std::ostream* os) {
    *os << c.w << "x" << c.h << (c.random ? " random" : " flat") << " shift " << c.shift;
}
class OddInputTest : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddInputTest, GivesAWellFormedResult) {
    const OddCase c = GetParam();
    Raster plate = c.random ? texture(c.w, c.h, 4) : flat(c.w, c.h, makePixel(0, 0, 0));
    Raster photo = c.random ? texture(c.w, c.h, 9) : flat(c.w, c.h, makePixel(255, 255, 255));
    if (c.random) addNoise(photo, 40, 5);
    PhotoSettings s;
    s.thresholdShift = c.shift;
    const PhotoResult r = cutPhoto(photo, plate, s);
    expectWellFormed(r, c.w, c.h);
}

INSTANTIATE_TEST_SUITE_P(Cases, OddInputTest,
                         ::testing::Values(OddCase{1, 1, false, 0}, OddCase{2, 3, true, 0},
                                           OddCase{17, 5, true, -20}, OddCase{64, 1, true, 0},
                                           OddCase{1, 64, false, 0}, OddCase{90, 70, true, 50},
                                           OddCase{90, 70, false, -1e9}));

TEST(PhotoCut, IdenticalPicturesGiveNothing) {
    const Raster plate = texture(100, 80, 3);
    const PhotoResult r = cutPhoto(plate, plate, {});
    expectWellFormed(r, 100, 80);
    for (std::uint16_t a : r.alpha16) ASSERT_EQ(a, 0);
}

TEST(PhotoCut, StopsWhenAsked) {
    const Raster plate = texture(100, 80, 3);
    std::atomic<bool> stop{true};
    const PhotoResult r = cutPhoto(plate, plate, {}, &stop);
    EXPECT_EQ(r.status, PhotoResult::Status::Stopped);
}

}  // namespace
}  // namespace zorvane::photo
