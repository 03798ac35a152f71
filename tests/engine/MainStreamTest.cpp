/*
 * Checks the pixel steps an extraction run is built from, each on small images whose expected
 * values are worked out by hand. A surface is read into a grid, the grid is thresholded by
 * luminance to black or white and written back, and a keyed copy then picks source or key pixels
 * by colour. The luminance tests come first because the threshold tests rest on the same rounding.
 * Tests share no state: each builds its own grids and work images. Many comparisons mask the
 * fourth byte, while others check it on purpose.
 */
#include <gtest/gtest.h>

#include "MainStream.h"
#include "TestImages.h"

namespace zorvane {
namespace {

using test::noise;
using test::solid;

// Fills row by row from the top left. The height is an integer division, so the pixel count must
// be a multiple of `w`: six pixels with `w` 3 give two rows and the fifth lands at (1, 1), but a
// seventh would be written to row 2, outside the grid.
PixelGrid gridOf(std::initializer_list<Pixel> pixels, int w) {
    PixelGrid g;
    int h = int(pixels.size()) / w;
    g.redimension(w, h);
    int i = 0;
    for (Pixel p : pixels) g(i % w, i / w) = p, ++i;
    return g;
}

TEST(Luminance, RoundsTheWeightedSumHalvesToEven) {
    const struct {
        Pixel p;
        int lum;
    } cases[] = {
        {makePixel(0, 0, 0), 0},
        {makePixel(255, 0, 0), 77},                 // 19635 / 256 = 76.70
        {makePixel(0, 255, 0), 149},                // 38250 / 256 = 149.41
        {makePixel(0, 0, 255), 29},                 // 7395 / 256 = 28.89
        {makePixel(255, 255, 255), 255},            // weights add up to 256
        {makePixel(0, 0, 128), 14},                 // 3712 / 256 = 14.5: down to even
        {makePixel(0, 1, 114), 14},                 // 3456 / 256 = 13.5: up to even
        {makePixel(1, 0, 0), 0},                    // 77 / 256 = 0.30
        {makePixel(2, 0, 0), 1},                    // 154 / 256 = 0.60
        {makePixel(0xFF, 0, 0) | 0xFF000000u, 77},  // the fourth byte takes no part
    };
    for (const auto& c : cases) EXPECT_EQ(luminance(c.p), c.lum) << std::hex << c.p;
}

TEST(Luminance, BlackSumLimitMatchesTheRoundingRule) {
    // Threshold 1: sums up to 128 (L = 0.5 rounds to 0) are black, 129 is white.
    EXPECT_EQ(blackSumLimit(1), 128);
    // Threshold 2: L = 1.5 (sum 384) rounds to 2, so the last black sum is 383.
    EXPECT_EQ(blackSumLimit(2), 383);
    // With a threshold of 0 or less nothing is black, and -1 lies below the smallest possible sum,
    // 0, so `sum <= limit` fails for every pixel.
    EXPECT_EQ(blackSumLimit(0), -1);
    EXPECT_EQ(blackSumLimit(-40), -1);
    // No luminance exceeds 255, so at 256 even the sum of pure white, 65280, has to count as
    // black.
    EXPECT_EQ(blackSumLimit(256), 255 * 256);
    // Exhaustive agreement with luminance() over every threshold and every sum.
    for (int t = 1; t <= 256; ++t) {
        std::int32_t limit = blackSumLimit(t);
        for (std::int32_t sum = 0; sum <= 255 * 256; sum += 1) {
            // Quotient and remainder by 256 redo the rounding in integers. An exact half goes up
            // only from an odd quotient: sum 640 is q 2, r 128 and stays 2, while sum 896 is q 3,
            // r 128 and becomes 4.
            std::int32_t q = sum >> 8, r = sum & 255;
            int l = q + ((r > 128 || (r == 128 && (q & 1))) ? 1 : 0);
            // FAIL leaves the test at the first mismatch; the loops make over 16 million
            // comparisons, too many to report one by one.
            if ((l < t) != (sum <= limit)) FAIL() << "t=" << t << " sum=" << sum;
        }
    }
}

TEST(BinarizeGrid, ThresholdsByLuminance) {
    const Pixel white = makePixel(255, 255, 255);
    const Pixel black = 0;
    const struct {
        Pixel in;
        int threshold;
        Pixel out;
    } cases[] = {
        {makePixel(0, 0, 0), 1, black},         {makePixel(0, 0, 0), 0, white},
        {makePixel(255, 255, 255), 255, white}, {makePixel(255, 255, 255), 256, black},
        {makePixel(10, 10, 10), -7, white},     {makePixel(255, 0, 0), 77, white},
        {makePixel(255, 0, 0), 78, black},      {makePixel(1, 0, 0), 1, black},  // sum 77 <= 128
        {makePixel(2, 0, 0), 1, white},                                          // sum 154
        {makePixel(3, 0, 0), 1000, black},
    };
    for (const auto& c : cases) {
        PixelGrid g = gridOf({c.in | 0xAB000000u}, 1);
        BinarizeGrid(g, c.threshold, 0, 0, 0, 0);
        EXPECT_EQ(g(0, 0) & kRgbMask, c.out)
            << std::hex << c.in << " t=" << std::dec << c.threshold;
        EXPECT_EQ(g(0, 0) >> 24, 0xABu) << "the fourth byte is never changed";
    }
}

TEST(BinarizeGrid, RectangleRulesAndRowYields) {
    const Pixel grey = makePixel(100, 100, 100);
    const struct {
        int x0, y0, w, h;
        int firstX, lastX, firstY, lastY;  // treated area
    } cases[] = {
        {0, 0, 0, 0, 0, 3, 0, 2},  // whole grid
        {1, 1, 0, 0, 1, 3, 1, 2},  // zero: up to the edge
        {1, 0, 2, 1, 1, 2, 0, 0},   {0, 2, 4, 1, 0, 3, 2, 2},
        {2, 1, 99, 99, 2, 3, 1, 2},  // clipped to the grid
    };
    for (const auto& c : cases) {
        PixelGrid g;
        g.redimension(4, 3);
        g.storage().fill(grey);
        int yields = 0;
        // Grey 100 has luminance 100, so threshold 1 turns each treated pixel white and leaves a
        // visible mark. The callback counts, then returns true through the comma operator so that
        // the pass goes on.
        BinarizeGrid(g, 1, c.x0, c.y0, c.w, c.h, [&] { return ++yields, true; });
        // Yields follow the treated rows, not the grid's: a start at row 1 with height 0 covers
        // rows 1 and 2 and yields twice.
        EXPECT_EQ(yields, c.lastY - c.firstY + 1);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                bool treated = x >= c.firstX && x <= c.lastX && y >= c.firstY && y <= c.lastY;
                EXPECT_EQ(g(x, y), treated ? makePixel(255, 255, 255) : grey)
                    << "case " << c.x0 << "," << c.y0 << " at " << x << "," << y;
            }
    }
}

TEST(BinarizeGrid, StopsWhenTheYieldSaysSo) {
    PixelGrid g;
    g.redimension(2, 5);
    g.storage().fill(makePixel(9, 9, 9));
    int yields = 0;
    // The callback returns true on the first call and false on the second, so the pass reports
    // false and rows 2 to 4 are never reached.
    EXPECT_FALSE(BinarizeGrid(g, 1, 0, 0, 0, 0, [&] { return ++yields < 2; }));
    EXPECT_EQ(yields, 2);
    EXPECT_EQ(g(0, 2), makePixel(9, 9, 9)) << "rows after the stop stay as they were";
}

TEST(PixelGrid, RoundTripLeavesTheSurfaceUnchanged) {
    WorkImage wi;
    auto pic = noise(5, 3, 9);
    wi.setPicture(pic);
    PixelGrid g;
    EXPECT_EQ(GetPixelGrid(wi, g), 3);
    // Upper bounds are the last valid indices, one less than the size: 5 x 3 gives 4 and 2.
    EXPECT_EQ(g.upperBoundX(), 4);
    EXPECT_EQ(g.upperBoundY(), 2);
    EXPECT_EQ(g(4, 0), pic->at(4, 0)) << "x fastest, top row first";
    EXPECT_EQ(g(0, 2), pic->at(0, 2));
    EXPECT_EQ(PutPixelGrid(wi, g), 3);
    EXPECT_TRUE(sameRgb(*wi.image(), *pic));
    // Storage is the bitmap's bytes: blue, green, red, fourth.
    const auto* bytes = reinterpret_cast<const unsigned char*>(g.storage().data());
    EXPECT_EQ(bytes[0], blueOf(pic->at(0, 0)));
    EXPECT_EQ(bytes[2], redOf(pic->at(0, 0)));
}

TEST(PixelGrid, EmptySurfaceGivesNoRows) {
    WorkImage wi;
    PixelGrid g;
    // Zero rows is the answer for a surface without a picture, and writing the resulting empty
    // grid back must be just as harmless.
    EXPECT_EQ(GetPixelGrid(wi, g), 0);
    EXPECT_EQ(g.width(), 0);
    EXPECT_EQ(PutPixelGrid(wi, g), 0);
}

struct BltFixture {
    WorkImage dst, src, key;
};

TEST(KeyColorBlt, TakesTheSourceExactlyWhereTheKeyMatches) {
    const Pixel white = makePixel(255, 255, 255);
    const Pixel black = 0;
    const Pixel s = makePixel(10, 20, 30);
    const struct {
        Pixel key;
        std::uint32_t color;  // red in the low byte
        Pixel expect;
    } cases[] = {
        {white, 0xFFFFFF, s},
        {black, 0xFFFFFF, black},
        {black, 0x000000, s},
        {white, 0x000000, white},
        {makePixel(255, 255, 254), 0xFFFFFF, makePixel(255, 255, 254)},  // one bit off
        {makePixel(1, 0, 0), 0x000000, makePixel(1, 0, 0)},
        {makePixel(0x12, 0x34, 0x56), 0x563412, s},  // the colour value's byte order
        {makePixel(0x12, 0x34, 0x56), 0x123456, makePixel(0x12, 0x34, 0x56)},
        {white | 0x5A000000u, 0xFFFFFF, s},  // the fourth byte takes no part
    };
    for (const auto& c : cases) {
        BltFixture f;
        f.src.setPicture(solid(2, 2, s));
        f.key.setPicture(solid(2, 2, c.key));
        f.dst.setSize(2, 2);
        // Where the key does not match, the key's own pixel lands in the destination, which is why
        // the expected value in those cases is the key colour. Colour 0x563412 reads as red 0x12,
        // green 0x34, blue 0x56.
        KeyColorBlt(f.dst, f.src, f.key, {0, 0, 2, 2}, 0, 0, c.color);
        EXPECT_EQ(f.dst.image()->at(1, 1) & kRgbMask, c.expect & kRgbMask)
            << std::hex << "key " << c.key << " colour " << c.color;
    }
}

TEST(KeyColorBlt, MixedKeyAndOffset) {
    WorkImage dst, src, key;
    auto s = noise(4, 4, 5);
    src.setPicture(s);
    Raster k(2, 2, 0);
    k.at(1, 0) = makePixel(255, 255, 255);
    key.setPicture(std::make_shared<const Raster>(std::move(k)));
    dst.setPicture(solid(4, 4, makePixel(7, 7, 7)));
    // Only the size of the rectangle matters; key from (0,0), source and destination at (1,2).
    KeyColorBlt(dst, src, key, {5, 5, 7, 7}, 1, 2, 0xFFFFFF);
    const Raster& d = *dst.image();
    EXPECT_EQ(d.at(2, 2), s->at(2, 2));    // key (1,0) white: source
    EXPECT_EQ(d.at(1, 2) & kRgbMask, 0u);  // key (0,0) black: key
    EXPECT_EQ(d.at(1, 3) & kRgbMask, 0u);
    EXPECT_EQ(d.at(0, 0) & kRgbMask, makePixel(7, 7, 7)) << "outside the rectangle untouched";
    // One column right of the copied area, so a copy that is one pixel too wide shows up here.
    EXPECT_EQ(d.at(3, 3) & kRgbMask, makePixel(7, 7, 7));
}

}  // namespace
}  // namespace zorvane
