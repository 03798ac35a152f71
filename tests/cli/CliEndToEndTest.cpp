// Runs the built zorvane-cli on small images written by the tests and checks what it leaves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#include "CutOut.h"
#include "ExtractionRun.h"
#include "ImageIntake.h"
#include "OutputWriter.h"
#include "TempDir.h"

// Each test starts the built command-line tool as a separate process on small pictures in a
// temporary folder, then judges it by its exit status, its two output streams and the files it
// leaves. Pixels are not compared with stored pictures: the expected ones are computed in the test
// process by running the library's extraction on the same input files. A run goes through
// startTool(), which sends the output to two log files, and waitTool(), which collects the status
// before it reads them. The log files are shared by the runs of one test, so runs must follow one
// another.
extern char** environ;

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
using test::namesIn;
using test::TempDir;

// Outcome of one run of the tool. The status stays -1 when the process could not be started or
// waited for, so a comparison with a real exit status fails then.
struct ToolRun {
    int status = -1;  ///< the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    // Counts line ends, so a last line without one is not counted. The tests use it to check that
    // a failure takes exactly one line.
    int errLines() const { return int(std::count(err.begin(), err.end(), '\n')); }
};

// Reads in binary mode so that the bytes can be compared exactly. A file that cannot be opened
// gives an empty text, not an error, so two missing files would compare as equal.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Starts the tool with `args`; its output goes to files in `logs`.
pid_t startTool(const std::vector<std::string>& args, const fs::path& logs) {
    // posix_spawn takes pointers to writable characters, which neither a const vector nor c_str()
    // offers. The pointers therefore go into `program` and `copy`, which must stay alive and
    // unchanged until the spawn call has returned.
    std::vector<char*> argv;
    std::string program = ZORVANE_CLI_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    // The argument list has no length of its own: the null pointer ends it.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child, so the test's own output is untouched. O_TRUNC
    // makes every run start with empty logs; without it, the tail of a longer earlier output would
    // remain. The folder must exist already, as O_CREAT makes only the file.
    posix_spawn_file_actions_addopen(&actions, 1, (logs / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (logs / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // The program is taken by its path, with no search through PATH, and gets the test's
    // environment. The call returns an error number rather than setting errno; any such error
    // becomes -1, which waitTool() understands.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Blocks until the tool ends, with no time limit, so a tool that hangs also hangs the test. The
// logs are read only after that, when the tool has finished writing.
ToolRun waitTool(pid_t pid, const fs::path& logs) {
    ToolRun r;
    int ws = 0;
    // The check for a positive pid matters: waitpid(-1) would wait for any child, not report the
    // failed start.
    if (pid > 0 && waitpid(pid, &ws, 0) == pid) {
        // Without WUNTRACED only ended processes are reported, so one that did not exit was ended
        // by a signal. SIGINT is 2 and gives 130, the same number as a tool that catches the
        // signal and exits with 130 itself.
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    r.out = readFile(logs / "stdout");
    r.err = readFile(logs / "stderr");
    return r;
}

// Stands in for the window: it answers the run's questions with fixed texts and drops progress and
// results, since windowResult() reads the pictures from the WorkImages afterwards. The texts are
// passed on as they are, empty ones included.
class HostForTest final : public RunHost {
  public:
    HostForTest(std::string t, std::string m, bool same) : t_(t), m_(m), same_(same) {}
    std::string toleranceText() override { return t_; }
    std::string mergeText() override { return m_; }
    bool samePart() override { return same_; }
    void setProgress(std::string_view) override {}
    void showResult(std::shared_ptr<const Raster>, std::string_view) override {}

  private:
    std::string t_, m_;
    bool same_;
};

/// What the window program shows for these files and settings: the run taken step by step.
struct WindowResult {
    // Both pointers are null when either input could not be decoded, so callers check them before
    // use.
    std::shared_ptr<const Raster> result;
    std::shared_ptr<const Raster> key;
};
WindowResult windowResult(const fs::path& character, const fs::path& background,
                          const std::string& t, const std::string& m, bool same) {
    WorkImages im;
    files::Intake c = files::decodeImageFile(qtPath(character));
    files::Intake b = files::decodeImageFile(qtPath(background));
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    // The test goes on after a failure here, which is why the images are checked for null before
    // they are used.
    EXPECT_EQ(c.status, files::IntakeStatus::Loaded) << character;
    EXPECT_EQ(b.status, files::IntakeStatus::Loaded) << background;
    if (!c.image || !b.image) return {};
    im.Picture1.setPicture(c.image);
    im.Picture2.setPicture(b.image);
    HostForTest host(t, m, same);
    EXPECT_EQ(ExtractionRun(im, host, RunStrategy::StepByStep), RunOutcome::Completed);
    // Picture4 holds the cut-out and Picture3 the key: white where the pictures differ, black
    // where they agree.
    return {im.Picture4.image(), im.Picture3.image()};
}

/// Compares the colours of an output file with `expected`; returns a description of the
/// first difference, or an empty text.
std::string compareRgb(const fs::path& file, const Raster& expected) {
    // A missing or unreadable file gives a null image, which is reported as a difference, so this
    // also proves that the output exists.
    QImage img(qtPath(file));
    if (img.isNull()) return "cannot read " + file.string();
    // The rows are read as 32-bit pixels below, so whatever format the file was loaded in must
    // first become one with four bytes per pixel.
    img = img.convertToFormat(QImage::Format_RGB32);
    // Must come before the loop, which uses the file's width and height to index `expected`.
    if (img.width() != expected.width() || img.height() != expected.height())
        return "size " + std::to_string(img.width()) + "x" + std::to_string(img.height());
    for (int y = 0; y < img.height(); ++y) {
        const auto* row = reinterpret_cast<const Pixel*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            // The top byte is masked out: it carries no colour, and the two sides may fill it
            // differently. Transparency therefore goes unnoticed here and is checked in the alpha
            // test.
            if ((row[x] & kRgbMask) != (expected.at(x, y) & kRgbMask)) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    }
    return {};
}

// Gives every test its own folder with the same five pictures. ch.bmp and ch.png hold identical
// pixels; other.jpg is a lossy variant, and small-bg.png is smaller than the figure pictures. A
// picture added to SetUp() must also be added to the exact folder listing in the usage error test.
class CliEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // startTool() opens its log files in this folder and does not create it.
        fs::create_directory(logs());
        // The scene: seeded noise. The figure: a red block, a black block over a white part of
        // the background (a kept pixel that is black itself), and a faint change that only a
        // tolerance of 2 or more lets pass as agreeing.
        std::mt19937 rng(7);
        // The size and the order of the loops fix which random number each pixel gets. The
        // generator's sequence is set by the C++ standard, so the scene is the same on every run.
        QImage bg(37, 23, QImage::Format_RGB32);
        for (int y = 0; y < bg.height(); ++y)
            for (int x = 0; x < bg.width(); ++x) bg.setPixel(x, y, 0xFF000000u | rng());
        // The white part covers x 20 to 29 and y 2 to 8, and the black block below lies wholly
        // inside it, so each of the block's pixels differs by 255 in all three channels whatever
        // the noise was.
        for (int y = 2; y < 9; ++y)
            for (int x = 20; x < 30; ++x) bg.setPixel(x, y, 0xFFFFFFFFu);
        QImage ch = bg.copy();
        for (int y = 5; y < 18; ++y)
            for (int x = 4; x < 15; ++x) ch.setPixel(x, y, 0xFFE01010u);
        for (int y = 3; y < 8; ++y)
            for (int x = 22; x < 28; ++x) ch.setPixel(x, y, 0xFF000000u);
        // Flipping bit 4 of blue changes it by exactly 16 levels, up or down: 0x23 becomes 0x33,
        // and 0x33 becomes 0x23. Row 20 lies below both blocks, so nothing else differs there.
        for (int x = 0; x < 37; ++x) ch.setPixel(x, 20, ch.pixel(x, 20) ^ 0x00000010u);
        ASSERT_TRUE(bg.save(qtPath(path("bg.bmp")), "BMP"));
        ASSERT_TRUE(ch.save(qtPath(path("ch.bmp")), "BMP"));
        ASSERT_TRUE(ch.save(qtPath(path("ch.png")), "PNG"));
        // Leaves out columns 30 to 36 and rows 20 to 22, so part of the figure picture has no
        // background pixel opposite it.
        ASSERT_TRUE(bg.copy(0, 0, 30, 20).save(qtPath(path("small-bg.png")), "PNG"));
        // The copy shares its pixels with `ch` until the first setPixel() detaches it, so `ch`
        // keeps its own.
        QImage jpeg = ch;
        // Draws a green diagonal from (36, 0) to (14, 22), which sets this picture apart from
        // ch.bmp by more than compression losses.
        for (int y = 0; y < 23; ++y) jpeg.setPixel(36 - (y % 37), y, 0xFF00FF00u);
        ASSERT_TRUE(jpeg.save(qtPath(path("other.jpg")), "JPEG", 90));
    }

    fs::path path(const std::string& name) const { return dir_.path() / name; }
    std::string arg(const std::string& name) const { return path(name).string(); }
    fs::path logs() const { return dir_.path() / "logs"; }
    // Returns only when the tool has ended, so the next call may overwrite the logs.
    ToolRun run(const std::vector<std::string>& args) {
        return waitTool(startTool(args, logs()), logs());
    }

    TempDir dir_;
};

// The tool must give the window's result for each mix of settings, input format, output format and
// background size. An empty setting leaves the option out on the command line but is an empty text
// for the window, so the first two cases also tie the tool's defaults to those of empty fields.
TEST_F(CliEndToEnd, ResultIsPixelForPixelTheWindowsResult) {
    struct Case {
        std::string t, m;
        bool same;
        std::string character, background, output;
    };
    const Case cases[] = {
        {"", "", false, "ch.bmp", "bg.bmp", "r1.bmp"},
        {"", "", true, "ch.bmp", "bg.bmp", "r2.bmp"},
        {"2", "", false, "ch.bmp", "bg.bmp", "r3.bmp"},
        {"64.5", "50", false, "ch.png", "bg.bmp", "r4.bmp"},
        {"19", "12.5", true, "ch.bmp", "bg.bmp", "r5.png"},
        {"-3", "33", false, "ch.bmp", "bg.bmp", "r6.png"},
        {"5", "-20", false, "ch.bmp", "small-bg.png", "r7.bmp"},
        {"0", "0", false, "other.jpg", "small-bg.png", "r8.bmp"},
        // Recognised by content, whatever the name says.
        {"7", "", false, "png-inside.bmp", "jpeg-inside.png", "r9.bmp"},
    };
    // A PNG named .bmp and a JPEG named .png, for the last case.
    std::filesystem::copy_file(path("ch.png"), path("png-inside.bmp"));
    std::filesystem::copy_file(path("other.jpg"), path("jpeg-inside.png"));
    for (const Case& c : cases) {
        std::vector<std::string> args{"-b", arg(c.background), "-o", arg(c.output)};
        // Only an empty text leaves the option out: "0" is passed on, and so is "-3", which the
        // tool must take as a value although it begins with a dash.
        if (!c.t.empty()) args.insert(args.end(), {"-t", c.t});
        if (!c.m.empty()) args.insert(args.end(), {"--merge", c.m});
        if (c.same) args.push_back("-s");
        args.push_back(arg(c.character));
        const std::string what =
            c.output + " (-t '" + c.t + "' -m '" + c.m + "'" + (c.same ? " -s" : "") + ")";
        ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        WindowResult w = windowResult(path(c.character), path(c.background), c.t, c.m, c.same);
        ASSERT_TRUE(w.result) << what;
        EXPECT_EQ(compareRgb(path(c.output), *w.result), "") << what;
    }
}

// Checks the transparency of every pixel against the key, in both modes. The colour under a
// transparent pixel is left open.
TEST_F(CliEndToEnd, AlphaKeepsExactlyTheKeptPixelsInTheirOwnColour) {
    for (bool same : {false, true}) {
        const std::string out = same ? "same.png" : "diff.png";
        std::vector<std::string> args{"-b", arg("bg.bmp"), "-o", arg(out), "--alpha", "-t", "2"};
        if (same) args.push_back("--same");
        args.push_back(arg("ch.bmp"));
        ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        WindowResult w = windowResult(path("ch.bmp"), path("bg.bmp"), "2", "", same);
        ASSERT_TRUE(w.result && w.key);
        QImage img(qtPath(path(out)));
        ASSERT_FALSE(img.isNull());
        // Must be asked before the conversion below, which would give any picture an alpha
        // channel.
        ASSERT_TRUE(img.hasAlphaChannel());
        img = img.convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(img.size(), QSize(37, 23));
        int kept = 0;
        for (int y = 0; y < 23; ++y) {
            for (int x = 0; x < 37; ++x) {
                QRgb p = img.pixel(x, y);
                // Kept: where the key is white (differing), or black (agreeing) with --same.
                const bool k = (w.key->at(x, y) & kRgbMask) == (same ? 0u : kRgbMask);
                kept += k;
                if (k) {
                    ASSERT_EQ(qAlpha(p), 255) << x << ", " << y;
                    ASSERT_EQ(p & kRgbMask, w.result->at(x, y) & kRgbMask) << x << ", " << y;
                } else {
                    ASSERT_EQ(qAlpha(p), 0) << x << ", " << y;
                }
            }
        }
        // Without these two bounds the loop would also pass on a picture that is kept or removed
        // entirely.
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, 37 * 23);
        // (24, 5) lies in the block at x 22 to 27, y 3 to 7. Being black, it can be told from a
        // removed pixel by its alpha alone.
        const QRgb blackBlock = img.pixel(24, 5);  // the figure's black block: differs
        const QRgb faint = img.pixel(30, 20);      // agrees at tolerance 2
        const QRgb scene = img.pixel(1, 1);        // agrees
        if (!same) {
            EXPECT_EQ(blackBlock, 0xFF000000u) << "kept, and black itself";
            EXPECT_EQ(qAlpha(faint), 0);
            EXPECT_EQ(qAlpha(scene), 0);
        } else {
            EXPECT_EQ(qAlpha(blackBlock), 0);
            EXPECT_EQ(qAlpha(faint), 255);
            // Compares all 32 bits: a pixel read from the BMP is opaque, so this checks both the
            // colour and the alpha of 255.
            EXPECT_EQ(scene, QImage(qtPath(path("ch.bmp"))).pixel(1, 1));
        }
    }
}

// The key must come out the same way round under -s, which swaps the kept part of the result but
// not white and black in the matte. The second round also writes r.bmp over the first one's, which
// is allowed because it is no input.
TEST_F(CliEndToEnd, MatteIsTheKeyImage) {
    for (const char* matte : {"matte.bmp", "matte.png"}) {
        ToolRun r = run({"-b", arg("bg.bmp"), "-o", arg("r.bmp"), "--matte", arg(matte), "-m", "25",
                         "-s", arg("ch.bmp")});
        ASSERT_EQ(r.status, 0) << r.err;
        WindowResult w = windowResult(path("ch.bmp"), path("bg.bmp"), "", "25", true);
        ASSERT_TRUE(w.key);
        EXPECT_EQ(compareRgb(path(matte), *w.key), "") << matte;
        EXPECT_EQ(compareRgb(path("r.bmp"), *w.result), "");
        QImage m(qtPath(path(matte)));
        EXPECT_EQ(m.pixel(8, 10), 0xFFFFFFFFu) << "the figure differs: white";
        EXPECT_EQ(m.pixel(1, 1), 0xFF000000u) << "the scene agrees: black";
    }
}

TEST_F(CliEndToEnd, AFailingInputDoesNotStopTheOthersAndLeavesNothing) {
    test::writeText(path("broken.bmp"), "BM this is not a bitmap");
    std::string bmp = readFile(path("ch.bmp"));
    // Half of the bytes keep the header, with the full size in it, but not all the rows it
    // promises.
    test::writeText(path("truncated.bmp"), bmp.substr(0, bmp.size() / 2));
    fs::create_directory(path("folder.bmp"));
    ASSERT_EQ(mkfifo(path("pipe.png").c_str(), 0644), 0);  // would block a reader forever
    for (int jobs : {1, 3}) {
        // Each job count gets a folder of its own, so files left by the first round cannot hide
        // what the second one fails to write. The matte folder lies inside it, hence the "m" among
        // the names below.
        const fs::path out = path("out" + std::to_string(jobs));
        ToolRun r =
            run({"-b", arg("bg.bmp"), "-o", out.string(), "-j", std::to_string(jobs), "--matte",
                 out.string() + "/m/", arg("ch.png"), arg("broken.bmp"), arg("missing.png"),
                 arg("truncated.bmp"), arg("folder.bmp"), arg("pipe.png"), arg("other.jpg")});
        EXPECT_EQ(r.status, 1) << r.err;
        // Five of the seven inputs are bad, and each must be reported on a line of its own,
        // however the jobs interleave.
        EXPECT_EQ(r.errLines(), 5) << r.err;
        for (const char* bad :
             {"broken.bmp", "missing.png", "truncated.bmp", "folder.bmp", "pipe.png"})
            EXPECT_NE(r.err.find(arg(bad) + ": "), std::string::npos) << bad << " in " << r.err;
        EXPECT_NE(r.err.find(arg("folder.bmp") + ": is a folder"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(arg("pipe.png") + ": not a regular file"), std::string::npos) << r.err;
        EXPECT_EQ(namesIn(out), (std::set<std::string>{"ch.bmp", "other.bmp", "m"}));
        EXPECT_EQ(namesIn(out / "m"), (std::set<std::string>{"ch.bmp", "other.bmp"}));
        WindowResult w = windowResult(path("other.jpg"), path("bg.bmp"), "", "", false);
        ASSERT_TRUE(w.result);
        EXPECT_EQ(compareRgb(out / "other.bmp", *w.result), "");
    }
}

// Result and matte stand or fall together for each input: ch.bmp must leave no result because its
// matte fails, while other.jpg still gets both files.
TEST_F(CliEndToEnd, AMatteThatCannotBeWrittenMeansNoResultEither) {
    fs::create_directories(path("mattes/ch.bmp"));  // a folder where the matte would go
    ToolRun r = run({"-b", arg("bg.bmp"), "-o", arg("out"), "--matte", arg("mattes"), arg("ch.bmp"),
                     arg("other.jpg")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.errLines(), 1) << r.err;
    EXPECT_NE(r.err.find(arg("ch.bmp") + ": cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(namesIn(path("out")), std::set<std::string>{"other.bmp"});
    // The ch.bmp listed here is the folder that was in the way, not a matte.
    EXPECT_EQ(namesIn(path("mattes")), (std::set<std::string>{"ch.bmp", "other.bmp"}));
    EXPECT_TRUE(fs::is_directory(path("mattes/ch.bmp")));
}

TEST_F(CliEndToEnd, NeverOverwritesAnInput) {
    const std::string before = readFile(path("ch.bmp"));
    const std::string bgBefore = readFile(path("bg.bmp"));
    struct Case {
        std::vector<std::string> args;
        int errLines;
    };
    // The refusal must cover the figure, the background and the matte's target. In the third case
    // r.png itself would be free to write, but it must not appear either, as its matte would land
    // on the background.
    const Case cases[] = {
        {{"-b", arg("bg.bmp"), "-o", arg("ch.bmp"), arg("ch.bmp")}, 1},
        {{"-b", arg("bg.bmp"), "-o", arg("bg.bmp"), arg("ch.png")}, 1},
        {{"-b", arg("bg.bmp"), "-o", arg("r.png"), "--matte", arg("bg.bmp"), arg("ch.png")}, 1},
        // Into the inputs' own folder: ch.png and ch.bmp would both become ch.bmp.
        {{"-b", arg("bg.bmp"), "-o", dir_.path().string(), arg("ch.png"), arg("ch.bmp"),
          arg("other.jpg")},
         2},
    };
    for (const Case& c : cases) {
        ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.errLines(), c.errLines) << r.err;
        EXPECT_NE(r.err.find("refusing to overwrite"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(path("ch.bmp")), before);
        EXPECT_EQ(readFile(path("bg.bmp")), bgBefore);
    }
    // Comes from the last case: two of its three inputs are refused, and the third goes through.
    EXPECT_TRUE(fs::exists(path("other.bmp"))) << "the input that could be written was written";
    EXPECT_FALSE(fs::exists(path("r.png")));
}

// Both inputs map to out/frame.bmp. The one named first gets the file, and the later one fails
// with a message naming both.
TEST_F(CliEndToEnd, TwoInputsWithOneNameDoNotOverwriteEachOther) {
    fs::create_directories(path("a"));
    fs::create_directories(path("b"));
    fs::copy_file(path("ch.bmp"), path("a/frame.bmp"));
    fs::copy_file(path("other.jpg"), path("b/frame.jpg"));
    ToolRun r =
        run({"-b", arg("bg.bmp"), "-o", arg("out"), arg("a/frame.bmp"), arg("b/frame.jpg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errLines(), 1) << r.err;
    EXPECT_NE(r.err.find(arg("b/frame.jpg") + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(arg("a/frame.bmp")), std::string::npos) << "names the other input";
    WindowResult w = windowResult(path("a/frame.bmp"), path("bg.bmp"), "", "", false);
    ASSERT_TRUE(w.result);
    EXPECT_EQ(compareRgb(path("out/frame.bmp"), *w.result), "");
}

// A wrong command line must be caught before anything is written. The tolerance of 65 is just past
// the range, as 64.5 is accepted in the pixel comparison test.
TEST_F(CliEndToEnd, UsageErrorsExitWith2AndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-b", arg("bg.bmp"), "-o", arg("out"), "-t", "65", arg("ch.bmp")},
        {"-b", arg("bg.bmp"), "-o", arg("out"), "-m", "x", arg("ch.bmp")},
        {"-b", arg("bg.bmp"), "-o", arg("out"), arg("ch.bmp")},  // one input, no ending
        {"-b", arg("bg.bmp"), "-o", arg("out.bmp"), "--alpha", arg("ch.bmp")},
        {"-b", arg("bg.bmp"), "-o", arg("out.png"), arg("ch.bmp"), arg("ch.png")},
        {"-b", arg("bg.bmp"), "-o", arg("out"), "-j", "0", arg("ch.bmp"), arg("ch.png")},
        {"-o", arg("out"), arg("ch.bmp"), arg("ch.png")},
        {"--frobnicate"},
        {},
    };
    for (const auto& args : cases) {
        ToolRun r = run(args);
        std::string line;
        for (const std::string& a : args) line += a + " ";
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_NE(r.err.find("Usage: zorvane-cli -b BACKGROUND"), std::string::npos) << line;
        EXPECT_EQ(r.out, "") << line;
    }
    // An exact listing, so an output folder created too early would show even if it were empty.
    EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"bg.bmp", "ch.bmp", "ch.png",
                                                           "small-bg.png", "other.jpg", "logs"}));
}

// One line for two inputs: the background is shared, so its failure is reported once and not for
// each input. The output folder may be created only after the background has proved readable.
TEST_F(CliEndToEnd, ABadBackgroundFailsOnceAndCreatesNoFolder) {
    ToolRun r = run({"-b", arg("nothing.bmp"), "-o", arg("out"), arg("ch.bmp"), arg("other.jpg")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errLines(), 1) << r.err;
    EXPECT_NE(r.err.find("background '" + arg("nothing.bmp") + "'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(CliEndToEnd, ParallelJobsWriteTheSameFilesAsOne) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 12; ++i) {
        std::string name = "frame" + std::to_string(i) + (i % 3 == 0 ? ".png" : ".bmp");
        QImage img(qtPath(path("ch.bmp")));
        // Makes the frames differ from one another, so that results swapped between jobs can show.
        img.setPixel(i, i, 0xFF123456u);
        ASSERT_TRUE(img.save(qtPath(path(name))));
        inputs.push_back(arg(name));
    }
    // One job, several, and more jobs than the 12 inputs.
    for (int jobs : {1, 4, 16}) {
        std::vector<std::string> args{
            "-b", arg("bg.bmp"), "-t",
            "3",  "-j",          std::to_string(jobs),
            "-q", "-o",          arg(std::string("j").append(std::to_string(jobs)))};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    for (int i = 0; i < 12; ++i) {
        const std::string name = "frame" + std::to_string(i) + ".bmp";
        // Compares whole files, not just pixels. A missing file would read as empty, but
        // compareRgb() below fails if the one-job file is not there, and the others must equal it.
        const std::string one = readFile(path("j1/" + name));
        EXPECT_EQ(readFile(path("j4/" + name)), one) << name;
        EXPECT_EQ(readFile(path("j16/" + name)), one) << name;
        WindowResult w = windowResult(inputs[i], path("bg.bmp"), "3", "", false);
        ASSERT_TRUE(w.result);
        EXPECT_EQ(compareRgb(path("j1/" + name), *w.result), "") << name;
    }
}

// Whenever the signal arrives, an input must have both its files, complete, or neither. The exact
// moment varies between runs, so the test asserts only what must hold at any moment, including
// after the tool has finished.
TEST_F(CliEndToEnd, AnInterruptLeavesOnlyCompleteFiles) {
    // Large enough frames that the interrupt arrives while some are being cut or written.
    QImage big(640, 480, QImage::Format_RGB32);
    big.fill(0xFF336699u);
    ASSERT_TRUE(big.save(qtPath(path("big-bg.bmp"))));
    std::vector<std::string> args{"-b", arg("big-bg.bmp"), "-j",      "2",
                                  "-o", arg("out"),        "--matte", arg("mattes")};
    for (int i = 0; i < 40; ++i) {
        QImage f = big.copy();
        f.setPixel(i, i, 0xFFFFFFFFu);
        std::string name = std::string("f").append(std::to_string(i)).append(".bmp");
        ASSERT_TRUE(f.save(qtPath(path(name))));
        args.push_back(arg(name));
    }
    pid_t pid = startTool(args, logs());
    // Must stop the test on a failed start: kill() with a pid of -1 would signal every process the
    // user may signal.
    ASSERT_GT(pid, 0);
    // Wait until the first output appears, then interrupt.
    for (int i = 0; i < 2000 && namesIn(path("out")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Harmless if the tool has already ended: until waitTool() collects it, its pid cannot pass to
    // another process.
    kill(pid, SIGINT);
    ToolRun r = waitTool(pid, logs());
    // 0 when all 40 frames were done before the signal took effect, otherwise 130.
    EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGINT) << r.status << ": " << r.err;
    std::set<std::string> results = namesIn(path("out"));
    EXPECT_EQ(namesIn(path("mattes")), results) << "each input has both files or neither";
    for (const std::string& name : results) {
        // A search from the back limited to position 0 finds only a leading dot, so the dot before
        // the ending does not count.
        EXPECT_EQ(name.rfind(".", 0), std::string::npos) << "a temporary file stayed: " << name;
        QImage img(qtPath(path("out/" + name)));
        // A file that cannot be decoded gives a null image, whose size is not 640 x 480.
        EXPECT_EQ(img.size(), QSize(640, 480)) << name << " is incomplete";
    }
}

TEST_F(CliEndToEnd, NamesThatAreNotUtf8OrNotAsciiWork) {
    // A hex escape takes in every hex digit that follows it. The "t" here and the "m" in "\xFFm"
    // end it, but a letter from a to f in their place would become part of the number.
    const std::string latin1 = "\xE9t\xE9";  // "été" in Latin-1: not valid UTF-8
    const std::string japanese = "切り抜き 画像";
    fs::copy_file(path("ch.bmp"), path(latin1 + ".bmp"));
    fs::copy_file(path("other.jpg"), path(japanese + ".jpg"));
    fs::copy_file(path("bg.bmp"), path("\xFF" + japanese + ".bmp"));
    for (bool alpha : {false, true}) {
        // The two rounds write to different folders, so the exact listings below see the files of
        // one round only.
        const std::string out = arg("out-\xE9" + std::string(alpha ? "-a" : ""));
        std::vector<std::string> args{"-b",
                                      arg("\xFF" + japanese + ".bmp"),
                                      "-o",
                                      out,
                                      "--matte",
                                      out + "/\xFFm",
                                      arg(latin1 + ".bmp"),
                                      arg(japanese + ".jpg")};
        if (alpha) args.push_back("--alpha");
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // --alpha changes the results to PNG, but the mattes stay BMP in both rounds.
        const std::string ext = alpha ? ".png" : ".bmp";
        EXPECT_EQ(namesIn(out), (std::set<std::string>{latin1 + ext, japanese + ext, "\xFFm"}));
        EXPECT_EQ(namesIn(out + "/\xFFm"),
                  (std::set<std::string>{latin1 + ".bmp", japanese + ".bmp"}));
    }
}

// Help that was asked for goes to standard output with status 0, unlike the usage text after a
// wrong command line, which goes to standard error with status 2.
TEST_F(CliEndToEnd, HelpAndVersion) {
    ToolRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: zorvane-cli -b BACKGROUND", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("zorvane-cli ") + ZORVANE_VERSION_TEXT + "\n");
}

}  // namespace
}  // namespace zorvane::cli
