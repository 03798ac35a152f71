// The plate's warp: a cubic resampling of a BGRA picture along an affine map, to the byte what
// OpenCV's warpAffine gives with INTER_CUBIC, the inverse map and the border repeated (the
// photo mode was measured and tuned with that), but with the four channels of a pixel summed
// together in SIMD registers (SSE2, or AVX2 where the processor has it: CubicWarpAvx2.cpp).
// OpenCV sums one channel and one tap at a time; on a 24-megapixel plate that took five times
// as long as the same warp's bilinear form.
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

#include "CubicWarpRow.h"
#include "Stages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvane::photo::detail {

namespace {

constexpr int kFractions = kCubicFractions;
constexpr int kWeightOne = 1 << kCubicWeightBits;

/// The one-dimensional cubic kernel's four taps at fraction x (0 <= x < 1), in float as OpenCV
/// evaluates it.
void cubicTaps(float x, float c[4]) {
    const float a = -0.75f;
    c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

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
inline __m128i rowSum(const uchar* p, std::int32_t w01, std::int32_t w23) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i first = _mm_unpacklo_epi8(v, zero);   // pixels 0 and 1, 16 bits a channel
    const __m128i second = _mm_unpackhi_epi8(v, zero);  // pixels 2 and 3
    const __m128i a = _mm_unpacklo_epi16(first, _mm_srli_si128(first, 8));
    const __m128i b = _mm_unpacklo_epi16(second, _mm_srli_si128(second, 8));
    return _mm_add_epi32(_mm_madd_epi16(a, _mm_set1_epi32(w01)),
                         _mm_madd_epi16(b, _mm_set1_epi32(w23)));
}

/// One pixel whose taps all lie within the picture, `s` its top left tap.
inline void innerPixel(const uchar* s, std::size_t step, const std::int32_t* pairs, uchar* o) {
    __m128i sum = rowSum(s, pairs[0], pairs[1]);
    sum = _mm_add_epi32(sum, rowSum(s + step, pairs[2], pairs[3]));
    sum = _mm_add_epi32(sum, rowSum(s + 2 * step, pairs[4], pairs[5]));
    sum = _mm_add_epi32(sum, rowSum(s + 3 * step, pairs[6], pairs[7]));
    sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kCubicWeightBits - 1))),
                         kCubicWeightBits);
    const __m128i narrow = _mm_packs_epi32(sum, sum);
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(narrow, narrow));
    std::memcpy(o, &bytes, 4);
}
#endif

}  // namespace

void warpCubicBgra(const cv::Mat& src, const cv::Matx23d& m, cv::Mat& out, bool wide) {
    CV_Assert(src.type() == CV_8UC4 && src.data != out.data);
    out.create(src.size(), CV_8UC4);
    const int W = src.cols;
    // Each column's step of the source position, in the map's fixed point.
    std::vector<int> stepX(static_cast<std::size_t>(W)), stepY(static_cast<std::size_t>(W));
    for (int x = 0; x < W; ++x) {
        stepX[std::size_t(x)] = cvRound(m(0, 0) * x * kCubicMapScale);
        stepY[std::size_t(x)] = cvRound(m(1, 0) * x * kCubicMapScale);
    }
    const CubicWarpJob job{&src, &out, &m, &cubicTable(), stepX.data(), stepY.data()};
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    const bool avx2 = wide && hasAvx2;
    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& rows) {
        if (avx2) {
            warpCubicRowsAvx2(job, rows.start, rows.end);
            return;
        }
        cubicRows(job, rows.start, rows.end,
                  [&](const uchar* s, std::size_t step, int fraction, uchar* o) {
#if defined(__SSE2__)
                      innerPixel(s, step, job.table->pairs[fraction], o);
#else
                      cubicPlainPixel(s, step, job.table->w[fraction], o);
#endif
                  });
    });
}

}  // namespace zorvane::photo::detail
