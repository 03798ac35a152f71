// The plate's cubic warp with AVX2 (this file only; see CMakeLists.txt): a pixel's row of four
// taps widened to 16 bits in one instruction and its two pairs of pixels multiplied and added in
// one, where the baseline build needs four and two.
#include <immintrin.h>

#include "CubicWarpRow.h"

namespace zorvane::photo::detail {

void warpCubicRowsAvx2(const CubicWarpJob& job, int y0, int y1) {
    // Within a row of four pixels (16 bytes, each blue, green, red, alpha) each channel's pixels
    // 0 and 1 side by side, then its pixels 2 and 3: the halves that the widening puts in the
    // low and the high lane.
    const __m128i pairUp = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    // The row's two weight pairs: the first over the low lane, the second over the high one.
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m128i half = _mm_set1_epi32(1 << (kCubicWeightBits - 1));
    cubicRows(job, y0, y1, [&](const uchar* s, std::size_t step, int fraction, uchar* o) {
        const std::int32_t* pairs = job.table->pairs[fraction];
        __m256i sum = _mm256_setzero_si256();
        for (int r = 0; r < 4; ++r) {
            const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + r * step));
            const __m256i taps = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(row, pairUp));
            const __m256i w = _mm256_permutevar8x32_epi32(
                _mm256_castsi128_si256(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs + 2 * r))),
                spread);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(taps, w));
        }
        __m128i total =
            _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        total = _mm_srai_epi32(_mm_add_epi32(total, half), kCubicWeightBits);
        const __m128i narrow = _mm_packs_epi32(total, total);
        const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(narrow, narrow));
        std::memcpy(o, &bytes, 4);
    });
}

}  // namespace zorvane::photo::detail
