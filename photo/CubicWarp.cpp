// The plate's warp: a cubic resampling of a BGRA picture along an affine map, to the byte what
// OpenCV's warpAffine gives with INTER_CUBIC, the inverse map and the border repeated (the
// photo mode was measured and tuned with that), but with the four channels of a pixel summed
// together in SIMD registers. OpenCV sums one channel and one tap at a time; on a 24-megapixel
// plate that took five times as long as the same warp's bilinear form.
//
// How OpenCV computes it, which is what makes the bytes the same: each output pixel's source
// position in fixed point with 10 fractional bits (each row's start rounded from the map in
// double, each column's step too), cut to 5 bits: a whole pixel and one of 32 x 32 fractional
// positions. Each position has a 4 x 4 table of weights in fixed point with 15 fractional bits,
// the products of two one-dimensional cubic kernels (a = -0.75) made in float and rounded, the
// rounding's sum error put on one weight of the kernel's centre. The sum of the 16 weighted
// pixels is rounded and clamped to 0..255. A pixel whose 4 x 4 neighbourhood leaves the picture
// takes the nearest pixel within it for each tap that does.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "Stages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvane::photo::detail {

namespace {

constexpr int kFractionBits = 5;
constexpr int kFractions = 1 << kFractionBits;
constexpr int kMapBits = 10;
constexpr int kMapScale = 1 << kMapBits;
constexpr int kWeightBits = 15;
constexpr int kWeightOne = 1 << kWeightBits;

/// The one-dimensional cubic kernel's four taps at fraction x (0 <= x < 1), in float as OpenCV
/// evaluates it.
void cubicTaps(float x, float c[4]) {
    const float a = -0.75f;
    c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

struct CubicTable {
    /// For fraction (fy, fx) at [fy * kFractions + fx]: the 4 x 4 weights, row by row.
    std::int16_t w[kFractions * kFractions][16];
    /// The same, as the pairs that a multiply-add of 16-bit lanes takes: for row r, (w[4r],
    /// w[4r + 1]) at [2r] and (w[4r + 2], w[4r + 3]) at [2r + 1], each pair in one 32-bit word.
    std::int32_t pairs[kFractions * kFractions][8];
};

const CubicTable& cubicTable() {
    static const CubicTable table = [] {
        CubicTable t{};
        float taps[kFractions][4];
        for (int i = 0; i < kFractions; ++i) cubicTaps(float(i) * (1.0f / kFractions), taps[i]);
        for (int fy = 0; fy < kFractions; ++fy)
            for (int fx = 0; fx < kFractions; ++fx) {
                std::int16_t* w = t.w[fy * kFractions + fx];
                int sum = 0;
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c) {
                        const float v = taps[fy][r] * taps[fx][c] * float(kWeightOne);
                        const long rounded = std::lrint(v);  // to nearest, a half to even
                        w[r * 4 + c] = std::int16_t(std::clamp(rounded, -32768L, 32767L));
                        sum += w[r * 4 + c];
                    }
                if (sum != kWeightOne) {
                    // The error goes on the largest (sum too small) or the smallest (too large)
                    // of the weights of rows and columns 2 and 3, the first found of equals.
                    int lo = 2 * 4 + 2, hi = 2 * 4 + 2;
                    for (int r = 2; r < 4; ++r)
                        for (int c = 2; c < 4; ++c) {
                            const int k = r * 4 + c;
                            if (w[k] < w[lo])
                                lo = k;
                            else if (w[k] > w[hi])
                                hi = k;
                        }
                    const int diff = sum - kWeightOne;
                    if (diff < 0)
                        w[hi] = std::int16_t(w[hi] - diff);
                    else
                        w[lo] = std::int16_t(w[lo] - diff);
                }
                std::int32_t* p = t.pairs[fy * kFractions + fx];
                for (int k = 0; k < 8; ++k)
                    p[k] = std::int32_t(std::uint32_t(std::uint16_t(w[2 * k])) |
                                        (std::uint32_t(std::uint16_t(w[2 * k + 1])) << 16));
            }
        return t;
    }();
    return table;
}

#if defined(__SSE2__)
/// The four channels' weighted sum over one row of four pixels (16 bytes at `p`): each
/// channel's pixels 0 and 1 and pixels 2 and 3 side by side, multiplied and added in pairs.
inline __m128i rowSum(const uchar* p, __m128i w01, __m128i w23) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i first = _mm_unpacklo_epi8(v, zero);   // pixels 0 and 1, 16 bits a channel
    const __m128i second = _mm_unpackhi_epi8(v, zero);  // pixels 2 and 3
    const __m128i a = _mm_unpacklo_epi16(first, _mm_srli_si128(first, 8));
    const __m128i b = _mm_unpacklo_epi16(second, _mm_srli_si128(second, 8));
    return _mm_add_epi32(_mm_madd_epi16(a, w01), _mm_madd_epi16(b, w23));
}

#endif

/// A saturating cast to a 16-bit integer, as a warp's coordinates are held.
inline int toShort(int v) { return std::clamp(v, -32768, 32767); }

}  // namespace

void warpCubicBgra(const cv::Mat& src, const cv::Matx23d& m, cv::Mat& out) {
    CV_Assert(src.type() == CV_8UC4 && src.data != out.data);
    out.create(src.size(), CV_8UC4);
    const int W = src.cols, H = src.rows;
    const CubicTable& table = cubicTable();
    // Each column's step of the source position, in the map's fixed point.
    std::vector<int> stepX(static_cast<std::size_t>(W)), stepY(static_cast<std::size_t>(W));
    for (int x = 0; x < W; ++x) {
        stepX[std::size_t(x)] = cvRound(m(0, 0) * x * kMapScale);
        stepY[std::size_t(x)] = cvRound(m(1, 0) * x * kMapScale);
    }
    // The map's position is rounded at a 32nd of a pixel, not cut off.
    constexpr int kRound = kMapScale / kFractions / 2;
    const std::size_t srcStep = src.step;
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const int x0 = cvRound((m(0, 1) * y + m(0, 2)) * kMapScale) + kRound;
            const int y0 = cvRound((m(1, 1) * y + m(1, 2)) * kMapScale) + kRound;
            uchar* o = out.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                const int X = (x0 + stepX[std::size_t(x)]) >> (kMapBits - kFractionBits);
                const int Y = (y0 + stepY[std::size_t(x)]) >> (kMapBits - kFractionBits);
                const int sx = toShort(X >> kFractionBits) - 1;
                const int sy = toShort(Y >> kFractionBits) - 1;
                const int fraction = (Y & (kFractions - 1)) * kFractions + (X & (kFractions - 1));
#if defined(__SSE2__)
                if (unsigned(sx) < unsigned(std::max(W - 3, 0)) &&
                    unsigned(sy) < unsigned(std::max(H - 3, 0))) {
                    const std::int32_t* pairs = table.pairs[fraction];
                    const uchar* s = src.data + std::size_t(sy) * srcStep + 4 * std::size_t(sx);
                    __m128i sum = rowSum(s, _mm_set1_epi32(pairs[0]), _mm_set1_epi32(pairs[1]));
                    sum = _mm_add_epi32(sum, rowSum(s + srcStep, _mm_set1_epi32(pairs[2]),
                                                    _mm_set1_epi32(pairs[3])));
                    sum = _mm_add_epi32(sum, rowSum(s + 2 * srcStep, _mm_set1_epi32(pairs[4]),
                                                    _mm_set1_epi32(pairs[5])));
                    sum = _mm_add_epi32(sum, rowSum(s + 3 * srcStep, _mm_set1_epi32(pairs[6]),
                                                    _mm_set1_epi32(pairs[7])));
                    sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))),
                                         kWeightBits);
                    const __m128i narrow = _mm_packs_epi32(sum, sum);
                    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(narrow, narrow));
                    std::memcpy(o + 4 * x, &bytes, 4);
                    continue;
                }
#endif
                // Near the border (or without SSE2 anywhere): each tap from the nearest pixel
                // within the picture.
                const std::int16_t* w = table.w[fraction];
                int xs[4], ys[4];
                for (int i = 0; i < 4; ++i) {
                    xs[i] = std::clamp(sx + i, 0, W - 1);
                    ys[i] = std::clamp(sy + i, 0, H - 1);
                }
                for (int c = 0; c < 4; ++c) {
                    int sum = 0;
                    for (int r = 0; r < 4; ++r) {
                        const uchar* row = src.ptr<uchar>(ys[r]);
                        for (int k = 0; k < 4; ++k) sum += row[4 * xs[k] + c] * w[r * 4 + k];
                    }
                    o[4 * x + c] =
                        cv::saturate_cast<uchar>((sum + (1 << (kWeightBits - 1))) >> kWeightBits);
                }
            }
        }
    });
}

}  // namespace zorvane::photo::detail
