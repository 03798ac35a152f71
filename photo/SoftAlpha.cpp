// Stage 6: soft edges and clean colour.
//
// Away from the mask's edges alpha is the mask's. In a band around the edges, two pixels inward
// and two outward (a strand 1 to 3 pixels wide and a small hole lie in it entirely), alpha
// comes from the compositing equation I = a F + (1 - a) B with the plate B known at every pixel:
// a = <I - B, F - B> / |F - B|^2 in noise units, F the colour of the nearest sure-figure pixels
// (a push-pull fill of the sure figure's colours over a half-resolution pyramid), or at a body's
// edge the colour of the body pixel near by that explains the pixel best, or for a strand its
// most distinct pixel near by (in a photo whose colour is at half resolution, from the brightness
// alone where F differs from B enough in it). Where F is too close to B for the division to mean
// anything, the mask's own value weighs in. Nothing is smoothed across the photo's edges, so a
// strand keeps its partial alpha. Inside a body, a pixel that only matches the plate because the
// body's texture passes through the plate's colour there (the photo runs on unbroken across it)
// is made opaque again.
//
// Un-mixing stores F = B + (I - B) / a, so that no background colour stays in an edge.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

constexpr int kInward = 2;
constexpr int kDeep = kInward + 1;
constexpr int kOutward = 2;
/// A mask part narrower than 2 x this + 1 pixels is strands, not body. With the colour at half
/// resolution a strand's colour spreads into the pixels beside it, and a mat of strands is solid
/// in the mask and no mix of the plate's colour over a wider span: kHalfBodyRadius.
constexpr int kBodyRadius = 5, kHalfBodyRadius = 6;
/// |F - B| in noise units from which alpha is fully trusted, and below which it is not at all.
/// Not higher: the mask's 0 or 1, which the alpha is blended with below it, is wrong by half
/// or more on most of a partial strand, while the solve's alpha carries a noise of a fifth.
constexpr float kTrustFull = 5.0f, kTrustNone = 3.0f;
/// The difference in brightness alone from which the brightness alone gives the alpha, where
/// the colour is at half resolution: below it the colour's share of the difference, which the
/// brightness drops, still matters.
constexpr float kLumaTrust = 10.0f;
/// How far from the plate a body's interior pixel must be to be a guess of the figure's colour:
/// one closer would read a hole's noise, a level or two, as a mix of a good part of it.
constexpr float kInteriorTrust = 10.0f;
/// An alpha within this many noise units of 0 or 1 (along F - B) is taken as 0 or 1.
constexpr float kSnap = 2.0f;
/// Towards 1 less: a mixed pixel a little short of opaque is common (semi-transparent hair).
constexpr float kSnapOpaque = 1.0f;
/// An alpha is snapped to 0 only where the pixel's own difference from the plate is within this
/// many times the snap's allowance: one that differs more is no noise, whatever F says.
constexpr float kSnapOwn = 3.0f;
/// Below this alpha the un-mixed colour leans on the estimated figure colour.
constexpr float kUnmixTrust = 0.5f;

/// One level of the push-pull pyramid, made only where it is needed: `values` holds the blocks of
/// `rect` (in the level's own block coordinates) of a level of `cols` x `rows` blocks over the
/// whole picture.
struct PyramidLevel {
    cv::Mat values;  // CV_32FC4
    cv::Rect rect;
    int cols = 0, rows = 0;
    const cv::Vec4f& at(int x, int y) const {
        return values.ptr<cv::Vec4f>(y - rect.y)[x - rect.x];
    }
};

/// A level's bilinear sample, as an image of `fine` blocks scaled up from this level would
/// take it at block `i` (the borders repeated): the lower block and the weight of the next.
inline void upsampleAxis(int i, int fine, int n, int& i0, int& i1, float& t) {
    // The scale as OpenCV's resize computes it, so that the sample is its to the bit.
    const double scale = 1.0 / (double(fine) / double(n));
    t = float((i + 0.5) * scale - 0.5);
    i0 = int(std::floor(t));
    t -= float(i0);
    if (i0 < 0) i0 = 0, t = 0;
    if (i0 >= n - 1) i0 = n - 1, t = 0;
    i1 = std::min(n - 1, i0 + 1);
}

/// Push-pull: every pixel of `colour` (CV_8UC4, half resolution) near `box` holds the mean
/// colour of the sure pixels of the nearest pyramid block that has any; further out it is 0,
/// and nothing reads it there. False when there is no sure pixel. `sure` covers `box` alone,
/// which holds every sure pixel.
/// The pyramid is that of the whole picture, but each of its levels is made only over the blocks
/// that the ones below it read (the figure's box is a fraction of a large photo).
bool fillFigureColour(const cv::Mat& photo, const cv::Mat& sure, const cv::Rect& box,
                      cv::Mat& colour) {
    const int W = photo.cols, H = photo.rows;
    // Where each level is made: the box's blocks at level 1 (half resolution), then at each
    // coarser level the blocks under the finer one's, grown by the two that its sampling up may
    // read. Beyond the box every block is empty.
    constexpr int kGrow = 2;
    // The level of the blocks under a finer level of `cols` x `rows` whose `rect` is needed.
    auto coarser = [](int cols, int rows, const cv::Rect& rect) {
        PyramidLevel l;
        l.cols = (cols + 1) / 2;
        l.rows = (rows + 1) / 2;
        const int x0 = rect.x / 2 - kGrow, y0 = rect.y / 2 - kGrow;
        const int x1 = (rect.x + rect.width + 1) / 2 + kGrow,
                  y1 = (rect.y + rect.height + 1) / 2 + kGrow;
        l.rect = cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, l.cols, l.rows);
        return l;
    };
    std::vector<PyramidLevel> pyramid{coarser(W, H, box)};
    while (pyramid.back().cols > 1 || pyramid.back().rows > 1) {
        const PyramidLevel& fine = pyramid.back();
        pyramid.push_back(coarser(fine.cols, fine.rows, fine.rect));
    }
    // Each level's values over its rect: blockSum(x, y) for each block.
    auto makeSums = [](PyramidLevel& l, const auto& blockSum) {
        l.values.create(l.rect.height, l.rect.width, CV_32FC4);
        cv::parallel_for_(cv::Range(0, l.rect.height), [&](const cv::Range& rows) {
            for (int by = rows.start; by < rows.end; ++by) {
                cv::Vec4f* out = l.values.ptr<cv::Vec4f>(by);
                for (int bx = 0; bx < l.rect.width; ++bx)
                    out[bx] = blockSum(l.rect.x + bx, l.rect.y + by);
            }
        });
    };
    // Level 1 as premultiplied sums (b, g, r, count) of each 2 x 2 block's sure pixels.
    makeSums(pyramid.front(), [&](int x, int y) {
        cv::Vec4f acc(0, 0, 0, 0);
        for (int yy = std::max(2 * y, box.y); yy < std::min(2 * y + 2, box.y + box.height); ++yy) {
            const uchar* p = photo.ptr<uchar>(yy);
            const uchar* s = sure.ptr<uchar>(yy - box.y);
            for (int xx = std::max(2 * x, box.x); xx < std::min(2 * x + 2, box.x + box.width);
                 ++xx) {
                if (!s[xx - box.x]) continue;
                acc[0] += p[4 * xx];
                acc[1] += p[4 * xx + 1];
                acc[2] += p[4 * xx + 2];
                acc[3] += 1;
            }
        }
        return acc;
    });
    // Push: each coarser level's sums; a block the finer level did not make is empty.
    for (std::size_t k = 1; k < pyramid.size(); ++k) {
        const PyramidLevel& fine = pyramid[k - 1];
        makeSums(pyramid[k], [&](int x, int y) {
            cv::Vec4f acc(0, 0, 0, 0);
            const cv::Rect& r = fine.rect;
            for (int yy = std::max(2 * y, r.y); yy < std::min(2 * y + 2, r.y + r.height); ++yy)
                for (int xx = std::max(2 * x, r.x); xx < std::min(2 * x + 2, r.x + r.width); ++xx)
                    acc += fine.at(xx, yy);
            return acc;
        });
    }
    if (pyramid.back().at(0, 0)[3] <= 0) return false;
    const PyramidLevel& first = pyramid.front();
    colour = parallelZeros(first.rows, first.cols, CV_8UC4);
    // Pull: normalise each level and fill its empty blocks from the coarser one, already filled.
    for (int k = int(pyramid.size()) - 1; k >= 0; --k) {
        PyramidLevel& l = pyramid[std::size_t(k)];
        const PyramidLevel* up =
            k + 1 < int(pyramid.size()) ? &pyramid[std::size_t(k) + 1] : nullptr;
        cv::parallel_for_(cv::Range(0, l.rect.height), [&](const cv::Range& rows) {
            for (int by = rows.start; by < rows.end; ++by) {
                cv::Vec4f* p = l.values.ptr<cv::Vec4f>(by);
                const int y = l.rect.y + by;
                // The finest level goes straight into bytes (rounded as a conversion would).
                uchar* bytes = k == 0 ? colour.ptr<uchar>(y) + 4 * l.rect.x : nullptr;
                int y0 = 0, y1 = 0;
                float ay = 0;
                if (up != nullptr) upsampleAxis(y, l.rows, up->rows, y0, y1, ay);
                for (int bx = 0; bx < l.rect.width; ++bx) {
                    const float n = p[bx][3];
                    cv::Vec4f v = p[bx];
                    if (n >= 1.0f) {
                        v = cv::Vec4f(p[bx][0] / n, p[bx][1] / n, p[bx][2] / n, 1);
                    } else if (up != nullptr) {
                        // n is 0 here: counts are whole numbers. The coarser level's value,
                        // sampled up as a linear resize of it would.
                        int x0, x1;
                        float ax;
                        upsampleAxis(l.rect.x + bx, l.cols, up->cols, x0, x1, ax);
                        const cv::Vec4f top = up->at(x0, y0) * (1 - ax) + up->at(x1, y0) * ax;
                        const cv::Vec4f bottom = up->at(x0, y1) * (1 - ax) + up->at(x1, y1) * ax;
                        v = top * (1 - ay) + bottom * ay;
                    }
                    if (bytes == nullptr) {
                        p[bx] = v;
                        continue;
                    }
                    for (int c = 0; c < 4; ++c) bytes[4 * bx + c] = cv::saturate_cast<uchar>(v[c]);
                }
            }
        });
        if (up != nullptr) pyramid[std::size_t(k) + 1].values.release();
    }
    return true;
}

/// Bilinear sample of a half-resolution CV_8UC4 image at full-resolution pixel (x, y).
inline void sampleHalf(const cv::Mat& half, int x, int y, float out[3]) {
    const float fx = std::clamp((x - 0.5f) * 0.5f, 0.0f, float(half.cols - 1));
    const float fy = std::clamp((y - 0.5f) * 0.5f, 0.0f, float(half.rows - 1));
    const int x0 = int(fx), y0 = int(fy);
    const int x1 = std::min(half.cols - 1, x0 + 1), y1 = std::min(half.rows - 1, y0 + 1);
    const float ax = fx - x0, ay = fy - y0;
    const uchar* r0 = half.ptr<uchar>(y0);
    const uchar* r1 = half.ptr<uchar>(y1);
    for (int c = 0; c < 3; ++c) {
        const float top = r0[4 * x0 + c] + ax * (r0[4 * x1 + c] - r0[4 * x0 + c]);
        const float bottom = r1[4 * x0 + c] + ax * (r1[4 * x1 + c] - r1[4 * x0 + c]);
        out[c] = top + ay * (bottom - top);
    }
}

constexpr int kSampleRadius = 7;
/// A wider search finds a more opaque pixel of a strand's colour more often (a lone strand of
/// 1 to 3 pixels has no opaque pixel of its own); its colour is taken only when it lies the
/// same way from the plate as the nearer one's (the same colour, more of it) and explains the
/// pixel as well.
constexpr int kWideSampleRadius = 15;
constexpr float kWideTie = 1.0f;
constexpr float kSameColourCos = 0.97f;
/// Noise (per channel, levels) up to which the wider search is made.
constexpr double kWideSigma = 4.0;
/// Noise (per channel, levels) up to which a single pixel's distance from the plate is trusted
/// to rank the figure's pixels.
constexpr double kCleanSigma = 1.0;

/// For each pixel, the most distinct sure-figure pixel of its row within kSampleRadius: how far
/// its colour is from the plate's (root mean square over the channels, in levels, 1 to 255; 0:
/// none) and its offset in x. Distinct in levels, not in the key's score, which saturates at a
/// few dozen levels in a clean photo: the most opaque pixel of a strand is the one farthest from
/// the plate. With `smooth` the colour is the 3 x 3 neighbourhood's mean. The vertical half of
/// the search is made per pixel where it is needed (the band is a small part of the picture).
/// With `wide` the same for kWideSampleRadius into `wideBest` and `wideOffset`, from the same
/// distances. `box` holds the mask grown by more than kSampleRadius: the maps cover it alone (row
/// y, column x of the picture at y - box.y, x - box.x), and beyond it every value would be 0.
void rowMaxima(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& score,
               const cv::Mat& mask, int sureScore, bool smooth, bool wide, const cv::Rect& box,
               cv::Mat& best, cv::Mat& offset, cv::Mat& wideBest, cv::Mat& wideOffset) {
    const int W = score.cols, H = score.rows;
    best = parallelZeros(box.height, box.width, CV_8U);
    offset = parallelZeros(box.height, box.width, CV_8S);
    if (wide) {
        wideBest = parallelZeros(box.height, box.width, CV_8U);
        wideOffset = parallelZeros(box.height, box.width, CV_8S);
    }
    // Within the box's columns: every position outside them is 0 and none wins a window.
    const int x0 = box.x, x1 = box.x + box.width;
    cv::parallel_for_(cv::Range(box.y, box.y + box.height), [&](const cv::Range& rows) {
        std::vector<uchar> s(static_cast<std::size_t>(W));
        // The row's positions as keys: the distinctness above, and below it the position
        // counted down, so that the largest key is the largest value's leftmost position. The
        // keys run kWideSampleRadius beyond the box's columns on both sides, 0 there (below any
        // key of a position within them).
        const int n = x1 - x0, pad = kWideSampleRadius;
        constexpr std::uint64_t kLast = 0xFFFFFFFF;  // a position's field (a row has fewer)
        std::vector<std::uint64_t> keys(std::size_t(n + 2 * pad), 0), ahead(keys.size()),
            behind(keys.size());
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* p = score.ptr<uchar>(y);
            const uchar* m = mask.ptr<uchar>(y);
            const int y0 = std::max(0, y - 1), y1 = std::min(H - 1, y + 1);
            bool any = false;
            for (int x = x0; x < x1; ++x) {
                uchar v = 0;
                if (m[x] && p[x] >= sureScore) {
                    // In a noisy photo over the 3 x 3 neighbourhood: the largest of single
                    // pixels would pick the noise's peaks and make the figure's colour too
                    // distinct. In a clean one the pixel alone, which sees a strand's core.
                    float d[3] = {0, 0, 0};
                    int n = 0;
                    if (!smooth) {
                        const uchar* I = photo.ptr<uchar>(y);
                        const uchar* B = plate.ptr<uchar>(y);
                        for (int c = 0; c < 3; ++c)
                            d[c] = float(I[4 * x + c]) - float(B[4 * x + c]);
                        n = 1;
                    }
                    for (int q = y0; smooth && q <= y1; ++q) {
                        const uchar* I = photo.ptr<uchar>(q);
                        const uchar* B = plate.ptr<uchar>(q);
                        for (int i = std::max(0, x - 1); i <= std::min(W - 1, x + 1); ++i, ++n)
                            for (int c = 0; c < 3; ++c)
                                d[c] += float(I[4 * i + c]) - float(B[4 * i + c]);
                    }
                    const float d2 = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / float(n * n);
                    v = uchar(std::clamp(roundNonNegative(std::sqrt(d2 / 3.0f)), 1L, 255L));
                    any = true;
                }
                s[std::size_t(x)] = v;
            }
            // Most rows hold no sure pixel at all.
            if (!any) continue;
            for (int x = x0; x < x1; ++x)
                keys[std::size_t(x - x0 + pad)] =
                    (std::uint64_t(s[std::size_t(x)]) << 32) | (kLast - std::uint64_t(x - x0));
            auto slide = [&](int R, uchar* b, schar* o) {
                // The maximum over each window of 2R + 1 keys from the maxima within blocks of
                // that size: ahead[j] from the block's start to j, behind[j] from j to its end;
                // a window spans two blocks at most, and is behind at its first key's and ahead
                // at its last's.
                const int w = 2 * R + 1;
                const int first = pad - R, last = pad + n + R;  // the keys any window reads
                for (int start = first; start < last; start += w) {
                    const int end = std::min(last, start + w);
                    std::uint64_t m = 0;
                    for (int j = start; j < end; ++j)
                        ahead[std::size_t(j)] = m = std::max(m, keys[std::size_t(j)]);
                    m = 0;
                    for (int j = end - 1; j >= start; --j)
                        behind[std::size_t(j)] = m = std::max(m, keys[std::size_t(j)]);
                }
                for (int x = x0; x < x1; ++x) {
                    const int a = x - x0 + pad - R;  // the window's first key
                    const std::uint64_t k =
                        std::max(behind[std::size_t(a)], ahead[std::size_t(a + w - 1)]);
                    const uchar v = uchar(k >> 32);
                    const int at = x0 + int(kLast - (k & kLast));
                    b[x - x0] = v;
                    o[x - x0] = schar(v == 0 ? 0 : at - x);
                }
            };
            const int row = y - box.y;
            slide(kSampleRadius, best.ptr<uchar>(row), offset.ptr<schar>(row));
            if (wide)
                slide(kWideSampleRadius, wideBest.ptr<uchar>(row), wideOffset.ptr<schar>(row));
        }
    });
}

/// The most distinct of rowMaxima()'s row winners in column x within `radius` rows of y (the
/// topmost on a tie): its distinctness (0: none) and where it is. (x, y) lies in `box`, the maps'.
struct Winner {
    int value = 0, x = 0, y = 0;
};
inline Winner columnWinner(const cv::Mat& best, const cv::Mat& offset, const cv::Rect& box, int x,
                           int y, int radius) {
    Winner w;
    const int i = x - box.x;
    for (int q = std::max(0, y - box.y - radius); q <= std::min(box.height - 1, y - box.y + radius);
         ++q) {
        const uchar b = best.ptr<uchar>(q)[i];
        if (b > w.value) {
            w.value = b;
            w.y = box.y + q;
            w.x = x + offset.ptr<schar>(q)[i];
        }
    }
    return w;
}

/// How far (in x and in y) from a body's edge pixel its colour is looked for among the body's
/// interior pixels. A body is textured: the push-pull fill, a mean over blocks at half
/// resolution a few pixels further in, is another part of the texture than the edge's own, and
/// a pixel of the edge that is all body then comes out part transparent, a mixed one too opaque
/// or too transparent. The interior pixel whose colour explains the pixel best as a mix with the
/// plate is more often its own texture's. Only pixels far enough from the plate for the alpha
/// to be trusted (kTrustFull) are guesses. Every pixel within kInteriorDense is looked at, every
/// second one (in x and in y) within kInteriorHalf, every fourth within kInteriorRadius: a
/// texture's colours recur, and the guesses further out only need to cover them.
constexpr int kInteriorRadius = 24, kInteriorHalf = 12, kInteriorDense = 4;

/// The offsets (dx, dy) of those guesses, nearest first.
const std::vector<cv::Point>& interiorOffsets() {
    static const std::vector<cv::Point> offsets = [] {
        std::vector<cv::Point> v;
        for (int dy = -kInteriorRadius; dy <= kInteriorRadius; ++dy)
            for (int dx = -kInteriorRadius; dx <= kInteriorRadius; ++dx) {
                const int r = std::max(std::abs(dx), std::abs(dy));
                const int step = r <= kInteriorDense ? 1 : r <= kInteriorHalf ? 2 : 4;
                if (dx % step == 0 && dy % step == 0) v.emplace_back(dx, dy);
            }
        std::stable_sort(v.begin(), v.end(), [](const cv::Point& a, const cv::Point& b) {
            return std::max(std::abs(a.x), std::abs(a.y)) < std::max(std::abs(b.x), std::abs(b.y));
        });
        return v;
    }();
    return offsets;
}

/// Carries a difference of colours (blue, green, red, in levels) into the noise units in which
/// the compositing equation is solved: each channel by its noise. For a photo whose colour is
/// at half resolution, into brightness and two colour differences instead, each by its noise and
/// the colour's weighed down by kHalfColourWeight: beside an edge of colour a pixel's colour is
/// partly its neighbour's, while its brightness is its own.
constexpr float kHalfColourWeight = 0.3f;
struct Whitening {
    bool diagonal = true;
    float m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    inline void apply(float b, float g, float r, float out[3]) const {
        if (diagonal) {
            out[0] = b * m[0][0];
            out[1] = g * m[1][1];
            out[2] = r * m[2][2];
            return;
        }
        for (int k = 0; k < 3; ++k) out[k] = m[k][0] * b + m[k][1] * g + m[k][2] * r;
    }
    /// The difference a - b of two pixels (blue, green, red bytes).
    inline void difference(const uchar* a, const uchar* b, float out[3]) const {
        apply(float(a[0]) - float(b[0]), float(a[1]) - float(b[1]), float(a[2]) - float(b[2]), out);
    }
};

/// The compositing equation solved for a pixel's difference from the plate `d` along a guess of
/// the figure's difference `f` (both in noise units): the alpha along f, clamped to 0..1, |f|^2
/// and the squared residual |d - alpha f|^2. `ok` is false, and alpha and the residual are left
/// unmade, where |f|^2 is under `least`: such a guess is no use.
struct MixSolve {
    bool ok = false;
    float eq = 0, q2 = 0, r2 = 0;
};
inline MixSolve solveMix(const float d[3], const float f[3], float least) {
    MixSolve m;
    float dot = 0;
    for (int c = 0; c < 3; ++c) {
        dot += d[c] * f[c];
        m.q2 += f[c] * f[c];
    }
    if (m.q2 < least) return m;
    m.ok = true;
    m.eq = std::clamp(dot / m.q2, 0.0f, 1.0f);
    for (int c = 0; c < 3; ++c) m.r2 += (d[c] - m.eq * f[c]) * (d[c] - m.eq * f[c]);
    return m;
}

Whitening whiteningFor(const NoiseModel& noise) {
    Whitening w;
    if (!noise.colourAtHalf) {
        for (int c = 0; c < 3; ++c) w.m[c][c] = float(1.0 / noise.sigma[c]);
        return w;
    }
    w.diagonal = false;
    // Rows: brightness, blue and red colour differences, of (blue, green, red).
    const double t[3][3] = {{0.114, 0.587, 0.299},
                            {0.564 * (1 - 0.114), -0.564 * 0.587, -0.564 * 0.299},
                            {-0.713 * 0.114, -0.713 * 0.587, 0.713 * (1 - 0.299)}};
    for (int k = 0; k < 3; ++k) {
        double var = 0;
        for (int c = 0; c < 3; ++c) var += t[k][c] * t[k][c] * noise.sigma[c] * noise.sigma[c];
        const double scale = (k == 0 ? 1.0 : std::sqrt(kHalfColourWeight)) / std::sqrt(var);
        for (int c = 0; c < 3; ++c) w.m[k][c] = float(t[k][c] * scale);
    }
    return w;
}

/// A mix of one colour with the plate: a pixel whose difference from the plate lies along the
/// most distinct sure pixel's near by (F) and carries at most kMixShare of it, unless F in less
/// light explains it clearly better (see mixOverShade()).
constexpr float kMixShare = 0.5f;
constexpr float kMixCos2 = 0.97f;
/// The squared distance (in noise units) of a pixel of noise alone from the line it lies on, in
/// three channels: the two directions across the line, one each.
constexpr float kOffLine = 2.0f;

/// False where the pixel `p` lies nearer the segment from black to F (`f`), F in less light,
/// than the segment from the plate's colour `b` to F, its mix with the plate, by more than the
/// noise's own kOffLine; each channel in units of its noise (`inverse`: 1 / sigma), so that the
/// colour's direction counts in full even where the soft alpha weighs the colour down. Over a
/// dark plate the two segments run close together, and a body's shading (a dark metal beside its
/// highlight, over a black backdrop) passes the mix test. Between them the pixel's own colour
/// decides, and only clear evidence of shading keeps the pixel in the body: where nothing tells
/// them apart, the mix test's reading stands.
inline bool mixOverShade(const uchar* p, const uchar* b, const uchar* f, const float inverse[3]) {
    float pw[3], bw[3], fw[3];
    float along = 0, span = 0, lit = 0, full = 0;
    for (int c = 0; c < 3; ++c) {
        pw[c] = float(p[c]) * inverse[c];
        bw[c] = float(b[c]) * inverse[c];
        fw[c] = float(f[c]) * inverse[c];
        along += (pw[c] - bw[c]) * (fw[c] - bw[c]);
        span += (fw[c] - bw[c]) * (fw[c] - bw[c]);
        lit += pw[c] * fw[c];
        full += fw[c] * fw[c];
    }
    const float mix = span > 0 ? std::clamp(along / span, 0.0f, 1.0f) : 0.0f;
    const float shade = full > 0 ? std::clamp(lit / full, 0.0f, 1.0f) : 0.0f;
    float offMix = 0, offShade = 0;
    for (int c = 0; c < 3; ++c) {
        const float m = pw[c] - bw[c] - mix * (fw[c] - bw[c]);
        const float s = pw[c] - shade * fw[c];
        offMix += m * m;
        offShade += s * s;
    }
    return offMix < offShade + kOffLine;
}

/// A strand is 1 to 3 pixels wide: its mixes lie within a few rows of its most opaque part (and
/// within kSampleRadius along the row, as rowMaxima() looks).
constexpr int kMixRadius = 3;

/// Clears from `core` (the mask within `box`) the sure pixels that are such mixes, F far enough
/// from the plate (kTrustFull) for the share to be measured. `best` and `offset` are
/// rowMaxima()'s.
void clearMixes(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& score, int sureScore,
                const NoiseModel& noise, const cv::Rect& box, const cv::Mat& best,
                const cv::Mat& offset, cv::Mat& core) {
    const Whitening white = whiteningFor(noise);
    float inverse[3];
    for (int c = 0; c < 3; ++c) inverse[c] = float(1.0 / noise.sigma[c]);
    cv::parallel_for_(cv::Range(box.y, box.y + box.height), [&](const cv::Range& rows) {
        std::vector<uchar> nearest(static_cast<std::size_t>(box.width));
        for (int y = rows.start; y < rows.end; ++y) {
            const int q0 = std::max(box.y, y - kMixRadius),
                      q1 = std::min(box.y + box.height - 1, y + kMixRadius);
            // The largest distinctness within the window, column by column: a pixel that is as
            // distinct as that (most of a body) is no mix, and needs no search for F.
            std::fill(nearest.begin(), nearest.end(), uchar(0));
            for (int q = q0; q <= q1; ++q) {
                const uchar* b = best.ptr<uchar>(q - box.y);
                for (int i = 0; i < box.width; ++i)
                    nearest[std::size_t(i)] = std::max(nearest[std::size_t(i)], b[i]);
            }
            const uchar* I = photo.ptr<uchar>(y);
            const uchar* B = plate.ptr<uchar>(y);
            const uchar* sc = score.ptr<uchar>(y);
            uchar* m = core.ptr<uchar>(y - box.y);
            for (int i = 0; i < box.width; ++i) {
                const int x = box.x + i;
                const int v = nearest[std::size_t(i)];
                if (!m[i] || sc[x] < sureScore || v == 0) continue;
                // In levels, as the distinctness is: a mix has at most kMixShare of F's (up to
                // the noise of the pixel and of F, allowed for by the margin).
                float own2 = 0;
                for (int c = 0; c < 3; ++c) {
                    const float d = float(I[4 * x + c]) - float(B[4 * x + c]);
                    own2 += d * d;
                }
                const float limit = (kMixShare + 0.3f) * float(v);
                if (own2 > 3.0f * limit * limit) continue;
                const Winner f = columnWinner(best, offset, box, x, y, kMixRadius);
                const uchar* F = photo.ptr<uchar>(f.y) + 4 * f.x;
                float dot = 0, f2 = 0, d2 = 0, fw[3], dw[3];
                white.difference(F, B + 4 * x, fw);
                white.difference(I + 4 * x, B + 4 * x, dw);
                for (int c = 0; c < 3; ++c) {
                    dot += dw[c] * fw[c];
                    f2 += fw[c] * fw[c];
                    d2 += dw[c] * dw[c];
                }
                if (f2 < kTrustFull * kTrustFull || dot <= 0) continue;
                // With the colour at half resolution, a pixel between strands has their colour
                // but its own brightness: where F differs from the plate in brightness enough to
                // measure it, the share is the brightness's, as the band's alpha is.
                float share = dot / f2;
                if (!white.diagonal && std::abs(fw[0]) >= kTrustFull) share = dw[0] / fw[0];
                if (share > 0 && share < kMixShare && dot * dot >= kMixCos2 * f2 * d2 &&
                    mixOverShade(I + 4 * x, B + 4 * x, F, inverse))
                    m[i] = 0;
            }
        }
    });
}

/// Adds to `body` (CV_8U, 0 or 255) its enclosed holes: the parts of its complement
/// (4-connected, the dual of the body's 8) that do not reach its edge. A flood from a frame of
/// 0s around a copy marks what is outside (one pass over a byte map, no labels).
void fillEnclosed(cv::Mat& body) {
    cv::Mat framed;
    cv::copyMakeBorder(body, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(framed, cv::Point(0, 0), cv::Scalar(128), nullptr, cv::Scalar(0), cv::Scalar(0),
                  4);
    cv::parallel_for_(cv::Range(0, body.rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
            const uchar* f = framed.ptr<uchar>(y + 1) + 1;
            uchar* b = body.ptr<uchar>(y);
            for (int x = 0; x < body.cols; ++x)
                if (f[x] == 0) b[x] = 255;
        }
    });
}

/// Within a body the figure is opaque but for real holes, and a pixel that matches the plate
/// there has two readings: the plate seen through a hole, or the body's texture passing through
/// the plate's colour (a crack or a speck along which the two happen to agree). Only a real hole
/// shows in the photo: the plate behind it breaks the texture, while along a chance match the
/// photo runs on unbroken. So a pixel of the body, or of what its solid part surrounds within
/// kSurroundRadius on every side (its texture's parts that look like mixes of its other colours
/// with the plate, which the opening took for no body), solved as partly transparent, is made
/// opaque where, along a row, a column or a diagonal, an opaque pixel lies within kCrossReach on
/// either side and the pixel's colour lies on the segment between theirs, within kCrossFit noise
/// units, one of the two clearly differing from the plate's colour at the pixel (kTrustFull: a
/// body no different from the plate tells nothing). A texture's own grain scatters its pixels
/// about such a segment as the noise does, so the allowance grows by the grain's variance: that
/// of the pixels' colours over 3 x 3 (in noise units, the noise's own share included) at the
/// less grainy end of the chord, the least within kGrainSearch of it (an edge near by is no
/// grain, and a body of even colour beside a hole has none), up to kCrossFitGrained. What is made
/// opaque may bear another pixel out, so the test is repeated until nothing changes; each pass
/// reads the alpha as the one before left it, so the outcome is that of no order. A crack up to 2 x
/// kCrossReach - 1 pixels wide, what the soft alpha solved beside it included, closes. A real
/// hole's outline has such chords too, along it, and the plate seen through it may happen to be a
/// blend of the body's colours there: the chord counts only where, across it (along the axis at
/// right angles), an opaque pixel lies within kRimReach on both sides or on neither, not on one
/// side alone, which is the edge of something open (a crack's own pixels see it on neither side,
/// along the crack, or on both, across a speck). The solid part is what survives an opening wider
/// than the body's (kSolidRadius): a mat of strands dense enough to pass the body's opening is
/// rarely as wide, and lies beside the body, not within it.
constexpr int kCrossReach = 6, kRimReach = 2 * kCrossReach;
constexpr float kCrossFit = 3.0f;
/// The grain's window, and how far from a chord's end the least of it is looked for.
constexpr int kGrainRadius = 1, kGrainSearch = 2;
/// The most the grain widens the allowance to: a wider scatter is no grain but the structure of
/// what lies there (strands over the plate).
constexpr float kCrossFitGrained = 3.0f * kCrossFit;
/// The least alpha of the pixels either side, of 65535.
constexpr std::uint16_t kCrossOpaque = 62258;  // 0.95
constexpr int kSolidRadius = 7, kSurroundRadius = 15;

inline float dot3(const float a[3], const float b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/// The candidates are the pixels of `body` and of what its solid part surrounds (added to it in
/// place) within `band` (the mask grown by kOutward, where alpha was solved: a crack that closes
/// lies in it whole); both cover `box` (its row y, column x at y - box.y, x - box.x). `alpha` is
/// the picture's.
void closeTextureCrossings(const cv::Mat& photo, const cv::Mat& plate, const Whitening& white,
                           cv::Mat& body, const cv::Mat& band, const cv::Rect& box, cv::Mat& alpha,
                           const std::atomic<bool>* stop) {
    const int W = photo.cols, H = photo.rows;
    {
        cv::Mat surrounded;
        parallelMorphology(body, surrounded, cv::MORPH_OPEN,
                           cv::Size(2 * kSolidRadius + 1, 2 * kSolidRadius + 1));
        parallelMorphology(surrounded, surrounded, cv::MORPH_CLOSE,
                           cv::Size(2 * kSurroundRadius + 1, 2 * kSurroundRadius + 1));
        cv::bitwise_or(body, surrounded, body);
    }
    // The candidates, row by row in order.
    std::vector<std::vector<cv::Point>> rows(std::size_t(box.height));
    cv::parallel_for_(cv::Range(0, box.height), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const uchar* b = body.ptr<uchar>(i);
            const uchar* n = band.ptr<uchar>(i);
            const std::uint16_t* a = alpha.ptr<std::uint16_t>(box.y + i);
            for (int j = 0; j < box.width; ++j)
                if (b[j] && n[j] && a[box.x + j] != 65535)
                    rows[std::size_t(i)].emplace_back(box.x + j, box.y + i);
        }
    });
    std::vector<cv::Point> open;
    for (const auto& r : rows) open.insert(open.end(), r.begin(), r.end());
    rows.clear();
    if (open.empty()) return;
    // The grain's variance wherever a chord's end may read it: within kCrossReach + kGrainSearch
    // of a candidate (a few per cent of a large figure's box). `grain` covers `reach`.
    constexpr int kNeed = kCrossReach + kGrainSearch;
    const cv::Rect reach =
        cv::Rect(box.x - kNeed, box.y - kNeed, box.width + 2 * kNeed, box.height + 2 * kNeed) &
        cv::Rect(0, 0, W, H);
    cv::Mat need = parallelZeros(reach.height, reach.width, CV_8U);
    for (const cv::Point& p : open) need.ptr<uchar>(p.y - reach.y)[p.x - reach.x] = 255;
    parallelMorphology(need, need, cv::MORPH_DILATE, cv::Size(2 * kNeed + 1, 2 * kNeed + 1));
    cv::Mat grain = parallelZeros(reach.height, reach.width, CV_32F);
    cv::parallel_for_(cv::Range(0, reach.height), [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
            const uchar* n = need.ptr<uchar>(i);
            float* g = grain.ptr<float>(i);
            const int y = reach.y + i;
            for (int j = 0; j < reach.width; ++j) {
                if (!n[j]) continue;
                const int x = reach.x + j;
                // About the pixel's own colour, so that the sums stay small.
                const uchar* centre = photo.ptr<uchar>(y) + 4 * x;
                float sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0};
                int count = 0;
                for (int yy = std::max(0, y - kGrainRadius);
                     yy <= std::min(H - 1, y + kGrainRadius); ++yy) {
                    const uchar* I = photo.ptr<uchar>(yy);
                    for (int xx = std::max(0, x - kGrainRadius);
                         xx <= std::min(W - 1, x + kGrainRadius); ++xx, ++count) {
                        float w[3];
                        white.difference(I + 4 * xx, centre, w);
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += w[c];
                            sum2[c] += w[c] * w[c];
                        }
                    }
                }
                float variance = 0;
                for (int c = 0; c < 3; ++c)
                    variance +=
                        std::max(0.0f, sum2[c] / float(count) -
                                           (sum[c] / float(count)) * (sum[c] / float(count)));
                g[j] = variance;
            }
        }
    });
    need.release();
    // The least grain within kGrainSearch of (x, y), which lies within kCrossReach of a candidate.
    auto grainAt = [&](int x, int y) {
        float least = std::numeric_limits<float>::max();
        for (int yy = std::max(reach.y, y - kGrainSearch);
             yy <= std::min(reach.y + reach.height - 1, y + kGrainSearch); ++yy) {
            const float* g = grain.ptr<float>(yy - reach.y);
            for (int xx = std::max(reach.x, x - kGrainSearch);
                 xx <= std::min(reach.x + reach.width - 1, x + kGrainSearch); ++xx)
                least = std::min(least, g[xx - reach.x]);
        }
        return least;
    };
    static const int kAxes[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    // Whether an opaque pixel lies within kRimReach of p in the direction (dx, dy).
    auto opaqueWithin = [&](const cv::Point& p, int dx, int dy) {
        for (int r = 1; r <= kRimReach; ++r) {
            const int x = p.x + r * dx, y = p.y + r * dy;
            if (x < 0 || y < 0 || x >= W || y >= H) return false;
            if (alpha.ptr<std::uint16_t>(y)[x] >= kCrossOpaque) return true;
        }
        return false;
    };
    auto bridged = [&](const cv::Point& p) {
        const uchar* I = photo.ptr<uchar>(p.y) + 4 * p.x;
        const uchar* B = plate.ptr<uchar>(p.y) + 4 * p.x;
        for (int k = 0; k < 4; ++k) {
            const int* axis = kAxes[k];
            const int* across = kAxes[k ^ 1];  // a row's is a column, a diagonal's the other one
            if (opaqueWithin(p, -across[0], -across[1]) != opaqueWithin(p, across[0], across[1]))
                continue;
            for (int r = 1; r <= kCrossReach; ++r) {
                const int x1 = p.x - r * axis[0], y1 = p.y - r * axis[1];
                const int x2 = p.x + r * axis[0], y2 = p.y + r * axis[1];
                if (x1 < 0 || x2 < 0 || x1 >= W || x2 >= W || y1 < 0 || y2 < 0 || y1 >= H ||
                    y2 >= H)
                    break;  // and further along this axis too
                if (alpha.ptr<std::uint16_t>(y1)[x1] < kCrossOpaque ||
                    alpha.ptr<std::uint16_t>(y2)[x2] < kCrossOpaque)
                    continue;
                const uchar* I1 = photo.ptr<uchar>(y1) + 4 * x1;
                const uchar* I2 = photo.ptr<uchar>(y2) + 4 * x2;
                float s1[3], s2[3];
                white.difference(I1, B, s1);
                white.difference(I2, B, s2);
                if (std::max(dot3(s1, s1), dot3(s2, s2)) < kTrustFull * kTrustFull) continue;
                // The pixel's distance from the segment I1..I2.
                float u[3], v[3];
                white.difference(I2, I1, u);
                white.difference(I, I1, v);
                const float uu = dot3(u, u);
                const float t = uu > 0 ? std::clamp(dot3(u, v) / uu, 0.0f, 1.0f) : 0.0f;
                const float e[3] = {v[0] - t * u[0], v[1] - t * u[1], v[2] - t * u[2]};
                // The grain is looked up only where the noise alone does not allow the distance.
                const float e2 = dot3(e, e);
                if (e2 <= kCrossFit * kCrossFit ||
                    (e2 <= kCrossFitGrained * kCrossFitGrained &&
                     e2 <= kCrossFit * kCrossFit + std::min(grainAt(x1, y1), grainAt(x2, y2))))
                    return true;
            }
        }
        return false;
    };
    std::vector<uchar> close;
    while (!open.empty() && !stopped(stop)) {
        close.assign(open.size(), 0);
        cv::parallel_for_(cv::Range(0, int(open.size())), [&](const cv::Range& r) {
            for (int k = r.start; k < r.end; ++k)
                close[std::size_t(k)] = bridged(open[std::size_t(k)]);
        });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (close[k])
                alpha.ptr<std::uint16_t>(open[k].y)[open[k].x] = 65535;
            else
                open[kept++] = open[k];
        }
        if (kept == open.size()) break;
        open.resize(kept);
    }
}

}  // namespace

cv::Mat softAlpha(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& mask,
                  const cv::Mat& score, int sureScore, const NoiseModel& noise,
                  cv::Mat& figureColour, const std::atomic<bool>* stop, const cv::Mat& ring) {
    const int W = photo.cols, H = photo.rows;
    // Every map below is 0 beyond a few pixels of the mask, so each is made within the mask's
    // bounding box grown by more than the widest structuring element, and is 0 outside it. The
    // box's own edge rows and columns are 0 (or the picture's edge), so the filters see the same
    // values there as on the whole picture.
    const int bodyRadius = noise.colourAtHalf ? kHalfBodyRadius : kBodyRadius;
    const cv::Rect box = grownBounds(mask, bodyRadius + 3);
    cv::Mat alpha = parallelZeros(H, W, CV_16U);
    if (box.empty()) {
        figureColour.release();
        return alpha;  // no figure at all
    }
    const cv::Mat maskBox = mask(box);
    cv::Mat alphaBox = alpha(box);
    maskBox.convertTo(alphaBox, CV_16U, 65535.0 / 255.0);
    // The maps below cover the box alone: row y, column x of the picture at y - box.y, x - box.x.
    cv::Mat inner, deep;
    parallelMorphology(maskBox, inner, cv::MORPH_ERODE, cv::Size(2 * kInward + 1, 2 * kInward + 1),
                       cv::BORDER_REPLICATE);
    // The figure's colour comes from one pixel further in than the band reaches: a lens's
    // blur mixes a little beyond it.
    parallelMorphology(maskBox, deep, cv::MORPH_ERODE, cv::Size(2 * kDeep + 1, 2 * kDeep + 1),
                       cv::BORDER_REPLICATE);
    const bool anySure = fillFigureColour(photo, deep, box, figureColour);
    deep.release();
    if (!anySure) {
        figureColour.release();
        return alpha;  // no sure figure: nothing to mix
    }
    if (stopped(stop)) return alpha;
    cv::Mat rowBest, rowOffset;
    const double noise2 = noise.sigma[0] * noise.sigma[0] + noise.sigma[1] * noise.sigma[1] +
                          noise.sigma[2] * noise.sigma[2];
    const bool smooth = noise2 > 3.0 * kCleanSigma * kCleanSigma;
    // The most distinct of more pixels is more biased by the noise: in a very noisy photo the
    // wider search would find its peaks rather than a more opaque strand.
    const bool wide = noise2 <= 3.0 * kWideSigma * kWideSigma;
    cv::Mat wideBest, wideOffset;
    rowMaxima(photo, plate, score, mask, sureScore, smooth, wide, box, rowBest, rowOffset, wideBest,
              wideOffset);
    if (stopped(stop)) return alpha;
    // Strands that cross and overlap merge into a solid patch of the mask, though each is as
    // transparent there as anywhere: only the body has an interior whose alpha is the mask's.
    // The body is what survives an opening wider than a few strands, of the mask less its
    // pixels that are mixes of a strand's colour with the plate (a mat of strands is mostly
    // such mixes, and so is the compression's smear of a strand's colour); the holes that
    // leaves inside it (a texture's parts that happen to lie between its other colours and the
    // plate's) are body again.
    cv::Mat core = maskBox.clone();
    clearMixes(photo, plate, score, sureScore, noise, box, rowBest, rowOffset, core);
    cv::Mat body;
    parallelMorphology(core, body, cv::MORPH_OPEN, cv::Size(2 * bodyRadius + 1, 2 * bodyRadius + 1),
                       cv::BORDER_REPLICATE);
    core.release();
    fillEnclosed(body);
    cv::bitwise_and(inner, body, inner);
    cv::Mat outer, rim;
    parallelMorphology(maskBox, outer, cv::MORPH_DILATE,
                       cv::Size(2 * kOutward + 1, 2 * kOutward + 1));

    // A body's rim: there the nearest interior's colour is the figure's, and a distinct pixel
    // further in is only another part of its texture.
    parallelMorphology(inner, rim, cv::MORPH_DILATE, cv::Size(2 * kInward + 1, 2 * kInward + 1));
    const Whitening white = whiteningFor(noise);
    const std::vector<cv::Point>& offsets = interiorOffsets();
    const float ringGain = float(noise.ringGain);
    // The mean inverse noise variance over the channels, what the ringing allowance is scaled by.
    float meanInv2 = 0;
    for (int c = 0; c < 3; ++c) {
        const float inv = float(1.0 / noise.sigma[c]);
        meanInv2 += inv * inv;
    }
    meanInv2 /= 3.0f;
    // The band lies within the box (the mask grown by kOutward).
    const int boxRight = box.x + box.width, boxBottom = box.y + box.height;
    // The interior guesses' steps in memory, in `inner` and in the photo.
    std::vector<std::ptrdiff_t> innerStep, photoStep;
    for (const cv::Point& o : offsets) {
        innerStep.push_back(std::ptrdiff_t(o.y) * std::ptrdiff_t(inner.step) + o.x);
        photoStep.push_back(std::ptrdiff_t(o.y) * std::ptrdiff_t(photo.step) + 4 * o.x);
    }
    cv::parallel_for_(cv::Range(box.y, boxBottom), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            if (stopped(stop)) return;
            const uchar* I = photo.ptr<uchar>(y);
            const uchar* B = plate.ptr<uchar>(y);
            const uchar* in = inner.ptr<uchar>(y - box.y);
            const uchar* out = outer.ptr<uchar>(y - box.y);
            const uchar* onRim = rim.ptr<uchar>(y - box.y);
            const uchar* m = mask.ptr<uchar>(y);
            std::uint16_t* a = alpha.ptr<std::uint16_t>(y);
            for (int x = box.x; x < boxRight; ++x) {
                const int i = x - box.x;
                if (in[i] || !out[i]) continue;  // outside the band
                // Two guesses of the figure's colour here: the nearest sure interior's (right
                // at a body's edge), and the most distinct sure pixel within kSampleRadius
                // (right for a strand, whose own pixels are all mixed). The one that explains
                // the pixel as a mix with the plate better wins; the distinct one on a tie,
                // since a strand's core is no more opaque than the strand.
                float F[3][3];
                sampleHalf(figureColour, x, y, F[0]);
                int candidates = 1;
                const Winner strand = columnWinner(rowBest, rowOffset, box, x, y, kSampleRadius);
                const int v = strand.value;
                // A figure pixel with no clearly distinct figure pixel anywhere near (a part only
                // a few levels off the plate, found by the window tests) has no colour to mix
                // with that could be trusted: it keeps the mask's alpha.
                if (v == 0 && m[x]) continue;
                if (!onRim[i]) {
                    if (v > 0) {
                        const uchar* s = photo.ptr<uchar>(strand.y) + 4 * strand.x;
                        for (int c = 0; c < 3; ++c) F[1][c] = s[c];
                        candidates = 2;
                        const Winner wider =
                            wide ? columnWinner(wideBest, wideOffset, box, x, y, kWideSampleRadius)
                                 : Winner{};
                        if (wider.value > v) {
                            const uchar* t = photo.ptr<uchar>(wider.y) + 4 * wider.x;
                            float dot = 0, n1 = 0, n2 = 0, aw[3], bw[3];
                            white.apply(F[1][0] - B[4 * x], F[1][1] - B[4 * x + 1],
                                        F[1][2] - B[4 * x + 2], aw);
                            white.difference(t, B + 4 * x, bw);
                            for (int c = 0; c < 3; ++c) {
                                dot += aw[c] * bw[c];
                                n1 += aw[c] * aw[c];
                                n2 += bw[c] * bw[c];
                            }
                            if (dot > 0 && dot * dot >= kSameColourCos * kSameColourCos * n1 * n2) {
                                for (int c = 0; c < 3; ++c) F[2][c] = t[c];
                                candidates = 3;
                            }
                        }
                    }
                }
                float d[3];
                white.difference(I + 4 * x, B + 4 * x, d);
                // bestLuma: the winning guess's difference from the plate in brightness alone.
                float bestEq = 0, bestQ = 0, bestR = 0, bestLuma = 0;
                int bestK = -1;
                for (int k = 0; k < candidates; ++k) {
                    float f[3];
                    white.apply(F[k][0] - B[4 * x], F[k][1] - B[4 * x + 1], F[k][2] - B[4 * x + 2],
                                f);
                    const MixSolve mix = solveMix(d, f, 1e-6f);
                    if (!mix.ok) continue;
                    const float eq = mix.eq, q2 = mix.q2, r2 = mix.r2;
                    // The distinct pixel wins a tie with the interior's colour; the wider
                    // search's one must explain the pixel as well and be more distinct.
                    const bool better = k == 1   ? r2 <= bestR + 3.0f
                                        : k == 2 ? r2 <= bestR + kWideTie && q2 > bestQ * bestQ
                                                 : false;
                    if (bestQ == 0 || better) {
                        bestK = k;
                        bestLuma = f[0];
                        bestEq = eq;
                        bestQ = std::sqrt(q2);
                        bestR = r2;
                    }
                }
                if (bestK == 0) {
                    // The interior's colour won: the body's interior pixels near by are other
                    // guesses of it, each a pure colour of the body (alpha 1 there).
                    auto consider = [&](const uchar* pixel) {
                        float f[3];
                        white.difference(pixel, B + 4 * x, f);
                        // One too close to the plate to trust the alpha it gives would explain
                        // any small difference (the noise in a hole) as a mix, and the mask's
                        // own value would then decide.
                        const MixSolve mix = solveMix(d, f, kInteriorTrust * kInteriorTrust);
                        if (mix.ok && mix.r2 < bestR) {
                            bestLuma = f[0];
                            bestEq = mix.eq;
                            bestQ = std::sqrt(mix.q2);
                            bestR = mix.r2;
                        }
                    };
                    if (x - kInteriorRadius >= box.x && x + kInteriorRadius < boxRight &&
                        y - kInteriorRadius >= box.y && y + kInteriorRadius < boxBottom) {
                        // Every guess lies within the box: each is a fixed step in memory away.
                        const uchar* innerHere = in + i;
                        const uchar* photoHere = I + 4 * x;
                        for (std::size_t k = 0; k < offsets.size(); ++k)
                            if (innerHere[innerStep[k]]) consider(photoHere + photoStep[k]);
                    } else {
                        for (const cv::Point& o : offsets) {
                            const int xx = x + o.x, yy = y + o.y;
                            // Beyond the box no pixel is inner.
                            if (xx < box.x || yy < box.y || xx >= boxRight || yy >= boxBottom ||
                                !inner.ptr<uchar>(yy - box.y)[xx - box.x])
                                continue;
                            consider(photo.ptr<uchar>(yy) + 4 * xx);
                        }
                    }
                }
                // With the colour at half resolution, the guess is chosen in brightness and
                // colour, but where it differs from the plate in brightness alone by enough
                // for the alpha to be trusted, the brightness alone gives the alpha: beside an
                // edge of colour the pixel's colour is partly its neighbours', its brightness
                // its own.
                if (!white.diagonal && bestK >= 0 && std::abs(bestLuma) >= kLumaTrust) {
                    bestEq = std::clamp(d[0] / bestLuma, 0.0f, 1.0f);
                    bestQ = std::abs(bestLuma);
                }
                const float q = bestQ;
                const float fallback = m[x] ? 1.0f : 0.0f;
                float value = fallback;
                if (q > kTrustNone) {
                    float eq = bestEq;
                    // Ringing next to an edge: as much more of an alpha near 0 is noise.
                    float snap = kSnap;
                    if (!ring.empty()) {
                        const float r = ringGain * ring.ptr<uchar>(y)[x];
                        snap *= std::sqrt(1.0f + r * r * meanInv2);
                    }
                    // Only a pixel that differs from the plate by no more than such noise
                    // itself: the alpha may come from the brightness alone, which can differ
                    // by a few levels where the colour differs by a hundred (blue over a red of
                    // one brightness), and ringing beside the edge would zero such a figure
                    // pixel.
                    if (eq < snap / q &&
                        d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < kSnapOwn * kSnapOwn * snap * snap)
                        eq = 0.0f;
                    if (eq > 1.0f - kSnapOpaque / q) eq = 1.0f;
                    const float trust =
                        std::min(1.0f, (q - kTrustNone) / (kTrustFull - kTrustNone));
                    value = trust * eq + (1.0f - trust) * fallback;
                }
                a[x] = std::uint16_t(roundNonNegative(value * 65535.0f));
            }
        }
    });
    inner.release();
    rim.release();
    if (stopped(stop)) return alpha;
    closeTextureCrossings(photo, plate, white, body, outer, box, alpha, stop);
    return alpha;
}

void unmix(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& alpha16,
           const cv::Mat& figureColour, const cv::Mat& shadowAlpha, cv::Mat& out,
           const std::atomic<bool>* stop, bool premultiplied) {
    const int W = photo.cols, H = photo.rows;
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            if (stopped(stop)) return;
            const uchar* I = photo.ptr<uchar>(y);
            const uchar* B = plate.ptr<uchar>(y);
            const std::uint16_t* a16 = alpha16.ptr<std::uint16_t>(y);
            const std::uint16_t* s16 =
                shadowAlpha.empty() ? nullptr : shadowAlpha.ptr<std::uint16_t>(y);
            uchar* o = out.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                const float a = a16[x] * (1.0f / 65535.0f);
                const float s = s16 ? s16[x] * (1.0f / 65535.0f) : 0.0f;
                const float total = a + (1.0f - a) * s;
                const int a8 = int(roundNonNegative(total * 255.0f));
                if (a8 == 0) {
                    o[4 * x] = o[4 * x + 1] = o[4 * x + 2] = o[4 * x + 3] = 0;
                    continue;
                }
                float F[3] = {0, 0, 0};
                if (a > 0) {
                    float est[3] = {float(I[4 * x]), float(I[4 * x + 1]), float(I[4 * x + 2])};
                    if (a < kUnmixTrust && !figureColour.empty())
                        sampleHalf(figureColour, x, y, est);
                    const float t = std::min(1.0f, a / kUnmixTrust);
                    for (int c = 0; c < 3; ++c) {
                        const float b = B[4 * x + c];
                        const float un = std::clamp(b + (I[4 * x + c] - b) / a, 0.0f, 255.0f);
                        F[c] = t * un + (1.0f - t) * est[c];
                    }
                }
                // A kept shadow is black: the figure's colour carries its share of the total.
                const float share = a / total;
                for (int c = 0; c < 3; ++c) {
                    const int straight = int(std::clamp(roundNonNegative(F[c] * share), 0L, 255L));
                    o[4 * x + c] = uchar(premultiplied ? (straight * a8 + 127) / 255 : straight);
                }
                o[4 * x + 3] = uchar(a8);
            }
        }
    });
}

}  // namespace zorvane::photo::detail
