#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ExtractionRun.h"
#include "MainStream.h"
#include "TestImages.h"

namespace zorvane {
namespace {

using test::noise;
using test::solid;
using test::withPatch;

const Pixel kBlackPx = 0;
const Pixel kWhitePx = makePixel(255, 255, 255);

// Stands in for the main window: settings texts, the tick, and a record of what the run did.
struct FakeHost : RunHost {
    std::string tolerance, merge;
    bool same = false;
    std::vector<std::string> progress;
    std::vector<std::string> titles;
    std::shared_ptr<const Raster> shown;
    int rows = 0;
    std::function<bool(int)> onYield;  // called with the row count so far
    std::string failure;
    bool keepShown = true;  // false: let the result go, as a loop over many frames does

    std::string toleranceText() override { return tolerance; }
    std::string mergeText() override { return merge; }
    bool samePart() override { return same; }
    void setProgress(std::string_view c) override { progress.emplace_back(c); }
    void showResult(std::shared_ptr<const Raster> img, std::string_view title) override {
        if (keepShown) shown = std::move(img);
        titles.emplace_back(title);
    }
    bool yieldRow() override {
        ++rows;
        return onYield ? onYield(rows) : true;
    }
    void runFailed(std::string_view m) override { failure = m; }
};

struct Loaded {
    WorkImages im;
    Loaded(std::shared_ptr<const Raster> ch, std::shared_ptr<const Raster> bg) {
        if (ch) im.Picture1.setPicture(std::move(ch));
        if (bg) im.Picture2.setPicture(std::move(bg));
    }
    const Raster& result() { return *im.Picture4.image(); }
};

// Equal in all 32 bits of every pixel, fourth byte included.
bool sameBits(const Raster& a, const Raster& b) {
    return a.width() == b.width() && a.height() == b.height() &&
           std::equal(a.data(), a.data() + a.pixelCount(), b.data());
}

class BothStrategies : public ::testing::TestWithParam<RunStrategy> {};
INSTANTIATE_TEST_SUITE_P(Run, BothStrategies,
                         ::testing::Values(RunStrategy::Fused, RunStrategy::StepByStep),
                         [](const auto& info) {
                             return info.param == RunStrategy::Fused ? "Fused" : "StepByStep";
                         });

TEST_P(BothStrategies, IdenticalImages) {
    auto pic = noise(6, 4, 1);
    for (bool same : {false, true}) {
        Loaded l(pic, pic);
        FakeHost host;
        host.same = same;
        ASSERT_EQ(ExtractionRun(l.im, host, GetParam()), RunOutcome::Completed);
        Raster expect = same ? pic->clone() : Raster(6, 4, kBlackPx);
        EXPECT_TRUE(sameRgb(l.result(), expect)) << same;
        EXPECT_EQ(host.progress, (std::vector<std::string>{"実行中", "完了"}));
        ASSERT_EQ(host.titles.size(), 1u);
        EXPECT_EQ(host.titles[0], "切り抜き画像：6×4");
        EXPECT_TRUE(l.im.Picture4.hasPicture());
        EXPECT_TRUE(sameRgb(*host.shown, l.result()));
        EXPECT_EQ(host.rows, 4) << "one yield per row of the threshold pass";
    }
}

TEST_P(BothStrategies, FigureOnBlackOrSurroundingsOnWhite) {
    auto bg = noise(8, 6, 2);
    const Pixel figure = makePixel(200, 30, 60);
    auto ch = withPatch(*bg, 2, 1, 5, 4, figure);
    for (bool same : {false, true}) {
        Loaded l(ch, bg);
        FakeHost host;
        host.same = same;
        ExtractionRun(l.im, host, GetParam());
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                bool inFigure = x >= 2 && x < 5 && y >= 1 && y < 4;
                // Figure pixels equal to the background by chance would count as agreeing.
                bool differs = ((ch->at(x, y) ^ bg->at(x, y)) & kRgbMask) != 0;
                ASSERT_EQ(differs, inFigure) << "fixture";
                Pixel expect = same ? (inFigure ? kWhitePx : ch->at(x, y))
                                    : (inFigure ? ch->at(x, y) : kBlackPx);
                EXPECT_EQ(l.result().at(x, y) & kRgbMask, expect & kRgbMask)
                    << "same=" << same << " at " << x << "," << y;
            }
    }
}

// Comparison by exclusive-or, tolerance and its edge values, with merge 0.
TEST_P(BothStrategies, ToleranceAppliesToTheExclusiveOr) {
    const struct {
        int chRed, bgRed;
        const char* tolerance;
        bool agrees;
    } cases[] = {
        {127, 128, "64", false},  // xor 255: luminance 77, though the difference is 1
        {128, 191, "19", true},   // xor 63: luminance 19
        {128, 191, "18", false},   {128, 191, "", false},  // empty: tolerance 0
        {128, 191, "abc", false},  {5, 5, "", true},
        {5, 5, "-1", false},                               // threshold 0: every pixel differs
        {5, 5, "-1e9", false},     {0, 255, "1e9", true},  // clamped to 32767: every pixel agrees
        {128, 191, "18.5", false},                         // rounds to 18
        {128, 191, "19.5", true},                          // rounds to 20
    };
    for (const auto& c : cases) {
        Loaded l(solid(3, 2, makePixel(c.chRed, 40, 50)), solid(3, 2, makePixel(c.bgRed, 40, 50)));
        FakeHost host;
        host.tolerance = c.tolerance;
        ExtractionRun(l.im, host, GetParam());
        Pixel expect = c.agrees ? kBlackPx : makePixel(c.chRed, 40, 50);
        EXPECT_EQ(l.result().at(2, 1) & kRgbMask, expect)
            << c.chRed << " vs " << c.bgRed << " tolerance \"" << c.tolerance << '"';
    }
}

TEST_P(BothStrategies, MergeFiftyComparesHalvedImages) {
    // 4 x 4 images that differ only in pixel (0, 0): halving samples pixels (1, 1), (3, 1)...,
    // so the difference vanishes; a difference at (1, 1) covers the whole 2 x 2 block.
    auto bg = noise(4, 4, 3);
    const Pixel figure = bg->at(0, 0) ^ 0x00FFFFFFu;
    for (auto [px, py, blockVisible] : {std::tuple{0, 0, false}, std::tuple{1, 1, true}}) {
        auto ch = withPatch(*bg, px, py, px + 1, py + 1, figure);
        Loaded l(ch, bg);
        FakeHost host;
        host.merge = "50";
        ExtractionRun(l.im, host, GetParam());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                Pixel expect = blockVisible ? ch->at(x, y) : kBlackPx;
                EXPECT_EQ(l.result().at(x, y) & kRgbMask, expect & kRgbMask)
                    << "difference at " << px << "," << py << "; pixel " << x << "," << y;
            }
        EXPECT_EQ(l.result().at(3, 3) & kRgbMask, 0u);
    }
}

TEST_P(BothStrategies, MissingInputDoesNothingAtAll) {
    for (int missing : {1, 2}) {
        Loaded l(missing == 1 ? nullptr : noise(2, 2, 4), missing == 2 ? nullptr : noise(2, 2, 4));
        l.im.Picture4.setPicture(solid(1, 1, 7));
        FakeHost host;
        EXPECT_EQ(ExtractionRun(l.im, host, GetParam()), RunOutcome::NoInput);
        EXPECT_TRUE(host.progress.empty());
        EXPECT_TRUE(host.titles.empty());
        EXPECT_EQ(l.im.Picture4.image()->at(0, 0), 7u) << "the last result is not cleared";
    }
}

TEST_P(BothStrategies, TitleAndSizeFollowTheCharacterImage) {
    // Backgrounds smaller and larger than the character image, and one-pixel images.
    const struct {
        int cw, ch, bw, bh;
    } cases[] = {{5, 3, 2, 2}, {3, 2, 9, 7}, {1, 1, 1, 1}, {1, 1, 4, 4}, {4, 1, 1, 4}};
    for (const auto& c : cases) {
        for (const char* merge : {"", "50", "-20", "99", "-32768", "100", "1e9"}) {
            Loaded l(noise(c.cw, c.ch, 5), noise(c.bw, c.bh, 6));
            FakeHost host;
            host.merge = merge;
            ASSERT_EQ(ExtractionRun(l.im, host, GetParam()), RunOutcome::Completed);
            EXPECT_EQ(host.titles.back(),
                      "切り抜き画像：" + std::to_string(c.cw) + "×" + std::to_string(c.ch));
            EXPECT_EQ(l.result().width(), c.cw);
            EXPECT_EQ(l.result().height(), c.ch);
        }
    }
}

TEST(ExtractionRun, BackgroundSmallerThanTheCharacterKeepsTheUncoveredPart) {
    // Where the background does not reach, the difference is the character image itself.
    Loaded l(solid(4, 1, makePixel(9, 9, 9)), solid(2, 1, makePixel(9, 9, 9)));
    FakeHost host;
    host.tolerance = "10";
    ExtractionRun(l.im, host);
    EXPECT_EQ(l.result().at(1, 0) & kRgbMask, 0u);
    EXPECT_EQ(l.result().at(2, 0) & kRgbMask, 0u) << "luminance 9 is within tolerance 10";
    host.tolerance = "8";
    ExtractionRun(l.im, host);
    EXPECT_EQ(l.result().at(2, 0) & kRgbMask, makePixel(9, 9, 9));
}

TEST(ExtractionRun, SettingsFromTexts) {
    const struct {
        const char* tol;
        const char* merge;
        int t, d;
    } cases[] = {
        {"", "", 0, 100},
        {"12", "50", 12, 50},
        {"abc", "x", 0, 100},
        {"64.5", "50.5", 64, 50},
        {"-1e9", "-1e9", -32768, 32767},
        {"1e9", "1e9", 32767, -32667},
    };
    for (const auto& c : cases) {
        RunSettings s = readSettings(c.tol, c.merge);
        EXPECT_EQ(s.tolerance, c.t) << c.tol;
        EXPECT_EQ(s.divisor, c.d) << c.merge;
    }
}

// The fused run must equal the plain composition of the steps, pixel for pixel.
TEST(ExtractionRun, FusedEqualsStepByStep) {
    const char* tolerances[] = {"", "0", "3", "19", "64", "-5", "255", "300"};
    const char* merges[] = {"", "0", "10", "33", "50", "-10"};
    // Widths around the four-pixel steps of the vector loops, backgrounds narrower and wider,
    // and even sizes whose merge of 50 halves and doubles exactly.
    const struct {
        int cw, ch, bw, bh;
    } sizes[] = {{17, 13, 17, 13}, {16, 9, 10, 20}, {5, 31, 7, 3},  {1, 1, 3, 3}, {64, 2, 64, 2},
                 {7, 3, 7, 3},     {10, 4, 3, 4},   {12, 8, 12, 8}, {8, 6, 4, 10}};
    unsigned seed = 10;
    for (const auto& sz : sizes)
        for (const char* t : tolerances)
            for (const char* m : merges)
                for (bool same : {false, true}) {
                    auto bg = noise(sz.bw, sz.bh, seed++);
                    // Mostly-equal images with low-bit noise, so thresholds matter.
                    Raster chr = Raster::uninitialized(sz.cw, sz.ch);
                    auto n = noise(sz.cw, sz.ch, seed++);
                    for (int y = 0; y < sz.ch; ++y)
                        for (int x = 0; x < sz.cw; ++x) {
                            Pixel base = (x < sz.bw && y < sz.bh) ? bg->at(x, y) : 0xFF808080u;
                            // Fourth bytes differ too: the key keeps the difference's, the
                            // result the character's.
                            chr.at(x, y) = base ^ (n->at(x, y) & 0xA51F0F3Fu);
                        }
                    auto ch = std::make_shared<const Raster>(std::move(chr));
                    Loaded a(ch, bg), b(ch, bg);
                    FakeHost ha, hb;
                    ha.tolerance = hb.tolerance = t;
                    ha.merge = hb.merge = m;
                    ha.same = hb.same = same;
                    ExtractionRun(a.im, ha, RunStrategy::Fused);
                    ExtractionRun(b.im, hb, RunStrategy::StepByStep);
                    ASSERT_EQ(a.result().width(), b.result().width());
                    EXPECT_TRUE(sameBits(a.result(), b.result()))
                        << sz.cw << "x" << sz.ch << " on " << sz.bw << "x" << sz.bh << " t=" << t
                        << " m=" << m << " same=" << same;
                    EXPECT_EQ(ha.rows, hb.rows);
                    EXPECT_TRUE(sameBits(*a.im.Picture3.image(), *b.im.Picture3.image()))
                        << "the key image";
                }
}

// Handlers that run inside a yield: the interrupted run keeps its grid and settings, and uses the
// work images and the tick as they are after its pass.
TEST_P(BothStrategies, SecondRunInsideAYield) {
    auto bg = noise(6, 6, 20);
    auto ch = withPatch(*bg, 1, 1, 3, 3, makePixel(1, 2, 3));
    Loaded l(ch, bg);
    FakeHost inner;
    inner.same = true;
    FakeHost outer;
    outer.onYield = [&](int row) {
        if (row == 2) {
            EXPECT_EQ(ExtractionRun(l.im, inner, GetParam()), RunOutcome::Completed);
        }
        return true;
    };
    EXPECT_EQ(ExtractionRun(l.im, outer, GetParam()), RunOutcome::Completed);
    EXPECT_EQ(inner.titles.size(), 1u);
    EXPECT_EQ(outer.progress, (std::vector<std::string>{"実行中", "完了"}));
    // The outer run finishes last: its own choice (figure on black) is what stays.
    EXPECT_EQ(l.result().at(1, 1) & kRgbMask, makePixel(1, 2, 3));
    EXPECT_EQ(l.result().at(5, 5) & kRgbMask, 0u);
    EXPECT_TRUE(sameRgb(*outer.shown, l.result()));
}

TEST_P(BothStrategies, TickChangedDuringThePassIsReadAfterIt) {
    auto bg = noise(5, 5, 21);
    auto ch = withPatch(*bg, 0, 0, 2, 2, makePixel(4, 5, 6));
    Loaded l(ch, bg);
    FakeHost host;
    host.onYield = [&](int row) { return row == 3 ? (host.same = true) : true; };
    ExtractionRun(l.im, host, GetParam());
    EXPECT_EQ(l.result().at(0, 0) & kRgbMask, kWhitePx) << "same part: the figure is white";
    EXPECT_EQ(l.result().at(4, 4), bg->at(4, 4));
}

TEST_P(BothStrategies, NewCharacterImageDuringThePass) {
    auto bg = noise(4, 4, 22);
    Loaded l(bg, bg);
    auto bigger = solid(6, 5, makePixel(50, 60, 70));
    FakeHost host;
    host.onYield = [&](int row) {
        if (row == 1) l.im.Picture1.setPicture(bigger);
        return true;
    };
    ASSERT_EQ(ExtractionRun(l.im, host, GetParam()), RunOutcome::Completed);
    // The key (all black: the old images agreed) is composed with the new character image over
    // the new image's extent, clipped to the key and the result.
    EXPECT_EQ(host.titles.back(), "切り抜き画像：6×5");
    EXPECT_EQ(l.result().width(), 4);
    EXPECT_EQ(l.result().at(3, 3) & kRgbMask, 0u);
}

TEST_P(BothStrategies, AbandonedRunTouchesNothingMore) {
    Loaded l(noise(3, 9, 23), noise(3, 9, 24));
    FakeHost host;
    host.onYield = [](int row) { return row < 4; };
    EXPECT_EQ(ExtractionRun(l.im, host, GetParam()), RunOutcome::Abandoned);
    EXPECT_EQ(host.rows, 4);
    EXPECT_EQ(host.progress, std::vector<std::string>{"実行中"});
    EXPECT_TRUE(host.titles.empty());
    EXPECT_FALSE(l.im.Picture4.hasPicture());
}

// A character work image whose size no longer matches its picture (resized after loading):
// the fused run must not index the picture by the work image's size.
TEST(ExtractionRun, CharacterImageResizedAwayFromItsPicture) {
    for (auto [w, h] : {std::pair{6, 3}, std::pair{2, 7}}) {
        auto ch = noise(4, 4, 40);
        auto bg = noise(4, 4, 41);
        Loaded a(ch, bg), b(ch, bg);
        a.im.Picture1.setSize(w, h);
        b.im.Picture1.setSize(w, h);
        FakeHost ha, hb;
        ASSERT_EQ(ExtractionRun(a.im, ha, RunStrategy::Fused), RunOutcome::Completed);
        ASSERT_EQ(ExtractionRun(b.im, hb, RunStrategy::StepByStep), RunOutcome::Completed);
        EXPECT_EQ(a.result().width(), w);
        EXPECT_TRUE(sameRgb(a.result(), b.result())) << w << "x" << h;
    }
}

TEST(ExtractionRun, InputsAreNotChangedSoARunCanBeRepeated) {
    auto ch = noise(5, 4, 25);
    auto bg = noise(5, 4, 26);
    Raster chBefore = ch->clone();
    Loaded l(ch, bg);
    FakeHost host;
    ExtractionRun(l.im, host);
    Raster first = l.result().clone();
    host.merge = "50";
    ExtractionRun(l.im, host);
    host.merge = "";
    ExtractionRun(l.im, host);
    EXPECT_TRUE(sameRgb(*l.im.Picture1.image(), chBefore));
    EXPECT_TRUE(sameRgb(l.result(), first));
}

// Results of 8 Mi pixels and more are written past the cache, in whole 64-byte lines from the
// first aligned pixel of each row. An odd width moves that pixel from row to row, and a narrower
// background leaves part of each row uncovered.
TEST(ExtractionRun, LargeResultsEqualStepByStep) {
    const int w = 4099, h = 2047;  // 8 390 653 pixels
    auto bg = noise(w, h, 50);
    Raster chr = Raster::uninitialized(w, h);
    auto n = noise(w, h, 51);
    for (std::size_t i = 0; i < chr.pixelCount(); ++i)
        chr.data()[i] = bg->data()[i] ^ (n->data()[i] & 0xA51F0F3Fu);
    auto ch = std::make_shared<const Raster>(std::move(chr));
    auto narrower = noise(w - 37, h, 52);
    for (auto [back, same] : {std::pair{bg, false}, std::pair{narrower, true}}) {
        Loaded a(ch, back), b(ch, back);
        FakeHost ha, hb;
        ha.tolerance = hb.tolerance = "19";
        ha.same = hb.same = same;
        ExtractionRun(a.im, ha, RunStrategy::Fused);
        ExtractionRun(b.im, hb, RunStrategy::StepByStep);
        EXPECT_TRUE(sameBits(a.result(), b.result())) << "same=" << same;
        EXPECT_TRUE(sameBits(*a.im.Picture3.image(), *b.im.Picture3.image())) << "same=" << same;
    }
}

// A run writes its key and result into the blocks the previous run left only when nothing else
// holds them. Over a sequence of runs on the same work images every run must equal a fresh
// step-by-step run, and an image someone kept (a shown result, the key) must never change.
TEST(ExtractionRun, RepeatedRunsEqualFreshRuns) {
    auto bg = noise(12, 8, 40);
    auto ch = withPatch(*bg, 3, 2, 9, 6, makePixel(9, 200, 30));
    auto moved = withPatch(*bg, 0, 0, 4, 4, makePixel(250, 1, 1));  // same size, other figure
    auto larger = withPatch(*noise(14, 9, 41), 1, 1, 5, 5, makePixel(1, 2, 3));
    const struct {
        std::shared_ptr<const Raster> character;
        const char* tolerance;
        const char* merge;
        bool same;
        bool keepShown;
        bool keepKey;
    } steps[] = {
        {ch, "", "", false, false, false},       {ch, "10", "50", false, false, false},
        {ch, "10", "50", true, true, false},     {ch, "0", "", false, false, true},
        {moved, "0", "", false, false, false},   {larger, "5", "", false, false, false},
        {larger, "5", "33", true, false, false}, {ch, "64", "50", false, false, false},
        {ch, "64", "50", false, true, true},     {ch, "", "", true, false, false},
    };
    Loaded l(ch, bg);
    std::vector<std::pair<std::shared_ptr<const Raster>, Raster>> kept;  // held, and its copy
    int n = 0;
    for (const auto& st : steps) {
        ++n;
        if (l.im.Picture1.picture() != st.character) l.im.Picture1.setPicture(st.character);
        FakeHost host;
        host.tolerance = st.tolerance;
        host.merge = st.merge;
        host.same = st.same;
        host.keepShown = st.keepShown;
        ASSERT_EQ(ExtractionRun(l.im, host), RunOutcome::Completed) << "run " << n;

        Loaded fresh(st.character, bg);
        FakeHost reference = host;
        reference.keepShown = true;
        ExtractionRun(fresh.im, reference, RunStrategy::StepByStep);
        EXPECT_TRUE(sameBits(l.result(), fresh.result())) << "run " << n;
        EXPECT_TRUE(sameBits(*l.im.Picture3.image(), *fresh.im.Picture3.image()))
            << "key of run " << n;
        EXPECT_EQ(l.im.Picture4.picture(), l.im.Picture4.image()) << "run " << n;

        if (st.keepShown) kept.emplace_back(host.shown, host.shown->clone());
        if (st.keepKey) {
            auto key = l.im.Picture3.image();
            kept.emplace_back(key, key->clone());
        }
    }
    for (const auto& [held, copy] : kept) EXPECT_TRUE(sameBits(*held, copy));
}

// A second run inside a yield of a run that reuses the previous blocks: the end state and both
// shown results are those of the step-by-step runs.
TEST(ExtractionRun, SecondRunInsideAYieldOfARepeatedRun) {
    auto bg = noise(9, 7, 42);
    auto ch = withPatch(*bg, 2, 2, 6, 5, makePixel(7, 8, 9));
    struct Outcome {
        Raster result, key, outerShown, innerShown;
    };
    auto play = [&](RunStrategy strategy) {
        Loaded l(ch, bg);
        FakeHost first;
        first.keepShown = false;
        ExtractionRun(l.im, first, strategy);
        FakeHost inner;
        inner.same = true;
        inner.merge = "50";
        FakeHost outer;
        outer.onYield = [&](int row) {
            if (row == 3) ExtractionRun(l.im, inner, strategy);
            return true;
        };
        ExtractionRun(l.im, outer, strategy);
        return Outcome{l.result().clone(), l.im.Picture3.image()->clone(), outer.shown->clone(),
                       inner.shown->clone()};
    };
    Outcome fused = play(RunStrategy::Fused);
    Outcome plain = play(RunStrategy::StepByStep);
    EXPECT_TRUE(sameBits(fused.result, plain.result));
    EXPECT_TRUE(sameBits(fused.key, plain.key));
    EXPECT_TRUE(sameBits(fused.outerShown, plain.outerShown));
    EXPECT_TRUE(sameBits(fused.innerShown, plain.innerShown));
    EXPECT_FALSE(sameBits(fused.innerShown, fused.outerShown)) << "fixture: the runs differ";
}

// Runs nested three deep, each started inside a yield of the one before: whatever their
// settings, ticks and inputs, the end state and every shown result are those of the step-by-step
// runs. The outer runs give up their blocks to the inner ones and take the key an inner run of
// the same inputs and settings handed them, or compute it again.
TEST(ExtractionRun, NestedRunsEndAsTheStepByStepRunsDo) {
    auto bg = noise(11, 9, 50);
    auto ch = withPatch(*bg, 2, 1, 7, 6, makePixel(9, 9, 9));
    auto other = withPatch(*bg, 0, 0, 4, 4, makePixel(200, 1, 1));
    struct Level {
        std::string tolerance, merge;
        bool same;
        bool loadOther;  // the character image is replaced before this run starts
        int startRow;    // the row of the enclosing run's pass this run starts in
    };
    struct Chain {
        const char* name;
        Level levels[3];
    };
    const Chain chains[] = {
        {"same settings",
         {{"", "", false, false, 0}, {"", "", false, false, 2}, {"", "", false, false, 5}}},
        {"same, merging",
         {{"", "50", false, false, 0}, {"", "50", false, false, 1}, {"", "50", false, false, 8}}},
        {"tick differs",
         {{"", "", false, false, 0}, {"", "", true, false, 3}, {"", "", false, false, 1}}},
        {"settings differ",
         {{"30", "", false, false, 0}, {"", "20", false, false, 4}, {"30", "", true, false, 2}}},
        {"tolerance differs",
         {{"", "", false, false, 0}, {"120", "", false, false, 2}, {"", "", false, false, 3}}},
        {"new character",
         {{"", "", false, false, 0}, {"", "", false, true, 2}, {"", "", false, false, 3}}},
    };
    for (const Chain& chain : chains) {
        auto play = [&](RunStrategy strategy) {
            Loaded l(ch, bg);
            std::vector<FakeHost> hosts(3);
            std::function<void(int)> start = [&](int level) {
                const Level& lv = chain.levels[level];
                FakeHost& host = hosts[std::size_t(level)];
                host.tolerance = lv.tolerance;
                host.merge = lv.merge;
                host.same = lv.same;
                if (lv.loadOther) l.im.Picture1.setPicture(other);
                if (level + 1 < 3) {
                    host.onYield = [&, level](int row) {
                        if (row == chain.levels[level + 1].startRow) start(level + 1);
                        return true;
                    };
                }
                EXPECT_EQ(ExtractionRun(l.im, host, strategy), RunOutcome::Completed);
            };
            start(0);
            std::vector<Raster> out;
            out.push_back(l.result().clone());
            out.push_back(l.im.Picture3.image()->clone());
            for (FakeHost& host : hosts) {
                out.push_back(host.shown ? host.shown->clone() : Raster());
                out.push_back(Raster(host.rows + 1, 1, 0));  // the yields, as a size
            }
            return out;
        };
        std::vector<Raster> fused = play(RunStrategy::Fused);
        std::vector<Raster> plain = play(RunStrategy::StepByStep);
        ASSERT_EQ(fused.size(), plain.size());
        for (std::size_t i = 0; i < fused.size(); ++i) {
            EXPECT_TRUE(sameBits(fused[i], plain[i])) << chain.name << ", item " << i;
        }
    }
}

}  // namespace
}  // namespace zorvane
