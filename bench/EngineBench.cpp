// Times the extraction run on realistic frame pairs beside two references measured in the same
// process on the same pixels:
//   opencv  the same job as OpenCV users write it (exclusive-or, grey, threshold, masked copy onto
//           black; nearest-neighbour shrink and enlarge for merge 50), OpenCV on one thread;
//   floor   one plain loop that reads both inputs once and writes their exclusive-or into a third
//           raster: the memory traffic that any program reading both inputs and writing one
//           result needs, with plain stores.
// After the usual table it prints the ratios our time / floor and OpenCV time / our time, from
// the medians when --benchmark_repetitions is given, and checks them against the targets.
//
// Every contestant works as it would in a loop over many frames: its outputs live across
// iterations. Ours keeps one set of work images, runs once untimed before the loop, and each
// timed run starts by clearing Picture3 to Picture5 as a run does; OpenCV's Mats are created
// before the loop and reused by every call (same size and type, so OpenCV allocates nothing);
// the floor's output is a raster like ours, allocated and written once before the loop.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ExtractionRun.h"
#include "MedianReporter.h"
#include "Raster.h"

namespace {

using zorvane::Pixel;
using zorvane::Raster;

constexpr const char* kTolerance = "24";

// splitmix64: fast, seeded, the same pixels on every machine.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

unsigned clamp8(int v) { return unsigned(std::clamp(v, 0, 255)); }

struct Scene {
    std::shared_ptr<const Raster> character;
    std::shared_ptr<const Raster> background;
    cv::Mat character8;  // CV_8UC3, the same pixels (blue, green, red)
    cv::Mat background8;
    double figureShare = 0;  // share of pixels inside the figure
};

cv::Mat toMat(const Raster& r) {
    cv::Mat m(r.height(), r.width(), CV_8UC3);
    for (int y = 0; y < r.height(); ++y) {
        const Pixel* in = r.row(y);
        auto* out = m.ptr<std::uint8_t>(y);
        for (int x = 0; x < r.width(); ++x) {
            out[3 * x] = std::uint8_t(zorvane::blueOf(in[x]));
            out[3 * x + 1] = std::uint8_t(zorvane::greenOf(in[x]));
            out[3 * x + 2] = std::uint8_t(zorvane::redOf(in[x]));
        }
    }
    return m;
}

// A background of smooth gradients with grain, and a character image of the same scene: the
// background with a figure in front (an ellipse of other, textured content, a fifth of the frame)
// and the sensor noise of a second exposure everywhere (each channel off by -2 to 2).
Scene makeScene(int w, int h) {
    Raster bg = Raster::uninitialized(w, h);
    Raster ch = Raster::uninitialized(w, h);
    Rng rng{std::uint64_t(w) * 7919u + std::uint64_t(h)};
    const double cx = w * 0.55, cy = h * 0.5, rx = w * 0.22, ry = h * 0.36;
    std::size_t inside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint64_t n = rng.next();
            int grain = int(n & 7) - 4;
            int r = 40 + 160 * x / w + grain;
            int g = 60 + 120 * y / h + grain;
            int b = 200 - 100 * (x + y) / (w + h) + grain;
            bg.at(x, y) = zorvane::makePixel(clamp8(r), clamp8(g), clamp8(b), 0xFF);
            double dx = (x - cx) / rx, dy = (y - cy) / ry;
            if (dx * dx + dy * dy <= 1.0) {
                ++inside;
                int t = int((n >> 8) & 31);
                r = 180 + int(40 * std::sin(x * 0.01)) + t;
                g = 120 + int(30 * std::cos(y * 0.013)) + t;
                b = 90 + t;
            }
            auto jitter = [&n](int shift) { return int((n >> shift) % 5) - 2; };
            ch.at(x, y) = zorvane::makePixel(clamp8(r + jitter(16)), clamp8(g + jitter(24)),
                                             clamp8(b + jitter(32)), 0xFF);
        }
    }
    Scene s;
    s.character8 = toMat(ch);
    s.background8 = toMat(bg);
    s.character = std::make_shared<const Raster>(std::move(ch));
    s.background = std::make_shared<const Raster>(std::move(bg));
    s.figureShare = double(inside) / (double(w) * h);
    return s;
}

const Scene& sceneOf(int w, int h) {
    static std::map<std::pair<int, int>, Scene> scenes;
    auto it = scenes.find({w, h});
    if (it == scenes.end()) it = scenes.emplace(std::pair{w, h}, makeScene(w, h)).first;
    return it->second;
}

struct BenchHost : zorvane::RunHost {
    std::string merge;
    bool keepShown = false;
    std::shared_ptr<const Raster> shown;
    std::string toleranceText() override { return kTolerance; }
    std::string mergeText() override { return merge; }
    bool samePart() override { return false; }
    void setProgress(std::string_view) override {}
    // Like a command-line loop: look at the result, then let it go before the next frame. With
    // keepShown, like a window that holds the result it shows until the next one arrives, so
    // that the next run cannot write into its block.
    void showResult(std::shared_ptr<const Raster> image, std::string_view) override {
        benchmark::DoNotOptimize(image->data());
        if (keepShown) shown = std::move(image);
    }
};

void ours(benchmark::State& state, int w, int h, int merge, zorvane::RunStrategy strategy,
          bool keepShown = false) {
    const Scene& sc = sceneOf(w, h);
    zorvane::WorkImages im;
    im.Picture1.setPicture(sc.character);
    im.Picture2.setPicture(sc.background);
    BenchHost host;
    host.merge = std::to_string(merge);
    host.keepShown = keepShown;
    if (zorvane::ExtractionRun(im, host, strategy) != zorvane::RunOutcome::Completed) {
        state.SkipWithError("the run did not complete");
        return;
    }
    for (auto _ : state) {
        zorvane::ExtractionRun(im, host, strategy);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(w) * h);
}

// What a user of OpenCV writes for the same cut-out, with Mats kept from frame to frame.
struct OpenCvJob {
    cv::Mat smallCh, smallBg, diff, grey, mask, smallMask, out;
    void run(const cv::Mat& ch, const cv::Mat& bg, int merge) {
        if (merge == 0) {
            cv::bitwise_xor(ch, bg, diff);
            cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
            cv::threshold(grey, mask, std::atof(kTolerance), 255, cv::THRESH_BINARY);
        } else {
            const double l = (100 - merge) / 100.0;
            cv::resize(ch, smallCh, cv::Size(), l, l, cv::INTER_NEAREST);
            cv::resize(bg, smallBg, cv::Size(), l, l, cv::INTER_NEAREST);
            cv::bitwise_xor(smallCh, smallBg, diff);
            cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
            cv::threshold(grey, smallMask, std::atof(kTolerance), 255, cv::THRESH_BINARY);
            cv::resize(smallMask, mask, ch.size(), 0, 0, cv::INTER_NEAREST);
        }
        out.create(ch.size(), ch.type());
        out.setTo(cv::Scalar::all(0));
        ch.copyTo(out, mask);
    }
};

void opencv(benchmark::State& state, int w, int h, int merge) {
    const Scene& sc = sceneOf(w, h);
    OpenCvJob job;
    job.run(sc.character8, sc.background8, merge);
    for (auto _ : state) {
        job.run(sc.character8, sc.background8, merge);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(w) * h);
}

void floorLoop(benchmark::State& state, int w, int h) {
    const Scene& sc = sceneOf(w, h);
    const Pixel* a = sc.character->data();
    const Pixel* b = sc.background->data();
    const std::size_t n = sc.character->pixelCount();
    Raster out(sc.character->width(), sc.character->height(), 0);
    Pixel* o = out.data();
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) o[i] = a[i] ^ b[i];
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(n));
}

struct Size {
    int w, h;
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
constexpr Size kSizes[] = {{1920, 1080}, {6000, 4000}};
constexpr int kMerges[] = {0, 50};

std::string nameOf(const char* who, const Size& s, int merge) {
    std::string n = std::string(who) + "/" + s.name();
    if (merge >= 0) n += "/merge:" + std::to_string(merge);
    return n;
}

void registerAll() {
    for (const Size& s : kSizes) {
        auto reg = [](const std::string& name, auto fn) {
            benchmark::RegisterBenchmark(name.c_str(), fn)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        reg(nameOf("floor", s, -1), [s](benchmark::State& st) { floorLoop(st, s.w, s.h); });
        for (int m : kMerges) {
            reg(nameOf("fused", s, m), [s, m](benchmark::State& st) {
                ours(st, s.w, s.h, m, zorvane::RunStrategy::Fused);
            });
            reg(nameOf("fused_kept", s, m), [s, m](benchmark::State& st) {
                ours(st, s.w, s.h, m, zorvane::RunStrategy::Fused, true);
            });
            reg(nameOf("stepbystep", s, m), [s, m](benchmark::State& st) {
                ours(st, s.w, s.h, m, zorvane::RunStrategy::StepByStep);
            });
            reg(nameOf("opencv", s, m), [s, m](benchmark::State& st) { opencv(st, s.w, s.h, m); });
        }
    }
}

using RatioReporter = zorvane::bench::MedianReporter;

// Share of key pixels marked as differing, ours and OpenCV's, so the reader sees that both do
// the same job (their grey weights differ slightly, so the shares may differ a little).
void printSanity(const Size& s, int merge) {
    const Scene& sc = sceneOf(s.w, s.h);
    zorvane::WorkImages im;
    im.Picture1.setPicture(sc.character);
    im.Picture2.setPicture(sc.background);
    BenchHost host;
    host.merge = std::to_string(merge);
    zorvane::ExtractionRun(im, host, zorvane::RunStrategy::Fused);
    const Raster& key = *im.Picture3.image();
    std::size_t white = 0;
    for (std::size_t i = 0; i < key.pixelCount(); ++i) white += (key.data()[i] & 0xFFFFFF) != 0;
    OpenCvJob job;
    job.run(sc.character8, sc.background8, merge);
    std::printf("  %-10s merge %2d: figure %.1f%%, marked differing: ours %.1f%%, OpenCV %.1f%%\n",
                s.name().c_str(), merge, 100 * sc.figureShare,
                100.0 * double(white) / double(key.pixelCount()),
                100.0 * cv::countNonZero(job.mask) / double(key.pixelCount()));
}

// A time or ratio for the table; "-" when its benchmark did not run.
std::string cell(double v, int width) {
    char buf[32];
    if (v > 0 && std::isfinite(v)) {
        std::snprintf(buf, sizeof buf, "%*.2f", width, v);
    } else {
        std::snprintf(buf, sizeof buf, "%*s", width, "-");
    }
    return buf;
}

bool printSummary(const RatioReporter& rep) {
    std::printf(
        "\nRatios (real time; medians where repeated). Targets at 6000x4000: "
        "fused/floor <= 1.5 at merge 0, opencv/fused >= 2 at merge 0 and 50.\n"
        "kept: fused, with the previous result still held by its window.\n");
    std::printf("%-10s %5s %10s %10s %10s %10s %10s %11s %12s\n", "size", "merge", "fused ms",
                "floor ms", "opencv ms", "kept ms", "step ms", "fused/floor", "opencv/fused");
    bool allMet = true;
    for (const Size& s : kSizes) {
        for (int m : kMerges) {
            double fu = rep.time(nameOf("fused", s, m));
            if (fu <= 0) continue;
            double fl = rep.time(nameOf("floor", s, -1));
            double cvt = rep.time(nameOf("opencv", s, m));
            double toFloor = fl > 0 ? fu / fl : NAN;
            double fromCv = cvt > 0 ? cvt / fu : NAN;
            std::string verdict;
            if (s.w == 6000 && s.h == 4000) {
                if (fl > 0 && cvt > 0) {
                    bool ok = fromCv >= 2.0 && (m != 0 || toFloor <= 1.5);
                    allMet &= ok;
                    verdict = ok ? "  targets met" : "  TARGET MISSED";
                } else {
                    verdict = "  (references not run)";
                }
            }
            std::printf("%-10s %5d %s %s %s %s %s %s %s%s\n", s.name().c_str(), m,
                        cell(fu, 10).c_str(), cell(fl, 10).c_str(), cell(cvt, 10).c_str(),
                        cell(rep.time(nameOf("fused_kept", s, m)), 10).c_str(),
                        cell(rep.time(nameOf("stepbystep", s, m)), 10).c_str(),
                        cell(toFloor, 11).c_str(), cell(fromCv, 12).c_str(), verdict.c_str());
        }
    }
    std::printf("\nSanity (not timed):\n");
    for (const Size& s : kSizes)
        for (int m : kMerges)
            if (rep.time(nameOf("fused", s, m)) > 0) printSanity(s, m);
    return allMet;
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool met = printSummary(reporter);
    benchmark::Shutdown();
    // The exit status says whether the targets were met, so a script can act on it.
    return met ? 0 : 3;
}
