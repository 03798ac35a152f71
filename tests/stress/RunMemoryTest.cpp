// Memory running out in the middle of an extraction run, at every allocation the run makes:
// the run reports it with the image size, the previous result stays, and the next run with
// memory to spare succeeds.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ExtractionRun.h"
#include "Raster.h"

namespace zorvane {
namespace {

struct RecordingHost : RunHost {
    std::string tolerance, merge;
    std::vector<std::string> progress, failures;
    int shown = 0;
    std::string toleranceText() override { return tolerance; }
    std::string mergeText() override { return merge; }
    bool samePart() override { return false; }
    void setProgress(std::string_view c) override { progress.emplace_back(c); }
    void showResult(std::shared_ptr<const Raster>, std::string_view) override { ++shown; }
    void runFailed(std::string_view m) override { failures.emplace_back(m); }
};

std::shared_ptr<const Raster> noise(int w, int h, unsigned seed) {
    Raster r = Raster::uninitialized(w, h);
    std::minstd_rand rng(seed);
    for (std::size_t i = 0; i < r.pixelCount(); ++i) r.data()[i] = Pixel(rng()) | 0xFF000000u;
    return std::make_shared<const Raster>(std::move(r));
}

struct Case {
    RunStrategy strategy;
    const char* merge;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.strategy == RunStrategy::Fused ? "fused" : "step by step") << ", merge \"" << c.merge
        << '"';
}

class RunOutOfMemory : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(
    Runs, RunOutOfMemory,
    ::testing::Values(Case{RunStrategy::Fused, ""}, Case{RunStrategy::Fused, "30"},
                      Case{RunStrategy::StepByStep, ""}, Case{RunStrategy::StepByStep, "30"},
                      Case{RunStrategy::Fused, "-20"}),
    [](const auto& info) {
        std::string name = info.param.strategy == RunStrategy::Fused ? "Fused" : "StepByStep";
        std::string m = info.param.merge;
        return name + (m.empty() ? "NoMerge" : m[0] == '-' ? "NegativeMerge" : "Merge" + m);
    });

TEST_P(RunOutOfMemory, AtEveryAllocationThePreviousResultStays) {
    if (test::addressSpaceLimitUnusable()) {
        GTEST_SKIP() << "an address-space limit cannot be used under a sanitizer or valgrind";
    }
    constexpr int kW = 1500, kH = 1000;
    constexpr long long kRaster = (long long)kW * kH * 4;
    const Case c = GetParam();
    int outOfMemory = 0, completed = 0;
    // From no room at all to room for every image of the run: each step lets the run get one
    // allocation further before it fails.
    for (long long headroom = 0; headroom <= 8 * kRaster; headroom += kRaster / 2) {
        test::ChildResult r = test::inChild([&](std::string& report) {
            WorkImages im;
            im.Picture1.setPicture(noise(kW, kH, 1));
            im.Picture2.setPicture(noise(kW, kH, 2));
            RecordingHost host;
            host.tolerance = "40";
            if (ExtractionRun(im, host, c.strategy) != RunOutcome::Completed) return 10;
            std::shared_ptr<const Raster> previous = im.Picture4.image();
            // The result this run must give when it does complete, computed with room to spare.
            WorkImages spare;
            spare.Picture1.setPicture(im.Picture1.picture());
            spare.Picture2.setPicture(im.Picture2.picture());
            RecordingHost spareHost;
            spareHost.merge = c.merge;
            if (ExtractionRun(spare, spareHost, c.strategy) != RunOutcome::Completed) return 11;
            std::shared_ptr<const Raster> expected = spare.Picture4.image();

            host.merge = c.merge;
            host.tolerance = "";
            if (!test::limitAddressSpace(test::addressSpaceBytes() + headroom)) return 12;
            RunOutcome o = ExtractionRun(im, host, c.strategy);
            bool limited = o == RunOutcome::OutOfMemory;
            test::unlimitAddressSpace();
            if (limited) {
                report = "oom";
                if (host.failures.size() != 1) return 20;
                if (host.failures[0].find("1500×1000") == std::string::npos) return 21;
                if (!im.Picture4.hasPicture() || !sameRgb(*im.Picture4.image(), *previous))
                    return 22;
                if (host.shown != 1) return 23;  // only the first run's result was shown
            } else {
                report = "completed";
                if (o != RunOutcome::Completed || !host.failures.empty()) return 30;
                if (!sameRgb(*im.Picture4.image(), *expected)) return 31;
            }
            // With the limit gone, the same run succeeds.
            if (ExtractionRun(im, host, c.strategy) != RunOutcome::Completed) return 40;
            if (!sameRgb(*im.Picture4.image(), *expected)) return 41;
            return 0;
        });
        ASSERT_TRUE(r.exited && r.status == 0) << "headroom " << headroom << ": " << r.describe();
        (r.report == "oom" ? outOfMemory : completed) += 1;
    }
    RecordProperty("runs_out_of_memory", outOfMemory);
    RecordProperty("runs_completed", completed);
    // The sweep must have covered both sides, or it tested nothing.
    EXPECT_GT(outOfMemory, 0);
    EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace zorvane
