// Fuzz target: the photo mode's cut on small pairs built from the input: a plate (flat, a
// gradient, a seeded texture or a tile of the input's own pixels), a photo made of it with
// shapes of any colour and opacity over it, noise, an exposure change and a moved plate, and any
// settings the command line can give. Oracles: the run ends (Done, or Stopped when asked before
// it starts), every output value keeps its contract (sizes, alpha 0 is a zero pixel, the 8-bit
// alpha is the rounded 16-bit one), a second run with the colours premultiplied gives the same
// alpha and the straight colours times it, and a photo identical to its plate gives nothing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <opencv2/core/utility.hpp>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "PhotoCut.h"
#include "Raster.h"

namespace {

using namespace zorvane;
using zorvane::fuzz::FuzzInput;
using zorvane::photo::cutPhoto;
using zorvane::photo::PhotoResult;
using zorvane::photo::PhotoSettings;
using zorvane::photo::ShadowMode;

/// A small generator of its own, so that a few input bytes give a whole texture.
struct Lcg {
    std::uint32_t s;
    std::uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

std::uint8_t clampByte(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

/// Red, green, blue, read in that order: the order a call's arguments are evaluated in is the
/// compiler's, and an input must mean the same to the fuzzer's build and to the replay's.
Pixel colour(FuzzInput& in) {
    const std::uint8_t red = in.byte();
    const std::uint8_t green = in.byte();
    const std::uint8_t blue = in.byte();
    return makePixel(red, green, blue);
}

Raster makePlate(FuzzInput& in, int w, int h) {
    Raster r = Raster::uninitialized(w, h);
    switch (in.byte() % 4) {
        case 0: {
            const Pixel c = colour(in);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) r.at(x, y) = c;
            break;
        }
        case 1: {
            const Pixel a = colour(in), b = colour(in);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int t = (x + y) * 255 / std::max(1, w + h - 2);
                    auto mix = [&](int shift) {
                        const int ca = int((a >> shift) & 0xFF), cb = int((b >> shift) & 0xFF);
                        return clampByte(ca + (cb - ca) * t / 255);
                    };
                    r.at(x, y) = makePixel(mix(16), mix(8), mix(0));
                }
            break;
        }
        case 2: {
            // Blocks of a seeded random colour with a little grain: a textured wall.
            Lcg g{in.u32()};
            const int cell = in.intIn(1, 8), grain = in.intIn(0, 40);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    Lcg c{std::uint32_t((x / cell) * 7919 + (y / cell) * 104729) ^ g.s};
                    const std::uint32_t v = c.next();
                    const int n = grain ? int(g.next() % std::uint32_t(2 * grain + 1)) - grain : 0;
                    r.at(x, y) =
                        makePixel(clampByte(int(v & 0xFF) + n), clampByte(int((v >> 8) & 0xFF) + n),
                                  clampByte(int((v >> 16) & 0xFF) + n));
                }
            break;
        }
        default: {
            // A tile of the input's own pixels, repeated.
            const int tw = in.intIn(1, 6), th = in.intIn(1, 6);
            Pixel tile[36];
            for (int i = 0; i < tw * th; ++i) tile[i] = colour(in);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) r.at(x, y) = tile[(y % th) * tw + x % tw];
            break;
        }
    }
    return r;
}

/// `p` over `q` with opacity a (0..255), per channel.
Pixel over(Pixel p, Pixel q, int a) {
    auto ch = [&](int shift) {
        const int cp = int((p >> shift) & 0xFF), cq = int((q >> shift) & 0xFF);
        return clampByte((cp * a + cq * (255 - a) + 127) / 255);
    };
    return makePixel(ch(16), ch(8), ch(0));
}

Raster makePhoto(FuzzInput& in, const Raster& plate) {
    const int w = plate.width(), h = plate.height();
    Raster r = plate.clone();
    const int shapes = in.intIn(0, 6);
    for (int s = 0; s < shapes; ++s) {
        const int kind = in.byte() % 3;
        const Pixel c = colour(in);
        const int opacity = in.byte();
        const int x0 = in.intIn(0, w - 1), y0 = in.intIn(0, h - 1);
        const int sw = in.intIn(1, w), sh = in.intIn(1, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool inside = false;
                if (kind == 0) {
                    inside = x >= x0 && x < x0 + sw && y >= y0 && y < y0 + sh;
                } else if (kind == 1) {
                    const double dx = (x - x0) / double(sw), dy = (y - y0) / double(sh);
                    inside = dx * dx + dy * dy <= 1.0;
                } else {
                    // A strand: a line one pixel wide from (x0, y0) along (sw, sh).
                    const int dx = sw - w / 2, dy = sh - h / 2;
                    const long cross = long(x - x0) * dy - long(y - y0) * dx;
                    const long len2 = long(dx) * dx + long(dy) * dy;
                    const long along = long(x - x0) * dx + long(y - y0) * dy;
                    inside = len2 > 0 && cross * cross <= len2 && along >= 0 && along <= len2;
                }
                if (inside) r.at(x, y) = over(c, r.at(x, y), opacity);
            }
    }
    if (in.flag()) {
        // Noise, and an exposure change with a colour cast.
        Lcg g{in.u32()};
        const int amp = in.intIn(0, 24);
        const int gain[3] = {in.intIn(-40, 40), in.intIn(-40, 40), in.intIn(-40, 40)};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Pixel p = r.at(x, y);
                int c[3] = {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
                for (int k = 0; k < 3; ++k) {
                    const int n = amp ? int(g.next() % std::uint32_t(2 * amp + 1)) - amp : 0;
                    c[k] = c[k] * (256 + gain[k]) / 256 + n;
                }
                r.at(x, y) = makePixel(clampByte(c[0]), clampByte(c[1]), clampByte(c[2]));
            }
    }
    return r;
}

/// The plate moved by up to 2 pixels (the edge repeated), as a nudged camera gives it.
Raster moved(const Raster& plate, int dx, int dy) {
    const int w = plate.width(), h = plate.height();
    Raster r = Raster::uninitialized(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            r.at(x, y) = plate.at(std::clamp(x - dx, 0, w - 1), std::clamp(y - dy, 0, h - 1));
    return r;
}

void checkWellFormed(const PhotoResult& r, int w, int h, bool alpha16) {
    FUZZ_CHECK(r.status == PhotoResult::Status::Done, "status %d on %d x %d", int(r.status), w, h);
    FUZZ_CHECK(r.cutout.width() == w && r.cutout.height() == h, "cut-out %d x %d for %d x %d",
               r.cutout.width(), r.cutout.height(), w, h);
    FUZZ_CHECK(r.alpha16.size() == (alpha16 ? std::size_t(w) * std::size_t(h) : 0),
               "%zu 16-bit alphas for %d x %d", r.alpha16.size(), w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Pixel p = r.cutout.at(x, y);
            const int a8 = int(p >> 24);
            FUZZ_CHECK(a8 != 0 || p == 0, "pixel %08x of alpha 0 at %d,%d", unsigned(p), x, y);
            if (alpha16) {
                const int a16 = r.alpha16[std::size_t(y) * std::size_t(w) + std::size_t(x)];
                FUZZ_CHECK(std::abs(a8 - int(std::lround(a16 / 257.0))) <= 1,
                           "alpha %d against 16-bit %d at %d,%d", a8, a16, x, y);
            }
        }
}

}  // namespace

// One thread: the coverage counters of a fuzzing build are shared by every thread, and with the
// library's loops over rows on all cores each hot loop bounces their cache lines between them (an
// input of 74 x 74 took 23 s on 15 cores, 1.3 s on one).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::setNumThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int w = in.intIn(1, 64), h = in.intIn(1, 64);
    const Raster plateSeen = makePlate(in, w, h);
    const bool identical = in.byte() % 8 == 0;
    const Raster photo = identical ? plateSeen.clone() : makePhoto(in, plateSeen);
    Raster plate = plateSeen.clone();
    if (!identical && in.flag()) {
        const int dx = in.intIn(-2, 2);
        const int dy = in.intIn(-2, 2);
        plate = moved(plateSeen, dx, dy);
    }

    PhotoSettings s;
    switch (in.byte() % 4) {
        case 0:
            s.thresholdShift = 0;
            break;
        case 1:
            s.thresholdShift = in.intIn(-64, 64);
            break;
        case 2:
            s.thresholdShift = in.intIn(-640, 640) / 10.0;
            break;
        default:
            s.thresholdShift = in.flag() ? 64 : -64;
            break;
    }
    s.shadows = in.flag() ? ShadowMode::Keep : ShadowMode::Remove;
    s.alpha16 = in.flag();
    const bool stopFirst = in.byte() % 16 == 0;

    if (stopFirst) {
        const std::atomic<bool> stop{true};
        const PhotoResult r = cutPhoto(photo, plate, s, &stop);
        FUZZ_CHECK(r.status == PhotoResult::Status::Stopped, "status %d when stopped at once",
                   int(r.status));
        return 0;
    }

    const PhotoResult straight = cutPhoto(photo, plate, s);
    checkWellFormed(straight, w, h, s.alpha16);
    if (identical) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                FUZZ_CHECK(straight.cutout.at(x, y) == 0, "identical pictures: %08x at %d,%d",
                           unsigned(straight.cutout.at(x, y)), x, y);
    }

    PhotoSettings p = s;
    p.premultiplied = true;
    const PhotoResult pre = cutPhoto(photo, plate, p);
    checkWellFormed(pre, w, h, p.alpha16);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Pixel a = straight.cutout.at(x, y), b = pre.cutout.at(x, y);
            const unsigned alpha = a >> 24;
            FUZZ_CHECK((b >> 24) == alpha, "alpha %u, premultiplied %u at %d,%d", alpha, b >> 24, x,
                       y);
            for (int shift = 0; shift <= 16; shift += 8) {
                const unsigned c = (a >> shift) & 0xFF;
                const unsigned want = (c * alpha + 127) / 255;
                FUZZ_CHECK(((b >> shift) & 0xFF) == want,
                           "premultiplied %u, straight %u of alpha %u at %d,%d",
                           unsigned((b >> shift) & 0xFF), c, alpha, x, y);
            }
        }
    return 0;
}
