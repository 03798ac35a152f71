// The photo mode's stages, each a pure function on OpenCV matrices. Internal to the library:
// nothing here is part of the public interface (PhotoCut.h), and callers outside photo/ never
// see OpenCV.
//
// Conventions shared by every stage:
// - The photo and the plate are CV_8UC4 matrices in the engine's byte order (blue, green, red,
//   fourth); the fourth byte is ignored. Both have the same size.
// - Colour distances are measured in units of the measured noise (sigma) of the difference
//   photo - plate, per channel, and combined as the root mean square over the three channels,
//   so that pure noise gives a distance of about 1 whatever the camera.
// - A stage that can be stopped takes `stop` (may be null) and returns early, leaving its
//   outputs unspecified, once it is set; the caller checks the flag after each stage.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zorvane::photo::detail {

using Notes = std::vector<std::string>;

/// std::lround() of a value from 0 to 2^24 without the library's call, which the hot loops paid
/// for at every pixel: in double the sum with a half is exact, so cutting it off rounds a half
/// up as std::lround() does, to the same result for every such float.
inline long roundNonNegative(float v) { return long(double(v) + 0.5); }

inline bool stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

/// printf into a std::string, for the notes.
std::string format(const char* fmt, ...);

/// From the first call on, every OpenCV matrix of 8 MiB or more made in the process is asked to
/// be backed by huge pages (LargeMats.cpp); the others are made as before.
void useLargePagesForLargeMats();

// ---- 1. Align ---------------------------------------------------------------------------------

struct Alignment {
    /// True when the plate's motion was measured with confidence; otherwise the plate is used as
    /// it is and `plateFromPhoto` is the identity.
    bool confident = false;
    /// True when the measured motion is large enough to be worth a warp (a warp resamples the
    /// plate, which softens its noise and texture a little, so a null motion is not applied).
    bool warp = false;
    /// Maps photo pixel coordinates to plate pixel coordinates (the inverse map of the warp).
    cv::Matx23d plateFromPhoto{1, 0, 0, 0, 1, 0};
    double dx = 0, dy = 0;   ///< the plate's shift at the image centre, in pixels
    double rotationDeg = 0;  ///< the plate's turn, in degrees
    double scale = 1;        ///< the plate's scale
    double precisionPx = 0;  ///< the expected error of the shift, in pixels (Cramér-Rao bound)
    /// Where photo and plate agree after alignment, at a reduced resolution (CV_8U, 0 or 255):
    /// pixel (x, y) of it covers the full-resolution pixels [x*step, x*step+step) and likewise
    /// in y. Used to pick the pixels that the colour fit and the noise calibration trust.
    cv::Mat agree;
    int step = 1;
    /// The strips along the photo's edges that the moved plate does not cover (there the warp
    /// repeats the plate's edge): left, top, right, bottom, in whole pixels; none where the
    /// plate is not warped.
    std::array<int, 4> margins{0, 0, 0, 0};
};

/// Fills the mask in Alignment::margins from the nearest row or column outside them: no plate
/// is known there, so the figure is taken to go on as it does beside them.
void extendIntoMargins(cv::Mat& mask, const std::array<int, 4>& margins);

/// Measures how the plate moved against the photo: translation, a small turn and scale, robust
/// to the figure (coarse to fine, iterated, leaving out pixels that differ).
Alignment estimateAlignment(const cv::Mat& photo, const cv::Mat& plate, Notes& notes,
                            const std::atomic<bool>* stop);

/// The plate resampled onto the photo's pixel grid (CV_8UC4). An `out` of the plate's size and
/// type is written in place.
void warpPlate(const cv::Mat& plate, const Alignment& alignment, cv::Mat& out);

/// What cv::warpAffine(src, out, m, src.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
/// cv::BORDER_REPLICATE) makes of a CV_8UC4 picture, to the byte, in a fraction of its time
/// (CubicWarp.cpp): out(x, y) is src at m * (x, y, 1). An `out` of src's size and type is written
/// in place; it must not be src. With `wide`, AVX2 where the processor has it (the same bytes).
void warpCubicBgra(const cv::Mat& src, const cv::Matx23d& m, cv::Mat& out, bool wide = true);

/// Pixel pairs picked on a regular grid among the pixels that agree (see Alignment::agree):
/// photo and plate colour, blue green red, as floats. At most `maxCount` of them.
struct Samples {
    std::vector<std::array<float, 3>> photo;
    std::vector<std::array<float, 3>> plate;
    std::vector<cv::Point> where;  ///< full-resolution positions
    cv::Size picture;              ///< the picture's size; empty: the positions are not known
    std::size_t size() const { return photo.size(); }
};
Samples sampleAgreeing(const cv::Mat& photo, const cv::Mat& plate, const Alignment& alignment,
                       std::size_t maxCount);

// ---- 2. Colour match --------------------------------------------------------------------------

/// plate' = (gain * plate + offset + tone(plate)) * light(x, y), per channel (blue, green, red).
/// tone and light are there only where the pair needs them (`toned`, `lit`); without them the
/// fit is the gain and offset alone.
struct ColourFit {
    bool fitted = false;
    std::array<double, 3> gain{1, 1, 1};
    std::array<double, 3> offset{0, 0, 0};
    /// A camera's tone curve carries a change of exposure into more than a gain: the levels
    /// that the gain and offset leave, per channel and plate value.
    bool toned = false;
    std::array<std::array<float, 256>, 3> tone{};
    /// Light that changed across the scene between the shots, alike in the three channels:
    /// light(x, y) = 1 + the sum of light[k] * {u, v, u * u, u * v, v * v}[k], with u, v the
    /// position from the picture's centre in units of its larger side.
    bool lit = false;
    std::array<double, 5> light{};
    /// Of `tone` the largest level, and of light - 1 the largest share over the picture.
    double toneMost = 0, lightMost = 0;
};

/// Fits the per-channel gain and offset that carry the plate's colours onto the photo's,
/// robustly (iteratively reweighted, outliers of all three channels together left out). A
/// sample counts in the channels where neither picture clips; a channel with too few such
/// samples keeps gain 1 and offset 0, and one whose plate values have too little spread keeps
/// gain 1 and only its offset is fitted. Not fitted when no channel has enough samples. Then,
/// on the samples that agree with that fit, what it leaves: a tone curve where that differs
/// from the gain by a level and a half or more somewhere, and a smooth change of the light across
/// the picture (when the samples' picture size is known) where that reaches half a per cent.
ColourFit fitColour(const Samples& samples);

/// The median of `v` (its element of rank size / 2, as std::nth_element would place it),
/// leaving `v` in its order: a histogram finds the value's bin, and only that bin is selected
/// from, several times faster for the colour fit's hundred thousand samples. 0 when empty.
double medianOf(const std::vector<double>& v);
/// The same for floats (the alignment's grey fit).
float medianOf(const std::vector<float>& v);

/// Applies `fit` to the plate in place, with rounding and clamping to 0..255.
void applyColour(cv::Mat& plate, const ColourFit& fit);

// ---- 3. Noise calibration ---------------------------------------------------------------------

/// The ringing allowed where it cannot be measured (too few agreeing pixels near edges): a
/// fraction of the largest gradient of photo - plate within kRingRadius pixels (a JPEG block).
inline constexpr float kRingGain = 0.06f;
inline constexpr int kRingRadius = 4;

/// The largest of the three channels' (|gx| + |gy|) / 2, central differences, of a CV_8UC4
/// image at (x, y) (clamped at the border): the edge strength the ringing allowance follows.
inline int channelGradient(const cv::Mat& m, int x, int y) {
    const int W = m.cols, H = m.rows;
    const uchar* up = m.ptr<uchar>(y > 0 ? y - 1 : y);
    const uchar* row = m.ptr<uchar>(y);
    const uchar* down = m.ptr<uchar>(y + 1 < H ? y + 1 : y);
    const int l = x > 0 ? x - 1 : x, r = x + 1 < W ? x + 1 : x;
    int best = 0;
    for (int c = 0; c < 3; ++c) {
        const int gx = std::abs(int(row[4 * r + c]) - int(row[4 * l + c]));
        const int gy = std::abs(int(down[4 * x + c]) - int(up[4 * x + c]));
        best = std::max(best, (gx + gy) / 2);
    }
    return best;
}

struct NoiseModel {
    /// The robust standard deviation (1.4826 x MAD) of photo - plate per channel, on agreeing
    /// pixels, floored so that a noiseless screenshot pair still gets sane thresholds.
    std::array<double, 3> sigma{1, 1, 1};
    /// The same for the mean of the difference over a 7 x 7 window (JPEG and demosaicing make
    /// the noise of neighbours correlated, so this is measured, not sigma / 7).
    std::array<double, 3> sigmaMean{0.2, 0.2, 0.2};
    /// Where the plate has detail, resampling and what alignment leaves add to the noise in
    /// proportion to the plate's gradient g (levels per pixel): sigma(g)^2 = sigma^2 +
    /// (edgeGain * g)^2, measured on the agreeing pixels with the 3 x 3 closest-value test.
    /// edgeGainMean is the same for the 7 x 7 mean, against the window's mean gradient.
    double edgeGain = 0.0;
    double edgeGainMean = 0.0;
    /// The same two for the 15 x 15 mean, which finds what is fainter still.
    std::array<double, 3> sigmaWide{0.1, 0.1, 0.1};
    double edgeGainWide = 0.0;
    /// Lossy compression rings next to strong edges, up to a block away from them: at the
    /// figure's own edges no agreeing pixel can show it, so it is measured at the plate's edges
    /// (photo and plate ring there independently) as the share of the largest gradient within
    /// kRingRadius that the difference carries, and every test allows that share of the largest
    /// gradient of photo - plate near the pixel. 0 for a lossless pair.
    double ringGain = kRingGain;
    /// Where photo and plate went through the same block coder from the same pixels (a render
    /// and its plate saved as JPEG: the colour at half resolution, yet the backgrounds agree to
    /// within a level), the coder's error shows only in the blocks that the figure changed, and
    /// there over all of each: the side of such a block of the colour (16, the picture's grid),
    /// over every pixel of which the ringing allowance then reaches. 0 otherwise.
    int codedBlock = 0;
    /// The photo's compression block grid strength (for the notes).
    double blockGrid = 0.0;
    /// The grid is strong enough to tell that the photo went through a block coder.
    bool blockCoded = false;
    /// The photo's colour is at half the resolution of its brightness (a JPEG's 4:2:0): the
    /// colour of a pixel beside a sharp edge of colour carries some of the other side's.
    bool colourAtHalf = false;
    /// Its measure: the colour's finest detail (2 x 2 checkerboard) against its detail one step
    /// coarser.
    double colourDetail = 1.0;
    bool measured = false;
};

/// The plate's grey gradient magnitude at pixel x of row `row` (levels per pixel), from
/// central differences; `above` and `below` are the neighbouring rows (clamped at the border).
/// The grey level of pixel i of a BGRA row: the mean of its three colours.
inline float greyOf(const unsigned char* p, int i) {
    return (float(p[4 * i]) + float(p[4 * i + 1]) + float(p[4 * i + 2])) * (1.0f / 3.0f);
}

/// The gradient magnitude from the grey levels of a pixel's four neighbours (central
/// differences).
inline float greyGradient(float left, float right, float above, float below) {
    const float gx = (right - left) * 0.5f;
    const float gy = (below - above) * 0.5f;
    return std::sqrt(gx * gx + gy * gy);
}

inline float plateGradient(const unsigned char* above, const unsigned char* row,
                           const unsigned char* below, int x, int width) {
    const int l = x > 0 ? x - 1 : x, r = x + 1 < width ? x + 1 : x;
    return greyGradient(greyOf(row, l), greyOf(row, r), greyOf(above, x), greyOf(below, x));
}

NoiseModel calibrateNoise(const cv::Mat& photo, const cv::Mat& plate, const Samples& samples);

// ---- 4. Key -----------------------------------------------------------------------------------

inline constexpr int kMeanRadius = 3;        ///< the neighbourhood mean test uses a 7 x 7 window
inline constexpr int kWideRadius = 7;        ///< and a 15 x 15 one
inline constexpr float kScoreScale = 16.0f;  ///< scores are stored as distance * 16 in a byte

/// The least stored score of a distance at or above `distance` (noise units).
inline int scoreLevel(float distance) { return int(std::ceil(distance * kScoreScale)); }

/// Per-pixel evidence, each a CV_8U map of the photo's size.
struct KeyMaps {
    /// Distance of the pixel to the closest plate value in its 3 x 3 neighbourhood, x16.
    cv::Mat pixel;
    /// Distance of the 7 x 7 mean of the photo from that of the plate, x16; 0 where the pixel's
    /// own difference does not point the way of the mean (so the test does not spread a figure
    /// past its edge).
    cv::Mat mean;
    /// The local darkening factor s of the plate (photo ~ s * plate, same hue), x255; 255 where
    /// nothing is darkened. Only filled when shadows are looked for.
    cv::Mat shade;
    /// The mean distance without the shadow allowance, x16: what a kept shadow's alpha follows,
    /// and the evidence of a darkening that is figure (reclaimSharpDarkenings()). Filled where
    /// the shadow allowance is on, or shadows are kept.
    cv::Mat meanDirect;
    /// Where the shadow allowance is on: the plate's darkening factor as a smooth field, one
    /// value per kShadeCell x kShadeCell cell (CV_32F, 1 where nothing is darkened), measured on
    /// the cells' pixels that are the plate darkened with its own hue and filled in where too
    /// few are (under dense strands, beside the figure), so that a shadow is known between the
    /// strands that fall on it as well as in the open. Empty where nothing is darkened.
    cv::Mat shadeField;
    /// The largest gradient of photo - plate within kRingRadius (CV_8U, levels per pixel): what
    /// the ringing allowance (NoiseModel::ringGain) is a share of.
    cv::Mat ring;
};

inline constexpr int kShadeCell = 8;

/// The shade field's factors along row y of the picture (the field non-empty): at(x) is the
/// factor at full-resolution pixel (x, y), bilinear between cell centres. The row's part of it
/// is worked out once.
class ShadeRow {
  public:
    ShadeRow(const cv::Mat& field, int y);
    /// Whether the two field rows about y darken anything at all (most rows of a picture lie
    /// in no shadow: every factor there is 1).
    bool darkens() const { return darkens_; }
    float at(int x) const {
        const float fx = std::clamp((x + 0.5f) / kShadeCell - 0.5f, 0.0f, float(cols_ - 1));
        const int x0 = int(fx);
        const int x1 = std::min(cols_ - 1, x0 + 1);
        const float ax = fx - x0;
        const float top = r0_[x0] + ax * (r0_[x1] - r0_[x0]);
        const float bottom = r1_[x0] + ax * (r1_[x1] - r1_[x0]);
        return top + ay_ * (bottom - top);
    }

  private:
    const float* r0_;
    const float* r1_;
    float ay_;
    int cols_;
    bool darkens_;
};

/// Computes the key's evidence. `shadowAllowance`: a same-hue darkening of the plate counts as
/// agreement (the darkening factor is measured over the 7 x 7 window, no darker than
/// kMinShade), and `meanDirect` is filled. `keepShadowMaps` also fills `shade` and
/// `meanDirect`.
inline constexpr float kMinShade = 0.3f;
void computeKey(const cv::Mat& photo, const cv::Mat& plate, const NoiseModel& noise,
                bool shadowAllowance, bool keepShadowMaps, KeyMaps& out,
                const std::atomic<bool>* stop);

/// Whether computeKey() runs its per-pixel tests eight pixels at a time where the processor has
/// AVX2 (the default), or four at a time with the baseline instruction set. Both give the same
/// key; this is the switch a test compares them with.
void allowWideKeyLanes(bool allow);

/// The two thresholds of each test, in units of noise.
struct Thresholds {
    float pixelLow = 2.5f, pixelHigh = 4.5f;
    float meanLow = 3.0f, meanHigh = 5.0f;
    /// Shifts all four by `shift` (never below a floor that keeps pure noise out).
    static Thresholds shifted(double shift);
};

/// The figure mask (CV_8U, 0 or 255): every pixel above a low threshold that is connected
/// (8-neighbourhood) to a pixel above a high threshold; and a part above the low threshold that
/// is wide enough to hold whole windows of the mean test, parted from the figure by no more than
/// the moat that the mean tests leave beside a strong part, with that moat. `labels` is working
/// memory, left as a CV_32S map of the picture's size that cleanMask() can use again.
cv::Mat hysteresis(const KeyMaps& maps, const Thresholds& t, cv::Mat& labels);

// ---- 5. Clean ---------------------------------------------------------------------------------

struct CleanReport {
    int specksRemoved = 0;
    int sliversRemoved = 0;
    int marginPartsRemoved = 0;
    int holesFilled = 0;
    int holesKept = 0;
    int minFigureArea = 0;
};

/// The bounding box of the non-zero pixels of `mask` (CV_8U) grown by `margin` pixels on every
/// side and clipped to the picture; empty when every pixel is 0.
cv::Rect grownBounds(const cv::Mat& mask, int margin);

/// A matrix of 0s, its pages first touched by several threads at once (a large fresh allocation
/// costs more in page faults than in the filling).
cv::Mat parallelZeros(int rows, int cols, int type);

/// cv::morphologyEx(src, dst, op, a `size` rectangle centred on the pixel, one iteration,
/// `border`) to the bit, made in bands of rows at once: OpenCV's own runs in one thread, and on
/// a large picture it was a stage's longest serial step. `op` is MORPH_ERODE, MORPH_DILATE,
/// MORPH_OPEN or MORPH_CLOSE. Each band reads its neighbours' rows, and a region of interest's
/// surroundings, as OpenCV does for the whole. `dst` is made anew (it may be `src`; a region of
/// interest given as `dst` is not written).
void parallelMorphology(const cv::Mat& src, cv::Mat& dst, int op, cv::Size size,
                        int border = cv::BORDER_CONSTANT);

/// The smallest figure part kept, in pixels, for an image of w x h.
int minFigureArea(int width, int height);

/// Removes figure components smaller than minFigureArea() and fills holes that are small and do
/// not match the plate with confidence (their mean pixel distance is above `holeDistance`), and
/// the small holes of faint parts (framed mostly by pixels whose distance, KeyMaps::pixel, is
/// below `strongScore`: found by the window tests; with `photo` given, not where that frame
/// differs from the plate as strands do and the hole shows the plate), and the larger holes of
/// faint parts whose every pixel differs from the `plate` in the `photo` by the same offset,
/// beyond what the `noise` allows (with `photo` empty, none of those); a larger hole that
/// matches the plate stays open, as do the gaps between thin strands. A component that a
/// sub-pixel move of the plate explains goes too, and so does one that lies within a strip along
/// the picture's edge that the plate does not cover (Alignment::margins) or within the window
/// tests' reach of it: there no test saw the plate. `labels` is working memory (hysteresis()'s,
/// or empty: a CV_32S map of the mask's size is made in it).
CleanReport cleanMask(cv::Mat& mask, const KeyMaps& maps, const cv::Mat& photo,
                      const cv::Mat& plate, const NoiseModel& noise, float holeDistance,
                      int strongScore, cv::Mat& labels,
                      const std::array<int, 4>& margins = {0, 0, 0, 0});

/// Clears the islands of alpha >= 0.5 smaller than minFigureArea(), and those smaller than four
/// times that whose pixel distance (`score`, KeyMaps::pixel) nowhere reaches `strongScore`, or
/// in a `blockCoded` photo smaller than two of its coder's 8 x 8 blocks if that is more (CV_16U
/// alpha, in place); returns how many there were.
int removeAlphaSpecks(cv::Mat& alpha16, const cv::Mat& score, int strongScore, bool blockCoded);
/// The size under which removeAlphaSpecks() clears an island that nowhere differs strongly.
int faintIslandArea(int width, int height, bool blockCoded);

// ---- 6. Soft alpha and un-mixing --------------------------------------------------------------

/// The soft alpha, CV_16U 0..65535, of the photo's size: 0 and 65535 away from the mask's
/// edges; in a band around them (which holds every strand and small hole entirely) the alpha
/// of the compositing equation photo = a * F + (1 - a) * plate, with F estimated from the
/// nearby sure-figure colours. `figureColour` receives that estimate at half resolution
/// (CV_8UC4), for the un-mixing.
/// `score` is the key's pixel distance (KeyMaps::pixel) and `sureScore` the sure-figure level
/// in it: the pixels whose colours may serve as the figure's. `ring` (KeyMaps::ring, may be
/// empty): where compression rings, an alpha within the ringing allowance of 0 is 0.
cv::Mat softAlpha(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& mask,
                  const cv::Mat& score, int sureScore, const NoiseModel& noise,
                  cv::Mat& figureColour, const std::atomic<bool>* stop,
                  const cv::Mat& ring = cv::Mat());

/// The un-mixed, straight-alpha cut-out (CV_8UC4 written into `out`, which has the photo's
/// size): F = B + (I - B) / a, clamped, blended towards the estimated figure colour where alpha
/// is too small for the division to be trusted. `shadowAlpha` (CV_16U, may be empty) is a kept
/// shadow: black of that alpha, under the figure. Each pixel of `out` is written after its own
/// pixels of the inputs are read, so `out` may be `plate` itself. With `premultiplied` each
/// colour is then multiplied by the alpha (PhotoSettings::premultiplied).
void unmix(const cv::Mat& photo, const cv::Mat& plate, const cv::Mat& alpha16,
           const cv::Mat& figureColour, const cv::Mat& shadowAlpha, cv::Mat& out,
           const std::atomic<bool>* stop, bool premultiplied = false);

// ---- 7. Shadows -------------------------------------------------------------------------------

/// The alpha of a kept shadow (CV_16U): 1 - s where the plate is darkened by s with its own hue,
/// significantly (the direct mean test is above `meanLow`), outside the figure; 0 elsewhere.
cv::Mat keptShadowAlpha(const KeyMaps& maps, const cv::Mat& mask, float meanLow);

/// Gives the regions that only the shadow allowance explains, and whose darkening is faint
/// and has a sharp edge, back to the figure (see Shadow.cpp): there `maps.mean` takes the mean
/// test without the allowance (`maps.meanDirect`). Returns how many regions.
int reclaimSharpDarkenings(KeyMaps& maps, const cv::Mat& photo, const cv::Mat& plate,
                           const Thresholds& t, const NoiseModel& noise);

/// Darkens `plate` (CV_8UC4) by the shade field (KeyMaps::shadeField; nothing when it is empty):
/// beside a figure whose shadow falls on the plate, the photo's background is the shadowed
/// plate, and the soft alpha and the un-mixing solve against that, so that the shadow is not
/// read as a mix of the figure's colour, whether it is removed or kept.
void shadePlate(cv::Mat& plate, const cv::Mat& field);

}  // namespace zorvane::photo::detail
