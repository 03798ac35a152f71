// Stage 5: the mask's topology. Specks (figure components too small to be a part of a figure)
// go; holes are judged by both their size and how well they match the plate: a small hole whose
// pixels only just missed the figure test (colours that matched by chance) is filled, while a
// hole that matches the plate, a handle or the gap between two strands, stays open.
#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Stages.h"

namespace zorvane::photo::detail {

int minFigureArea(int width, int height) {
    // 20 per megapixel: 6 pixels of a VGA picture, 480 of a 24-megapixel one; never below 8.
    return std::max(8, int(std::lround(double(width) * height * 2e-5)));
}

CleanReport cleanMask(cv::Mat& mask, const KeyMaps& maps, float holeDistance) {
    CleanReport report;
    const int W = mask.cols, H = mask.rows;
    report.minFigureArea = minFigureArea(W, H);
    cv::Mat labels, stats, centroids;

    // Specks.
    int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<uchar> drop(std::size_t(count), 0);
    for (int i = 1; i < count; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) < report.minFigureArea) {
            drop[std::size_t(i)] = 1;
            ++report.specksRemoved;
        }
    }
    if (report.specksRemoved > 0) {
        for (int y = 0; y < H; ++y) {
            const int* l = labels.ptr<int>(y);
            uchar* m = mask.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                if (drop[std::size_t(l[x])]) m[x] = 0;
            }
        }
    }

    // Holes: background components (4-connected, the dual of the figure's 8) that do not reach
    // the border.
    cv::Mat background = mask == 0;
    count = cv::connectedComponentsWithStats(background, labels, stats, centroids, 4, CV_32S);
    std::vector<double> scoreSum(std::size_t(count), 0.0);
    for (int y = 0; y < H; ++y) {
        const int* l = labels.ptr<int>(y);
        const uchar* p = maps.pixel.ptr<uchar>(y);
        for (int x = 0; x < W; ++x) scoreSum[std::size_t(l[x])] += p[x];
    }
    const int maxHole = 2 * report.minFigureArea;
    std::vector<uchar> fill(std::size_t(count), 0);
    bool any = false;
    for (int i = 1; i < count; ++i) {
        const int left = stats.at<int>(i, cv::CC_STAT_LEFT), top = stats.at<int>(i, cv::CC_STAT_TOP);
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (left == 0 || top == 0 || left + w == W || top + h == H) continue;
        const double meanDistance = scoreSum[std::size_t(i)] / area / kScoreScale;
        if (area <= maxHole && meanDistance > holeDistance) {
            fill[std::size_t(i)] = 1;
            any = true;
            ++report.holesFilled;
        } else {
            ++report.holesKept;
        }
    }
    if (any) {
        for (int y = 0; y < H; ++y) {
            const int* l = labels.ptr<int>(y);
            uchar* m = mask.ptr<uchar>(y);
            for (int x = 0; x < W; ++x) {
                if (fill[std::size_t(l[x])]) m[x] = 255;
            }
        }
    }
    return report;
}

}  // namespace zorvane::photo::detail
