/*
 * Exercises the working image and the raster under it: scaling, clipping, raster operations,
 * clearing, snapshots and size limits. A WorkImage keeps its shared base picture apart from the
 * surface that is drawn on. Writing the surface leaves that picture alone until takeImageAsPicture
 * makes the drawn result the new base.
 */
#include <gtest/gtest.h>

#include "Raster.h"
#include "TestImages.h"
#include "WorkImage.h"

namespace zorvane {
namespace {

using test::noise;
using test::solid;

TEST(WorkImage, ClearGivesFillColourAndKeepsSize) {
    WorkImage wi;
    wi.setPicture(noise(3, 2, 1));
    ASSERT_TRUE(wi.hasPicture());
    wi.clear();
    EXPECT_FALSE(wi.hasPicture());
    EXPECT_EQ(wi.width(), 3);
    EXPECT_EQ(wi.height(), 2);
    EXPECT_TRUE(sameRgb(*wi.image(), Raster(3, 2, kFillColour)));
}

TEST(WorkImage, WritingTheSurfaceLeavesTheSharedPictureAlone) {
    auto pic = noise(4, 4, 2);
    // An independent copy, since comparing the shared picture with itself would prove nothing.
    Raster before = pic->clone();
    WorkImage wi;
    wi.setPicture(pic);
    wi.surface().fill(0);
    EXPECT_TRUE(sameRgb(*pic, before));
    EXPECT_TRUE(sameRgb(*wi.picture(), before)) << "the picture is the base, not the drawing";
    wi.takeImageAsPicture();
    EXPECT_TRUE(sameRgb(*wi.picture(), Raster(4, 4, 0)));
}

TEST(WorkImage, DrawingAtScaleOneIsTheIdentityAndXorWithItselfIsBlack) {
    auto src = noise(7, 5, 3);
    WorkImage wi;
    wi.setSize(7, 5);
    wi.draw(*src, {0, 0, 7, 5}, {0, 0, 7, 5}, RasterOp::Copy);
    EXPECT_TRUE(sameRgb(*wi.image(), *src));
    // A value xored with itself is 0, so one shifted pixel in the second draw would leave colour
    // behind.
    wi.draw(*src, {0, 0, 7, 5}, {0, 0, 7, 5}, RasterOp::Xor);
    EXPECT_TRUE(sameRgb(*wi.image(), Raster(7, 5, 0)));
}

TEST(WorkImage, NearestNeighbourScalingSamplesPixelCentres) {
    // A 4 x 1 ramp shrunk to 2 samples columns 1 and 3; enlarged to 8 doubles every column.
    Raster ramp(4, 1, 0);
    for (int x = 0; x < 4; ++x) ramp.at(x, 0) = makePixel(x * 10, 0, 0);
    WorkImage shrunk;
    shrunk.setSize(2, 1);
    shrunk.draw(ramp, {0, 0, 4, 1}, {0, 0, 2, 1}, RasterOp::Copy);
    // Column x samples the source at (x + 0.5) * 4 / 2, which is 1 for x = 0 and 3 for x = 1.
    EXPECT_EQ(redOf(shrunk.image()->at(0, 0)), 10u);
    EXPECT_EQ(redOf(shrunk.image()->at(1, 0)), 30u);
    WorkImage grown;
    grown.setSize(8, 1);
    grown.draw(ramp, {0, 0, 4, 1}, {0, 0, 8, 1}, RasterOp::Copy);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(redOf(grown.image()->at(x, 0)), unsigned(x / 2 * 10));
}

TEST(WorkImage, DrawingIsClippedAndOutsideTheSourceReadsAsFill) {
    auto src = solid(2, 2, makePixel(1, 2, 3));
    WorkImage wi;
    wi.setSize(3, 3);
    // A huge destination extent: only the clipped 3 x 3 is computed.
    wi.draw(*src, {0, 0, 2000000000, 2000000000}, {0, 0, 3000000000LL, 3000000000LL},
            RasterOp::Copy);
    const Raster& img = *wi.image();
    EXPECT_EQ(img.at(0, 0) & kRgbMask, makePixel(1, 2, 3));
    // Column 2 maps to 2.5 * 2 / 3 = 1.67, thus source column 1, still inside the 2 x 2 picture.
    EXPECT_EQ(img.at(2, 2) & kRgbMask, makePixel(1, 2, 3));
    WorkImage wide;
    wide.setSize(4, 1);
    wide.draw(*src, {0, 0, 4, 1}, {0, 0, 4, 1}, RasterOp::Copy);
    EXPECT_EQ(wide.image()->at(1, 0) & kRgbMask, makePixel(1, 2, 3));
    EXPECT_EQ(wide.image()->at(3, 0), kFillColour);
}

TEST(WorkImage, SnapshotRestoresExactly) {
    WorkImage wi;
    wi.setPicture(noise(5, 5, 4));
    auto snap = wi.snapshot();
    auto before = wi.image();
    wi.clear();
    // The size changes too, so restore has to bring back the dimensions and not just the pixels.
    wi.setSize(9, 9);
    wi.restore(snap);
    EXPECT_EQ(wi.width(), 5);
    EXPECT_TRUE(wi.hasPicture());
    EXPECT_TRUE(sameRgb(*wi.image(), *before));
}

TEST(Raster, SizesOutsideTheDataModelAreRefused) {
    EXPECT_THROW(Raster::uninitialized(65535, 65535), std::length_error);
    EXPECT_THROW(Raster::uninitialized(-1, 4), std::length_error);
    // A zero side gives an empty raster, while a negative one throws.
    EXPECT_TRUE(Raster::uninitialized(0, 4).empty());
    EXPECT_TRUE(fitsDataModel(16000, 12000));
    // 2^15 x 2^14 is 2^29 pixels, or 2^31 bytes at four bytes each, one more than a signed 32-bit
    // integer holds.
    EXPECT_FALSE(fitsDataModel(1 << 15, 1 << 14));
}

}  // namespace
}  // namespace zorvane
