// Stage 7: a kept shadow. The key already measured, over each 7 x 7 window, the factor s by which
// the plate is darkened with its own hue (photo ~ s * plate); where that darkening is more than
// noise and no figure covers it, the shadow becomes black of alpha 1 - s, which over a new
// background darkens it by the same factor. (Removing shadows needs nothing here: the key's
// shadow allowance already counts them as background.) Either way the plate is darkened by the
// key's shade field before the soft alpha: a shadow is the background the photo shows.
#include <algorithm>
#include <cmath>

#include "Stages.h"

namespace zorvane::photo::detail {

cv::Mat keptShadowAlpha(const KeyMaps& maps, const cv::Mat& mask, float meanLow) {
    const int W = mask.cols, H = mask.rows;
    cv::Mat alpha(H, W, CV_16U, cv::Scalar(0));
    if (maps.shade.empty() || maps.meanDirect.empty()) return alpha;
    const int significant = int(std::ceil(meanLow * kScoreScale));
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* s = maps.shade.ptr<uchar>(y);
            const uchar* d = maps.meanDirect.ptr<uchar>(y);
            const uchar* m = mask.ptr<uchar>(y);
            std::uint16_t* a = alpha.ptr<std::uint16_t>(y);
            for (int x = 0; x < W; ++x) {
                if (m[x] || d[x] < significant || s[x] >= 255) continue;
                a[x] = std::uint16_t(std::lround((255 - s[x]) * (65535.0 / 255.0)));
            }
        }
    });
    return alpha;
}

void shadePlate(cv::Mat& plate, const cv::Mat& field) {
    if (field.empty()) return;
    cv::parallel_for_(cv::Range(0, plate.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uchar* b = plate.ptr<uchar>(y);
            for (int x = 0; x < plate.cols; ++x) {
                const float s = shadeAt(field, x, y);
                if (s >= 1.0f) continue;
                for (int c = 0; c < 3; ++c) b[4 * x + c] = uchar(std::lround(b[4 * x + c] * s));
            }
        }
    });
}

}  // namespace zorvane::photo::detail
