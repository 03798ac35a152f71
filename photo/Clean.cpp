// Stage 5: the mask's topology. Specks (figure components too small to be a part of a figure)
// go; holes are judged by both their size and how well they match the plate: a small hole whose
// pixels only just missed the figure test (colours that matched by chance) is filled, while a
// hole that matches the plate, a handle or the gap between two strands, stays open.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

namespace {

cv::Rect componentBox(const cv::Mat& stats, int i) {
    return {stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
            stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)};
}

/// Sets the pixels of component `i` (of `labels`) in `mask` to `value`.
void clearComponent(cv::Mat& mask, const cv::Mat& labels, const cv::Mat& stats, int i,
                    uchar value) {
    const cv::Rect box = componentBox(stats, i);
    for (int y = box.y; y < box.y + box.height; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* m = mask.ptr<uchar>(y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (l[x] == i) m[x] = value;
        }
    }
}

/// grownBounds() of the pixels of `image` (of type T) where `inside` holds.
template <typename T, typename Inside>
cv::Rect boundsWhere(const cv::Mat& image, int margin, const Inside& inside) {
    const int W = image.cols, H = image.rows;
    // Per band of rows: the first and last column and row inside that it holds.
    struct Extent {
        int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
    };
    const int bands = std::max(1, std::min(64, H / 16));
    std::vector<Extent> extents(static_cast<std::size_t>(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int b = range.start; b < range.end; ++b) {
            Extent e;
            for (int y = int(std::int64_t(H) * b / bands);
                 y < int(std::int64_t(H) * (b + 1) / bands); ++y) {
                const T* m = image.ptr<T>(y);
                int x = 0;
                while (x < W && !inside(m[x])) ++x;
                if (x == W) continue;
                int last = W - 1;
                while (!inside(m[last])) --last;
                e.left = std::min(e.left, x);
                e.right = std::max(e.right, last);
                e.top = std::min(e.top, y);
                e.bottom = y;
            }
            extents[std::size_t(b)] = e;
        }
    });
    Extent all;
    for (const Extent& e : extents) {
        if (e.right < 0) continue;
        all.left = std::min(all.left, e.left);
        all.right = std::max(all.right, e.right);
        all.top = std::min(all.top, e.top);
        all.bottom = std::max(all.bottom, e.bottom);
    }
    if (all.right < 0) return {};
    const int left = std::max(0, all.left - margin), top = std::max(0, all.top - margin);
    const int right = std::min(W, all.right + 1 + margin),
              bottom = std::min(H, all.bottom + 1 + margin);
    return {left, top, right - left, bottom - top};
}

}  // namespace

cv::Rect grownBounds(const cv::Mat& mask, int margin) {
    return boundsWhere<uchar>(mask, margin, [](uchar v) { return v != 0; });
}

cv::Mat parallelZeros(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    const std::size_t rowBytes = std::size_t(cols) * m.elemSize();
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) std::memset(m.ptr(y), 0, rowBytes);
    });
    return m;
}

void parallelMorphology(const cv::Mat& src, cv::Mat& dst, int op, cv::Size size, int border) {
    CV_Assert(op == cv::MORPH_ERODE || op == cv::MORPH_DILATE || op == cv::MORPH_OPEN ||
              op == cv::MORPH_CLOSE);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, size);
    // One pass into `out`, which must not share `in`'s pixels: a band of `out` is written while
    // the bands beside it still read `in`. A band given to OpenCV as a region of interest of
    // `in` reads the rows beyond it from `in`, so the band's result is the whole's.
    auto pass = [&](const cv::Mat& in, cv::Mat& out, int one) {
        out.create(in.size(), in.type());
        // Bands of at least 64 rows: each band reads size.height - 1 rows beyond its own.
        const double bands = std::max(1, std::min(cv::getNumThreads() * 2, in.rows / 64));
        cv::parallel_for_(
            cv::Range(0, in.rows),
            [&](const cv::Range& r) {
                cv::Mat o = out.rowRange(r.start, r.end);
                cv::morphologyEx(in.rowRange(r.start, r.end), o, one, kernel, cv::Point(-1, -1), 1,
                                 border);
            },
            bands);
    };
    const int first = op == cv::MORPH_OPEN    ? cv::MORPH_ERODE
                      : op == cv::MORPH_CLOSE ? cv::MORPH_DILATE
                                              : op;
    cv::Mat once;
    pass(src, once, first);
    if (op == cv::MORPH_OPEN || op == cv::MORPH_CLOSE) {
        cv::Mat twice;
        pass(once, twice, first == cv::MORPH_ERODE ? cv::MORPH_DILATE : cv::MORPH_ERODE);
        once = twice;
    }
    dst = once;
}

/// The largest hole of a faint part that is filled, in units of minFigureArea().
constexpr int kFaintHoleAreas = 8;
/// A larger hole of a faint part, up to this many minFigureArea(), is filled where all of it
/// differs from the plate by the same amount: its mean difference at least kOffsetHoleSigmas
/// times the noise of a 15 x 15 mean (root mean square over the channels), its pixels' spread
/// about that mean at most kOffsetHoleSpread times a pixel's noise. So is the part of a faint
/// figure that the window tests missed beside an edge of the plate, where the noise allowed
/// for is larger; a real hole shows the plate.
constexpr int kOffsetHoleAreas = 200;
constexpr double kOffsetHoleSigmas = 5.0, kOffsetHoleSpread = 3.5;
/// The least share of such a hole's frame that is solid figure (survives a 5 x 5 erosion; at
/// most about a third of a frame 3 pixels wide can): a faint part is wide, a mat of faint
/// strands is not.
constexpr int kOffsetHoleSolidPercent = 10;
/// A change of the plate's colour along its own (a shadow, or light thrown back by the figure,
/// on the background seen through the hole) is no figure: cos^2 of the angle from above which
/// the mean difference counts as one.
constexpr double kSameHueCos2 = 0.95;

/// A hole whose frame is mostly faint is still a gap between strands, and stays open, where the
/// frame's faint pixels differ from the plate by more than kStrandFrameSigmas noise units on
/// average (a faint part is a few levels off, which no pixel can tell from noise; the edges of
/// strands the pixel test only just missed are not), the hole's own pixels differ from it along
/// the frame's difference by under kStrandFrameShare of that (they show the plate, not the
/// frame's colour), and at least kStrandFrameStrong of the frame differs clearly (the strands'
/// cores). Each difference is the photo's from the closest plate colour in its 3 x 3
/// neighbourhood, as the pixel test measures it.
constexpr double kStrandFrameSigmas = 3.0, kStrandFrameShare = 0.2, kStrandFrameStrong = 0.05;

/// The photo's difference at (x, y) from the closest plate colour in its 3 x 3 neighbourhood,
/// per channel in noise units.
void closestDifference(const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise, int x,
                       int y, double out[3]) {
    const uchar* I = photo.ptr<uchar>(y) + 4 * x;
    double best = std::numeric_limits<double>::max();
    for (int qy = std::max(0, y - 1); qy <= std::min(photo.rows - 1, y + 1); ++qy) {
        for (int qx = std::max(0, x - 1); qx <= std::min(photo.cols - 1, x + 1); ++qx) {
            const uchar* B = plate.ptr<uchar>(qy) + 4 * qx;
            double d[3], d2 = 0;
            for (int c = 0; c < 3; ++c) {
                d[c] = (double(I[c]) - double(B[c])) / noise.sigma[c];
                d2 += d[c] * d[c];
            }
            if (d2 < best) {
                best = d2;
                std::copy(d, d + 3, out);
            }
        }
    }
}

/// Whether the hole `label` of `labels` (within `box`, both in the coordinates of `origin`'s
/// rectangle of the photo) differs from the plate by one offset, as kOffsetHoleSigmas and
/// kOffsetHoleSpread have it, that is no change of the plate's brightness alone.
bool offsetFromPlate(const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise,
                     const cv::Mat& labels, int label, const cv::Rect& box, cv::Point origin) {
    double sum[3] = {0, 0, 0}, sum2[3] = {0, 0, 0}, plateSum[3] = {0, 0, 0};
    int n = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        const int* l = labels.ptr<int>(y);
        const uchar* I = photo.ptr<uchar>(origin.y + y);
        const uchar* B = plate.ptr<uchar>(origin.y + y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (l[x] != label) continue;
            const int at = 4 * (origin.x + x);
            for (int c = 0; c < 3; ++c) {
                const double d = double(I[at + c]) - double(B[at + c]);
                sum[c] += d;
                sum2[c] += d * d;
                plateSum[c] += B[at + c];
            }
            ++n;
        }
    }
    if (n == 0) return false;
    double offset2 = 0, spread2 = 0, dot = 0, plate2 = 0, mean2 = 0;
    for (int c = 0; c < 3; ++c) {
        const double mean = sum[c] / n;
        offset2 += mean * mean / (noise.sigmaWide[c] * noise.sigmaWide[c]);
        spread2 += std::max(0.0, sum2[c] / n - mean * mean) / (noise.sigma[c] * noise.sigma[c]);
        dot += mean * plateSum[c];
        plate2 += plateSum[c] * plateSum[c];
        mean2 += mean * mean;
    }
    if (offset2 < 3 * kOffsetHoleSigmas * kOffsetHoleSigmas) return false;
    if (spread2 > 3 * kOffsetHoleSpread * kOffsetHoleSpread) return false;
    return dot * dot < kSameHueCos2 * plate2 * mean2;
}

/// A component of the mask that a sub-pixel misregistration of the plate explains: the plate
/// moved by a fraction of a pixel (its gradient times the move) and blurred or sharpened a
/// little (its Laplacian times the change), fitted by least squares over the component's pixels
/// and channels (each weighed by its noise), accounts for at least kSliverExplained of photo -
/// plate there and leaves at most kSliverResidual noise variances a value. Resampling a turned
/// plate leaves such slivers along the plate's strong edges, which the window means take for a
/// faint figure. A faint part differs from the plate by an offset: where the plate is flat no
/// move explains it, and where the part lies along an edge of the plate (where a move explains
/// some of any offset), an offset per channel explains at least kSliverOffset of what the move
/// leaves.
constexpr double kSliverExplained = 0.4;
constexpr double kSliverResidual = 6.0;
constexpr double kSliverOffset = 0.5;
/// px: what the 3 x 3 closest-value test allows for.
constexpr double kSliverMove = 1.0;
/// Only components up to this many minFigureArea() are fitted: a figure is never explained,
/// and fitting it would cost a pass over its pixels.
constexpr int kSliverAreas = 200;
bool explainedByMisregistration(const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise,
                                const cv::Mat& labels, int label, const cv::Rect& box) {
    const int W = photo.cols, H = photo.rows;
    // Per channel, over the component's pixels: the sums of products of the move's regressors
    // v (x and y gradient, Laplacian), of v itself, of v with the difference r, of r and r^2.
    double vv[3][3][3] = {}, v1[3][3] = {}, vr[3][3] = {}, r1[3] = {}, rr[3] = {};
    long n = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
        const int* l = labels.ptr<int>(y);
        const uchar* I = photo.ptr<uchar>(y);
        const uchar* B = plate.ptr<uchar>(y);
        const uchar* up = plate.ptr<uchar>(std::max(0, y - 1));
        const uchar* down = plate.ptr<uchar>(std::min(H - 1, y + 1));
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (l[x] != label) continue;
            const int at = 4 * x, left = 4 * std::max(0, x - 1), right = 4 * std::min(W - 1, x + 1);
            for (int c = 0; c < 3; ++c) {
                const double v[3] = {0.5 * (double(B[right + c]) - double(B[left + c])),
                                     0.5 * (double(down[at + c]) - double(up[at + c])),
                                     double(B[right + c]) + double(B[left + c]) +
                                         double(down[at + c]) + double(up[at + c]) -
                                         4.0 * B[at + c]};
                const double r = double(I[at + c]) - double(B[at + c]);
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) vv[c][i][j] += v[i] * v[j];
                    v1[c][i] += v[i];
                    vr[c][i] += v[i] * r;
                }
                r1[c] += r;
                rr[c] += r * r;
            }
            ++n;
        }
    }
    if (n == 0) return false;
    // Normal equations in noise units: the move's three parameters, shared by the channels,
    // then one offset per channel.
    cv::Matx<double, 6, 6> A = cv::Matx<double, 6, 6>::zeros();
    cv::Vec<double, 6> b;
    double total = 0;
    for (int c = 0; c < 3; ++c) {
        const double w = 1.0 / (noise.sigma[c] * noise.sigma[c]);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) A(i, j) += w * vv[c][i][j];
            A(i, 3 + c) = A(3 + c, i) = w * v1[c][i];
            b[i] += w * vr[c][i];
        }
        A(3 + c, 3 + c) = w * double(n);
        b[3 + c] = w * r1[c];
        total += w * rr[c];
    }
    if (total <= 0) return false;
    const cv::Matx33d moveA = A.get_minor<3, 3>(0, 0);
    const cv::Vec3d moveB(b[0], b[1], b[2]);
    cv::Vec3d move;
    cv::Vec<double, 6> both;
    if (!cv::solve(moveA, moveB, move, cv::DECOMP_SVD) || !cv::solve(A, b, both, cv::DECOMP_SVD))
        return false;
    if (std::hypot(move[0], move[1]) > kSliverMove) return false;
    // A least-squares fit leaves total - k . b.
    const double afterMove = std::max(0.0, total - move.dot(moveB));
    const double afterBoth = std::max(0.0, total - both.dot(b));
    return afterMove <= (1.0 - kSliverExplained) * total &&
           afterMove <= kSliverResidual * 3.0 * double(n) &&
           afterMove - afterBoth < kSliverOffset * afterMove;
}

int minFigureArea(int width, int height) {
    // 20 per megapixel: 6 pixels of a VGA picture, 480 of a 24-megapixel one; never below 8.
    return std::max(8, int(std::lround(double(width) * height * 2e-5)));
}

CleanReport cleanMask(cv::Mat& mask, const KeyMaps& maps, const cv::Mat& photo,
                      const cv::Mat& plate, const NoiseModel& noise, float holeDistance,
                      int strongScore, cv::Mat& allLabels, const std::array<int, 4>& margins) {
    CleanReport report;
    const int W = mask.cols, H = mask.rows;
    report.minFigureArea = minFigureArea(W, H);
    cv::Mat stats, centroids;

    // Specks.
    int count = cv::connectedComponentsWithStats(mask, allLabels, stats, centroids, 8, CV_32S);
    // Why each component goes (kKept: it stays); the slivers are counted from it afterwards.
    enum Drop : uchar { kKept, kSpeck, kSliver, kBesideMargin };
    std::vector<uchar> drop(std::size_t(count), kKept);
    for (int i = 1; i < count; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) < report.minFigureArea) {
            drop[std::size_t(i)] = kSpeck;
            ++report.specksRemoved;
        }
    }
    // Parts within the strips the plate does not cover, or so near them that the window tests
    // (and the warp's taps) reached into them. A part of the figure that the picture's edge
    // cuts reaches further in.
    {
        const int reach = kWideRadius + 2;
        const int left = margins[0] > 0 ? margins[0] + reach : 0,
                  top = margins[1] > 0 ? margins[1] + reach : 0;
        const int right = margins[2] > 0 ? W - margins[2] - reach : W,
                  bottom = margins[3] > 0 ? H - margins[3] - reach : H;
        for (int i = 1; i < count; ++i) {
            if (drop[std::size_t(i)]) continue;
            const cv::Rect box = componentBox(stats, i);
            if (box.x + box.width <= left || box.y + box.height <= top || box.x >= right ||
                box.y >= bottom) {
                drop[std::size_t(i)] = kBesideMargin;
                ++report.marginPartsRemoved;
            }
        }
    }
    // Slivers that a misregistration of the plate explains, each component on its own.
    if (!photo.empty()) {
        const int maxSliver = kSliverAreas * report.minFigureArea;
        cv::parallel_for_(cv::Range(1, std::max(1, count)), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                if (drop[std::size_t(i)] || stats.at<int>(i, cv::CC_STAT_AREA) > maxSliver)
                    continue;
                if (explainedByMisregistration(photo, plate, noise, allLabels, i,
                                               componentBox(stats, i)))
                    drop[std::size_t(i)] = kSliver;
            }
        });
        for (int i = 1; i < count; ++i) report.sliversRemoved += drop[std::size_t(i)] == kSliver;
    }
    // Small components are visited within their bounding boxes only: a pass over every
    // label of a large picture costs more than the rest of this stage.
    for (int i = 1; i < count; ++i) {
        if (drop[std::size_t(i)]) clearComponent(mask, allLabels, stats, i, 0);
    }

    // Holes: background components (4-connected, the dual of the figure's 8) that do not reach
    // the border. They lie within the figure's bounding box, beyond which the background
    // reaches the border; the box grown by a pixel keeps a ring of background around the
    // figure, so a background component within it meets the box's edge exactly when the
    // picture's meets the picture's, and the erosion below sees the same pixels as on the whole.
    const cv::Rect figureBox = grownBounds(mask, 1);
    if (figureBox.empty()) return report;
    cv::Mat figure = mask(figureBox);
    const cv::Mat score = maps.pixel(figureBox);
    cv::Mat background = figure == 0;
    // The holes' labels in the corner of the picture's, which is of the right type and larger.
    cv::Mat labels = allLabels(cv::Rect(0, 0, figureBox.width, figureBox.height));
    count = cv::connectedComponentsWithStats(background, labels, stats, centroids, 4, CV_32S);
    const int maxHole = 2 * report.minFigureArea;
    // The pixel distances summed over each hole small enough to be filled.
    std::vector<double> scoreSum(std::size_t(count), 0.0);
    for (int i = 1; i < count; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) > maxHole) continue;
        const cv::Rect box = componentBox(stats, i);
        double sum = 0;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const int* l = labels.ptr<int>(y);
            const uchar* p = score.ptr<uchar>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (l[x] == i) sum += p[x];
            }
        }
        scoreSum[std::size_t(i)] = sum;
    }
    std::vector<uchar> fill(std::size_t(count), 0);
    bool any = false;
    // A false hole lies inside solid figure; a gap between strands is framed by strands. The
    // frame is the figure within 3 pixels of the hole; solid is what survives a 5 x 5 erosion.
    // A faint part (found by the window tests, a few levels off the plate) has holes where the
    // noise took its pixels back towards the plate; they match the plate no worse than a real
    // hole does, but a real hole is larger, and a gap between strands is framed by strands,
    // whose pixels differ clearly.
    cv::Mat solid;
    parallelMorphology(figure, solid, cv::MORPH_ERODE, cv::Size(5, 5));
    const cv::Mat frameKernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
    // A hole's frame: its counts, and the maps they were taken from (`box` of the figure's
    // rectangle, the hole and its 7 x 7 surroundings within it).
    struct Frame {
        int pixels = 0, solid = 0, faint = 0;
        cv::Rect box;
        cv::Mat hole, near;
    };
    const cv::Point origin = figureBox.tl();
    auto frameOf = [&](int label, int left, int top, int w, int h) {
        Frame frame;
        const cv::Rect box = frame.box =
            cv::Rect(left - 3, top - 3, w + 6, h + 6) & cv::Rect(0, 0, figure.cols, figure.rows);
        frame.hole = labels(box) == label;
        cv::dilate(frame.hole, frame.near, frameKernel);
        for (int y = 0; y < box.height; ++y) {
            const uchar* n = frame.near.ptr<uchar>(y);
            const uchar* m = figure.ptr<uchar>(box.y + y) + box.x;
            const uchar* s = solid.ptr<uchar>(box.y + y) + box.x;
            const uchar* p = score.ptr<uchar>(box.y + y) + box.x;
            for (int x = 0; x < box.width; ++x) {
                if (!n[x] || !m[x]) continue;
                ++frame.pixels;
                if (s[x]) ++frame.solid;
                if (p[x] < strongScore) ++frame.faint;
            }
        }
        return frame;
    };
    // Whether a hole with a mostly faint frame is a gap between strands (kStrandFrameSigmas).
    auto gapBetweenStrands = [&](const Frame& frame) {
        if (photo.empty() || frame.faint == 0 ||
            double(frame.pixels - frame.faint) < kStrandFrameStrong * frame.pixels)
            return false;
        const cv::Rect& box = frame.box;
        double frameSum[3] = {0, 0, 0}, holeSum[3] = {0, 0, 0};
        int holePixels = 0;
        for (int y = 0; y < box.height; ++y) {
            const uchar* hl = frame.hole.ptr<uchar>(y);
            const uchar* n = frame.near.ptr<uchar>(y);
            const uchar* m = figure.ptr<uchar>(box.y + y) + box.x;
            const uchar* p = score.ptr<uchar>(box.y + y) + box.x;
            for (int x = 0; x < box.width; ++x) {
                const bool inHole = hl[x] != 0, faintFrame = n[x] && m[x] && p[x] < strongScore;
                if (!inHole && !faintFrame) continue;
                double d[3];
                closestDifference(photo, plate, noise, origin.x + box.x + x, origin.y + box.y + y,
                                  d);
                double* sum = inHole ? holeSum : frameSum;
                for (int c = 0; c < 3; ++c) sum[c] += d[c];
                holePixels += inHole;
            }
        }
        double mean2 = 0, along = 0;
        for (int c = 0; c < 3; ++c) {
            const double mean = frameSum[c] / frame.faint;
            mean2 += mean * mean;
            along += mean * holeSum[c] / std::max(1, holePixels);
        }
        return mean2 > kStrandFrameSigmas * kStrandFrameSigmas && along < kStrandFrameShare * mean2;
    };
    const int maxFaintHole = kFaintHoleAreas * report.minFigureArea;
    const int maxOffsetHole = kOffsetHoleAreas * report.minFigureArea;
    // Each hole judged on its own, in parallel (most of the time goes to the frames of the
    // small ones): 0 for a background part that reaches the box's edge, 1 kept, 2 filled.
    std::vector<uchar> verdict(std::size_t(count), 0);
    cv::parallel_for_(cv::Range(1, std::max(1, count)), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const int left = stats.at<int>(i, cv::CC_STAT_LEFT),
                      top = stats.at<int>(i, cv::CC_STAT_TOP);
            const int w = stats.at<int>(i, cv::CC_STAT_WIDTH),
                      h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            if (left == 0 || top == 0 || left + w == figure.cols || top + h == figure.rows)
                continue;
            const double meanDistance = scoreSum[std::size_t(i)] / area / kScoreScale;
            const bool mayBeFalse = area <= maxHole && meanDistance > holeDistance;
            bool falseHole = false;
            if (mayBeFalse || area <= maxFaintHole) {
                const Frame frame = frameOf(i, left, top, w, h);
                falseHole = frame.pixels > 0 &&
                            ((mayBeFalse && frame.solid * 10 >= frame.pixels * 3) ||
                             (area <= maxFaintHole && frame.faint * 10 >= frame.pixels * 6 &&
                              !gapBetweenStrands(frame)));
            } else if (area <= maxOffsetHole && !photo.empty() &&
                       offsetFromPlate(photo, plate, noise, labels, i, cv::Rect(left, top, w, h),
                                       origin)) {
                const Frame frame = frameOf(i, left, top, w, h);
                falseHole = frame.pixels > 0 && frame.faint * 10 >= frame.pixels * 6 &&
                            frame.solid * 100 >= frame.pixels * kOffsetHoleSolidPercent;
            }
            verdict[std::size_t(i)] = falseHole ? 2 : 1;
        }
    });
    for (int i = 1; i < count; ++i) {
        if (verdict[std::size_t(i)] == 2) {
            fill[std::size_t(i)] = 1;
            any = true;
            ++report.holesFilled;
        } else if (verdict[std::size_t(i)] == 1) {
            ++report.holesKept;
        }
    }
    if (any) {
        for (int i = 1; i < count; ++i) {
            if (fill[std::size_t(i)]) clearComponent(figure, labels, stats, i, 255);
        }
    }
    return report;
}

/// A block coder's blotches are sized by its blocks, not by the picture.
constexpr int kBlotchArea = 2 * 8 * 8;

int faintIslandArea(int width, int height, bool blockCoded) {
    return std::max(4 * minFigureArea(width, height), blockCoded ? kBlotchArea : 0);
}

int removeAlphaSpecks(cv::Mat& alpha16, const cv::Mat& score, int strongScore, bool blockCoded) {
    // What the soft alpha leaves of a mask component that was only just connected (through
    // pixels it then made faint): a small opaque island, which no figure has.
    const int minArea = minFigureArea(alpha16.cols, alpha16.rows);
    const int faintArea = faintIslandArea(alpha16.cols, alpha16.rows, blockCoded);
    // The islands are looked for within the opaque pixels' bounding box, grown by a pixel so
    // that no island meets its edge (found on the alpha itself: the figure is a fraction of a
    // large photo, and a map of the whole would be written only to be cut down).
    const cv::Rect opaqueBox =
        boundsWhere<std::uint16_t>(alpha16, 1, [](std::uint16_t a) { return a >= 32768; });
    if (opaqueBox.empty()) return 0;
    cv::Mat opaque = alpha16(opaqueBox) >= 32768;
    cv::Mat alpha = alpha16(opaqueBox);
    const cv::Mat strength = score(opaqueBox);
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(opaque, labels, stats, centroids, 8, CV_32S);
    // Lossy compression leaves faint blotches a block or two from a figure's edge, larger than
    // a speck of noise; an island of them that nowhere differs strongly goes up to 4 x that,
    // or up to two of the coder's blocks where a small picture makes that more.
    // Only the islands small enough to go are looked at, within their bounding boxes.
    std::vector<uchar> strongest(std::size_t(count), 0);
    for (int i = 1; i < count; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < minArea || area >= faintArea) continue;
        const cv::Rect box = componentBox(stats, i);
        uchar v = 0;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const int* l = labels.ptr<int>(y);
            const uchar* sc = strength.ptr<uchar>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (l[x] == i) v = std::max(v, sc[x]);
            }
        }
        strongest[std::size_t(i)] = v;
    }
    std::vector<uchar> drop(std::size_t(count), 0);
    int removed = 0;
    for (int i = 1; i < count; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < minArea || (area < faintArea && strongest[std::size_t(i)] < strongScore)) {
            drop[std::size_t(i)] = 1;
            ++removed;
        }
    }
    if (removed == 0) return 0;
    for (int i = 1; i < count; ++i) {
        if (!drop[std::size_t(i)]) continue;
        const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                           stats.at<int>(i, cv::CC_STAT_WIDTH),
                           stats.at<int>(i, cv::CC_STAT_HEIGHT));
        for (int y = box.y; y < box.y + box.height; ++y) {
            const int* l = labels.ptr<int>(y);
            std::uint16_t* a = alpha.ptr<std::uint16_t>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                if (l[x] == i) a[x] = 0;
            }
        }
    }
    return removed;
}

}  // namespace zorvane::photo::detail
