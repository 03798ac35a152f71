// The key's per-pixel tests over one row (see Key.cpp), several pixels at a time. Included by
// Key.cpp (four lanes, the baseline instruction set) and by KeyAvx2.cpp (eight lanes, built for
// AVX2 and used where the processor has it). The code has internal linkage, so that neither
// build's copy of a function can stand in for the other's at link time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "Stages.h"

namespace zorvane::photo::detail {

// photo b g r, plate b g r, photo . plate, plate . plate, plate gradient x 8, photo . photo
constexpr int kSums = 10;
constexpr float kGradientScale = 8.0f;
/// How much more than the noise a window may differ from the darkened plate and still be a
/// shadow (in variance: 2.25 = 1.5 sigma).
constexpr float kShadowFit = 2.25f;
constexpr float kShadowDrift = 0.04f;
/// Where the faint shade field knows a shadow, a pixel may also be the plate darkened by its own
/// factor, up to this far from the field's: the field is made over 8 x 8 cells and smoothed over
/// three, and across a soft shadow's edge the darkening changes by about this much over that
/// span. Between strands no window is the darkened plate alone, and a gap's pixel differs from
/// the plate darkened by the field's factor by a level or more where the noise is under one.
constexpr float kOwnShadeSlack = 0.1f;
/// Where the pixel's own factor is known to this share (its noise under this share of the
/// plate's size), the window tests take it as well: at a sharp shadow's edge the darkening
/// changes within a window faster than the field follows, and the window tests alone would find
/// figure there that no pixel shows. A noisier factor would let a part a few levels darker than
/// the plate pass for shadow.
constexpr float kOwnShadePrecision = 0.01f;

constexpr int kWideSums = 7;  // photo b g r, plate b g r, plate gradient x 8

struct Weights {
    float var[3];                       // sigma^2
    float varMean[3];                   // sigmaMean^2
    float varWide[3];                   // sigmaWide^2
    float edge2, edgeMean2, edgeWide2;  // the edge gains squared
    float ringGain;
};

/// One row's inputs to the tests, as float arrays along the row (structure of arrays): array k
/// starts at base + k * stride + 1. The plate's three rows are padded by one pixel at either end
/// with the edge pixel: the 3 x 3 neighbourhood of an edge pixel then holds its clipped
/// neighbourhood's values again, and a minimum does not change for a repeated value. Every array
/// has room for a whole group of kMaxLanes pixels past the row's end; what is computed there is
/// not stored.
struct RowView {
    float* base;
    int stride, width;
};

namespace arrays {
inline constexpr int kMaxLanes = 8;
inline constexpr int kSum = 0;                    // kSums window sums
inline constexpr int kWide = kSum + kSums;        // kWideSums wide window sums
inline constexpr int kCount = kWide + kWideSums;  // pixels in the window, then the wide one
inline constexpr int kPhoto = kCount + 2;         // photo b g r
inline constexpr int kPlate = kPhoto + 3;         // plate rows y - 1, y, y + 1, each b g r
inline constexpr int kGradient = kPlate + 9;      // the plate's gradient, levels per pixel
inline constexpr int kRinging = kGradient + 1;    // the ringing allowance, levels
inline constexpr int kField = kRinging + 1;       // the shade field's factor
inline constexpr int kFaintField = kField + 1;    // the faint shade field's factor
inline constexpr int kShade = kFaintField + 1;    // out: the chosen darkening factor
inline constexpr int kArrays = kShade + 1;
}  // namespace arrays

/// testRow<8, ...> built for AVX2 (KeyAvx2.cpp); call only where the processor has it.
void testRowAvx2(const RowView& in, const Weights& w, bool shadow, uchar* pixelOut, uchar* meanOut,
                 uchar* directOut, bool keepShadow);

// Everything below is compiled once per instruction set: internal linkage keeps the builds apart.
namespace {

/// The first pixel of array `k` of a row's inputs.
inline float* rowAt(const RowView& in, int k) {
    return in.base + std::size_t(k) * std::size_t(in.stride) + 1;
}

// L pixels at a time. Each lane does what one pixel's scalar code would, operation for
// operation (no fused multiply-add, no reordering), so the key is the same whatever the lanes.
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef std::int32_t Int8 __attribute__((vector_size(32)));

/// L lanes of floats (V) and of their comparisons (M, all bits set where true).
template <class Vector, class Mask, int L>
struct LaneOps {
    using V = Vector;
    using M = Mask;
    static V load(const float* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static V splat(float f) { return V{} + f; }
    static V maxOf(V a, V b) { return a < b ? b : a; }
    static V minOf(V a, V b) { return b < a ? b : a; }
    /// Whether any lane of `m` is true.
    static bool any(M m) {
        std::int32_t all = 0;
        for (int l = 0; l < L; ++l) all |= m[l];
        return all != 0;
    }
    static V sqrtOf(V v) {
#if defined(__AVX__)
        if constexpr (L == 8) return V(_mm256_sqrt_ps(__m256(v)));
#endif
#if defined(__SSE2__)
        if constexpr (L == 4) return V(_mm_sqrt_ps(__m128(v)));
#endif
        for (int l = 0; l < L; ++l) v[l] = std::sqrt(v[l]);
        return v;
    }
    /// The scores (distance x kScoreScale, rounded, at most 255) of the first `count` lanes.
    static void storeScores(V distance, uchar* out, int count) {
        const V v = distance * kScoreScale + 0.5f;
        const M bytes = __builtin_convertvector(v < 255.0f ? v : splat(255.0f), M);
        for (int l = 0; l < count; ++l) out[l] = uchar(bytes[l]);
    }
};

template <int L>
struct LaneSet;
template <>
struct LaneSet<4> : LaneOps<Float4, Int4, 4> {};
template <>
struct LaneSet<8> : LaneOps<Float8, Int8, 8> {};

/// The tests of one row, every pixel independent of the others, L at a time: the pixel and mean
/// scores into `pixelOut` and `meanOut`; with kKeepShadow the chosen darkening factor into `in`'s
/// kShade row and the mean score without the shadow allowance into `directOut`.
template <int L, bool kKeepShadow>
void testRow(const RowView& in, const Weights& w, bool shadow, uchar* pixelOut, uchar* meanOut,
             uchar* directOut) {
    const int W = in.width;
    const float* sum[kSums];
    for (int k = 0; k < kSums; ++k) sum[k] = rowAt(in, arrays::kSum + k);
    const float* wide[kWideSums];
    for (int k = 0; k < kWideSums; ++k) wide[k] = rowAt(in, arrays::kWide + k);
    const float* count = rowAt(in, arrays::kCount);
    const float* countWide = rowAt(in, arrays::kCount + 1);
    const float* I0 = rowAt(in, arrays::kPhoto);
    const float* I1 = rowAt(in, arrays::kPhoto + 1);
    const float* I2 = rowAt(in, arrays::kPhoto + 2);
    const float* B[3][3];
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) B[row][c] = rowAt(in, arrays::kPlate + 3 * row + c);
    const float* gradient = rowAt(in, arrays::kGradient);
    const float* ringingRow = rowAt(in, arrays::kRinging);
    const float* field = rowAt(in, arrays::kField);
    const float* faintField = rowAt(in, arrays::kFaintField);
    float* shadeOut = rowAt(in, arrays::kShade);
    const float noiseVarSum = w.var[0] + w.var[1] + w.var[2];
    using Ops = LaneSet<L>;
    using Lanes = typename Ops::V;
    using LaneMask = typename Ops::M;
    const auto load = Ops::load;
    const auto splat = Ops::splat;
    const auto maxOf = Ops::maxOf;
    const auto minOf = Ops::minOf;
    const auto sqrtOf = Ops::sqrtOf;
    const auto storeScores = Ops::storeScores;
    const LaneMask shadowOn = LaneMask{} - (shadow ? 1 : 0);
    const Lanes one = splat(1.0f), zero = splat(0.0f);

    for (int x = 0; x < W; x += L) {
        const int lanes = W - x < L ? W - x : L;
        const Lanes n = load(count + x), nWide = load(countWide + x);
        const Lanes s0 = load(sum[0] + x), s1 = load(sum[1] + x), s2 = load(sum[2] + x),
                    s3 = load(sum[3] + x), s4 = load(sum[4] + x), s5 = load(sum[5] + x),
                    s6 = load(sum[6] + x), s7 = load(sum[7] + x), s8 = load(sum[8] + x),
                    s9 = load(sum[9] + x);
        const Lanes wd0 = load(wide[0] + x), wd1 = load(wide[1] + x), wd2 = load(wide[2] + x),
                    wd3 = load(wide[3] + x), wd4 = load(wide[4] + x), wd5 = load(wide[5] + x),
                    wd6 = load(wide[6] + x);
        const Lanes i0 = load(I0 + x), i1 = load(I1 + x), i2 = load(I2 + x);
        // This pixel's noise: the camera's, what detail in the plate adds, and ringing.
        const Lanes g = load(gradient + x);
        const Lanes gMean = s8 / (n * kGradientScale);
        const Lanes ringing = load(ringingRow + x);
        const Lanes extra = w.edge2 * g * g + ringing * ringing;
        const Lanes extraMean = w.edgeMean2 * gMean * gMean + ringing * ringing * (1.0f / 9.0f);
        const Lanes gWide = wd6 / (nWide * kGradientScale);
        const Lanes extraWide = w.edgeWide2 * gWide * gWide + ringing * ringing * (1.0f / 25.0f);
        // Inverse variances: every test compares squares, so no square root is needed.
        const Lanes wp0 = 1.0f / (w.var[0] + extra), wp1 = 1.0f / (w.var[1] + extra),
                    wp2 = 1.0f / (w.var[2] + extra);
        const Lanes wm0 = 1.0f / (w.varMean[0] + extraMean),
                    wm1 = 1.0f / (w.varMean[1] + extraMean),
                    wm2 = 1.0f / (w.varMean[2] + extraMean);
        const Lanes ww0 = 1.0f / (w.varWide[0] + extraWide),
                    ww1 = 1.0f / (w.varWide[1] + extraWide),
                    ww2 = 1.0f / (w.varWide[2] + extraWide);

        // The window's darkening factor (least squares). A shadow darkens the plate and leaves
        // its texture: the whole window must be the darkened plate within the noise, or a figure
        // of a darker shade of the plate's colours would pass for one. A soft shadow's edge
        // changes the darkening across the window: that much of the plate's own brightness is
        // allowed on top.
        const Lanes sFit = minOf(maxOf(s6 / (s7 > 0.0f ? s7 : one), splat(kMinShade)), one);
        const Lanes residual = (s9 - 2 * sFit * s6 + sFit * sFit * s7) / n;
        const Lanes noiseVar = noiseVarSum + 3 * extra;
        const Lanes drift = kShadowDrift * kShadowDrift * sFit * sFit * s7 / n;
        const LaneMask fits = shadowOn & (s7 > 0.0f) & (residual <= kShadowFit * noiseVar + drift);
        const Lanes s = fits ? sFit : one;

        // Both tests are made against the plate as it is and against the darkened plate, and
        // the better fit counts: the darkening factor of a window that holds figure pixels is
        // biased, and must not make the background beside a figure differ. The third variant:
        // the shade field's factor, known between strands too. A variant whose factor is 1 is
        // the first one again.
        // Returns the variant's mean and pixel distances squared (in noise units).
        auto variant = [&](Lanes f, Lanes & meanD2, Lanes & best) __attribute__((always_inline)) {
            // A window test counts at a pixel only when the pixel's own difference points the
            // window mean's way and carries at least half of it: beside a figure's edge the
            // window holds figure pixels, the pixel does not. The wide window's part is too
            // faint for one pixel to show; there the 7 x 7 mean must carry half of it instead
            // (beside an edge it holds no figure beyond 3 pixels).
            const Lanes small0 = (s0 - f * s3) / n, small1 = (s1 - f * s4) / n,
                        small2 = (s2 - f * s5) / n;
            const Lanes large0 = (wd0 - f * wd3) / nWide, large1 = (wd1 - f * wd4) / nWide,
                        large2 = (wd2 - f * wd5) / nWide;
            const Lanes t2Small =
                small0 * small0 * wm0 + small1 * small1 * wm1 + small2 * small2 * wm2;
            const Lanes t2Large =
                large0 * large0 * ww0 + large1 * large1 * ww1 + large2 * large2 * ww2;
            // `by` along `of`, in levels scaled to pixel noise, against `of`'s size:
            // dot / size >= max(least, size / 2), with dot and size2 in noise units.
            auto dotOf = [&](Lanes b0, Lanes b1, Lanes b2, Lanes o0, Lanes o1, Lanes o2)
                __attribute__((always_inline)) {
                return b0 * o0 * wp0 + b1 * o1 * wp1 + b2 * o2 * wp2;
            };
            const Lanes own0 = i0 - f * load(B[1][0] + x), own1 = i1 - f * load(B[1][1] + x),
                        own2 = i2 - f * load(B[1][2] + x);
            const Lanes sizeSmall = dotOf(small0, small1, small2, small0, small1, small2);
            const Lanes sizeLarge = dotOf(large0, large1, large2, large0, large1, large2);
            const Lanes ownSmall = dotOf(own0, own1, own2, small0, small1, small2);
            const Lanes ownLarge = dotOf(own0, own1, own2, large0, large1, large2);
            const Lanes smallLarge = dotOf(small0, small1, small2, large0, large1, large2);
            // The least share 0.5 (above size / 2 only for a size below 1).
            const LaneMask ownCarriesSmall =
                (sizeSmall > 0.0f) & (ownSmall >= 0.5f * sizeSmall) &
                ((sizeSmall >= 1.0f) | (ownSmall >= 0.5f * sqrtOf(sizeSmall)));
            const LaneMask largeCarried = (sizeLarge > 0.0f) & (smallLarge >= 0.5f * sizeLarge) &
                                          (ownLarge >= 0.5f * sizeLarge);
            meanD2 = maxOf(ownCarriesSmall ? t2Small : zero, largeCarried ? t2Large : zero);

            // The pixel test against the closest plate colour of the 3 x 3 neighbourhood.
            auto distance2 = [&](int row, int dx) __attribute__((always_inline)) {
                const Lanes e0 = i0 - f * load(B[row][0] + x + dx);
                const Lanes e1 = i1 - f * load(B[row][1] + x + dx);
                const Lanes e2 = i2 - f * load(B[row][2] + x + dx);
                return e0 * e0 * wp0 + e1 * e1 * wp1 + e2 * e2 * wp2;
            };
            const Lanes m0 = minOf(distance2(0, -1), distance2(0, 0));
            const Lanes m1 = minOf(distance2(0, 1), distance2(1, -1));
            const Lanes m2 = minOf(distance2(1, 0), distance2(1, 1));
            const Lanes m3 = minOf(distance2(2, -1), distance2(2, 0));
            best = minOf(minOf(minOf(m0, m1), minOf(m2, m3)), distance2(2, 1));
        };
        Lanes meanBest, pixelBest, shadeBest = one;
        variant(one, meanBest, pixelBest);
        auto consider = [&](Lanes f) __attribute__((always_inline)) {
            Lanes meanD2, best;
            variant(f, meanD2, best);
            const LaneMask counts = f < 1.0f;
            const LaneMask better = counts & (meanD2 < meanBest);
            meanBest = better ? meanD2 : meanBest;
            shadeBest = better ? f : shadeBest;
            pixelBest = (counts & (best < pixelBest)) ? best : pixelBest;
        };
        // A variant whose factor is 1 in every lane changes nothing: most of a picture is in
        // no shadow, and the shade field is 1 there.
        if (Ops::any(s < 1.0f)) consider(s);
        const Lanes fieldFactor = load(field + x);
        if (Ops::any(fieldFactor < 1.0f)) consider(fieldFactor);
        const Lanes faintFactor = load(faintField + x);
        if (Ops::any(faintFactor < 1.0f)) {
            // The pixel test against the plate darkened by the pixel's own factor (least
            // squares against the plate pixel), kept near the faint field's: a strand of another
            // hue still differs, as the distance is the part of the difference across the
            // plate's colour. The window tests take it only where it is precise.
            const Lanes b0 = load(B[1][0] + x), b1 = load(B[1][1] + x), b2 = load(B[1][2] + x);
            const Lanes bb = b0 * b0 + b1 * b1 + b2 * b2;
            const Lanes own = (i0 * b0 + i1 * b1 + i2 * b2) / maxOf(bb, one);
            const Lanes f = minOf(
                maxOf(minOf(maxOf(own, faintFactor - kOwnShadeSlack), faintFactor + kOwnShadeSlack),
                      splat(kMinShade)),
                one);
            const LaneMask shaded = faintFactor < 1.0f;
            const LaneMask precise =
                shaded & (noiseVarSum <= kOwnShadePrecision * kOwnShadePrecision * bb);
            Lanes meanD2, best;
            variant(f, meanD2, best);
            const LaneMask better = precise & (f < 1.0f) & (meanD2 < meanBest);
            meanBest = better ? meanD2 : meanBest;
            shadeBest = better ? f : shadeBest;
            pixelBest = (shaded & (best < pixelBest)) ? best : pixelBest;
        }
        storeScores(sqrtOf(meanBest / 3.0f), meanOut + x, lanes);
        storeScores(sqrtOf(pixelBest / 3.0f), pixelOut + x, lanes);
        if constexpr (kKeepShadow) {
            std::memcpy(shadeOut + x, &shadeBest, sizeof shadeBest);
            const Lanes e0 = (s0 - s3) / n, e1 = (s1 - s4) / n, e2 = (s2 - s5) / n;
            const Lanes md = e0 * e0 * wm0 + e1 * e1 * wm1 + e2 * e2 * wm2;
            storeScores(sqrtOf(md / 3.0f), directOut + x, lanes);
        }
    }
}

}  // namespace

/// testRow<8, kKeepShadow> built for AVX2 (KeyAvx2.cpp); call only where the processor has it.
void testRowAvx2(const RowView& in, const Weights& w, bool shadow, uchar* pixelOut, uchar* meanOut,
                 uchar* directOut, bool keepShadow);

}  // namespace zorvane::photo::detail
