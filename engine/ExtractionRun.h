// The extraction run: compares the character image with the background image and leaves the
// cut-out result in the result work image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Raster.h"
#include "WorkImage.h"

namespace zorvane {

/// The six hidden work images of the main window. Picture1 and Picture2 hold the loaded character
/// and background images; Picture3 and Picture5 are scratch images of a run; Picture4 holds the
/// last result; PictureCLSDummy never holds anything.
struct WorkImages {
    WorkImage Picture1;
    WorkImage Picture2;
    WorkImage Picture3;
    WorkImage Picture4;
    WorkImage Picture5;
    WorkImage PictureCLSDummy;
};

/// What a run reads from and reports to the window that starts it. Every call happens on the
/// run's own thread; the run calls them at the steps its contract names.
class RunHost {
  public:
    virtual ~RunHost() = default;
    /// The tolerance field's text (read once, after the run has shown its progress text).
    virtual std::string toleranceText() = 0;
    /// The merge field's text (read right after the tolerance).
    virtual std::string mergeText() = 0;
    /// The same-part tick (read after the threshold pass).
    virtual bool samePart() = 0;
    /// Sets the progress text: "実行中" at the start, "完了" at the end.
    virtual void setProgress(std::string_view caption) = 0;
    /// Shows the result window (creating it when needed) with its own copy of `image` and `title`.
    virtual void showResult(std::shared_ptr<const Raster> image, std::string_view title) = 0;
    /// Called after each row of the threshold pass; handles pending window events. Returns false
    /// when the run must stop at once without touching the window again.
    virtual bool yieldRow() { return true; }
    /// The run could not get the memory it needs; `message` says so and names the image size.
    /// The previous result stays in Picture4, unless the run had already written over its block
    /// (only when another handler changed the inputs during the yields): Picture4 is then empty,
    /// so the save command does nothing rather than write a half-made picture.
    virtual void runFailed(std::string_view message) { (void)message; }
};

enum class RunOutcome {
    Completed,    ///< the result is in Picture4 and was shown
    NoInput,      ///< a picture was missing: nothing was touched
    Abandoned,    ///< a yield asked to stop; the window is not touched again
    OutOfMemory,  ///< memory ran out; reported through runFailed (see there for Picture4)
};

/// How the run is carried out. Both give the same observable result (Picture4, the texts, the
/// yields); StepByStep draws every intermediate image as the run's steps describe, Fused works row
/// by row without materialising the merge scratch image, touching each pixel's memory once.
enum class RunStrategy { Fused, StepByStep };

/// The run's fixed texts.
inline constexpr std::string_view kProgressRunning = "実行中";
inline constexpr std::string_view kProgressDone = "完了";
inline constexpr std::string_view kResultTitlePrefix = "切り抜き画像：";

/// The result window's title for a character image of w x h pixels: 切り抜き画像：w×h.
std::string resultTitle(std::int64_t width, std::int64_t height);

/// The settings a run derives from its two texts.
struct RunSettings {
    std::int16_t tolerance = 0;  ///< t; the threshold is t + 1
    std::int16_t divisor = 100;  ///< d = 100 - merge percentage (clamped to 16 bits)
    double factor() const { return double(divisor) / 100.0; }  ///< the merge factor l
};
RunSettings readSettings(std::string_view toleranceText, std::string_view mergeText);

/// The extent of a side of `size` pixels scaled by `factor`: rounded half to even, at least 1
/// for a positive factor, 0 for a factor of 0 or less.
std::int64_t scaledExtent(std::int64_t size, double factor);

/// Runs the extraction over `images`, reporting to `host`.
RunOutcome ExtractionRun(WorkImages& images, RunHost& host,
                         RunStrategy strategy = RunStrategy::Fused);

}  // namespace zorvane
