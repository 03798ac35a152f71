#include "CliRun.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <QImageReader>
#include <QImageWriter>

#include "CliOptions.h"
#include "CutOut.h"
#include "FormatIntake.h"
#include "ImageIntake.h"
#include "InputProbe.h"
#include "MemoryBudget.h"
#include "OutputFormat.h"
#include "OutputPlan.h"
#include "OutputWriter.h"
#include "PhotoJob.h"
#include "StagedFile.h"
#if defined(ZORVANE_HAVE_VIDEO)
#include "VideoRun.h"
#endif

namespace zorvane::cli {

namespace fs = std::filesystem;

namespace {

/// Standard error shared by the jobs: failure lines and, on a terminal, one progress line that
/// is redrawn in place and never mixed into a failure line.
class Reporter {
  public:
    Reporter(const Console& c, std::size_t total, bool progress)
        : console_(c), total_(total), progress_(progress) {}

    void failure(const std::string& line) {
        std::lock_guard lock(mutex_);
        ++failed_;
        clearProgress();
        std::fprintf(console_.err, "zorvane-cli: %s\n", line.c_str());
        drawProgress();
    }
    /// A line that is no failure (-v): printed like one, counted as nothing.
    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        clearProgress();
        std::fprintf(console_.err, "zorvane-cli: %s\n", line.c_str());
        drawProgress();
    }
    void done() {
        std::lock_guard lock(mutex_);
        ++done_;
        clearProgress();
        drawProgress();
    }
    void finish() {
        std::lock_guard lock(mutex_);
        if (!progress_) return;
        clearProgress();
        std::fprintf(console_.err, "zorvane-cli: %zu of %zu written", done_, total_);
        if (failed_ > 0) std::fprintf(console_.err, ", %zu failed", failed_);
        std::fputc('\n', console_.err);
        std::fflush(console_.err);
        progress_ = false;
    }

  private:
    void clearProgress() {
        if (progress_ && shown_) std::fputs("\r\033[K", console_.err);
        shown_ = false;
    }
    void drawProgress() {
        if (!progress_) {
            std::fflush(console_.err);
            return;
        }
        std::fprintf(console_.err, "zorvane-cli: %zu/%zu", done_ + failed_, total_);
        if (failed_ > 0) std::fprintf(console_.err, " (%zu failed)", failed_);
        std::fflush(console_.err);
        shown_ = true;
    }

    const Console& console_;
    std::mutex mutex_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    bool progress_;
    bool shown_ = false;
};

void usageError(const Console& c, const std::string& message) {
    std::fprintf(c.err, "zorvane-cli: %s\n%sTry 'zorvane-cli --help' for more information.\n",
                 message.c_str(), usageLine().c_str());
}

std::string intakeFailure(const files::Intake& in, const fs::path& path) {
    if (in.status == files::IntakeStatus::NotFound) {
        // The reader treats whatever is not a regular file as missing; say which it is.
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (fs::is_directory(st)) return "is a folder, not an image file";
        if (fs::exists(st)) return "not a regular file (a pipe, socket or device)";
        if (ec == std::errc::too_many_symbolic_link_levels) return "a loop of symbolic links";
        if (fs::is_symlink(fs::symlink_status(path, ec))) return "a link to nothing";
    }
    if (!in.reason.isEmpty()) return in.reason.toStdString();
    switch (in.status) {
        case files::IntakeStatus::NotFound:
            return "no such file";
        case files::IntakeStatus::TooLarge:
            return "the image is too large";
        default:
            return "not a readable BMP, JPEG, GIF, PNG, TIFF or WebP image";
    }
}

files::Intake decode(const fs::path& path, bool keepDeep = false,
                     files::ImageExtras* extras = nullptr) {
    files::ImageExtras ignored;
    return files::decodeCliPicture(files::NativePath{nativeBytes(path)}, keepDeep,
                                   extras ? *extras : ignored);
}

/// The output folders, created once, when the first output is about to be written: a run
/// whose inputs all fail leaves no new folder behind. Then, before anything is written there,
/// the temporary files that killed runs left in the folders that receive outputs are removed.
class Folders {
  public:
    Folders(std::vector<fs::path> folders, std::vector<fs::path> outputFolders)
        : folders_(std::move(folders)), outputFolders_(std::move(outputFolders)) {}
    bool ensure(std::string& error) {
        std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            for (const fs::path& f : folders_) {
                std::error_code ec;
                fs::create_directories(f, ec);
                if (ec || !fs::is_directory(f)) {
                    error_ = "cannot create the folder '" + displayPath(f) + "'" +
                             (ec ? ": " + ec.message() : std::string());
                    break;
                }
            }
            if (error_.empty()) {
                for (const fs::path& f : outputFolders_) sweepLeftovers(f);
            }
        }
        error = error_;
        return error_.empty();
    }

  private:
    std::mutex mutex_;
    std::vector<fs::path> folders_;
    std::vector<fs::path> outputFolders_;
    bool tried_ = false;
    std::string error_;
};

std::uint64_t rasterBytes(std::int64_t width, std::int64_t height) {
    return std::uint64_t(width) * std::uint64_t(height) * sizeof(Pixel);
}

/// The most memory one job holds at a time for an input of `size`, measured: the decoded
/// character, the key and the result (the character is given back before an --alpha or PNG
/// copy is made), one more for a decoder that decodes into a picture of its own before the
/// raster is made, one more where the run takes the step-by-step path (a merge, or sizes that
/// differ), two more for the 16-bit copy --depth 16 keeps. A size the header does not tell is
/// taken to be the background's.
std::uint64_t jobMemory(const ClaimedSize& size, const ClaimedSize& background,
                        const CliOptions& options) {
    const ClaimedSize& s = size.known() ? size : background;
    if (!s.known()) return 0;
    const std::int64_t w = std::max(s.width, background.width);
    const std::int64_t h = std::max(s.height, background.height);
    // Photo mode, measured on a 24-megapixel pair: about seven rasters besides the background.
    std::uint64_t rasters = options.photo ? 7 : 3;
    if (!s.decodesInPlace) ++rasters;
    const bool merging = !options.mergeText.empty() && options.mergeText != "0";
    if (merging || s.width != background.width || s.height != background.height) ++rasters;
    // --depth 16 keeps a 16-bit RGB copy of a 16-bit character: 6 bytes a pixel.
    if (options.format.depth == 16) rasters += 2;
    return rasters * rasterBytes(w, h);
}

struct Shared {
    const CliOptions& options;
    const OutputPlan& plan;
    std::shared_future<std::shared_ptr<const files::Intake>> background;
    Reporter& reporter;
    Folders& folders;
    const std::atomic<bool>& stop;
    MemoryBudget& budget;
    const std::vector<std::uint64_t>& needs;  ///< each input's estimated memory
    std::atomic<std::size_t> next{0};
    std::atomic<bool> backgroundFailed{false};
    std::atomic<std::size_t> finished{0};
};

/// How one attempt at an input ended.
struct Attempt {
    enum class Outcome {
        Done,
        Failed,       ///< reported as failed with `error`
        OutOfMemory,  ///< failed for want of memory: worth another try with the memory to itself
        Stopped,
        BackgroundFailed,
    } outcome = Outcome::Done;
    std::string error;
};

Attempt failed(std::string error) { return {Attempt::Outcome::Failed, std::move(error)}; }
Attempt outOfMemory(std::string error) { return {Attempt::Outcome::OutOfMemory, std::move(error)}; }

// The rest of processInput() in photo mode, once both images are decoded.
Attempt photoInput(Shared& s, const PlannedInput& in, std::shared_ptr<const Raster> photo,
                   std::shared_ptr<const files::Intake> plate, const std::string& icc) {
    PhotoJobResult job = photoJob(s.options, in, *photo, *plate->image, s.stop, icc);
    photo.reset();
    plate.reset();
    if (s.options.verbose) {
        const std::string name = displayPath(in.character);
        for (const std::string& n : job.notes) s.reporter.note(name + ": " + n);
    }
    switch (job.status) {
        case PhotoJobResult::Status::Stopped:
            return {Attempt::Outcome::Stopped, {}};
        case PhotoJobResult::Status::Failed:
            return job.outOfMemory ? outOfMemory(job.failure) : failed(job.failure);
        case PhotoJobResult::Status::Done:
            break;
    }
    std::string error;
    if (!s.folders.ensure(error)) return failed(error);
    if (!writeAllOrNothing(job.pending, s.stop, error)) {
        if (s.stop.load()) return {Attempt::Outcome::Stopped, {}};
        return failed(error);
    }
    return {};
}

// Processes one input once, reporting nothing.
Attempt processInput(Shared& s, const PlannedInput& in) {
    // A size an output format cannot hold is refused from the header, before any decoding;
    // the check after decoding below stays for a header that could not be read.
    if (const ClaimedSize claimed = probeClaimedSize(in.character); claimed.known()) {
        const int w = int(std::min<std::int64_t>(claimed.width, INT_MAX));
        const int h = int(std::min<std::int64_t>(claimed.height, INT_MAX));
        for (const OutputTarget* t : {&in.result, in.matte ? &*in.matte : nullptr}) {
            const std::string refusal = t ? sizeRefusal(t->format, w, h) : std::string();
            if (!refusal.empty()) return failed(refusal);
        }
    }
    files::ImageExtras extras;
    files::Intake character = decode(in.character, s.options.format.depth == 16, &extras);
    std::shared_ptr<const files::Intake> background = s.background.get();
    if (background->status != files::IntakeStatus::Loaded)
        return {Attempt::Outcome::BackgroundFailed, {}};
    if (character.status == files::IntakeStatus::TooLarge)
        return outOfMemory(intakeFailure(character, in.character));
    if (character.status != files::IntakeStatus::Loaded)
        return failed(intakeFailure(character, in.character));
    if (s.stop.load()) return {Attempt::Outcome::Stopped, {}};
    for (const OutputTarget* t : {&in.result, in.matte ? &*in.matte : nullptr}) {
        const std::string refusal =
            t ? sizeRefusal(t->format, character.width, character.height) : std::string();
        if (!refusal.empty()) return failed(refusal);
    }
    if (s.options.photo)
        return photoInput(s, in, std::move(character.image), std::move(background), extras.icc);

    const bool keepKey = s.options.alpha || in.matte.has_value() || extras.deep != nullptr;
    CutOutResult cut =
        cutOut(std::move(character.image), background->image,
               {s.options.toleranceText, s.options.mergeText, s.options.samePart}, keepKey, s.stop);
    background.reset();
    if (cut.status == CutOutResult::Status::Stopped) return {Attempt::Outcome::Stopped, {}};
    if (cut.status == CutOutResult::Status::OutOfMemory) return outOfMemory(cut.error);

    std::vector<PendingFile> pending;
    if (in.result.format == ImageFormat::Bmp) {
        pending.push_back({in.result.path, bmpWrite(*cut.result)});
    } else {
        pending.push_back(
            {in.result.path,
             encodedWrite(in.result.format,
                          resultImage(cut.result, cut.key, extras.deep, s.options.alpha,
                                      s.options.samePart, s.options.format, extras.icc),
                          s.options.format.quality)});
    }
    if (in.matte) {
        if (in.matte->format == ImageFormat::Bmp) {
            pending.push_back({in.matte->path, bmpWrite(*cut.key)});
        } else {
            pending.push_back({in.matte->path,
                               encodedWrite(in.matte->format, matteImage(cut.key), std::nullopt)});
        }
    }
    std::string error;
    if (!s.folders.ensure(error)) return failed(error);
    if (!writeAllOrNothing(pending, s.stop, error)) {
        if (s.stop.load()) return {Attempt::Outcome::Stopped, {}};
        return failed(error);
    }
    return {};
}

Attempt attemptInput(Shared& s, const PlannedInput& in) {
    try {
        return processInput(s, in);
    } catch (const std::bad_alloc&) {
        return outOfMemory("not enough memory");
    } catch (const std::system_error& e) {
        // A thread or another resource the system would not give now.
        return outOfMemory(e.what());
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// Processes one input, holding its share of the memory while it runs. One that fails for want
// of memory while other jobs held some is tried again with the memory to itself, so that every
// input that a single job would write is written. Returns false when the background is
// unusable, so that no further input is started.
bool runInput(Shared& s, std::size_t index) {
    const PlannedInput& in = s.plan.inputs[index];
    const std::string name = displayPath(in.character);
    if (!in.refusal.empty()) {
        s.reporter.failure(name + ": " + in.refusal);
        return true;
    }
    bool alone = false;
    for (;;) {
        const MemoryBudget::Grant grant = s.budget.acquire(s.needs[index], alone, s.stop);
        if (!grant.granted) return true;  // stopped while waiting
        Attempt a = attemptInput(s, in);
        s.budget.release(grant.held);
        switch (a.outcome) {
            case Attempt::Outcome::Done:
                s.finished.fetch_add(1);
                s.reporter.done();
                return true;
            case Attempt::Outcome::Stopped:
                return true;
            case Attempt::Outcome::BackgroundFailed:
                return false;
            case Attempt::Outcome::OutOfMemory:
                if (!grant.alone && !s.stop.load()) {
                    alone = true;
                    continue;
                }
                [[fallthrough]];
            case Attempt::Outcome::Failed:
                s.reporter.failure(name + ": " + a.error);
                return true;
        }
    }
}

void worker(Shared& s) {
    while (!s.stop.load() && !s.backgroundFailed.load()) {
        std::size_t i = s.next.fetch_add(1);
        if (i >= s.plan.inputs.size()) return;
        if (!runInput(s, i)) s.backgroundFailed.store(true);
    }
}

/// Starts up to `count` threads running `body`; fewer, down to none, when the system will not
/// create more (a process or address-space limit).
std::vector<std::thread> startThreads(unsigned count, const std::function<void()>& body) {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error&) {
            break;
        }
    }
    return threads;
}

/// Whether everything written to the console arrived; otherwise says so on standard error,
/// when that still works.
bool consoleWritten(const Console& c) {
    const bool outOk = std::fflush(c.out) == 0 && !std::ferror(c.out);
    const int outErrno = errno;
    if (!outOk) {
        std::fprintf(c.err, "zorvane-cli: cannot write to standard output: %s\n",
                     std::strerror(outErrno));
    }
    const bool errOk = std::fflush(c.err) == 0 && !std::ferror(c.err);
    return outOk && errOk;
}

}  // namespace

int runCli(const std::vector<std::string>& args, const Console& console,
           const std::atomic<bool>& stop) {
    ParseResult parsed = parseCommandLine(args);
    switch (parsed.status) {
        case ParseStatus::Help:
            std::fputs(helpText().c_str(), console.out);
            return consoleWritten(console) ? kExitOk : kExitInputFailed;
        case ParseStatus::Version:
            std::fputs(versionText().c_str(), console.out);
            return consoleWritten(console) ? kExitOk : kExitInputFailed;
        case ParseStatus::UsageError:
            usageError(console, parsed.error);
            return kExitUsage;
        case ParseStatus::Run:
            break;
    }
#if defined(ZORVANE_HAVE_VIDEO)
    if (isClipRun(parsed.options)) return runClip(parsed.options, console, stop);
    // A numbered pattern among still images names the files of a sequence.
    if (std::string error; !expandFramePatterns(parsed.options, error)) {
        std::fprintf(console.err, "zorvane-cli: %s\n", error.c_str());
        return kExitInputFailed;
    }
#endif
    const CliOptions& options = parsed.options;
    OutputPlan plan = planOutputs(options);
    if (!plan.usageError.empty()) {
        usageError(console, plan.usageError);
        return kExitUsage;
    }

    // Qt creates its image format plugins, which are QObjects, in the thread that first needs
    // one, and a QObject keeps its thread's bookkeeping alive. Made here, they belong to the
    // main thread instead of a worker that ends before them.
    QImageReader::supportedImageFormats();
    QImageWriter::supportedImageFormats();

    const std::size_t total = plan.inputs.size();
    const bool progress = console.errIsTerminal && !options.quiet && total > 1;
    Reporter reporter(console, total, progress);
    std::vector<fs::path> outputFolders;
    for (const PlannedInput& in : plan.inputs) {
        if (!in.refusal.empty()) continue;
        for (const OutputTarget* t : {&in.result, in.matte ? &*in.matte : nullptr}) {
            if (t == nullptr) continue;
            fs::path folder = stagingFolder(t->path);
            if (std::find(outputFolders.begin(), outputFolders.end(), folder) ==
                outputFolders.end())
                outputFolders.push_back(std::move(folder));
        }
    }
    Folders folders(plan.folders, std::move(outputFolders));

    // The memory each input will need, from the sizes the headers claim; the background,
    // shared by all, is held for the whole batch.
    const fs::path backgroundPath(options.background);
    const ClaimedSize backgroundSize = probeClaimedSize(backgroundPath);
    std::vector<std::uint64_t> needs;
    needs.reserve(total);
    for (const PlannedInput& in : plan.inputs) {
        needs.push_back(in.refusal.empty()
                            ? jobMemory(probeClaimedSize(in.character), backgroundSize, options)
                            : 0);
    }
    // A background that is not decoded in place has a second copy while it is decoded, beside
    // the first job.
    const std::uint64_t backgroundBytes =
        backgroundSize.known() ? rasterBytes(backgroundSize.width, backgroundSize.height) *
                                     (backgroundSize.decodesInPlace ? 1 : 2)
                               : 0;
    const std::uint64_t usable = currentMemoryLimits().usable();
    std::uint64_t jobsMemory = 0;  // 0: no known limit
    if (usable > 0) jobsMemory = usable > backgroundBytes ? usable - backgroundBytes : 1;

    unsigned jobs = options.jobs > 0 ? unsigned(options.jobs)
                                     : std::max(1u, std::thread::hardware_concurrency());
    jobs = unsigned(std::min<std::size_t>(std::max(jobs, 1u), std::max<std::size_t>(total, 1)));
    jobs = jobsThatFit(jobs, needs, jobsMemory);
    const std::uint64_t threadsMemory = std::uint64_t(jobs) * kThreadReserve;
    MemoryBudget budget(jobsMemory == 0
                            ? 0
                            : std::max<std::uint64_t>(
                                  1, jobsMemory > threadsMemory ? jobsMemory - threadsMemory : 1));

    // Where memory is short, every thread costs room that an image could use (its stack and
    // allocator arena); then the background comes first, and with too little even for one
    // more thread the main thread does all the work.
    const std::uint64_t smallestNeed =
        needs.empty() ? 0 : *std::min_element(needs.begin(), needs.end());
    const bool roomy = jobsMemory == 0 || jobsMemory >= smallestNeed + 2 * kThreadReserve;
    const bool threadsAtAll = jobsMemory == 0 || jobsMemory >= smallestNeed + kThreadReserve;

    // The background is decoded once, in its own thread beside the first character image when
    // there is room for both, otherwise (or when no thread can be had) first of all.
    std::promise<std::shared_ptr<const files::Intake>> backgroundPromise;
    Shared shared{options, plan, backgroundPromise.get_future().share(), reporter, folders, stop,
                  budget,  needs};
    const auto decodeBackground = [&backgroundPromise, backgroundPath] {
        try {
            backgroundPromise.set_value(
                std::make_shared<const files::Intake>(decode(backgroundPath)));
        } catch (const std::bad_alloc&) {
            files::Intake failed;
            failed.status = files::IntakeStatus::TooLarge;
            failed.reason = QStringLiteral("not enough memory");
            backgroundPromise.set_value(std::make_shared<const files::Intake>(std::move(failed)));
        }
    };
    std::vector<std::thread> backgroundThread;
    if (roomy) backgroundThread = startThreads(1, decodeBackground);
    if (backgroundThread.empty()) decodeBackground();

    // One job starts at once, beside the background's decoding; the others once it is known
    // to be usable. When the system gives no thread at all, the main thread does the work.
    std::vector<std::thread> workers;
    if (roomy) workers = startThreads(1, [&shared] { worker(shared); });
    std::shared_ptr<const files::Intake> background = shared.background.get();
    for (std::thread& t : backgroundThread) t.join();  // its stack goes back at once
    if (background->status == files::IntakeStatus::Loaded && threadsAtAll &&
        jobs > workers.size()) {
        std::vector<std::thread> more =
            startThreads(unsigned(jobs - workers.size()), [&shared] { worker(shared); });
        for (std::thread& t : more) workers.push_back(std::move(t));
    }
    if (workers.empty()) worker(shared);
    for (std::thread& t : workers) t.join();

    if (background->status != files::IntakeStatus::Loaded) {
        reporter.failure("background '" + displayPath(backgroundPath) +
                         "': " + intakeFailure(*background, backgroundPath));
        reporter.finish();
        consoleWritten(console);
        return kExitInputFailed;
    }
    reporter.finish();
    if (stop.load()) {
        std::size_t left = total - shared.finished.load();
        std::fprintf(console.err, "zorvane-cli: interrupted; %zu of %zu inputs not written\n", left,
                     total);
        consoleWritten(console);
        return kExitInputFailed;
    }
    const int status = shared.finished.load() == total ? kExitOk : kExitInputFailed;
    return consoleWritten(console) ? status : kExitInputFailed;
}

}  // namespace zorvane::cli
