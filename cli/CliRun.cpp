#include "CliRun.h"

#include <algorithm>
#include <exception>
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
#include "OutputFormat.h"
#include "ImageIntake.h"
#include "OutputPlan.h"
#include "OutputWriter.h"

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
/// whose inputs all fail leaves no new folder behind.
class Folders {
  public:
    explicit Folders(std::vector<fs::path> folders) : folders_(std::move(folders)) {}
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
        }
        error = error_;
        return error_.empty();
    }

  private:
    std::mutex mutex_;
    std::vector<fs::path> folders_;
    bool tried_ = false;
    std::string error_;
};

struct Shared {
    const CliOptions& options;
    const OutputPlan& plan;
    std::shared_future<std::shared_ptr<const files::Intake>> background;
    Reporter& reporter;
    Folders& folders;
    const std::atomic<bool>& stop;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> backgroundFailed{false};
    std::atomic<std::size_t> finished{0};
};

// Processes one input; reports its failure. Returns false when the background is unusable,
// so that no further input is started.
bool processInput(Shared& s, const PlannedInput& in) {
    const std::string name = displayPath(in.character);
    if (!in.refusal.empty()) {
        s.reporter.failure(name + ": " + in.refusal);
        return true;
    }
    files::ImageExtras extras;
    files::Intake character = decode(in.character, s.options.format.depth == 16, &extras);
    std::shared_ptr<const files::Intake> background = s.background.get();
    if (background->status != files::IntakeStatus::Loaded) return false;
    if (character.status != files::IntakeStatus::Loaded) {
        s.reporter.failure(name + ": " + intakeFailure(character, in.character));
        return true;
    }
    if (s.stop.load()) return true;
    for (const OutputTarget* t : {&in.result, in.matte ? &*in.matte : nullptr}) {
        const std::string refusal =
            t ? sizeRefusal(t->format, character.width, character.height) : std::string();
        if (!refusal.empty()) {
            s.reporter.failure(name + ": " + refusal);
            return true;
        }
    }

    const bool keepKey = s.options.alpha || in.matte.has_value() || extras.deep != nullptr;
    CutOutResult cut =
        cutOut(std::move(character.image), background->image,
               {s.options.toleranceText, s.options.mergeText, s.options.samePart}, keepKey, s.stop);
    background.reset();
    if (cut.status == CutOutResult::Status::Stopped) return true;
    if (cut.status == CutOutResult::Status::OutOfMemory) {
        s.reporter.failure(name + ": " + cut.error);
        return true;
    }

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
    if (!s.folders.ensure(error)) {
        s.reporter.failure(name + ": " + error);
        return true;
    }
    if (!writeAllOrNothing(pending, s.stop, error)) {
        if (!s.stop.load()) s.reporter.failure(name + ": " + error);
        return true;
    }
    s.finished.fetch_add(1);
    s.reporter.done();
    return true;
}

void worker(Shared& s) {
    while (!s.stop.load() && !s.backgroundFailed.load()) {
        std::size_t i = s.next.fetch_add(1);
        if (i >= s.plan.inputs.size()) return;
        const PlannedInput& in = s.plan.inputs[i];
        try {
            if (!processInput(s, in)) s.backgroundFailed.store(true);
        } catch (const std::bad_alloc&) {
            s.reporter.failure(displayPath(in.character) + ": not enough memory");
        } catch (const std::exception& e) {
            s.reporter.failure(displayPath(in.character) + ": " + e.what());
        }
    }
}

}  // namespace

unsigned defaultJobs(unsigned cores, std::uint64_t availableBytes, std::uint64_t bytesPerJob) {
    std::uint64_t jobs = std::max(1u, cores);
    if (availableBytes > 0 && bytesPerJob > 0) {
        jobs = std::min(jobs, std::max<std::uint64_t>(1, availableBytes / 4 * 3 / bytesPerJob));
    }
    return unsigned(jobs);
}

std::uint64_t availableMemory() {
#if defined(__linux__)
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) break;
    }
    std::fclose(f);
    return std::uint64_t(kb) * 1024;
#else
    return 0;
#endif
}

int runCli(const std::vector<std::string>& args, const Console& console,
           const std::atomic<bool>& stop) {
    ParseResult parsed = parseCommandLine(args);
    switch (parsed.status) {
        case ParseStatus::Help:
            std::fputs(helpText().c_str(), console.out);
            return kExitOk;
        case ParseStatus::Version:
            std::fputs(versionText().c_str(), console.out);
            return kExitOk;
        case ParseStatus::UsageError:
            usageError(console, parsed.error);
            return kExitUsage;
        case ParseStatus::Run:
            break;
    }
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
    Folders folders(plan.folders);

    // The background is decoded once, beside the first character image.
    const fs::path backgroundPath(options.background);
    auto backgroundTask = std::async(std::launch::async, [backgroundPath] {
        try {
            return std::make_shared<const files::Intake>(decode(backgroundPath));
        } catch (const std::bad_alloc&) {
            files::Intake failed;
            failed.status = files::IntakeStatus::TooLarge;
            failed.reason = QStringLiteral("not enough memory");
            return std::make_shared<const files::Intake>(std::move(failed));
        }
    });
    Shared shared{options, plan, backgroundTask.share(), reporter, folders, stop};

    // One job starts at once, beside the background's decoding; the others once its size is
    // known, so that the default number of jobs can be fitted to the memory.
    std::vector<std::thread> pool;
    pool.emplace_back(worker, std::ref(shared));
    std::shared_ptr<const files::Intake> background = shared.background.get();
    if (background->status == files::IntakeStatus::Loaded && total > 1) {
        unsigned jobs = unsigned(options.jobs);
        if (jobs == 0) {
            const std::uint64_t images = options.alpha || options.matte ? 5 : 4;
            jobs = defaultJobs(std::thread::hardware_concurrency(), availableMemory(),
                               images * background->image->byteCount());
        }
        jobs = unsigned(std::min<std::size_t>(jobs, total));
        for (unsigned j = 1; j < jobs; ++j) pool.emplace_back(worker, std::ref(shared));
    }
    for (std::thread& t : pool) t.join();

    if (background->status != files::IntakeStatus::Loaded) {
        reporter.failure("background '" + displayPath(backgroundPath) +
                         "': " + intakeFailure(*background, backgroundPath));
        reporter.finish();
        return kExitInputFailed;
    }
    reporter.finish();
    if (stop.load()) {
        std::size_t left = total - shared.finished.load();
        std::fprintf(console.err, "zorvane-cli: interrupted; %zu of %zu inputs not written\n", left,
                     total);
        return kExitInputFailed;
    }
    return shared.finished.load() == total ? kExitOk : kExitInputFailed;
}

}  // namespace zorvane::cli
