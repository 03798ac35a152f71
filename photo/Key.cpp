// Stage 4: the key. Two pieces of evidence per pixel, both in units of the measured noise:
// - the pixel test: the distance of the photo's colour to the closest plate colour in the 3 x 3
//   neighbourhood (what alignment leaves, a fraction of a pixel, then costs nothing at the
//   plate's edges);
// - the mean test: the distance between the 7 x 7 means of photo and plate, which finds a part
//   only a few levels off the background, something no single pixel can tell from noise.
// With the shadow allowance both compare the photo with s * plate, s the window's darkening
// factor (least squares, clamped to [kMinShade, 1]), so a same-hue darkening is agreement; where
// the shade field knows a shadow, also with its factor, and the pixel test with the pixel's own
// factor near it (between strands no window is the shadowed plate alone).
//
// This is the hot path: one pass over the image in bands of rows (parallel), the window sums
// kept as running column sums, no full-size temporaries; per row the sums and the row's pixels
// go into float arrays, over which the tests (KeyRow.h) run four or eight pixels at a time.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "KeyRow.h"
#include "Stages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorvane::photo::detail {

namespace {

constexpr int kBandRows = 64;
/// Column sums over the window's rows, one array per sum (kSums of them, then kWideSums for the
/// wide window), each padded with kWideRadius zeros at either end: a window's sum along the row
/// is then the same expression at the row's ends as inside it, the zeros standing for the pixels
/// beyond the picture. Every sum is exact in 32 bits: the largest, a window's sum of products,
/// is at most 7 x 7 x 3 x 255^2, about 2^23.
struct ColumnSums {
    explicit ColumnSums(int width)
        : stride(width + 2 * kWideRadius),
          storage(std::size_t(kSums + kWideSums) * std::size_t(stride), 0) {}
    std::int32_t* sum(int k) {
        return storage.data() + std::size_t(k) * std::size_t(stride) + kWideRadius;
    }
    std::int32_t* wide(int k) { return sum(kSums + k); }
    void clear() { std::fill(storage.begin(), storage.end(), 0); }
    int stride;
    std::vector<std::int32_t> storage;
};

/// The row loops of the two functions below, on pointers that do not alias (so that the
/// compiler runs them several pixels at a time).
template <int kSign>
void addWideRow(const uchar* __restrict photo, const uchar* __restrict plate,
                const std::uint16_t* __restrict grad, int width, std::int32_t* __restrict pb,
                std::int32_t* __restrict pg, std::int32_t* __restrict pr,
                std::int32_t* __restrict bb, std::int32_t* __restrict bg,
                std::int32_t* __restrict br, std::int32_t* __restrict g) {
    for (int x = 0; x < width; ++x) {
        pb[x] += kSign * int(photo[4 * x]);
        pg[x] += kSign * int(photo[4 * x + 1]);
        pr[x] += kSign * int(photo[4 * x + 2]);
        bb[x] += kSign * int(plate[4 * x]);
        bg[x] += kSign * int(plate[4 * x + 1]);
        br[x] += kSign * int(plate[4 * x + 2]);
        g[x] += kSign * int(grad[x]);
    }
}

template <int kSign>
void addRow(const uchar* __restrict photo, const uchar* __restrict plate,
            const std::uint16_t* __restrict grad, int width, std::int32_t* __restrict c0,
            std::int32_t* __restrict c1, std::int32_t* __restrict c2, std::int32_t* __restrict c3,
            std::int32_t* __restrict c4, std::int32_t* __restrict c5, std::int32_t* __restrict c6,
            std::int32_t* __restrict c7, std::int32_t* __restrict c8, std::int32_t* __restrict c9) {
    for (int x = 0; x < width; ++x) {
        const int ib = photo[4 * x], ig = photo[4 * x + 1], ir = photo[4 * x + 2];
        const int bb = plate[4 * x], bg = plate[4 * x + 1], br = plate[4 * x + 2];
        c0[x] += kSign * ib;
        c1[x] += kSign * ig;
        c2[x] += kSign * ir;
        c3[x] += kSign * bb;
        c4[x] += kSign * bg;
        c5[x] += kSign * br;
        c6[x] += kSign * (ib * bb + ig * bg + ir * br);
        c7[x] += kSign * (bb * bb + bg * bg + br * br);
        c8[x] += kSign * int(grad[x]);
        c9[x] += kSign * (ib * ib + ig * ig + ir * ir);
    }
}

/// Adds (kSign +1) or removes (-1) row y of both images to the wide window's column sums.
template <int kSign>
void accumulateWide(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& gradient, int y,
                    ColumnSums& c) {
    addWideRow<kSign>(photo.ptr<uchar>(y), plate.ptr<uchar>(y), gradient.ptr<std::uint16_t>(y),
                      photo.cols, c.wide(0), c.wide(1), c.wide(2), c.wide(3), c.wide(4), c.wide(5),
                      c.wide(6));
}

/// Adds (kSign +1) or removes (-1) row y of both images to the window's column sums.
template <int kSign>
void accumulateRow(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& gradient, int y,
                   ColumnSums& c) {
    addRow<kSign>(photo.ptr<uchar>(y), plate.ptr<uchar>(y), gradient.ptr<std::uint16_t>(y),
                  photo.cols, c.sum(0), c.sum(1), c.sum(2), c.sum(3), c.sum(4), c.sum(5), c.sum(6),
                  c.sum(7), c.sum(8), c.sum(9));
}

/// out[x] = the sum of in[x - radius .. x + radius] (zeros beyond the row), as a float.
template <int kRadius>
void windowAlongRow(const std::int32_t* in, int width, float* out) {
    for (int x = 0; x < width; ++x) {
        std::int32_t v = 0;
        for (int d = -kRadius; d <= kRadius; ++d) v += in[x + d];
        out[x] = float(v);
    }
}

#if defined(__SSE2__)
/// The blue, green and red levels of four BGRA pixels at `p`, one vector each.
inline void bgrOfFour(const uchar* p, __m128& blue, __m128& green, __m128& red) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    __m128 p0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    __m128 p1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    __m128 p2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    __m128 p3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    blue = p0;
    green = p1;
    red = p2;
}
#endif

/// Factors above this are exposure drift, not shadow: the field holds 1 there.
constexpr float kShadeNone = 0.95f;
/// The faintest darkening that the pixel's own factor (kOwnShadeSlack) follows: a shadow's soft
/// edge, and a part a few levels darker than the plate, lie between this and kShadeNone. Such a
/// part is the window tests' to find, and with a sharp edge it is taken back as figure
/// (reclaimSharpDarkenings()); a pixel alone could not tell it from noise anyway.
constexpr float kOwnShadeNone = 0.99f;
/// A pixel takes part in its cell's factor when it is the plate darkened with the plate's own
/// hue, within this many times the noise (variance across the plate's colour).
constexpr float kShadeFit = 2.25f;
/// The factors are binned this finely; a cell's factor is the one most of its pixels share
/// (the fullest three neighbouring bins), measured when they hold this share of the cell. A
/// shadow in the open darkens nearly every pixel of a cell alike; the tips of dark strands over
/// a grey plate darken a few of them to factors that spread, and may not make a shadow of the
/// cell (the soft alpha solves against the shadowed plate, so a false shadow costs strands).
constexpr int kShadeBins = 48;
constexpr float kShadeShare = 0.7f;
/// The deepest darkening the shade field holds.
constexpr float kFieldMinShade = 0.6f;

/// The shade field (see KeyMaps::shadeField). Each pixel that is the plate darkened with its
/// own hue gives a factor; a cell's factor is the one most of its pixels share: under strands
/// the gaps between them share the shadow's factor while the strands' pixels spread, and
/// outside a shadow the common factor is 1. Cells where no factor is common enough (the
/// figure) are filled from the nearest measured ones (push-pull), and the field is smoothed
/// over 3 x 3 cells: a shadow is soft. `faint` is the same field with the darkenings down to
/// kOwnShadeNone kept, for the pixel test's own factor (empty where nothing is darkened).
cv::Mat shadeField(const cv::Mat& photo, const cv::Mat& plate, const Weights& w, cv::Mat& faint) {
    const int W = photo.cols, H = photo.rows;
    const int cw = (W + kShadeCell - 1) / kShadeCell, ch = (H + kShadeCell - 1) / kShadeCell;
    // value, weight (1 measured, 0 not)
    cv::Mat cells(ch, cw, CV_32FC2);
    const float noiseVar = w.var[0] + w.var[1] + w.var[2];
    const float lo = kMinShade, hi = 1.0f + kShadowDrift;
    const float binWidth = (hi - lo) / kShadeBins;
    cv::parallel_for_(cv::Range(0, ch), [&](const cv::Range& range) {
        std::array<int, kShadeBins> count{};
        std::array<float, kShadeBins> sum{};
        // A band of cells' rows: each pixel's factor and bin (-1: it takes no part), made row
        // by row over the whole width, several pixels at a time, then read cell by cell.
        std::vector<float> factors(std::size_t(kShadeCell) * std::size_t(W));
        std::vector<int> bins(std::size_t(kShadeCell) * std::size_t(W));
        for (int cy = range.start; cy < range.end; ++cy) {
            const int y0 = cy * kShadeCell, y1 = std::min(H, (cy + 1) * kShadeCell);
            for (int y = y0; y < y1; ++y) {
                const uchar* I = photo.ptr<uchar>(y);
                const uchar* B = plate.ptr<uchar>(y);
                float* fr = factors.data() + std::size_t(y - y0) * std::size_t(W);
                int* br = bins.data() + std::size_t(y - y0) * std::size_t(W);
                int x = 0;
#if defined(__SSE2__)
                // Four pixels at a time, each lane computing what the loop below does.
                const __m128 vLo = _mm_set1_ps(lo), vHi = _mm_set1_ps(hi), one = _mm_set1_ps(1);
                const __m128 vFit = _mm_set1_ps(kShadeFit * noiseVar);
                const __m128 vWidth = _mm_set1_ps(binWidth);
                const __m128 vLast = _mm_set1_ps(float(kShadeBins - 1));
                for (; x + 4 <= W; x += 4) {
                    __m128 i0, i1, i2, b0, b1, b2;
                    bgrOfFour(I + 4 * x, i0, i1, i2);
                    bgrOfFour(B + 4 * x, b0, b1, b2);
                    const __m128 ib = _mm_add_ps(_mm_add_ps(_mm_mul_ps(i0, b0), _mm_mul_ps(i1, b1)),
                                                 _mm_mul_ps(i2, b2));
                    const __m128 bb = _mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, b0), _mm_mul_ps(b1, b1)),
                                                 _mm_mul_ps(b2, b2));
                    const __m128 ii = _mm_add_ps(_mm_add_ps(_mm_mul_ps(i0, i0), _mm_mul_ps(i1, i1)),
                                                 _mm_mul_ps(i2, i2));
                    const __m128 f = _mm_div_ps(ib, _mm_max_ps(bb, one));
                    const __m128 takes = _mm_and_ps(
                        _mm_and_ps(_mm_cmpge_ps(bb, one), _mm_cmpge_ps(f, vLo)),
                        _mm_and_ps(_mm_cmplt_ps(f, vHi),
                                   _mm_cmple_ps(_mm_sub_ps(ii, _mm_mul_ps(ib, f)), vFit)));
                    const __m128 at =
                        _mm_div_ps(_mm_sub_ps(_mm_min_ps(_mm_max_ps(f, vLo), vHi), vLo), vWidth);
                    const __m128i bin = _mm_cvttps_epi32(_mm_min_ps(at, vLast));
                    const __m128i mask = _mm_castps_si128(takes);
                    _mm_storeu_ps(fr + x, f);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(br + x),
                                     _mm_or_si128(_mm_and_si128(mask, bin),
                                                  _mm_andnot_si128(mask, _mm_set1_epi32(-1))));
                }
#endif
                for (; x < W; ++x) {
                    float ib = 0, bb = 0, ii = 0;
                    for (int c = 0; c < 3; ++c) {
                        const float i = I[4 * x + c], b = B[4 * x + c];
                        ib += i * b;
                        bb += b * b;
                        ii += i * i;
                    }
                    // The factor where the plate has any brightness (unused elsewhere).
                    const float f = ib / std::max(bb, 1.0f);
                    // |I - f B|^2 = |I|^2 - f (I . B)
                    const bool takes =
                        bb >= 1.0f && f >= lo && f < hi && ii - ib * f <= kShadeFit * noiseVar;
                    const float at = (std::min(std::max(f, lo), hi) - lo) / binWidth;
                    fr[x] = f;
                    br[x] = takes ? int(std::min(at, float(kShadeBins - 1))) : -1;
                }
            }
            cv::Vec2f* out = cells.ptr<cv::Vec2f>(cy);
            for (int cx = 0; cx < cw; ++cx) {
                count.fill(0);
                sum.fill(0.0f);
                const int x0 = cx * kShadeCell, x1 = std::min(W, (cx + 1) * kShadeCell);
                const int n = (y1 - y0) * (x1 - x0);
                for (int y = y0; y < y1; ++y) {
                    const float* fr = factors.data() + std::size_t(y - y0) * std::size_t(W);
                    const int* br = bins.data() + std::size_t(y - y0) * std::size_t(W);
                    for (int x = x0; x < x1; ++x) {
                        const int b = br[x];
                        if (b < 0) continue;
                        ++count[std::size_t(b)];
                        sum[std::size_t(b)] += fr[x];
                    }
                }
                int best = -1, bestCount = 0;
                for (int b = 0; b < kShadeBins; ++b) {
                    int c = count[std::size_t(b)];
                    if (b > 0) c += count[std::size_t(b) - 1];
                    if (b + 1 < kShadeBins) c += count[std::size_t(b) + 1];
                    if (c > bestCount) {
                        bestCount = c;
                        best = b;
                    }
                }
                out[cx] = cv::Vec2f(1.0f, 0.0f);
                if (best < 0 || float(bestCount) < kShadeShare * float(n)) continue;
                float f = 0;
                for (int b = std::max(0, best - 1); b <= std::min(kShadeBins - 1, best + 1); ++b)
                    f += sum[std::size_t(b)];
                out[cx] = cv::Vec2f(std::min(1.0f, f / float(bestCount)), 1.0f);
            }
        }
    });
    // Push-pull over a pyramid of cells: an unmeasured cell takes the mean of the measured ones
    // of the finest coarser block that has any.
    std::vector<cv::Mat> pyramid{cells};
    while (pyramid.back().cols > 1 || pyramid.back().rows > 1) {
        const cv::Mat& fine = pyramid.back();
        cv::Mat coarse((fine.rows + 1) / 2, (fine.cols + 1) / 2, CV_32FC2);
        for (int y = 0; y < coarse.rows; ++y)
            for (int x = 0; x < coarse.cols; ++x) {
                float v = 0, n = 0;
                for (int yy = 2 * y; yy < std::min(fine.rows, 2 * y + 2); ++yy)
                    for (int xx = 2 * x; xx < std::min(fine.cols, 2 * x + 2); ++xx) {
                        const cv::Vec2f c = fine.at<cv::Vec2f>(yy, xx);
                        v += c[0] * c[1];
                        n += c[1];
                    }
                coarse.at<cv::Vec2f>(y, x) = n > 0 ? cv::Vec2f(v / n, 1.0f) : cv::Vec2f(1, 0);
            }
        pyramid.push_back(coarse);
    }
    for (int k = int(pyramid.size()) - 2; k >= 0; --k) {
        cv::Mat& m = pyramid[std::size_t(k)];
        const cv::Mat& up = pyramid[std::size_t(k) + 1];
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) {
                cv::Vec2f& c = m.at<cv::Vec2f>(y, x);
                if (c[1] <= 0) c = cv::Vec2f(up.at<cv::Vec2f>(y / 2, x / 2)[0], 1.0f);
            }
    }
    cv::Mat field;
    cv::extractChannel(pyramid[0], field, 0);
    cv::blur(field, field, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    faint = field.clone();
    faint.setTo(1.0f, faint > kOwnShadeNone);
    faint.setTo(1.0f, faint < kFieldMinShade);
    double faintLeast = 1.0;
    cv::minMaxLoc(faint, &faintLeast);
    if (faintLeast >= 1.0) faint.release();
    field.setTo(1.0f, field > kShadeNone);
    // Dark strands over a grey plate darken it with its own hue too, and where they are dense
    // they share their factor as a shadow's gaps do. What the field fills in under strands is a
    // soft shadow's darkening, not a deep one (a deep shadow comes from a hard light, has hard
    // edges, and the window test finds it in the open): deeper factors are taken for strands.
    field.setTo(1.0f, field < kFieldMinShade);
    double least = 1.0;
    cv::minMaxLoc(field, &least);
    if (least >= 1.0) return cv::Mat();  // nothing darkened: no third test to make
    return field;
}

}  // namespace

ShadeRow::ShadeRow(const cv::Mat& field, int y) : cols_(field.cols) {
    const float fy = std::clamp((y + 0.5f) / kShadeCell - 0.5f, 0.0f, float(field.rows - 1));
    const int y0 = int(fy), y1 = std::min(field.rows - 1, y0 + 1);
    ay_ = fy - y0;
    r0_ = field.ptr<float>(y0);
    r1_ = field.ptr<float>(y1);
    double least0 = 1, least1 = 1;
    cv::minMaxLoc(field.row(y0), &least0);
    cv::minMaxLoc(field.row(y1), &least1);
    darkens_ = least0 < 1.0 || least1 < 1.0;
}

namespace {

/// The storage of one row's inputs to the tests (RowView), for one thread.
struct RowInputs {
    explicit RowInputs(int width)
        : storage(std::size_t(arrays::kArrays) * std::size_t(strideFor(width)), 1.0f),
          view{storage.data(), strideFor(width), width} {}
    /// Room for the padding pixel at either end and a whole group of lanes past the end.
    static int strideFor(int width) {
        const int lanes = arrays::kMaxLanes;
        return (width + 2 + 2 * lanes + lanes - 1) / lanes * lanes;
    }
    float* at(int k) { return rowAt(view, k); }
    std::vector<float> storage;
    RowView view;
};

std::atomic<bool> wideLanesAllowed{true};

/// Whether the eight-lane tests run: the processor has them and they are allowed.
bool wideLanes() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && wideLanesAllowed.load(std::memory_order_relaxed);
}

/// The key of rows [y0, y1). The window sums are column sums over the window's rows, kept as the
/// window moves down the band, and sums of those along the row, kept as it moves right: exact, in
/// integers, and nothing of the picture's size is written per row. They go into `in` with the
/// row's other inputs, and testRow() makes the tests.
void keyBand(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& gradient,
             const cv::Mat& ring, const cv::Mat& field, const cv::Mat& faintField, const Weights& w,
             bool shadow, int y0, int y1, KeyMaps& out, ColumnSums& cols, RowInputs& in) {
    const int W = photo.cols, H = photo.rows, r = kMeanRadius, R = kWideRadius;
    cols.clear();
    // Column sums over rows [y - r, y + r] clipped; start with the rows before y0.
    for (int y = std::max(0, y0 - r); y <= std::min(H - 1, y0 + r); ++y)
        accumulateRow<+1>(photo, plate, gradient, y, cols);
    for (int y = std::max(0, y0 - R); y <= std::min(H - 1, y0 + R); ++y)
        accumulateWide<+1>(photo, plate, gradient, y, cols);
    float* count = in.at(arrays::kCount);
    float* countWide = in.at(arrays::kCount + 1);
    int countedRows = -1, countedWide = -1;  // the window heights `count` holds
    for (int y = y0; y < y1; ++y) {
        if (y > y0) {
            if (y + r < H) accumulateRow<+1>(photo, plate, gradient, y + r, cols);
            if (y - r - 1 >= 0) accumulateRow<-1>(photo, plate, gradient, y - r - 1, cols);
            if (y + R < H) accumulateWide<+1>(photo, plate, gradient, y + R, cols);
            if (y - R - 1 >= 0) accumulateWide<-1>(photo, plate, gradient, y - R - 1, cols);
        }
        const int rowsInWindow = std::min(H - 1, y + r) - std::max(0, y - r) + 1;
        const int rowsInWide = std::min(H - 1, y + R) - std::max(0, y - R) + 1;
        for (int k = 0; k < kSums; ++k)
            windowAlongRow<kMeanRadius>(cols.sum(k), W, in.at(arrays::kSum + k));
        for (int k = 0; k < kWideSums; ++k)
            windowAlongRow<kWideRadius>(cols.wide(k), W, in.at(arrays::kWide + k));
        // The windows' pixel counts change only where a window meets the top or the bottom.
        if (rowsInWindow != countedRows || rowsInWide != countedWide) {
            for (int x = 0; x < W; ++x) {
                // Window [x - r, x + r] and [x - R, x + R], clipped to the row.
                const int xl = std::max(0, x - r), xr = std::min(W - 1, x + r);
                count[x] = float(rowsInWindow * (xr - xl + 1));
                const int wl = std::max(0, x - R), wr = std::min(W - 1, x + R);
                countWide[x] = float(rowsInWide * (wr - wl + 1));
            }
            countedRows = rowsInWindow;
            countedWide = rowsInWide;
        }

        const uchar* I = photo.ptr<uchar>(y);
        for (int c = 0; c < 3; ++c) {
            float* o = in.at(arrays::kPhoto + c);
            for (int x = 0; x < W; ++x) o[x] = I[4 * x + c];
        }
        const uchar* plateRows[3] = {plate.ptr<uchar>(std::max(0, y - 1)), plate.ptr<uchar>(y),
                                     plate.ptr<uchar>(std::min(H - 1, y + 1))};
        for (int row = 0; row < 3; ++row)
            for (int c = 0; c < 3; ++c) {
                float* o = in.at(arrays::kPlate + 3 * row + c);
                const uchar* b = plateRows[row];
                for (int x = 0; x < W; ++x) o[x] = b[4 * x + c];
                o[-1] = o[0];
                o[W] = o[W - 1];
            }
        const std::uint16_t* gradRow = gradient.ptr<std::uint16_t>(y);
        const uchar* ringRow = ring.ptr<uchar>(y);
        float* g = in.at(arrays::kGradient);
        float* ringing = in.at(arrays::kRinging);
        for (int x = 0; x < W; ++x) {
            g[x] = gradRow[x] * (1.0f / kGradientScale);
            ringing[x] = w.ringGain * ringRow[x];
        }
        // The shade fields' factors along the row (1 where nothing is darkened).
        auto fieldRow = [&](const cv::Mat& f, int array) {
            float* sf = in.at(array);
            std::fill(sf, sf + W, 1.0f);
            if (f.empty()) return;
            const ShadeRow shade(f, y);
            if (shade.darkens())
                for (int x = 0; x < W; ++x) sf[x] = shade.at(x);
        };
        fieldRow(field, arrays::kField);
        fieldRow(faintField, arrays::kFaintField);

        uchar* pixelOut = out.pixel.ptr<uchar>(y);
        uchar* meanOut = out.mean.ptr<uchar>(y);
        uchar* directOut = out.meanDirect.empty() ? nullptr : out.meanDirect.ptr<uchar>(y);
        if (wideLanes())
            testRowAvx2(in.view, w, shadow, pixelOut, meanOut, directOut, directOut != nullptr);
        else if (directOut != nullptr)
            testRow<4, true>(in.view, w, shadow, pixelOut, meanOut, directOut);
        else
            testRow<4, false>(in.view, w, shadow, pixelOut, meanOut, nullptr);
        if (!out.shade.empty()) {
            const float* shade = in.at(arrays::kShade);
            uchar* shadeOut = out.shade.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) shadeOut[x] = uchar(roundNonNegative(shade[x] * 255.0f));
        }
    }
}

/// The largest gradient of photo - plate (any channel, levels per pixel) within kRingRadius,
/// and with `block` > 0 at least the largest within the pixel's block x block block of the
/// picture's grid.
cv::Mat ringMap(const cv::Mat& photo, const cv::Mat& plate, int block,
                const std::atomic<bool>* stop) {
    const int W = photo.cols, H = photo.rows;
    cv::Mat g(H, W, CV_8U);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        // photo - plate of rows y - 1, y, y + 1 per channel, the middle row padded by its edge
        // values (a neighbour beyond the row is the edge pixel itself): the loop below then has
        // no branch and runs several pixels at a time.
        const std::size_t stride = std::size_t(W) + 2;
        std::vector<std::int16_t> rowsBuffer(9 * stride);
        auto difference = [&](int row, int c) {
            return rowsBuffer.data() + (3 * row + c) * stride + 1;
        };
        for (int y = rows.start; y < rows.end; ++y) {
            if (stopped(stop)) return;
            const int source[3] = {std::max(0, y - 1), y, std::min(H - 1, y + 1)};
            for (int row = 0; row < 3; ++row) {
                const uchar* I = photo.ptr<uchar>(source[row]);
                const uchar* B = plate.ptr<uchar>(source[row]);
                for (int c = 0; c < 3; ++c) {
                    std::int16_t* d = difference(row, c);
                    for (int x = 0; x < W; ++x)
                        d[x] = std::int16_t(int(I[4 * x + c]) - int(B[4 * x + c]));
                    d[-1] = d[0];
                    d[W] = d[W - 1];
                }
            }
            uchar* o = g.ptr<uchar>(y);
            const std::int16_t* above[3] = {difference(0, 0), difference(0, 1), difference(0, 2)};
            const std::int16_t* here[3] = {difference(1, 0), difference(1, 1), difference(1, 2)};
            const std::int16_t* below[3] = {difference(2, 0), difference(2, 1), difference(2, 2)};
            const int width = W;  // a local: the stores through `o` cannot change it
            for (int x = 0; x < width; ++x) {
                int best = 0;
                for (int c = 0; c < 3; ++c) {
                    const int gx = std::abs(int(here[c][x + 1]) - int(here[c][x - 1]));
                    const int gy = std::abs(int(below[c][x]) - int(above[c][x]));
                    best = std::max(best, (gx + gy) / 2);
                }
                o[x] = uchar(std::min(255, best));
            }
        }
    });
    // Each block's largest, one value per block (taken before the dilation widens g).
    cv::Mat most;
    if (block > 0) {
        most.create((H + block - 1) / block, (W + block - 1) / block, CV_8U);
        cv::parallel_for_(cv::Range(0, most.rows), [&](const cv::Range& range) {
            for (int b = range.start; b < range.end; ++b) {
                uchar* m = most.ptr<uchar>(b);
                std::fill(m, m + most.cols, uchar(0));
                for (int y = b * block; y < std::min(H, (b + 1) * block); ++y) {
                    const uchar* r = g.ptr<uchar>(y);
                    for (int x = 0; x < W; ++x) m[x / block] = std::max(m[x / block], r[x]);
                }
            }
        });
    }
    parallelMorphology(g, g, cv::MORPH_DILATE, cv::Size(2 * kRingRadius + 1, 2 * kRingRadius + 1));
    if (!most.empty()) {
        cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const uchar* m = most.ptr<uchar>(y / block);
                uchar* r = g.ptr<uchar>(y);
                for (int x = 0; x < W; ++x) r[x] = std::max(r[x], m[x / block]);
            }
        });
    }
    return g;
}

}  // namespace

void computeKey(const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise,
                bool shadowAllowance, bool keepShadowMaps, KeyMaps& out,
                const std::atomic<bool>* stop) {
    const int W = photo.cols, H = photo.rows;
    out.pixel.create(H, W, CV_8U);
    out.mean.create(H, W, CV_8U);
    out.shade.release();
    out.meanDirect.release();
    if (keepShadowMaps) out.shade.create(H, W, CV_8U);
    if (keepShadowMaps || shadowAllowance) out.meanDirect.create(H, W, CV_8U);
    Weights w;
    for (int c = 0; c < 3; ++c) {
        w.var[c] = float(noise.sigma[c] * noise.sigma[c]);
        w.varMean[c] = float(noise.sigmaMean[c] * noise.sigmaMean[c]);
    }
    w.edge2 = float(noise.edgeGain * noise.edgeGain);
    w.edgeMean2 = float(noise.edgeGainMean * noise.edgeGainMean);
    w.edgeWide2 = float(noise.edgeGainWide * noise.edgeGainWide);
    w.ringGain = float(noise.ringGain);
    for (int c = 0; c < 3; ++c) w.varWide[c] = float(noise.sigmaWide[c] * noise.sigmaWide[c]);
    out.shadeField.release();
    cv::Mat faintField;
    if (shadowAllowance) out.shadeField = shadeField(photo, plate, w, faintField);
    if (stopped(stop)) return;
    out.ring = ringMap(photo, plate, noise.codedBlock, stop);
    const cv::Mat& ring = out.ring;
    if (stopped(stop)) return;
    // The plate's gradient, x kGradientScale, once for every use.
    cv::Mat gradient(H, W, CV_16U);
    // plateGradient() of every pixel, computed as it does, from the three rows' grey levels laid
    // out first (the middle row padded by its edge values), so that the pixels run several at a
    // time.
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        const int width = W;
        std::vector<float> greyRows(3 * (std::size_t(width) + 2));
        float* greys[3] = {greyRows.data() + 1, greyRows.data() + width + 3,
                           greyRows.data() + 2 * (width + 2) + 1};
        for (int y = rows.start; y < rows.end; ++y) {
            const int source[3] = {std::max(0, y - 1), y, std::min(H - 1, y + 1)};
            for (int row = 0; row < 3; ++row) {
                const uchar* p = plate.ptr<uchar>(source[row]);
                float* grey = greys[row];
                for (int x = 0; x < width; ++x) grey[x] = greyOf(p, x);
                grey[-1] = grey[0];
                grey[width] = grey[width - 1];
            }
            const float* above = greys[0];
            const float* here = greys[1];
            const float* below = greys[2];
            std::uint16_t* g = gradient.ptr<std::uint16_t>(y);
            for (int x = 0; x < width; ++x)
                g[x] = std::uint16_t(greyGradient(here[x - 1], here[x + 1], above[x], below[x]) *
                                         kGradientScale +
                                     0.5f);
        }
    });
    const int bands = (H + kBandRows - 1) / kBandRows;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        ColumnSums cols(W);
        RowInputs in(W);
        for (int b = range.start; b < range.end; ++b) {
            if (stopped(stop)) return;
            keyBand(photo, plate, gradient, ring, out.shadeField, faintField, w, shadowAllowance,
                    b * kBandRows, std::min(H, (b + 1) * kBandRows), out, cols, in);
        }
    });
}

void allowWideKeyLanes(bool allow) { wideLanesAllowed.store(allow, std::memory_order_relaxed); }

Thresholds Thresholds::shifted(double shift) {
    Thresholds t;
    const float s = float(shift);
    // Below about one sigma every pixel of pure noise would pass; the floors keep the key usable
    // however far it is pushed.
    t.pixelLow = std::max(1.0f, t.pixelLow + s);
    t.pixelHigh = std::max(t.pixelLow + 0.5f, t.pixelHigh + s);
    t.meanLow = std::max(1.0f, t.meanLow + s);
    t.meanHigh = std::max(t.meanLow + 0.5f, t.meanHigh + s);
    return t;
}

namespace {

/// A faint part beside a strong one: the mean tests are 0 where the pixel's own difference does
/// not point the way of its window's mean, and next to a strong part the means point that part's
/// way, up to kWideRadius off it; inside the faint part's edge its windows' means fall under the
/// low threshold, up to kMeanRadius in. So a moat up to kJoinGap wide parts the faint part's
/// component from the strong one's, and a faint part with no sure pixel of its own would be lost
/// whole. Such a component joins with the moat when kJoinWindows of the 7 x 7 windows fit wholly
/// within it: no noise makes that many windows above the low threshold side by side, and what an
/// exposure or a motion leaves along the plate's edges is a trace too thin to hold one. One that
/// reaches the picture's edge does not: a change of the light over the background does, a part
/// of a figure seldom, and there it stays as lost as before.
constexpr int kJoinGap = kWideRadius + kMeanRadius;
constexpr int kJoinWindows = 10;

/// Joins such components to `mask`, the hysteresis' result over `labels` (`stats` their
/// connectedComponentsWithStats() statistics, `sure` their flags): each with the pixels between
/// it and the mask, those whose distances to the two add up to at most kJoinGap + 1.
void joinFaintNeighbours(const cv::Mat& labels, const cv::Mat& stats,
                         const std::vector<std::atomic<uchar>>& sure, cv::Mat& mask) {
    const int side = 2 * kMeanRadius + 1;
    const int minArea = kJoinWindows * side * side;
    for (int k = 1; k < stats.rows; ++k) {
        const int left = stats.at<int>(k, cv::CC_STAT_LEFT),
                  top = stats.at<int>(k, cv::CC_STAT_TOP);
        const int width = stats.at<int>(k, cv::CC_STAT_WIDTH),
                  height = stats.at<int>(k, cv::CC_STAT_HEIGHT);
        if (sure[std::size_t(k)].load(std::memory_order_relaxed) ||
            stats.at<int>(k, cv::CC_STAT_AREA) < minArea || left == 0 || top == 0 ||
            left + width == mask.cols || top + height == mask.rows)
            continue;
        // The component's box grown by the widest moat: all that the moat can lie in.
        const int margin = kJoinGap + 1;
        const cv::Rect box =
            cv::Rect(left - margin, top - margin, width + 2 * margin, height + 2 * margin) &
            cv::Rect(0, 0, mask.cols, mask.rows);
        cv::Mat target = mask(box);
        if (cv::countNonZero(target) == 0) continue;
        const cv::Mat part = labels(box) == k;
        // The centres of the windows that lie wholly within the component.
        cv::Mat inside;
        cv::erode(part, inside, cv::Mat(side, side, CV_8U, cv::Scalar(1)));
        if (cv::countNonZero(inside) < minArea) continue;
        // Each pixel's distance to the nearest of the part's pixels and of the mask's.
        cv::Mat toPart, toMask;
        cv::distanceTransform(part == 0, toPart, cv::DIST_L2, cv::DIST_MASK_5);
        cv::distanceTransform(target == 0, toMask, cv::DIST_L2, cv::DIST_MASK_5);
        const cv::Mat moat = toPart + toMask <= float(kJoinGap + 1);
        if (cv::countNonZero(moat) == 0) continue;
        cv::bitwise_or(target, moat, target);
        cv::bitwise_or(target, part, target);
    }
}

}  // namespace

cv::Mat hysteresis(const KeyMaps& maps, const Thresholds& t, cv::Mat& labels) {
    const int W = maps.pixel.cols, H = maps.pixel.rows;
    const int pl = scoreLevel(t.pixelLow), ph = scoreLevel(t.pixelHigh);
    const int ml = scoreLevel(t.meanLow), mh = scoreLevel(t.meanHigh);
    cv::Mat candidate(H, W, CV_8U);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* p = maps.pixel.ptr<uchar>(y);
            const uchar* m = maps.mean.ptr<uchar>(y);
            uchar* c = candidate.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) c[x] = (p[x] >= pl || m[x] >= ml) ? 255 : 0;
        }
    });
    cv::Mat stats, centroids;
    const int count =
        cv::connectedComponentsWithStats(candidate, labels, stats, centroids, 8, CV_32S);
    // Bands of rows mark their components at the same time; a flag only ever goes from 0 to 1.
    std::vector<std::atomic<uchar>> sure(static_cast<std::size_t>(count));
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* p = maps.pixel.ptr<uchar>(y);
            const uchar* m = maps.mean.ptr<uchar>(y);
            const int* l = labels.ptr<int>(y);
            for (int x = 0; x < W; ++x) {
                if ((p[x] >= ph || m[x] >= mh) &&
                    !sure[std::size_t(l[x])].load(std::memory_order_relaxed))
                    sure[std::size_t(l[x])].store(1, std::memory_order_relaxed);
            }
        }
    });
    sure[0] = 0;  // the label of everything below the low thresholds
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const int* l = labels.ptr<int>(y);
            uchar* c = candidate.ptr<uchar>(y);
            for (int x = 0; x < W; ++x)
                c[x] = sure[std::size_t(l[x])].load(std::memory_order_relaxed) ? 255 : 0;
        }
    });
    joinFaintNeighbours(labels, stats, sure, candidate);
    return candidate;
}

}  // namespace zorvane::photo::detail
