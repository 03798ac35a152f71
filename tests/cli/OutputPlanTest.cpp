/*
 * Checks how planOutputs turns parsed options into a list of files to write, before any image is
 * read. The plan fails in two ways that the tests keep apart: a usage error that concerns the
 * whole command line, and a refusal attached to one input while the others stay usable. Paths are
 * judged against a temporary folder with real files, folders and links, because the choice between
 * file and folder, and the question whether two paths are the same file, depend on what is on
 * disk.
 */
#include "OutputPlan.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

// Sets only what a plan cannot do without; alpha and matte keep their defaults until a test
// changes them.
CliOptions optionsFor(const std::string& bg, const std::string& out,
                      std::vector<std::string> characters) {
    CliOptions o;
    o.background = bg;
    o.output = out;
    o.characters = std::move(characters);
    return o;
}

// With one input, the output is a folder if it exists as one or ends in a slash; otherwise it is a
// file whose ending picks the format, upper case included. With several inputs it has to be a
// folder, so an existing file or a name that looks like one is refused, and a closing slash
// settles the doubt: out.png/ is accepted. In a folder, alpha decides the format: PNG with it, BMP
// without.
TEST(PlanOutputs, ChoosesFileOrFolderAndFormat) {
    TempDir t;
    fs::create_directory(t.path() / "existing");
    writeText(t.path() / "file.bmp", "x");
    struct Case {
        std::string output;
        std::vector<std::string> characters;
        bool alpha;
        std::vector<std::string> expectedPaths;  // empty: a usage error
        ImageFormat format;
    };
    // Neither input exists on disk, nor does the folder in, so the plan is made from the input
    // names alone. The second name has two dots to show that just the last ending goes:
    // two.frame.png becomes two.frame.bmp.
    const std::string in1 = t / "in/one.jpg", in2 = t / "in/two.frame.png";
    const Case cases[] = {
        {t / "r.bmp", {in1}, false, {t / "r.bmp"}, ImageFormat::Bmp},
        {t / "r.PNG", {in1}, false, {t / "r.PNG"}, ImageFormat::Png},
        {t / "r.png", {in1}, true, {t / "r.png"}, ImageFormat::Png},
        {t / "r.bmp", {in1}, true, {}, ImageFormat::Bmp},  // alpha needs PNG
        {t / "r.jpg", {in1}, false, {}, ImageFormat::Bmp},
        {t / "r", {in1}, false, {}, ImageFormat::Bmp},
        {t / "existing", {in1}, false, {t / "existing/one.bmp"}, ImageFormat::Bmp},
        {t / "new/", {in1}, true, {t / "new/one.png"}, ImageFormat::Png},
        // Several inputs: a folder, each output named after its input without the last ending.
        {t / "new",
         {in1, in2},
         false,
         {t / "new/one.bmp", t / "new/two.frame.bmp"},
         ImageFormat::Bmp},
        {t / "new",
         {in1, in2},
         true,
         {t / "new/one.png", t / "new/two.frame.png"},
         ImageFormat::Png},
        {t / "file.bmp", {in1, in2}, false, {}, ImageFormat::Bmp},  // an existing file
        {t / "out.png", {in1, in2}, false, {}, ImageFormat::Bmp},   // looks like a file
        {t / "out.png/",
         {in1, in2},
         false,
         {t / "out.png/one.bmp", t / "out.png/two.frame.bmp"},
         ImageFormat::Bmp},
    };
    for (const Case& c : cases) {
        CliOptions o = optionsFor(t / "bg.bmp", c.output, c.characters);
        o.alpha = c.alpha;
        OutputPlan plan = planOutputs(o);
        const std::string what = c.output + (c.alpha ? " --alpha" : "") + " with " +
                                 std::to_string(c.characters.size()) + " input(s)";
        // For a usage error, neither the format of the row nor the planned inputs are looked at.
        if (c.expectedPaths.empty()) {
            EXPECT_FALSE(plan.usageError.empty()) << what;
            continue;
        }
        ASSERT_TRUE(plan.usageError.empty()) << what << ": " << plan.usageError;
        // A different count would make the index below run past the expected paths, so the test
        // stops here instead.
        ASSERT_EQ(plan.inputs.size(), c.expectedPaths.size()) << what;
        for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
            EXPECT_EQ(plan.inputs[i].result.path, fs::path(c.expectedPaths[i])) << what;
            EXPECT_EQ(plan.inputs[i].result.format, c.format) << what;
            EXPECT_TRUE(plan.inputs[i].refusal.empty()) << what << ": " << plan.inputs[i].refusal;
        }
    }
}

// Outputs are checked against the inputs, the background and the outputs planned before them, with
// links followed. For example, a/x.bmp and b/x.png both lead to out/x.bmp: the first gets it and
// the second is refused. Writing into folder a, b/x.png would land on a/x.bmp, which is another
// input, and a/x.bmp would land on itself, so both are refused.
TEST(PlanOutputs, NeverPlansToOverwriteAnInputOrAnotherOutput) {
    TempDir t;
    fs::create_directories(t.path() / "a");
    fs::create_directories(t.path() / "b");
    fs::create_directories(t.path() / "out");
    for (const char* f : {"bg.bmp", "a/x.bmp", "b/x.png", "a/y.bmp", "out/z.bmp"})
        writeText(t.path() / f, "x");
    // This link is refused as an output when a/y.bmp is an input and accepted when it is not: what
    // matters is the file it leads to.
    fs::create_symlink(t.path() / "a/y.bmp", t.path() / "link.bmp");
    // Placed so that the default output name for bg.bmp in the folder out leads back to the
    // background itself.
    fs::create_symlink(t.path() / "bg.bmp", t.path() / "out/bg.bmp");

    struct Case {
        std::string what;
        CliOptions options;
        // An empty list stands for a usage error of the whole line, while an empty text inside the
        // list stands for an accepted input at that position.
        std::vector<std::string> refusalParts;  // per input; empty: accepted
    };
    auto withMatte = [](CliOptions o, std::string m) {
        o.matte = std::move(m);
        return o;
    };
    const Case cases[] = {
        {"same base name in two folders",
         optionsFor(t / "bg.bmp", t / "out", {t / "a/x.bmp", t / "b/x.png"}),
         {"", "also the output of"}},
        {"the same input twice",
         optionsFor(t / "bg.bmp", t / "out", {t / "a/x.bmp", t / "a/x.bmp"}),
         {"", "also the output of"}},
        {"the output is the input",
         optionsFor(t / "bg.bmp", t / "a/x.bmp", {t / "a/x.bmp"}),
         {"is the input file"}},
        {"the output is the background",
         optionsFor(t / "bg.bmp", t / "bg.bmp", {t / "a/x.bmp"}),
         {"is the input file"}},
        {"the output is a link to an input",
         optionsFor(t / "bg.bmp", t / "link.bmp", {t / "a/x.bmp", t / "a/y.bmp"}),
         {}},  // several inputs: link.bmp is a file, a usage error (checked below)
        {"a single output that is a link to an input",
         optionsFor(t / "bg.bmp", t / "link.bmp", {t / "a/y.bmp"}),
         {"is the input file"}},
        {"a link to a file that is no input",
         optionsFor(t / "bg.bmp", t / "link.bmp", {t / "a/x.bmp"}),
         {""}},
        {"an output in the folder that links to the background",
         optionsFor(t / "bg.bmp", t / "out", {t / "a/x.bmp", t / "bg.bmp"}),
         {"", "is the input file"}},
        {"writing into the inputs' own folder",
         optionsFor(t / "bg.bmp", t / "a", {t / "a/x.bmp", t / "a/y.bmp"}),
         {"is the input file", "is the input file"}},
        {"an output that is another input",
         optionsFor(t / "bg.bmp", t / "a", {t / "b/x.png", t / "a/x.bmp"}),
         {"is the input file", "is the input file"}},
        {"matte and output are one file",
         withMatte(optionsFor(t / "bg.bmp", t / "r.bmp", {t / "a/x.bmp"}), t / "r.bmp"),
         {"same file"}},
        {"matte folder is the output folder",
         withMatte(optionsFor(t / "bg.bmp", t / "out", {t / "a/x.bmp", t / "a/y.bmp"}), t / "out"),
         {"same file", "same file"}},
        {"an existing unrelated output is fine",
         optionsFor(t / "bg.bmp", t / "out/z.bmp", {t / "a/x.bmp"}),
         {""}},
    };
    for (const Case& c : cases) {
        OutputPlan plan = planOutputs(c.options);
        // Here the plan as a whole has to be rejected, so there are no refusals per input to
        // compare.
        if (c.refusalParts.empty()) {
            EXPECT_FALSE(plan.usageError.empty()) << c.what;
            continue;
        }
        ASSERT_TRUE(plan.usageError.empty()) << c.what << ": " << plan.usageError;
        ASSERT_EQ(plan.inputs.size(), c.refusalParts.size()) << c.what;
        for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
            const std::string& refusal = plan.inputs[i].refusal;
            // An accepted input must have no refusal at all, not merely a different one; the text
            // is printed if there is one.
            if (c.refusalParts[i].empty()) {
                EXPECT_TRUE(refusal.empty()) << c.what << ", input " << i << ": " << refusal;
            } else {
                EXPECT_NE(refusal.find(c.refusalParts[i]), std::string::npos)
                    << c.what << ", input " << i << ": '" << refusal << "'";
            }
        }
    }
}

// The matte follows the same choice between file and folder as the result, but its format is
// picked separately. With alpha on, the results become PNG, yet a matte in a folder is still BMP:
// b.jpg gives out/b.png and mattes/b.bmp.
TEST(PlanOutputs, MatteGoesBesideOrIntoItsOwnFolder) {
    TempDir t;
    CliOptions o = optionsFor(t / "bg.bmp", t / "out", {t / "a.jpg", t / "b.jpg"});
    o.alpha = true;
    o.matte = t / "mattes";
    OutputPlan plan = planOutputs(o);
    ASSERT_TRUE(plan.usageError.empty()) << plan.usageError;
    ASSERT_EQ(plan.inputs.size(), 2u);
    EXPECT_EQ(plan.inputs[1].result.path, t.path() / "out/b.png");
    // The matte is optional, so its presence is asserted before it is read.
    ASSERT_TRUE(plan.inputs[1].matte.has_value());
    EXPECT_EQ(plan.inputs[1].matte->path, t.path() / "mattes/b.bmp");
    EXPECT_EQ(plan.inputs[1].matte->format, ImageFormat::Bmp);
    // Each folder is listed once although two inputs write into it, with the result folder before
    // the matte folder.
    EXPECT_EQ(plan.folders, (std::vector<fs::path>{t.path() / "out", t.path() / "mattes"}));
    // Planning creates nothing.
    EXPECT_FALSE(fs::exists(t.path() / "out"));

    // With a single input, the matte is a file and its ending picks the format. TIFF is accepted
    // next to PNG, and .jpg makes the whole line a usage error.
    o.characters = {t / "a.jpg"};
    o.output = t / "r.png";
    o.matte = t / "m.png";
    plan = planOutputs(o);
    ASSERT_TRUE(plan.usageError.empty()) << plan.usageError;
    EXPECT_EQ(plan.inputs[0].matte->format, ImageFormat::Png);
    o.matte = t / "m.tif";
    plan = planOutputs(o);
    ASSERT_TRUE(plan.usageError.empty()) << plan.usageError;
    EXPECT_EQ(plan.inputs[0].matte->format, ImageFormat::Tiff);
    o.matte = t / "m.jpg";
    EXPECT_FALSE(planOutputs(o).usageError.empty());
}

}  // namespace
}  // namespace zorvane::cli
