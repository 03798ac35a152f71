#include "VideoRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <QImageReader>
#include <QImageWriter>

#include "Clip.h"
#include "CutOut.h"
#include "FormatIntake.h"
#include "FramePattern.h"
#include "ImageIntake.h"
#include "OutputFormat.h"
#include "OutputPlan.h"
#include "OutputWriter.h"
#include "PhotoCut.h"
#include "PhotoJob.h"
#include "PlateMedian.h"
#include "StagedFile.h"

namespace zorvane::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return s;
}

// Names the image readers take as single pictures; every other input of a clip run goes to
// FFmpeg (an animated GIF among them).
bool isStillImageName(const fs::path& p) {
    static const char* const kStill[] = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};
    const std::string ext = lower(p.extension().string());
    return std::any_of(std::begin(kStill), std::end(kStill),
                       [&](const char* e) { return ext == e; });
}

// Names of video files, recognised as clips without any other sign on the command line.
bool isVideoName(const fs::path& p) {
    static const char* const kVideo[] = {".mp4", ".m4v", ".mov",  ".mkv", ".webm", ".avi",
                                         ".mxf", ".mts", ".m2ts", ".ts",  ".mpg",  ".mpeg",
                                         ".flv", ".ogv", ".wmv",  ".3gp", ".y4m",  ".nut"};
    const std::string ext = lower(p.extension().string());
    return std::any_of(std::begin(kVideo), std::end(kVideo),
                       [&](const char* e) { return ext == e; });
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string rateText(video::Rational r) {
    if (r.num <= 0) return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", r.value());
    return text;
}

std::string timeText(double seconds) {
    const long s = long(std::lround(std::max(0.0, seconds)));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// A still as the batch reads it (TIFF, WebP and 16-bit PNG too, a JPEG's orientation applied).
files::Intake decodeStill(const files::NativePath& path) {
    files::ImageExtras extras;
    return files::decodeCliPicture(path, false, extras);
}

// ---------------------------------------------------------------------------------------------
// Frames in: a clip through FFmpeg, or a list of image files through the CLI's own readers.

/// The note for a clip that does not begin on a keyframe.
std::string skippedText(std::int64_t frames) {
    return "skipped " + std::to_string(frames) + " frame" + (frames == 1 ? "" : "s") +
           " before the first keyframe";
}

struct SourceItem {
    std::int64_t index = 0;  // 0 for the first frame
    std::int64_t pts = 0;    // in the source's time base
    video::DecodedFrame frame;
    fs::path file;      // a sequence's frame, read by whoever turns it into pixels
    std::string error;  // non-empty: the run stops at this frame, with this line
};

class FrameSource {
  public:
    /// `clip` set: a clip; else `files`.
    static std::unique_ptr<FrameSource> open(const fs::path& clip, std::vector<fs::path> files,
                                             video::Rational fps, std::string& error) {
        std::unique_ptr<FrameSource> s(new FrameSource);
        if (!clip.empty()) {
            s->name_ = displayPath(clip);
            s->reader_ = video::ClipReader::open(clip, error);
            if (!s->reader_) return nullptr;
            s->info_ = s->reader_->info();
        } else {
            s->files_ = std::move(files);
            s->info_.timeBase = {fps.den, fps.num};
            s->info_.frameRate = fps;
            s->info_.frameCount = std::int64_t(s->files_.size());
            s->name_ = s->files_.empty() ? std::string() : displayPath(s->files_.front());
        }
        return s;
    }

    bool isClip() const { return reader_ != nullptr; }
    /// The clip's frames before its first clean one, which the frames given leave out.
    std::int64_t skippedLeading() const { return reader_ ? reader_->skippedLeading() : 0; }
    const video::ClipInfo& info() const { return info_; }
    const std::string& name() const { return name_; }
    const std::vector<fs::path>& files() const { return files_; }

    /// The next frame; false at the end. An item with an error ends the source too.
    bool next(SourceItem& item) {
        if (done_) return false;
        item = SourceItem();
        if (!reader_) {
            if (next_ >= files_.size()) return false;
            item.index = std::int64_t(next_);
            item.pts = item.index;
            item.file = files_[next_++];
            return true;
        }
        std::string error;
        switch (reader_->next(item.frame, error)) {
            case video::ClipReader::Status::Frame:
                ++produced_;
                item.index = item.frame.index;
                item.pts = item.frame.pts;
                if (item.frame.width() != info_.width || item.frame.height() != info_.height) {
                    item.error = name_ + ": frame " + std::to_string(item.index + 1) + " is " +
                                 sizeText(item.frame.width(), item.frame.height()) +
                                 ", the frames before it " + sizeText(info_.width, info_.height);
                    done_ = true;
                }
                return true;
            case video::ClipReader::Status::End:
                done_ = true;
                return false;
            case video::ClipReader::Status::Damaged:
                item.index = produced_;  // the frame after the last good one
                item.error = name_ + ": " + error;
                done_ = true;
                return true;
        }
        return false;
    }

  private:
    FrameSource() = default;
    std::unique_ptr<video::ClipReader> reader_;
    video::ClipInfo info_;
    std::vector<fs::path> files_;
    std::size_t next_ = 0;
    std::int64_t produced_ = 0;
    std::string name_;
    bool done_ = false;
};

/// The item's pixels, or nothing with `error` set (a sequence's file that cannot be read).
std::optional<Raster> pixelsOf(const SourceItem& item, video::FrameConverter& conv,
                               std::string& error) {
    if (item.frame.frame != nullptr) return conv.toRaster(item.frame);
    files::Intake in = decodeStill(files::NativePath{nativeBytes(item.file)});
    if (in.status != files::IntakeStatus::Loaded) {
        error =
            displayPath(item.file) + ": " +
            (in.reason.isEmpty() ? std::string("not a readable image") : in.reason.toStdString());
        return std::nullopt;
    }
    return in.image->clone();
}

// ---------------------------------------------------------------------------------------------
// The plate.

/// The largest number of frames a median plate is made of: enough for a figure that moves to
/// be outvoted everywhere, few enough to hold in memory (25 frames of 1920 x 1080: 207 MB).
constexpr std::size_t kPlateSamples = 25;

/// The memory the frames being cut at once may take together, when -j does not say.
constexpr std::uint64_t kFramesBudget = std::uint64_t(2) << 30;

struct Plate {
    std::shared_ptr<const Raster> image;
    std::string description;  // for -v
};

std::optional<Plate> plateFromFrames(FrameSource& source, std::int64_t first, std::int64_t last,
                                     const std::atomic<bool>& stop, std::string& error) {
    // first/last from 0; last < 0: to the end.
    const std::int64_t known =
        last >= 0 ? last - first + 1 : std::max<std::int64_t>(0, source.info().frameCount - first);
    video::FrameSampler sampler(kPlateSamples, known);
    std::vector<std::pair<std::int64_t, Raster>> kept;
    video::FrameConverter conv;
    SourceItem item;
    std::int64_t seen = 0;
    while (!stop.load() && source.next(item)) {
        if (!item.error.empty()) {
            error = item.error;
            return std::nullopt;
        }
        seen = item.index + 1;
        if (item.index < first) continue;
        if (last >= 0 && item.index > last) break;
        if (!sampler.offer(item.index - first)) continue;
        std::optional<Raster> pixels = pixelsOf(item, conv, error);
        if (!pixels) return std::nullopt;
        if (!kept.empty() && (pixels->width() != kept.front().second.width() ||
                              pixels->height() != kept.front().second.height())) {
            error = source.name() + ": frame " + std::to_string(item.index + 1) + " is " +
                    sizeText(pixels->width(), pixels->height()) + ", the frames before it " +
                    sizeText(kept.front().second.width(), kept.front().second.height());
            return std::nullopt;
        }
        kept.emplace_back(item.index, std::move(*pixels));
        std::erase_if(kept, [&](const auto& k) { return !sampler.keeps(k.first - first); });
    }
    if (stop.load()) return std::nullopt;
    if (kept.empty()) {
        error = source.name() + ": no frame " + std::to_string(first + 1) +
                (last >= 0 ? " to " + std::to_string(last + 1) : std::string()) + " (it has " +
                std::to_string(seen) + " frames)";
        return std::nullopt;
    }
    if (last >= 0 && seen <= last) {
        error = source.name() + ": no frame " + std::to_string(last + 1) + " (it has " +
                std::to_string(seen) + " frames)";
        return std::nullopt;
    }
    std::vector<const Raster*> frames;
    std::string numbers;
    for (const auto& k : kept) {
        frames.push_back(&k.second);
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(k.first + 1);
    }
    Plate plate;
    plate.image = std::make_shared<const Raster>(video::medianPlate(frames));
    plate.description = "the per-pixel median of " + std::to_string(kept.size()) + " frame" +
                        (kept.size() == 1 ? "" : "s") + " of " + source.name() + ": " + numbers;
    if (const std::int64_t skipped = source.skippedLeading(); skipped > 0)
        plate.description += " (" + skippedText(skipped) + ")";
    return plate;
}

// ---------------------------------------------------------------------------------------------
// Progress on a terminal: one line redrawn in place, at most ten times a second.

class ClipProgress {
  public:
    ClipProgress(const Console& c, bool enabled, std::int64_t total)
        : console_(c), enabled_(enabled), total_(total), start_(Clock::now()) {}

    void update(std::int64_t done) {
        if (!enabled_) return;
        const Clock::time_point now = Clock::now();
        if (shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? double(done) / seconds : 0.0;
        std::string line = "\r\033[Kzorvane-cli: ";
        // The count is the container's estimate; a clip that runs longer fills the bar.
        if (total_ > 0 && done > total_) total_ = done;
        if (total_ > 0) {
            constexpr int kBar = 24;
            const std::int64_t shown = std::min(done, total_);
            const int filled = int(shown * kBar / total_);
            line += "[" + std::string(std::size_t(filled), '#') +
                    std::string(std::size_t(kBar - filled), '.') + "] ";
            line += std::to_string(done) + "/" + std::to_string(total_) + " frames";
        } else {
            line += std::to_string(done) + " frames";
        }
        char tail[96];
        std::snprintf(tail, sizeof tail, ", %.1f frames/s", rate);
        line += tail;
        if (total_ > 0 && rate > 0 && done < total_)
            line += ", " + timeText(double(total_ - done) / rate) + " left";
        std::fputs(line.c_str(), console_.err);
        std::fflush(console_.err);
        shown_ = true;
    }
    void clear() {
        if (enabled_ && shown_) {
            std::fputs("\r\033[K", console_.err);
            std::fflush(console_.err);
        }
        shown_ = false;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  private:
    const Console& console_;
    bool enabled_;
    std::int64_t total_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool shown_ = false;
};

// ---------------------------------------------------------------------------------------------
// The pipeline.

/// A bounded queue between the reader and the cutters.
template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    /// False when the queue was closed before there was room.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    /// False when the queue is closed and empty.
    bool pop(T& out) {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return finished_ || closed_ || !items_.empty(); });
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return true;
    }
    /// No more items will come; those queued are still taken.
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        notEmpty_.notify_all();
    }
    /// Stops both sides at once; queued items are dropped.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        items_.clear();
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool finished_ = false;
    bool closed_ = false;
};

/// One cut frame, waiting for its turn at the encoder.
struct CutFrame {
    std::string error;            // non-empty: the run stops at this frame
    video::EncoderFrame encoded;  // for a clip output
    fs::path written;             // for a folder output: the file, already in place
    std::vector<std::string> notes;
};

enum class OutputKind { Folder, Clip };

struct RunContext {
    RunContext(const CliOptions& o, OutputKind k) : options(o), kind(k) {}
    const CliOptions& options;
    OutputKind kind;
    fs::path folder;                                  // for a folder output
    std::string frameStem;                            // a clip's frames are named STEM_000001.png
    const std::vector<fs::path>* sequence = nullptr;  // a sequence's frames are named after it
    std::shared_ptr<const Raster> plate;
    video::ClipWriter* writer = nullptr;
    std::atomic<bool> halt{false};  // an interrupt or an error: no new frame is started

    // The cut frames by index, until the encoder takes them in order; at most `window` frames
    // between the next one wanted and the newest one admitted.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, CutFrame> ready;
    std::int64_t nextWanted = 0;
    std::int64_t window = 1;
    std::int64_t admitted = 0;    // frames the reader queued
    bool readerFinished = false;  // it queues no more
};

fs::path framePath(const RunContext& r, std::int64_t index) {
    if (r.sequence != nullptr)
        return r.folder / (fs::path((*r.sequence)[std::size_t(index)]).stem().string() + ".png");
    char number[32];
    std::snprintf(number, sizeof number, "_%06lld.png", static_cast<long long>(index + 1));
    return r.folder / (r.frameStem + number);
}

// The exact mode's transparent frame for a clip output: the same rule as --alpha PNG files.
Raster alphaRaster(const Raster& result, const Raster& key, bool samePart) {
    Raster out = Raster::uninitialized(result.width(), result.height());
    for (int y = 0; y < result.height(); ++y) {
        const Pixel* r = result.row(y);
        const Pixel* k = key.row(y);
        Pixel* o = out.row(y);
        for (int x = 0; x < result.width(); ++x)
            o[x] = isKept(k[x], samePart) ? (r[x] | 0xFF000000u) : 0u;
    }
    return out;
}

// Cuts one frame; whatever fails becomes the frame's error line. Called on the cutters.
CutFrame cutFrame(RunContext& r, SourceItem& item, video::FrameConverter& conv) {
    CutFrame out;
    if (!item.error.empty()) {
        out.error = item.error;
        return out;
    }
    std::optional<Raster> pixels = pixelsOf(item, conv, out.error);
    item.frame = video::DecodedFrame();  // the decoder's buffer goes back to its pool
    if (!pixels) return out;
    const Raster& plate = *r.plate;
    if (pixels->width() != plate.width() || pixels->height() != plate.height()) {
        const std::string name =
            item.file.empty() ? "frame " + std::to_string(item.index + 1) : displayPath(item.file);
        out.error = name + " is " + sizeText(pixels->width(), pixels->height()) + ", the plate " +
                    sizeText(plate.width(), plate.height());
        return out;
    }
    const CliOptions& o = r.options;
    if (o.photo) {
        photo::PhotoSettings settings;
        settings.thresholdShift = photoThresholdShift(o.toleranceText);
        settings.shadows = o.keepShadows ? photo::ShadowMode::Keep : photo::ShadowMode::Remove;
        photo::PhotoResult cut = photo::cutPhoto(*pixels, plate, settings, &r.halt);
        if (cut.status == photo::PhotoResult::Status::Stopped) return out;
        if (cut.status == photo::PhotoResult::Status::OutOfMemory) {
            out.error = "frame " + std::to_string(item.index + 1) + ": " + cut.error;
            return out;
        }
        out.notes = std::move(cut.notes);
        if (r.kind == OutputKind::Clip) {
            out.encoded = r.writer->prepare(cut.cutout, item.pts, conv);
            return out;
        }
        const fs::path target = framePath(r, item.index);
        std::string error;
        auto cutout = std::make_shared<const Raster>(std::move(cut.cutout));
        ImageEncode write = encodedWrite(
            ImageFormat::Png, softImage(cutout, nullptr, FormatOptions{}, {}), std::nullopt);
        if (writeAllOrNothing({{target, write}}, r.halt, error)) {
            out.written = target;
        } else if (!r.halt.load()) {
            out.error = error;
        }
        return out;
    }
    CutOutResult cut = cutOut(std::make_shared<const Raster>(std::move(*pixels)), r.plate,
                              {o.toleranceText, o.mergeText, o.samePart}, true, r.halt);
    if (cut.status == CutOutResult::Status::Stopped) return out;
    if (cut.status == CutOutResult::Status::OutOfMemory) {
        out.error = "frame " + std::to_string(item.index + 1) + ": " + cut.error;
        return out;
    }
    if (r.kind == OutputKind::Clip) {
        out.encoded =
            r.writer->prepare(alphaRaster(*cut.result, *cut.key, o.samePart), item.pts, conv);
        return out;
    }
    // The same files as the batch of still images writes (-o folder, with or without --alpha).
    const fs::path target = framePath(r, item.index);
    std::string error;
    ImageEncode write = encodedWrite(
        ImageFormat::Png,
        resultImage(cut.result, cut.key, nullptr, o.alpha, o.samePart, FormatOptions{}, {}),
        std::nullopt);
    if (writeAllOrNothing({{target, write}}, r.halt, error)) {
        out.written = target;
    } else if (!r.halt.load()) {
        out.error = error;
    }
    return out;
}

void cutter(RunContext& r, BoundedQueue<SourceItem>& queue) {
    video::FrameConverter conv;
    SourceItem item;
    while (queue.pop(item)) {
        const std::int64_t index = item.index;
        CutFrame cut;
        if (r.halt.load()) {
            cut.error = {};  // dropped: the encoder stops before it
        } else {
            try {
                cut = cutFrame(r, item, conv);
            } catch (const std::bad_alloc&) {
                cut.error = "frame " + std::to_string(index + 1) + ": not enough memory";
            } catch (const std::exception& e) {
                cut.error = "frame " + std::to_string(index + 1) + ": " + e.what();
            }
        }
        item = SourceItem();
        std::lock_guard lock(r.mutex);
        r.ready.emplace(index, std::move(cut));
        r.changed.notify_all();
    }
}

void reader(RunContext& r, FrameSource& source, BoundedQueue<SourceItem>& queue) {
    SourceItem item;
    std::int64_t count = 0;
    try {
        while (!r.halt.load() && source.next(item)) {
            count = item.index + 1;
            {
                // Admit a frame only within the window, so that a slow frame cannot let the
                // others pile up behind it.
                std::unique_lock lock(r.mutex);
                r.changed.wait(
                    lock, [&] { return r.halt.load() || item.index < r.nextWanted + r.window; });
                if (r.halt.load()) break;
                ++r.admitted;
            }
            if (!queue.push(std::move(item))) break;
        }
    } catch (const std::bad_alloc&) {
        SourceItem failed;
        failed.index = count;
        failed.error = source.name() + ": not enough memory";
        std::lock_guard lock(r.mutex);
        ++r.admitted;
        queue.push(std::move(failed));
    }
    queue.finish();
    std::lock_guard lock(r.mutex);
    r.readerFinished = true;
    r.changed.notify_all();
}

struct Outcome {
    std::int64_t framesDone = 0;
    std::string error;  // the line that stopped the run
    bool interrupted = false;
    std::vector<std::string> firstNotes;
    double seconds = 0;
};

Outcome runPipeline(RunContext& r, FrameSource& source, const Console& console,
                    const std::atomic<bool>& stop, unsigned cutters) {
    BoundedQueue<SourceItem> queue(cutters);
    r.window = std::int64_t(cutters) + 4;
    const std::int64_t total = source.info().frameCount;
    ClipProgress progress(console, console.errIsTerminal && !r.options.quiet, total);

    std::thread readThread(reader, std::ref(r), std::ref(source), std::ref(queue));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < cutters; ++i) pool.emplace_back(cutter, std::ref(r), std::ref(queue));

    Outcome outcome;
    std::vector<fs::path> strays;  // folder frames written beyond where the run stopped
    for (;;) {
        CutFrame frame;
        {
            std::unique_lock lock(r.mutex);
            r.changed.wait_for(lock, std::chrono::milliseconds(50),
                               [&] { return r.ready.count(r.nextWanted) != 0; });
            if (stop.load() && !r.halt.load()) {
                outcome.interrupted = true;
                r.halt.store(true);
                r.changed.notify_all();
            }
            auto it = r.ready.find(r.nextWanted);
            if (it == r.ready.end()) {
                if (r.halt.load()) break;
                // Every frame read was cut and taken: the clip is done.
                if (r.readerFinished && r.nextWanted == r.admitted) break;
                continue;
            }
            frame = std::move(it->second);
            r.ready.erase(it);
        }
        if (r.halt.load()) {
            if (!frame.written.empty()) strays.push_back(frame.written);
            break;
        }
        if (!frame.error.empty()) {
            outcome.error = frame.error;
            r.halt.store(true);
            break;
        }
        if (frame.encoded.frame == nullptr && frame.written.empty()) {
            // Dropped without an error: the run was halted while the frame was cut.
            break;
        }
        if (r.writer != nullptr) {
            std::string error;
            if (!r.writer->write(std::move(frame.encoded), error)) {
                outcome.error = "cannot write the clip: " + error;
                r.halt.store(true);
                break;
            }
        }
        if (outcome.framesDone == 0) outcome.firstNotes = std::move(frame.notes);
        ++outcome.framesDone;
        progress.update(outcome.framesDone);
        std::lock_guard lock(r.mutex);
        ++r.nextWanted;
        r.changed.notify_all();
    }
    r.halt.store(true);
    {
        std::lock_guard lock(r.mutex);
        r.changed.notify_all();
    }
    queue.close();
    readThread.join();
    for (std::thread& t : pool) t.join();
    for (auto& [index, frame] : r.ready)
        if (!frame.written.empty()) strays.push_back(frame.written);
    r.ready.clear();
    for (const fs::path& p : strays) {
        std::error_code ec;
        fs::remove(p, ec);
    }
    progress.clear();
    if (stop.load() && outcome.error.empty()) outcome.interrupted = true;
    outcome.seconds = progress.seconds();
    return outcome;
}

video::Rational parseFps(const std::string& text) {
    if (text.empty()) return {25, 1};
    const std::size_t slash = text.find('/');
    const double num = std::stod(text.substr(0, slash));
    const double den = slash == std::string::npos ? 1.0 : std::stod(text.substr(slash + 1));
    const double fps = num / den;
    // Whole numbers and fractions of whole numbers are kept exactly; a decimal to 1/1000.
    if (num == std::floor(num) && den == std::floor(den) && num < 1e9 && den < 1e9)
        return {int(num), int(den)};
    return {int(std::lround(fps * 1000)), 1000};
}

void line(const Console& c, const std::string& text) {
    std::fprintf(c.err, "zorvane-cli: %s\n", text.c_str());
    std::fflush(c.err);
}

}  // namespace

bool isClipRun(const CliOptions& o) {
    if (o.clip || o.plateMedian || o.plateFirst > 0 || o.audio || !o.fpsText.empty()) return true;
    if (!o.output.empty() && video::clipCodecOfName(fs::path(o.output))) return true;
    if (!o.background.empty() && isVideoName(fs::path(o.background))) return true;
    return o.characters.size() == 1 && isVideoName(fs::path(o.characters.front()));
}

bool expandFramePatterns(CliOptions& options, std::string& error) {
    std::vector<std::string> expanded;
    for (const std::string& c : options.characters) {
        // A file of that very name is taken as it is.
        std::error_code ec;
        std::optional<video::FramePattern> pattern = video::parseFramePattern(fs::path(c));
        if (!pattern || fs::exists(fs::path(c), ec)) {
            expanded.push_back(c);
            continue;
        }
        std::vector<fs::path> files = video::expandFramePattern(*pattern);
        if (files.empty()) {
            error = "'" + displayPath(fs::path(c)) + "': no file matches this numbered pattern";
            return false;
        }
        for (const fs::path& f : files) expanded.push_back(f.string());
    }
    options.characters = std::move(expanded);
    return true;
}

int runClip(const CliOptions& given, const Console& console, const std::atomic<bool>& stop) {
    CliOptions options = given;
    auto usage = [&](const std::string& message) {
        std::fprintf(console.err,
                     "zorvane-cli: %s\n%sTry 'zorvane-cli --help' for more information.\n",
                     message.c_str(), usageLine().c_str());
        return kExitUsage;
    };
    auto fail = [&](const std::string& message) {
        line(console, message);
        return kExitInputFailed;
    };

    std::string error;
    if (!expandFramePatterns(options, error)) return fail(error);
    if (options.matte) return usage("--matte is not available for clips");

    // The input: one clip, or a sequence of still images.
    fs::path clip;
    std::vector<fs::path> files;
    if (options.clip && options.characters.size() != 1) return usage("--clip takes one input");
    if (options.characters.size() == 1 &&
        (options.clip || !isStillImageName(fs::path(options.characters[0])))) {
        clip = fs::path(options.characters[0]);
    } else {
        for (const std::string& c : options.characters) files.emplace_back(c);
    }

    // The output: a clip file by its name, else a folder.
    const fs::path output(options.output);
    const std::optional<video::ClipCodec> codec = video::clipCodecOfName(output);
    OutputKind kind = codec ? OutputKind::Clip : OutputKind::Folder;
    if (!codec) {
        std::error_code ec;
        const bool isFolder = fs::is_directory(output, ec) || options.output.back() == '/';
        if (!isFolder && (formatOfName(output) || output.has_extension()))
            return usage("a clip is written to a folder, a .mov or a .webm file, not '" +
                         displayPath(output) + "'");
    }
    if (options.audio && clip.empty()) return usage("--audio needs a clip as the input");
    if (options.audio && kind != OutputKind::Clip)
        return usage("--audio needs a .mov or .webm output");
    if (codec && !video::encoderAvailable(*codec)) {
        return fail("cannot write '" + displayPath(output) +
                    "': the installed FFmpeg libraries have no " + video::encoderName(*codec) +
                    " encoder with alpha");
    }
    if (!clip.empty()) {
        // Never write over the input itself.
        std::error_code ec;
        if (fs::equivalent(clip, output, ec))
            return fail("'" + displayPath(output) + "' is the input");
    }

    QImageReader::supportedImageFormats();
    QImageWriter::supportedImageFormats();

    const video::Rational fps = parseFps(options.fpsText);
    std::unique_ptr<FrameSource> source = FrameSource::open(clip, files, fps, error);
    if (!source) return fail(displayPath(clip) + ": " + error);
    const video::ClipInfo& info = source->info();
    if (options.verbose && source->isClip()) {
        line(console, source->name() + ": " + sizeText(info.width, info.height) + ", " +
                          info.codec + ", " + rateText(info.frameRate) + " frames/s, time base " +
                          std::to_string(info.timeBase.num) + "/" +
                          std::to_string(info.timeBase.den) + ", " +
                          (info.frameCount > 0 ? "about " + std::to_string(info.frameCount)
                                               : std::string("an unknown number of")) +
                          " frames" + (info.hasAudio ? ", with audio" : ""));
    }
    if (options.audio && !info.hasAudio)
        return fail(source->name() + ": the clip has no audio stream to copy");

    // The plate: a still, or the median of frames of a clip (-b, else the input).
    Plate plate;
    const bool plateFromClip =
        options.plateMedian || options.plateFirst > 0 ||
        (!options.background.empty() && !isStillImageName(fs::path(options.background)));
    if (plateFromClip) {
        std::unique_ptr<FrameSource> plateSource =
            options.background.empty()
                ? FrameSource::open(clip, files, fps, error)
                : FrameSource::open(fs::path(options.background), {}, fps, error);
        if (!plateSource) return fail(displayPath(options.background) + ": " + error);
        std::optional<Plate> made =
            plateFromFrames(*plateSource, options.plateFirst > 0 ? options.plateFirst - 1 : 0,
                            options.plateFirst > 0 ? options.plateLast - 1 : -1, stop, error);
        if (!made) {
            if (stop.load()) return fail("interrupted; nothing written");
            return fail("plate: " + error);
        }
        plate = std::move(*made);
    } else {
        files::Intake in =
            decodeStill(files::NativePath{nativeBytes(fs::path(options.background))});
        if (in.status != files::IntakeStatus::Loaded) {
            return fail("background '" + displayPath(options.background) + "': " +
                        (in.reason.isEmpty() ? std::string("not a readable image")
                                             : in.reason.toStdString()));
        }
        plate.image = in.image;
        plate.description = "the still " + displayPath(options.background);
    }
    if (options.verbose) line(console, "plate: " + plate.description);

    // Frame size against the plate, before any output exists.
    int width = info.width;
    int height = info.height;
    if (!source->isClip()) {
        files::Intake first = decodeStill(files::NativePath{nativeBytes(source->files().front())});
        if (first.status != files::IntakeStatus::Loaded) {
            return fail(displayPath(source->files().front()) + ": " +
                        (first.reason.isEmpty() ? std::string("not a readable image")
                                                : first.reason.toStdString()));
        }
        width = first.image->width();
        height = first.image->height();
    }
    if (width != plate.image->width() || height != plate.image->height()) {
        return fail("the plate is " + sizeText(plate.image->width(), plate.image->height()) +
                    " but the frames are " + sizeText(width, height));
    }

    RunContext r(options, kind);
    r.plate = plate.image;
    std::unique_ptr<video::ClipWriter> writer;
    bool madeFolder = false;
    if (kind == OutputKind::Clip) {
        video::ClipWriterSettings s;
        s.codec = *codec;
        s.width = width;
        s.height = height;
        s.timeBase = info.timeBase;
        s.frameRate = info.frameRate;
        if (options.audio) s.audioFrom = clip;
        s.displayMatrix = info.displayMatrix;
        sweepLeftovers(stagingFolder(output));  // what a killed run left, by its pattern
        writer = video::ClipWriter::open(output, s, error);
        if (!writer) return fail("cannot write '" + displayPath(output) + "': " + error);
        r.writer = writer.get();
    } else {
        r.folder = output;
        if (!source->isClip()) {
            // A sequence's frames are named after its files: never over one of them, never two
            // frames onto one name.
            std::set<fs::path> inputs, targets;
            std::error_code ec;
            for (const fs::path& f : source->files()) inputs.insert(fs::weakly_canonical(f, ec));
            for (const fs::path& f : source->files()) {
                const fs::path t = fs::weakly_canonical(output / (f.stem().string() + ".png"), ec);
                if (inputs.count(t) != 0)
                    return fail("'" + displayPath(f) +
                                "': its frame would be written over an input");
                if (!targets.insert(t).second)
                    return fail("'" + displayPath(f) +
                                "': another frame of the same name comes first");
            }
        }
        std::error_code ec;
        if (!fs::is_directory(output, ec)) {
            fs::create_directories(output, ec);
            if (ec || !fs::is_directory(output, ec))
                return fail("cannot create the folder '" + displayPath(output) + "'" +
                            (ec ? ": " + ec.message() : std::string()));
            madeFolder = true;
        }
        sweepLeftovers(output);
        if (source->isClip()) {
            r.frameStem = clip.stem().string();
        } else {
            r.sequence = &source->files();
        }
    }

    unsigned cutters = options.jobs > 0 ? unsigned(options.jobs)
                                        : std::max(1u, std::thread::hardware_concurrency());
    if (options.jobs == 0) {
        // A frame being cut holds about six frame-sized images; together they stay within
        // kFramesBudget however large the frames (8 cutters for 4K, 2 for 8K).
        const std::uint64_t perCutter = 6 * std::uint64_t(plate.image->byteCount());
        cutters = unsigned(std::clamp<std::uint64_t>(kFramesBudget / perCutter, 1, cutters));
        // Into a clip the encoder is the slow stage, by far: the exact cut takes a few ms of a
        // frame's 0.6 s of ProRes encoding. More cutters only hold more frames: measured on
        // 1080p, 4 cutters took the same 16.7 s as 15 with 1.4 GB instead of 2.2 GB.
        if (kind == OutputKind::Clip && !options.photo) cutters = std::min(cutters, 4u);
    }
    Outcome outcome = runPipeline(r, *source, console, stop, cutters);

    std::string finishError;
    bool placed = false;
    if (writer) {
        if (writer->finish(finishError)) {
            placed = writer->framesWritten() > 0;
        } else if (outcome.error.empty()) {
            outcome.error = "cannot write '" + displayPath(output) + "': " + finishError;
            outcome.framesDone = 0;
        }
    } else {
        placed = outcome.framesDone > 0;
        if (!placed && madeFolder) {
            std::error_code ec;
            fs::remove(output, ec);  // only when empty
        }
    }
    if (options.verbose) {
        if (const std::int64_t skipped = source->skippedLeading(); skipped > 0)
            line(console, source->name() + ": " + skippedText(skipped));
        for (const std::string& note : outcome.firstNotes) line(console, "frame 1: " + note);
    }
    const std::string held =
        placed ? displayPath(output) + " holds frames 1 to " + std::to_string(outcome.framesDone)
               : "nothing written";
    if (!outcome.error.empty()) return fail(outcome.error + "; " + held);
    if (outcome.interrupted) return fail("interrupted; " + held);
    if (outcome.framesDone == 0) return fail(source->name() + ": the clip holds no frame");
    if (options.verbose || (console.errIsTerminal && !options.quiet)) {
        char text[96];
        std::snprintf(text, sizeof text, " in %.1f s, %.1f frames/s", outcome.seconds,
                      outcome.seconds > 0 ? double(outcome.framesDone) / outcome.seconds : 0.0);
        line(console, std::to_string(outcome.framesDone) + " frames written to " +
                          displayPath(output) + text);
    }
    return kExitOk;
}

}  // namespace zorvane::cli
