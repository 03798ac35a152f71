// The tool run in-process, for what depends on where standard error goes.
#include "CliRun.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#include "CliCapture.h"
#include "OutputWriter.h"
#include "TempDir.h"

namespace zorvane::cli {
namespace {

using test::Captured;
using test::runCaptured;
using test::TempDir;

// Each row runs the tool with one input that does not exist, so there is a failure line to look
// for in every case. Progress is expected only when standard error is a terminal, -q is absent and
// there are several inputs; each of the last three rows breaks one of these conditions.
TEST(CliRun, ShowsProgressOnlyOnATerminalForSeveralFiles) {
    TempDir t;
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(0xFF808080u);
    ASSERT_TRUE(img.save(qtPath(t / "bg.bmp")));
    img.setPixel(2, 2, 0xFFFF0000u);
    ASSERT_TRUE(img.save(qtPath(t / "a.bmp")));
    ASSERT_TRUE(img.save(qtPath(t / "b.png")));
    const std::string failure = "zorvane-cli: " + (t / "missing.bmp") + ": ";

    struct Case {
        bool terminal;
        bool quiet;
        int inputs;
        bool progress;
    };
    const Case cases[] = {
        {true, false, 3, true},
        {true, true, 3, false},
        {false, false, 3, false},
        {true, false, 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each run its own output name, out0, out1 and so on, so no run meets
        // the files of an earlier one.
        std::vector<std::string> args{"-b", t / "bg.bmp", "-o", t / ("out" + std::to_string(n++))};
        if (c.quiet) args.push_back("-q");
        if (c.inputs == 1) {
            // A single input gets a file as output, hence the ending. The last argument is still
            // the output path here because the one-input row does not add -q.
            args.back() += ".bmp";
            args.push_back(t / "missing.bmp");
        } else {
            // The missing file sits between two good ones, so the count of 2 written also shows
            // that the run goes on after a failure.
            args.insert(args.end(), {t / "a.bmp", t / "missing.bmp", t / "b.png"});
        }
        Captured r = runCaptured(args, c.terminal);
        const std::string what = std::string(c.terminal ? "terminal" : "file") +
                                 (c.quiet ? " -q " : " ") + std::to_string(c.inputs);
        EXPECT_EQ(r.status, 1) << what;
        const std::size_t at = r.err.find(failure);
        // The position is used as an index below, so the test must stop if the text is absent. The
        // check for at least 4 keeps the subtraction from wrapping: the erase sequence is 4 bytes,
        // carriage return, escape, [ and K.
        ASSERT_NE(at, std::string::npos) << what << ": " << r.err;
        // The failure line starts a line of its own, whatever was drawn before it.
        EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n' ||
                    (at >= 4 && r.err.compare(at - 4, 4, "\r\033[K") == 0))
            << what << ": " << r.err;
        if (c.progress) {
            EXPECT_NE(r.err.find("\r\033[K"), std::string::npos) << what;
            EXPECT_NE(r.err.find("zorvane-cli: 2 of 3 written, 1 failed\n"), std::string::npos)
                << what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err.find('\r'), std::string::npos) << what << ": " << r.err;
            // Without progress, the failure line is all there is: one line break, and no closing
            // summary.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
        }
    }
}

}  // namespace
}  // namespace zorvane::cli
