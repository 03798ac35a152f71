// zorvane-cli on clips made by the tests: what comes back through FFmpeg's libraries (frame
// count, timing, alpha), plates from median frames, an interrupt in the middle, bad inputs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "Clip.h"
#include "ClipFixtures.h"
#include "CutOut.h"
#include "FramePattern.h"
#include "PlateMedian.h"
#include "TempDir.h"

// POSIX leaves this declaration to the program. The interrupt test passes it on so that the
// spawned process gets the same environment.
extern char** environ;

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using video::test::background;
using video::test::ClipRecipe;
using video::test::makeClip;
using video::test::readClip;
using video::test::withSquare;

// The square covers 100 of the 3072 pixels, which leaves it room to move without hiding much of
// the scene.
constexpr int kW = 64;
constexpr int kH = 48;
constexpr int kSide = 10;

// The status starts at a value that no completed run is expected to give. errLines counts line
// ends, so a last line without one is not counted.
struct Captured {
    int status = -1;
    std::string err;
    int errLines() const { return int(std::count(err.begin(), err.end(), '\n')); }
};

// Runs the command line inside the test process, with temporary files as its console; a changed
// environment variable therefore reaches it directly. The stop flag is never raised here, so an
// interrupt needs the separate process that ClipInterrupt starts.
Captured run(const std::vector<std::string>& args, bool terminal = false) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::atomic<bool> stop{false};
    Captured c;
    c.status = runCli(args, Console{out, err, terminal}, stop);
    // The stream was written to and is now read, and C requires a flush or a reposition between
    // the two.
    std::fflush(err);
    std::rewind(err);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) c.err.append(buf, n);
    std::fclose(out);
    std::fclose(err);
    return c;
}

// The square's corner in frame i: it walks across the picture, never twice on one place.
int squareX(int i) { return 2 + (i * 5) % (kW - kSide - 2); }
// The square stays inside the picture: its corner runs from 2 to 53 across and from 4 to 37 down.
// Frame 10 is at (52, 34) and frame 11 wraps to (5, 37). In the walks used here, of at most 12
// frames, the bottom right corner of the picture stays uncovered, which is why the tests probe it
// as background.
int squareY(int i) { return 4 + (i * 3) % (kH - kSide - 4); }

// The first `emptyFirst` frames show the bare background. One step moves the square by 5 columns
// and 3 rows, so neighbours overlap but frames two steps apart do not. A pixel is thus covered at
// most twice in these short walks, and the median of five or more frames is the background.
std::vector<Raster> walkingSquare(int frames, int emptyFirst = 0) {
    const Raster bg = background(kW, kH);
    std::vector<Raster> out;
    for (int i = 0; i < frames; ++i)
        out.push_back(i < emptyFirst ? bg.clone() : withSquare(bg, squareX(i), squareY(i), kSide));
    return out;
}

// The QImage uses the raster's memory without copying it, so `r` has to live until the save is
// done. RGB32 ignores the fourth byte, which makes the file opaque. A failed assertion here leaves
// this helper and not the calling test.
void savePng(const Raster& r, const fs::path& p) {
    QImage img(reinterpret_cast<const uchar*>(r.data()), r.width(), r.height(), r.width() * 4,
               QImage::Format_RGB32);
    ASSERT_TRUE(img.save(QString::fromStdString(p.string()), "PNG")) << p;
}

// The files in `dir` apart from the inputs the test put there.
std::vector<std::string> leftovers(const fs::path& dir, const std::vector<std::string>& inputs) {
    // Lists everything directly in the folder, temporary files included, so a file that a run
    // forgot to remove turns up. The names are sorted because the directory gives them in no fixed
    // order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (std::find(inputs.begin(), inputs.end(), n) == inputs.end()) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Opaque pixels of a frame read back (alpha above half).
int opaqueCount(const Raster& r) {
    // Alpha is the top byte of a pixel; each comparison adds 0 or 1.
    int n = 0;
    for (int y = 0; y < r.height(); ++y)
        for (int x = 0; x < r.width(); ++x) n += (r.at(x, y) >> 24) > 127;
    return n;
}

// ---------------------------------------------------------------------------------------------

struct OutputCase {
    // The output's name is what selects the format, as the command line is otherwise the same for
    // both cases.
    const char* name;
    const char* file;
    const char* decoder;  // the one that reads the alpha
    bool exactTimeBase;   // MOV keeps the stream's time base; WebM counts milliseconds
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of its raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ClipOutput : public ::testing::TestWithParam<OutputCase> {};

// Encodes ten frames at 24 a second, cuts them against a known plate and compares the result with
// the input read back the same way. Number, rate, times, alpha and the absence of stray files are
// checked for both output formats.
TEST_P(ClipOutput, KeepsFrameCountTimingAndCutsTheAlpha) {
    const OutputCase& oc = GetParam();
    TempDir dir;
    ClipRecipe recipe;
    recipe.rateNum = 24;
    recipe.frames = walkingSquare(10);
    makeClip(dir / "in.nut", recipe);
    savePng(background(kW, kH), dir / "plate.png");

    Captured c = run({"-q", "-b", dir / "plate.png", "-o", dir / oc.file, dir / "in.nut"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    // A quiet run that succeeds must print nothing at all.
    EXPECT_EQ(c.err, "");

    video::test::ReadBack in = readClip(dir / "in.nut");
    video::test::ReadBack out = readClip(dir / oc.file, oc.decoder);
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.decodeErrors, 0);
    ASSERT_EQ(out.frames.size(), 10u);
    // The fractions are compared crosswise, so 24/1 and 48/2 count as the same rate without a
    // division.
    EXPECT_EQ(out.rateNum * in.rateDen, in.rateNum * out.rateDen) << "frame rate";
    if (oc.exactTimeBase) {
        EXPECT_EQ(out.timeBaseNum, in.timeBaseNum);
        EXPECT_EQ(out.timeBaseDen, in.timeBaseDen);
        EXPECT_EQ(out.pts, in.pts);
    }
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        // WebM rounds times to milliseconds: frame 1 at 24 a second is 41.67 ms and is stored as
        // 42. The margin of 1.5 ms covers that, but not a shift by one frame.
        EXPECT_NEAR(out.seconds[i], in.seconds[i], 0.0015) << "frame " << i;
        const Raster& f = out.frames[i];
        // The square's centre is five pixels from its edges and so clear of the blur. Frame 2 has
        // its corner at (12, 10) and is probed at (17, 15).
        const int cx = squareX(int(i)) + kSide / 2, cy = squareY(int(i)) + kSide / 2;
        EXPECT_GT(f.at(cx, cy) >> 24, 230u) << "the square is opaque in frame " << i;
        EXPECT_LT(f.at(kW - 2, kH - 2) >> 24, 25u) << "the background is clear in frame " << i;
        // Compression blurs the alpha edge a little; the opaque area stays the square's.
        EXPECT_NEAR(opaqueCount(f), kSide * kSide, kSide * 3) << "frame " << i;
    }
    EXPECT_EQ(leftovers(dir.path(), {"in.nut", "plate.png", oc.file}), std::vector<std::string>{});
}

// The names become part of the test names, for which GoogleTest accepts letters and digits, hence
// "Vp9Alpha".
INSTANTIATE_TEST_SUITE_P(Formats, ClipOutput,
                         ::testing::Values(OutputCase{"ProRes4444", "out.mov", nullptr, true},
                                           OutputCase{"Vp9Alpha", "out.webm", "libvpx-vp9", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One case for each kind of container and codec read. The cases that need no special flag pass -v
// in its place, which keeps the argument list in one shape.
struct InputCase {
    const char* name;
    const char* file;
    const char* container;
    const char* codec;
    const char* flag;  // an animated GIF stays a still picture unless asked
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class ClipInput : public ::testing::TestWithParam<InputCase> {};

// Writes a folder of PNG files and not a clip, so the input's codec is the sole lossy step and the
// alpha can be checked for exactly 255 and 0.
TEST_P(ClipInput, EveryFrameOfTheClipIsCut) {
    const InputCase& ic = GetParam();
    TempDir dir;
    ClipRecipe recipe;
    recipe.container = ic.container;
    recipe.codec = ic.codec;
    recipe.rateNum = 10;
    recipe.frames = walkingSquare(7);
    makeClip(dir / ic.file, recipe);

    // The plate from the clip itself, so that it carries the codec's own rendering of the scene
    // (a GIF's palette, say) and the cut sees only the square.
    Captured c = run({"-q", ic.flag, "--alpha", "-t", "24", "--plate-median", "-o", dir / "cut/",
                      dir / ic.file});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    const std::string stem = fs::path(ic.file).stem().string();
    for (int i = 0; i < 7; ++i) {
        // Files carry the clip's stem and a number that starts at 1, so frame 0 of in.mp4 is
        // in_000001.png.
        char name[64];
        std::snprintf(name, sizeof name, "%s_%06d.png", stem.c_str(), i + 1);
        QImage img(QString::fromStdString((dir.path() / "cut" / name).string()));
        ASSERT_FALSE(img.isNull()) << name;
        EXPECT_EQ(qAlpha(img.pixel(squareX(i) + kSide / 2, squareY(i) + kSide / 2)), 255) << name;
        EXPECT_EQ(qAlpha(img.pixel(kW - 3, kH - 3)), 0) << name;
    }
    // Exactly seven files: a frame delivered twice or a temporary file left behind would raise the
    // count.
    EXPECT_EQ(leftovers(dir.path() / "cut", {}).size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ClipInput,
    ::testing::Values(InputCase{"H264Mp4", "in.mp4", "mp4", "libx264", "-v"},
                      InputCase{"ProResMov", "in.mov", "mov", "prores_ks", "-v"},
                      InputCase{"Vp9WebM", "in.webm", "webm", "libvpx-vp9", "-v"},
                      InputCase{"Ffv1Mkv", "in.mkv", "matroska", "ffv1", "-v"},
                      InputCase{"AnimatedGif", "in.gif", "gif", "gif", "--clip"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same checks and margins as for the ordinary cut, applied to --photo: opaque in the middle of
// the square, clear in the corner, and an opaque area of 100 pixels give or take 30.
TEST(ClipPhoto, EachFrameIsCutInThePhotoMode) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = walkingSquare(5);
    makeClip(dir / "walk.nut", recipe);
    savePng(background(kW, kH), dir / "plate.png");

    Captured c =
        run({"-q", "--photo", "-b", dir / "plate.png", "-o", dir / "soft.mov", dir / "walk.nut"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    video::test::ReadBack out = readClip(dir / "soft.mov");
    ASSERT_EQ(out.frames.size(), 5u);
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        const Raster& f = out.frames[i];
        EXPECT_GT(f.at(squareX(int(i)) + kSide / 2, squareY(int(i)) + kSide / 2) >> 24, 230u)
            << "frame " << i;
        EXPECT_LT(f.at(kW - 2, kH - 2) >> 24, 25u) << "frame " << i;
        EXPECT_NEAR(opaqueCount(f), kSide * kSide, kSide * 3) << "frame " << i;
    }
}

TEST(ClipTurn, AMovIsTurnedAsItsSourceIs) {
    // A phone's portrait clip is stored on its side with a display matrix that players follow.
    TempDir dir;
    ClipRecipe recipe;
    recipe.container = "mp4";
    recipe.codec = "libx264";
    recipe.rotation = -90;
    recipe.frames = walkingSquare(3);
    makeClip(dir / "phone.mp4", recipe);
    Captured c = run({"-q", "--plate-median", "-o", dir / "cut.mov", dir / "phone.mp4"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    // The turn is read back from both files and not compared with -90, so the container's own way
    // of storing the angle affects both sides alike.
    const double source = readClip(dir / "phone.mp4").rotation;
    // Without this check, two files that both lack a turn would compare equal and the test would
    // prove nothing.
    ASSERT_NE(source, 0.0) << "the fixture carries no turn";
    EXPECT_DOUBLE_EQ(readClip(dir / "cut.mov").rotation, source);
}

// The bar needs a terminal and the absence of -q. The runs share one output name, so the second
// and third also have to replace an existing clip without complaint.
TEST(ClipProgress, ShownOnATerminalOnlyAndNotWithQuiet) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = walkingSquare(4);
    makeClip(dir / "walk.nut", recipe);
    struct Case {
        bool terminal;
        bool quiet;
        bool shown;
    };
    for (const Case& k :
         {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        std::vector<std::string> args = {"--plate-median", "-o", dir / "out.mov", dir / "walk.nut"};
        if (k.quiet) args.insert(args.begin(), "-q");
        Captured c = run(args, k.terminal);
        ASSERT_EQ(c.status, kExitOk) << c.err;
        // Three fragments are looked for and not a whole line, because the counts and the speed in
        // the bar vary from run to run.
        const bool bar = c.err.find("zorvane-cli: [") != std::string::npos &&
                         c.err.find(" frames, ") != std::string::npos &&
                         c.err.find(" frames/s") != std::string::npos;
        EXPECT_EQ(bar, k.shown) << "terminal " << k.terminal << " quiet " << k.quiet << ": "
                                << c.err;
        // Whatever is drawn is cleared again; only whole lines stay.
        if (k.shown) {
            // A carriage return followed by the terminal code that erases to the end of the line:
            // this is how the bar is removed.
            EXPECT_NE(c.err.find("\r\033[K"), std::string::npos);
        } else {
            // A log file must not receive a single carriage return, since each would spoil a line
            // there.
            EXPECT_EQ(c.err.find('\r'), std::string::npos) << c.err;
        }
    }
}

TEST(ClipLeftovers, AKilledRunsTemporaryClipIsSweptByTheNext) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = walkingSquare(3);
    makeClip(dir / "walk.nut", recipe);
    // Named as a run of a process that no longer exists would have left it (pid_max is far
    // below this number).
    const fs::path stale = dir.path() / ".zorvane-2000000000-0-cut.mov.tmp";
    // The content is no clip at all, so the file has to be recognised by its name. It names the
    // same output as the run below, and that run must remove it even though it did not create it.
    test::writeText(stale, "half a clip");
    Captured c = run({"-q", "--plate-median", "-o", dir / "cut.mov", dir / "walk.nut"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(leftovers(dir.path(), {"walk.nut"}), std::vector<std::string>{"cut.mov"});
}

// Rebuilds the expected pictures by calling the cutting functions directly and compares them pixel
// by pixel. This works because FFV1 and PNG are both lossless, so the command line and the
// reference start from the same pixels.
TEST(ClipFolder, WritesTheExactCutOfEveryFrameNumberedFromOne) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = walkingSquare(6);
    makeClip(dir / "walk.nut", recipe);
    const Raster plate = background(kW, kH);
    savePng(plate, dir / "plate.png");

    Captured c = run({"-q", "--alpha", "-t", "3", "-b", dir / "plate.png", "-o", dir / "cut/",
                      dir / "walk.nut"});
    ASSERT_EQ(c.status, kExitOk) << c.err;

    // Each file holds what the exact mode gives for the decoded frame, as the batch writes it.
    video::test::ReadBack in = readClip(dir / "walk.nut");
    // An assertion, because the loop below indexes six frames.
    ASSERT_EQ(in.frames.size(), 6u);
    auto platePtr = std::make_shared<const Raster>(plate.clone());
    std::atomic<bool> stop{false};
    for (int i = 0; i < 6; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "walk_%06d.png", i + 1);
        QImage got(QString::fromStdString((dir.path() / "cut" / name).string()));
        ASSERT_FALSE(got.isNull()) << name;
        // The reference frame is made opaque, so that the comparison does not depend on what the
        // decoder left in the fourth byte.
        Raster frame = in.frames[size_t(i)].clone();
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) frame.at(x, y) |= 0xFF000000u;
        // The settings repeat the command line above: "3" is the value given to -t.
        CutOutResult cut = cutOut(std::make_shared<const Raster>(std::move(frame)), platePtr,
                                  {"3", "", false}, true, stop);
        ASSERT_EQ(cut.status, CutOutResult::Status::Done);
        QImage want = alphaImage(*cut.result, *cut.key, false);
        // The PNG reader may choose another pixel layout, so the picture is brought to ARGB32
        // before the two are compared.
        EXPECT_EQ(got.convertToFormat(QImage::Format_ARGB32), want) << name;
    }
    // The output folder did not exist before, so the run created it, and it holds nothing but the
    // six frames.
    EXPECT_EQ(leftovers(dir.path() / "cut", {}).size(), 6u);
}

// No plate is given, so it has to come from the clip itself. The square covers a pixel in at most
// two of the nine frames and so never wins the median.
TEST(ClipPlate, MedianOfTheClipRemovesAMovingSquare) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = walkingSquare(9);
    makeClip(dir / "walk.nut", recipe);

    Captured c = run({"-v", "--plate-median", "-o", dir / "out.mov", dir / "walk.nut"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    // Nine frames are few enough for all of them to be used, and -v lists them by number, counted
    // from 1.
    EXPECT_NE(c.err.find("plate: the per-pixel median of 9 frames of"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find(": 1, 2, 3, 4, 5, 6, 7, 8, 9\n"), std::string::npos) << c.err;

    // Against that plate each frame keeps exactly its square, opaque, and nothing else.
    video::test::ReadBack out = readClip(dir / "out.mov");
    ASSERT_EQ(out.frames.size(), 9u);
    // There is no margin here. A trace of the square left in the plate would change the count of
    // 100 in some frame.
    for (std::size_t i = 0; i < out.frames.size(); ++i)
        EXPECT_EQ(opaqueCount(out.frames[i]), kSide * kSide) << "frame " << i;
}

// Drives the sampler as a reader would: frames are offered in order, and after each offer the ones
// it no longer wants are dropped. Zero for `expected` stands for an unknown length.
TEST(ClipPlate, MedianTakesEvenlySpacedFramesOfALongClip) {
    // The sampler keeps between half and all of its capacity, evenly spaced, whatever the
    // length, known or not.
    for (std::int64_t length : {1, 7, 25, 26, 100, 601}) {
        for (std::int64_t expected : {std::int64_t(0), length}) {
            video::FrameSampler s(25, expected);
            std::vector<std::int64_t> kept;
            for (std::int64_t n = 0; n < length; ++n) {
                if (s.offer(n)) kept.push_back(n);
                // The spacing can grow while the clip is being read, which makes frames kept
                // earlier superfluous; they are removed at once so that the list follows the
                // sampler's choice.
                std::erase_if(kept, [&](std::int64_t k) { return !s.keeps(k); });
            }
            ASSERT_FALSE(kept.empty());
            EXPECT_LE(kept.size(), 25u) << length;
            // Half of 25 rounded up is 13, and a shorter clip cannot give more than it has: length
            // 7 must keep all 7, length 100 between 13 and 25.
            EXPECT_GE(kept.size(), std::min<std::size_t>(std::size_t(length), 13)) << length;
            // Measured against the step at the end, so frames left over from a finer spacing would
            // be caught.
            for (std::size_t i = 1; i < kept.size(); ++i)
                EXPECT_EQ(kept[i] - kept[i - 1], s.step()) << length;
        }
    }
}

// The same clip serves as the source of the plate and as the input, so reading frames for the
// plate must not use up frames of the cut.
TEST(ClipPlate, FramesWithoutTheFigureMakeThePlate) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.frames = walkingSquare(8, 3);  // frames 1 to 3 show the empty scene
    makeClip(dir / "walk.nut", recipe);

    Captured c = run({"-v", "--alpha", "-b", dir / "walk.nut", "--plate-frames", "1-3", "-o",
                      dir / "cut/", dir / "walk.nut"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    // The message names the frames counted from 1, just as they were given to --plate-frames.
    EXPECT_NE(c.err.find("median of 3 frames of " + (dir / "walk.nut") + ": 1, 2, 3\n"),
              std::string::npos)
        << c.err;
    // Frame 1 is the empty scene and must come out fully clear; frame 5 is index 4 in the walk,
    // past the three empty ones, and must keep its 100 pixels.
    QImage first(QString::fromStdString(dir / "cut/walk_000001.png"));
    QImage fifth(QString::fromStdString(dir / "cut/walk_000005.png"));
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(fifth.isNull());
    auto opaque = [](const QImage& img) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) == 255;
        return n;
    };
    EXPECT_EQ(opaque(first), 0);
    EXPECT_EQ(opaque(fifth), kSide * kSide);

    // A range past the clip's end is refused before anything is written.
    Captured past = run({"--plate-frames", "5-20", "-o", dir / "past.mov", dir / "walk.nut"});
    // The range starts inside the clip and ends outside it. It must be refused as a whole and not
    // shortened to 5 to 8.
    EXPECT_EQ(past.status, kExitInputFailed);
    EXPECT_NE(past.err.find("no frame 20 (it has 8 frames)"), std::string::npos) << past.err;
    EXPECT_FALSE(fs::exists(dir.path() / "past.mov"));
}

TEST(ClipSequence, NumberedImagesBecomeAClipAtTheGivenRate) {
    TempDir dir;
    std::vector<Raster> frames = walkingSquare(5);
    for (int i = 0; i < 5; ++i) {
        char name[32];
        // Numbers start at 7 and not at 0 or 1, so the reader has to find where the sequence
        // begins.
        std::snprintf(name, sizeof name, "shot_%04d.png", i + 7);
        savePng(frames[size_t(i)], dir.path() / name);
    }
    savePng(background(kW, kH), dir / "plate.png");
    Captured c = run({"-q", "--fps", "12", "-b", dir / "plate.png", "-o", dir / "seq.mov",
                      dir / "shot_%04d.png"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    video::test::ReadBack out = readClip(dir / "seq.mov");
    ASSERT_EQ(out.frames.size(), 5u);
    // At 12 images a second the time base is 1/12, and the times count from 0 even though the
    // files count from 7.
    EXPECT_EQ(out.timeBaseNum, 1);
    EXPECT_EQ(out.timeBaseDen, 12);
    EXPECT_EQ(out.pts, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_GT(out.frames[i].at(squareX(int(i)) + 5, squareY(int(i)) + 5) >> 24, 230u);

    // The pattern expands in the order of the numbers, and only to its own spelling.
    savePng(frames[0], dir.path() / "shot_12.png");
    auto pattern = video::parseFramePattern(dir.path() / "shot_%04d.png");
    // Under the pattern %04d the number 12 is written 0012, so shot_12.png does not belong to the
    // sequence and the count stays at five.
    ASSERT_TRUE(pattern);
    std::vector<fs::path> files = video::expandFramePattern(*pattern);
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files.front().filename(), "shot_0007.png");
    EXPECT_EQ(files.back().filename(), "shot_0011.png");
    // A pattern needs exactly one number field. Two fields and a text field are refused, while a
    // doubled percent sign stands for the character itself.
    EXPECT_FALSE(video::parseFramePattern("a_%04d_%d.png"));
    EXPECT_FALSE(video::parseFramePattern("a_%s.png"));
    EXPECT_TRUE(video::parseFramePattern("100%%_%d.png"));
}

// Checks both sides of copying audio: the codec name survives in the MOV, and WebM, which cannot
// hold PCM, is refused with a single line.
TEST(ClipAudio, IsCopiedUnchangedIntoMovAndRefusedByWebM) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.container = "matroska";
    recipe.audio = true;
    recipe.rateNum = 10;
    recipe.frames = walkingSquare(10);  // one second, as long as the audio
    makeClip(dir / "talk.mkv", recipe);
    savePng(background(kW, kH), dir / "plate.png");

    Captured c =
        run({"-q", "--audio", "-b", dir / "plate.png", "-o", dir / "talk.mov", dir / "talk.mkv"});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    video::test::ReadBack in = readClip(dir / "talk.mkv");
    video::test::ReadBack out = readClip(dir / "talk.mov");
    EXPECT_EQ(out.frames.size(), 10u);
    ASSERT_TRUE(out.hasAudio);
    EXPECT_EQ(out.audioCodec, in.audioCodec);
    // The fixture's audio packets last 400 / 8000 = 0.05 seconds, so the margin allows for a
    // difference of about one packet at the end.
    EXPECT_NEAR(out.audioSeconds, in.audioSeconds, 0.06);

    Captured webm =
        run({"-q", "--audio", "-b", dir / "plate.png", "-o", dir / "talk.webm", dir / "talk.mkv"});
    EXPECT_EQ(webm.status, kExitInputFailed);
    EXPECT_EQ(webm.errLines(), 1) << webm.err;
    EXPECT_NE(webm.err.find("pcm_s16le) cannot be copied into a WebM file"), std::string::npos)
        << webm.err;
    // The refusal must leave no half-written file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "talk.webm"));
}

// ---------------------------------------------------------------------------------------------
// Bad inputs: one line, exit status 1, and nothing but complete files left.

struct BadCase {
    const char* name;
    /// Makes the inputs in `dir`; returns the command line's arguments after the program.
    std::vector<std::string> (*setUp)(const TempDir& dir);
    const char* message;  // part of the one line
    int framesKept;       // frames the output holds afterwards (0: no output at all)
};

// The plate is valid, so the text posing as an MP4 is the one thing wrong and the message must be
// about it.
std::vector<std::string> notAClip(const TempDir& d) {
    test::writeText(d.path() / "in.mp4", std::string(3000, 'x'));
    savePng(background(kW, kH), d.path() / "plate.png");
    return {"-b", d / "plate.png", "-o", d / "out.mov", d / "in.mp4"};
}

// `recipe.frames` stays empty, which makeClip permits as long as `video` is off.
std::vector<std::string> audioOnly(const TempDir& d) {
    ClipRecipe recipe;
    recipe.video = false;
    recipe.audio = true;
    makeClip(d.path() / "in.nut", recipe);
    savePng(background(kW, kH), d.path() / "plate.png");
    return {"-b", d / "plate.png", "-o", d / "out.mov", d / "in.nut"};
}

// The plate is 32 x 24 against frames of 64 x 48. This can be noticed before a frame is written,
// so no output is expected.
std::vector<std::string> plateOfAnotherSize(const TempDir& d) {
    ClipRecipe recipe;
    recipe.frames = walkingSquare(4);
    makeClip(d.path() / "in.nut", recipe);
    savePng(background(32, 24), d.path() / "plate.png");
    return {"-b", d / "plate.png", "-o", d / "out.mov", d / "in.nut"};
}

// Indices 4 and 5 are the small pictures, which the message counts as frame 5 onwards. The four
// frames before them are complete and have to stay in the output.
std::vector<std::string> changingSize(const TempDir& d) {
    ClipRecipe recipe;
    recipe.codec = "png";  // every packet a picture of its own, of any size
    recipe.frames = walkingSquare(6);
    recipe.frames[4] = background(32, 24);
    recipe.frames[5] = background(32, 24);
    makeClip(d.path() / "in.nut", recipe);
    savePng(background(kW, kH), d.path() / "plate.png");
    return {"-b", d / "plate.png", "-o", d / "out.mov", d / "in.nut"};
}

std::vector<std::string> damagedPacket(const TempDir& d) {
    ClipRecipe recipe;
    recipe.codec = "png";
    recipe.frames = walkingSquare(8);
    makeClip(d.path() / "in.nut", recipe);
    // Garble the middle of the sixth picture's compressed data.
    auto [pos, size] = video::test::packetPlace(d.path() / "in.nut", 5);
    std::fstream f(d.path() / "in.nut", std::ios::in | std::ios::out | std::ios::binary);
    // The offset is half the packet's size past its start, inside the compressed data. Eight bytes
    // are overwritten in place, so the file keeps its length and the packets after it can still be
    // found.
    f.seekp(pos + size / 2);
    f.write("\x13\x57\x9b\xdf\x02\x46\x8a\xce", 8);
    f.close();
    savePng(background(kW, kH), d.path() / "plate.png");
    return {"-b", d / "plate.png", "-o", d / "out.mov", d / "in.nut"};
}

// The third file has another size than the plate. Two good frames come before it, and those are
// what the output must hold.
std::vector<std::string> sequenceOfChangingSize(const TempDir& d) {
    std::vector<Raster> frames = walkingSquare(4);
    frames[2] = background(32, 24);
    const char* names[] = {"f1.png", "f2.png", "f3.png", "f4.png"};
    for (int i = 0; i < 4; ++i) savePng(frames[size_t(i)], d.path() / names[i]);
    savePng(background(kW, kH), d.path() / "plate.png");
    return {"-j", "1", "-b", d / "plate.png", "-o", d / "out.mov", d / "f%d.png"};
}

// The output folder is the folder of the inputs. Writing there could replace a frame before it has
// been read, so the run has to refuse at the start.
std::vector<std::string> sequenceOntoItself(const TempDir& d) {
    std::vector<Raster> frames = walkingSquare(3);
    const char* names[] = {"f1.png", "f2.png", "f3.png"};
    for (int i = 0; i < 3; ++i) savePng(frames[size_t(i)], d.path() / names[i]);
    return {"--plate-median", "-o", d / "", d / "f%d.png"};
}

std::vector<std::string> outputIsAFolder(const TempDir& d) {
    ClipRecipe recipe;
    recipe.frames = walkingSquare(3);
    makeClip(d.path() / "in.nut", recipe);
    savePng(background(kW, kH), d.path() / "plate.png");
    // A folder takes the output's name. It is made before the test lists the inputs, so it counts
    // as one of them and is not reported as a leftover.
    fs::create_directory(d.path() / "out.mov");
    return {"-b", d / "plate.png", "-o", d / "out.mov", d / "in.nut"};
}

std::vector<std::string> encoderMissing(const TempDir& d) {
    ClipRecipe recipe;
    recipe.frames = walkingSquare(3);
    makeClip(d.path() / "in.nut", recipe);
    savePng(background(kW, kH), d.path() / "plate.png");
    // Makes the program act as if this encoder were not installed. The run happens in this
    // process, so the variable must be removed again for the tests that follow.
    setenv("ZORVANE_VIDEO_WITHOUT", "libvpx-vp9", 1);
    return {"-b", d / "plate.png", "-o", d / "out.webm", d / "in.nut"};
}

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ClipBadInput : public ::testing::TestWithParam<BadCase> {
  protected:
    // Runs after a failed assertion too, so the variable does not leak into the next case. Where
    // it was never set, this has no effect.
    void TearDown() override { unsetenv("ZORVANE_VIDEO_WITHOUT"); }
};

// Common check for the refusals: setUp makes the inputs and the arguments, the folder is listed,
// and the run may add either nothing or one complete clip.
TEST_P(ClipBadInput, OneLineStatusOneAndOnlyCompleteFiles) {
    const BadCase& bc = GetParam();
    TempDir dir;
    std::vector<std::string> args = bc.setUp(dir);
    std::vector<std::string> inputs;
    // Listed after setUp and before the run, so whatever the run adds stands out.
    for (const auto& e : fs::directory_iterator(dir.path()))
        inputs.push_back(e.path().filename().string());
    Captured c = run(args);
    EXPECT_EQ(c.status, kExitInputFailed) << c.err;
    // The cases do not pass -q, so the single line has to hold for a normal run as well.
    EXPECT_EQ(c.errLines(), 1) << c.err;
    EXPECT_NE(c.err.find(bc.message), std::string::npos) << c.err;
    // The argument lists end with the output followed by the input, so the output is the last but
    // one. A new case has to keep that order.
    const std::string output = fs::path(args[args.size() - 2]).filename().string();
    if (bc.framesKept == 0) {
        EXPECT_EQ(leftovers(dir.path(), inputs), std::vector<std::string>{});
    } else {
        EXPECT_EQ(leftovers(dir.path(), inputs), std::vector<std::string>{output});
        // The partial clip is decoded in full, because a file cut short could still open and fail
        // later.
        video::test::ReadBack out = readClip(dir.path() / output);
        EXPECT_EQ(out.decodeErrors, 0);
        EXPECT_EQ(int(out.frames.size()), bc.framesKept);
        EXPECT_NE(c.err.find("holds frames 1 to " + std::to_string(bc.framesKept)),
                  std::string::npos)
            << c.err;
    }
}

// The last number follows from where the trouble is. A wrong size at frame 5 leaves 4 frames,
// damage after frame 5 leaves 5, and a problem found before the first frame leaves no output.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ClipBadInput,
    ::testing::Values(
        BadCase{"NotAClip", notAClip, "in.mp4: cannot open it as a clip (", 0},
        BadCase{"NoVideoStream", audioOnly, "in.nut: the file holds no video stream", 0},
        BadCase{"PlateOfAnotherSize", plateOfAnotherSize,
                "the plate is 32x24 but the frames are 64x48", 0},
        BadCase{"FramesOfChangingSize", changingSize,
                "in.nut: frame 5 is 32x24, the frames before it 64x48", 4},
        BadCase{"DamagedPacket", damagedPacket, "in.nut: damaged data after frame 5 (", 5},
        BadCase{"SequenceOfChangingSize", sequenceOfChangingSize,
                "f3.png is 32x24, the plate 64x48", 2},
        BadCase{"SequenceOntoItself", sequenceOntoItself,
                "f1.png': its frame would be written over an input", 0},
        BadCase{"OutputIsAFolder", outputIsAFolder, "cannot write '", 0},
        BadCase{"EncoderMissing", encoderMissing,
                "the installed FFmpeg libraries have no libvpx-vp9 encoder with alpha", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(ClipInterrupt, CtrlCLeavesAClipThatPlaysOrNothing) {
    // Starts the real program as a process of its own, because the signal and the death by it
    // cannot be tried inside the test process.
    TempDir dir;
    // Long enough that the interrupt comes in the middle: 400 frames of 320 x 240.
    ClipRecipe recipe;
    recipe.codec = "mpeg4";
    const Raster bg = background(320, 240);
    // The square starts at column 279 at most and ends at 308, inside the width of 320.
    for (int i = 0; i < 400; ++i) recipe.frames.push_back(withSquare(bg, i % 280, 100, 30));
    makeClip(dir / "long.nut", recipe);
    savePng(bg, dir / "plate.png");

    std::vector<std::string> args = {
        ZORVANE_CLI_PATH, "-j", "1", "-t", "8", "-b", dir / "plate.png", "-o", dir / "cut.mov",
        dir / "long.nut"};
    std::vector<char*> argv;
    // argv points into the strings of `args`, so that vector must not change until the process has
    // been started. The list ends with a null pointer, as posix_spawn requires.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects the child's standard error to a file, which is read once the process has ended.
    posix_spawn_file_actions_addopen(&actions, 2, (dir.path() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Interrupt once the clip being written holds some frames.
    auto staged = [&]() -> std::uintmax_t {
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind(".zorvane-", 0) == 0) {
                // The file can be renamed or removed between the listing and this call. The error
                // code avoids an exception; the size is then the largest possible value, which
                // ends the waiting loop.
                std::error_code ec;
                return fs::file_size(e.path(), ec);
            }
        return 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for 200000 bytes so that whole frames have reached the file. The deadline of a minute
    // keeps a stuck run from blocking the tests.
    while (staged() < 200000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // This also succeeds for a child that has already ended but has not been waited for, so it
    // does not prove that the run was still going; the check of the wait status does.
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    std::ifstream errFile(dir.path() / "stderr.txt");
    const std::string err{std::istreambuf_iterator<char>(errFile), {}};
    // The process has to die of SIGINT itself, so that a calling shell sees an interrupt, although
    // it completes the clip first. An ordinary exit fails here.
    ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << "the run ended before it: " << err;

    EXPECT_EQ(leftovers(dir.path(), {"long.nut", "plate.png", "stderr.txt"}),
              std::vector<std::string>{"cut.mov"});
    video::test::ReadBack out = readClip(dir.path() / "cut.mov");
    ASSERT_TRUE(out.opened) << err;
    EXPECT_EQ(out.decodeErrors, 0);
    EXPECT_GT(out.frames.size(), 0u);
    // More than none and fewer than 400 frames shows that the interrupt came in the middle. The
    // message must then name exactly the number of frames that can be read back.
    EXPECT_LT(out.frames.size(), 400u);
    EXPECT_NE(err.find("interrupted; " + (dir / "cut.mov") + " holds frames 1 to " +
                       std::to_string(out.frames.size()) + "\n"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace zorvane::cli

namespace zorvane::cli {
namespace {

// A clip cut by copying packets begins wherever the cut fell, most often not on a keyframe:
// what comes before its first keyframe cannot be decoded and is left out, not called damage.
struct TrimmedCase {
    const char* name;
    const char* file;
    const char* container;
    const char* codec;
    int skipped;  // the clip's frames before its first keyframe
};

void PrintTo(const TrimmedCase& c, std::ostream* os) { *os << c.name; }

class ClipTrimmed : public ::testing::TestWithParam<TrimmedCase> {};

// Cuts a clip that starts between keyframes. Of the 12 frames two packets are dropped, and
// decoding can start at frame 5, so frames 5 to 11 remain: 7 in both cases, however many are
// reported as skipped.
TEST_P(ClipTrimmed, FramesBeforeTheFirstKeyframeAreSkippedAndTheRestCut) {
    const TrimmedCase& tc = GetParam();
    TempDir dir;
    ClipRecipe recipe;
    recipe.container = tc.container;
    recipe.codec = tc.codec;
    recipe.gop = 5;
    recipe.frames = walkingSquare(12);  // keyframes at 0, 5 and 10
    // The uncut clip gets the same extension as the case's file, because copyClip picks the
    // container from the name.
    makeClip(dir / ("whole" + fs::path(tc.file).extension().string()), recipe);
    // Two packets dropped: the clip begins on frames 2, 3 and 4, which refer to frames 0 and 1.
    video::test::copyClip(dir / ("whole" + fs::path(tc.file).extension().string()), dir / tc.file, 2);
    // The plate from the clip itself, so that it carries the codec's rendering of the scene.
    Captured c =
        run({"-v", "-t", "24", "--plate-median", "-o", dir / "out.mov", dir / tc.file});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    EXPECT_NE(c.err.find(": skipped " + std::to_string(tc.skipped) +
                         " frames before the first keyframe\n"),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("7 frames written to "), std::string::npos) << c.err;

    video::test::ReadBack whole = readClip(dir / ("whole" + fs::path(tc.file).extension().string()));
    ASSERT_EQ(whole.frames.size(), 12u);
    video::test::ReadBack out = readClip(dir / "out.mov");
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.decodeErrors, 0);
    ASSERT_EQ(out.frames.size(), 7u);
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
        // Output frame 0 is source frame 5, which at 30 frames a second belongs at 0.167 seconds.
        // A run that moved the clip's start to zero would fail the comparison of times.
        const int source = int(i) + 5;  // the first keyframe's on
        // Each frame keeps its own time in the clip, the first one too.
        EXPECT_NEAR(out.seconds[i], whole.seconds[std::size_t(source)], 0.0015) << "frame " << i;
        const Raster& f = out.frames[i];
        EXPECT_GT(f.at(squareX(source) + kSide / 2, squareY(source) + kSide / 2) >> 24, 230u)
            << "frame " << i << " is source frame " << source;
        EXPECT_LT(f.at(kW - 3, kH - 3) >> 24, 25u) << "frame " << i;
    }

    // A folder of frames is numbered from the first frame written.
    c = run({"-q", "--alpha", "-t", "24", "--plate-median", "-o", dir / "cut/", dir / tc.file});
    ASSERT_EQ(c.status, kExitOk) << c.err;
    EXPECT_EQ(leftovers(dir.path() / "cut", {}).size(), 7u);
    const std::string stem = fs::path(tc.file).stem().string();
    EXPECT_TRUE(fs::exists(dir.path() / "cut" / (stem + "_000001.png")));
    EXPECT_TRUE(fs::exists(dir.path() / "cut" / (stem + "_000007.png")));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ClipTrimmed,
    ::testing::Values(TrimmedCase{"Mpeg4Nut", "in.nut", "nut", "mpeg4", 3},
                      // With B-frames the first packet kept is not the first shown: the MP4's
                      // edit list begins at it and leaves the one shown before it out.
                      TrimmedCase{"H264Mp4", "in.mp4", "mp4", "libx264", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage after the first frame still stops the run, in a codec whose frames refer to others.
TEST(ClipTrimmedDamage, DamageInTheMiddleStillStops) {
    TempDir dir;
    ClipRecipe recipe;
    recipe.codec = "mpeg4";
    recipe.gop = 5;
    recipe.frames = walkingSquare(12);
    makeClip(dir / "whole.nut", recipe);
    // After dropping two packets the file begins with frame 2, so its packet 5 holds frame 7.
    // Frames 5 and 6, the first two that can be decoded, are still intact.
    video::test::copyClip(dir / "whole.nut", dir / "in.nut", 2);
    // Garble the packet of frame 7 (the third after the first keyframe, at frame 5).
    auto [pos, size] = video::test::packetPlace(dir / "in.nut", 5);
    // The code below spares four bytes at each end, so the packet must be longer than eight; the
    // higher limit makes sure that a real amount of data is damaged.
    ASSERT_GT(size, 16);
    {
        std::fstream f(dir.path() / "in.nut", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(pos + 4);
        // A packet of 100 bytes gets 92 bytes of noise, from offset 4 to 95. The intact ends keep
        // the start of the packet recognisable, so the damage is met while decoding.
        std::string junk(std::size_t(size - 8), '\0');
        unsigned noise = 12345;
        // A simple generator with a fixed start, so each run damages the file in the same way.
        // Unsigned arithmetic wraps by definition, and the top byte is taken because the low bits
        // of such a generator repeat quickly.
        for (char& ch : junk) ch = char((noise = noise * 1103515245u + 12345u) >> 24);
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    savePng(background(kW, kH), dir / "plate.png");
    Captured c = run({"-b", dir / "plate.png", "-o", dir / "out.mov", dir / "in.nut"});
    EXPECT_EQ(c.status, kExitInputFailed) << c.err;
    EXPECT_EQ(c.errLines(), 1) << c.err;
    // Frames are counted as they are written: source frames 5 and 6 are 1 and 2, so the damage in
    // frame 7 comes after frame 2. Skipping the undecodable start must not turn into skipping this
    // as well.
    EXPECT_NE(c.err.find("in.nut: damaged data after frame 2 ("), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("holds frames 1 to 2"), std::string::npos) << c.err;
    // The two frames before the damage must form a clip that decodes without errors.
    video::test::ReadBack out = readClip(dir / "out.mov");
    EXPECT_EQ(out.decodeErrors, 0);
    EXPECT_EQ(out.frames.size(), 2u);
}

}  // namespace
}  // namespace zorvane::cli
