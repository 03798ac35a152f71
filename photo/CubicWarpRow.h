// The plate's cubic warp over a band of rows (see CubicWarp.cpp). Included by CubicWarp.cpp
// (the baseline instruction set) and by CubicWarpAvx2.cpp (built for AVX2 and used where the
// processor has it). The functions have internal linkage, so that neither build's copy of one
// can stand in for the other's at link time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>

namespace zorvane::photo::detail {

inline constexpr int kCubicFractionBits = 5;
inline constexpr int kCubicFractions = 1 << kCubicFractionBits;
inline constexpr int kCubicMapBits = 10;
inline constexpr int kCubicMapScale = 1 << kCubicMapBits;
inline constexpr int kCubicWeightBits = 15;

struct CubicTable {
    /// For fraction (fy, fx) at [fy * kCubicFractions + fx]: the 4 x 4 weights, row by row, in
    /// fixed point with kCubicWeightBits fractional bits.
    std::int16_t w[kCubicFractions * kCubicFractions][16];
    /// The same, as the pairs that a multiply-add of 16-bit lanes takes: for row r, (w[4r],
    /// w[4r + 1]) at [2r] and (w[4r + 2], w[4r + 3]) at [2r + 1], each pair in one 32-bit word.
    std::int32_t pairs[kCubicFractions * kCubicFractions][8];
};

/// One warp: the source and the output (both CV_8UC4, of one size), the map, its weights, and
/// each column's step of the source position (stepX, stepY: one per output column).
struct CubicWarpJob {
    const cv::Mat* src;
    cv::Mat* out;
    const cv::Matx23d* m;
    const CubicTable* table;
    const int* stepX;
    const int* stepY;
};

/// Output rows [y0, y1) with AVX2 (CubicWarpAvx2.cpp); call only where the processor has it.
void warpCubicRowsAvx2(const CubicWarpJob& job, int y0, int y1);

namespace {

/// The plain sum of 16 taps: row r's pixels at rows[r] + columns[k] (byte offsets), weighed by
/// w[4 r + k], rounded and clamped into the four bytes at o. The SIMD kernels make the same.
inline void cubicTapSum(const uchar* const rows[4], const std::size_t columns[4],
                        const std::int16_t* w, uchar* o) {
    for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) sum += rows[r][columns[k] + c] * w[r * 4 + k];
        o[c] = cv::saturate_cast<uchar>((sum + (1 << (kCubicWeightBits - 1))) >> kCubicWeightBits);
    }
}

/// The pixel whose 4 x 4 neighbourhood at (sx, sy) leaves the picture: each tap from the
/// nearest pixel within it.
inline void cubicBorderPixel(const CubicWarpJob& job, int sx, int sy, int fraction, uchar* o) {
    const cv::Mat& src = *job.src;
    const uchar* rows[4];
    std::size_t columns[4];
    for (int i = 0; i < 4; ++i) {
        rows[i] = src.ptr<uchar>(std::clamp(sy + i, 0, src.rows - 1));
        columns[i] = 4 * std::size_t(std::clamp(sx + i, 0, src.cols - 1));
    }
    cubicTapSum(rows, columns, job.table->w[fraction], o);
}

/// The pixel whose taps all lie within the picture, `s` its top left one, with the plain sum.
inline void cubicPlainPixel(const uchar* s, std::size_t step, const std::int16_t* w, uchar* o) {
    const uchar* const rows[4] = {s, s + step, s + 2 * step, s + 3 * step};
    const std::size_t columns[4] = {0, 4, 8, 12};
    cubicTapSum(rows, columns, w, o);
}

/// Output rows [y0, y1): each pixel's source position as OpenCV's warp computes it, then
/// `inner(s, step, fraction, o)` where all 16 taps lie within the picture (s: the top left one;
/// it writes the four bytes at o), the border pixel elsewhere.
template <typename Inner>
void cubicRows(const CubicWarpJob& job, int y0, int y1, const Inner& inner) {
    const cv::Mat& src = *job.src;
    const cv::Matx23d& m = *job.m;
    const int W = src.cols, H = src.rows;
    const unsigned innerWidth = unsigned(std::max(W - 3, 0)),
                   innerHeight = unsigned(std::max(H - 3, 0));
    // The map's position is rounded at a 32nd of a pixel, not cut off.
    constexpr int kRound = kCubicMapScale / kCubicFractions / 2;
    constexpr int kCut = kCubicMapBits - kCubicFractionBits;
    for (int y = y0; y < y1; ++y) {
        const int rowX = cvRound((m(0, 1) * y + m(0, 2)) * kCubicMapScale) + kRound;
        const int rowY = cvRound((m(1, 1) * y + m(1, 2)) * kCubicMapScale) + kRound;
        uchar* o = job.out->ptr<uchar>(y);
        for (int x = 0; x < W; ++x) {
            const int X = (rowX + job.stepX[x]) >> kCut;
            const int Y = (rowY + job.stepY[x]) >> kCut;
            // A warp holds its whole-pixel positions as 16-bit integers.
            const int sx = std::clamp(X >> kCubicFractionBits, -32768, 32767) - 1;
            const int sy = std::clamp(Y >> kCubicFractionBits, -32768, 32767) - 1;
            const int fraction =
                (Y & (kCubicFractions - 1)) * kCubicFractions + (X & (kCubicFractions - 1));
            if (unsigned(sx) < innerWidth && unsigned(sy) < innerHeight)
                inner(src.data + std::size_t(sy) * src.step + 4 * std::size_t(sx), src.step,
                      fraction, o + 4 * x);
            else
                cubicBorderPixel(job, sx, sy, fraction, o + 4 * x);
        }
    }
}

}  // namespace

}  // namespace zorvane::photo::detail
