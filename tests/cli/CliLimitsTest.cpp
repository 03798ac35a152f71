// The built zorvane-cli under a hostile machine: few threads, little address space, closed
// standard streams, kills in the middle of a batch, names that are not plain text.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "OutputWriter.h"
#include "TempDir.h"

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
using test::namesIn;
using test::TempDir;

/// The tool under test; ZORVANE_CLI_UNDER_TEST points these tests at another build of it.
std::string toolPath() {
    const char* other = std::getenv("ZORVANE_CLI_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : ZORVANE_CLI_PATH;
}

/// True where an address-space limit would break the tool itself rather than test it: the
/// sanitizers reserve terabytes of shadow memory up front. The tool runs outside valgrind, so
/// only the build counts here.
bool addressSpaceLimitUnusable() { return zorvane::test::sanitizerBuild(); }

struct Streams {
    int out = -1;  ///< descriptors for the child's standard output and error; -1: a log file
    int err = -1;
    /// With a value: the tool runs as the user "nobody" with at most this many processes
    /// (threads count) of that user; needs root.
    int processes = -1;
};

struct ToolRun {
    int status = -1;  ///< the exit status, or 128 + the signal that ended it
    std::string out, err;
    int errLines() const { return int(std::count(err.begin(), err.end(), '\n')); }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Starts the tool with `args`, its address space limited to `addressSpace` bytes (0: as it
/// is), standard output and error into `logs` unless `streams` gives descriptors.
pid_t startTool(const std::vector<std::string>& args, const fs::path& logs,
                long long addressSpace = 0, Streams streams = {}) {
    std::vector<std::string> copy = args;
    std::string program = toolPath();
    std::vector<char*> argv{program.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outLog = (logs / "stdout").string(), errLog = (logs / "stderr").string();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out =
        streams.out >= 0 ? streams.out : ::open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        streams.err >= 0 ? streams.err : ::open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (addressSpace > 0) {
        rlimit l{rlim_t(addressSpace), rlim_t(addressSpace)};
        if (setrlimit(RLIMIT_AS, &l) != 0) _exit(97);
    }
    if (streams.processes >= 0) {
        // LeakSanitizer's check at the end needs a thread of its own; the other tests check
        // for leaks.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        rlimit l{rlim_t(streams.processes), rlim_t(streams.processes)};
        if (setrlimit(RLIMIT_NPROC, &l) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(95);
    }
    ::execv(program.c_str(), argv.data());
    _exit(96);
}

ToolRun waitTool(pid_t pid, const fs::path& logs) {
    ToolRun r;
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = readFile(logs / "stdout");
    r.err = readFile(logs / "stderr");
    return r;
}

std::set<std::string> hiddenIn(const fs::path& dir) {
    std::set<std::string> hidden;
    for (const std::string& n : namesIn(dir))
        if (n[0] == '.') hidden.insert(n);
    return hidden;
}

class CliLimits : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(logs()); }

    fs::path path(const std::string& name) const { return dir_.path() / name; }
    std::string arg(const std::string& name) const { return path(name).string(); }
    fs::path logs() const { return dir_.path() / "logs"; }

    /// A background of `w` x `h` and `count` frames with a figure in it, named f0.bmp ...;
    /// returns the frames' arguments.
    std::vector<std::string> makeFrames(int w, int h, int count, const std::string& bg = "bg.bmp") {
        QImage back(w, h, QImage::Format_RGB32);
        back.fill(0xFF406080u);
        EXPECT_TRUE(back.save(qtPath(path(bg)), "BMP"));
        std::vector<std::string> frames;
        for (int i = 0; i < count; ++i) {
            QImage f = back.copy();
            for (int y = 0; y < h / 3; ++y)
                for (int x = 0; x < w / 3; ++x) f.setPixel(x + i % 7, y, 0xFFE01010u);
            const std::string name = std::string("f").append(std::to_string(i)).append(".bmp");
            EXPECT_TRUE(f.save(qtPath(path(name)), "BMP"));
            frames.push_back(arg(name));
        }
        return frames;
    }

    ToolRun run(const std::vector<std::string>& args, long long addressSpace = 0) {
        return waitTool(startTool(args, logs(), addressSpace), logs());
    }

    TempDir dir_;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Under an address-space limit the threads a batch asks for may not exist, and those that do
// leave little room for images: the batch must still write everything that one job at a time
// writes, without an abort, a failure called "not enough memory" or "image too large".
TEST_F(CliLimits, ABatchUnderAnAddressSpaceLimitWritesWhatOneJobWrites) {
    if (addressSpaceLimitUnusable()) GTEST_SKIP() << "no address-space limit under a sanitizer";
    // The limits are set above what the tool needs to start at all (its libraries), found here
    // to 4 MiB as the smallest limit under which it tells its version.
    long long low = 16 << 20, high = 2048LL << 20;
    while (high - low > (4 << 20)) {
        const long long mid = (low + high) / 2;
        (run({"--version"}, mid).status == 0 ? high : low) = mid;
    }
    const long long start = high;
    struct Case {
        int size, count;
        long long extraMiB;  ///< the limit above what starting takes
        std::vector<std::string> jobs;
        const char* what;
    };
    const Case cases[] = {
        {64, 40, 85, {}, "small frames, one job per core: threads cannot all be made"},
        {64, 40, 235, {"-j", "200"}, "small frames, -j 200"},
        {1500, 6, 185, {}, "frames of 9 MB each, one job per core"},
        {1500, 6, 185, {"-j", "6"}, "frames of 9 MB each, -j 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const long long limit = start + (c.extraMiB << 20);
        const std::vector<std::string> frames = makeFrames(c.size, c.size, c.count);
        fs::remove_all(path("one"));
        ToolRun single =
            run(std::vector<std::string>{"-q", "-j", "1", "-b", arg("bg.bmp"), "-o", arg("one")} +
                    frames,
                limit);
        ASSERT_EQ(single.status, 0) << "one job at a time must fit the limit: " << single.err;
        fs::remove_all(path("out"));
        ToolRun r = run(
            std::vector<std::string>{"-q", "-b", arg("bg.bmp"), "-o", arg("out")} + c.jobs + frames,
            limit);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(namesIn(path("out")).size(), std::size_t(c.count));
        EXPECT_EQ(namesIn(path("out")), namesIn(path("one")));
    }
}

// A process limit lets the tool have no thread besides its own, or a few: the batch is still
// done, by fewer workers or by the main thread alone.
TEST_F(CliLimits, ABatchWithoutThreadsIsDoneByTheMainThread) {
    if (geteuid() != 0) GTEST_SKIP() << "a process limit of another user needs root";
    const std::vector<std::string> frames = makeFrames(32, 24, 20);
    fs::permissions(dir_.path(), fs::perms::all);  // for the user "nobody"
    fs::permissions(logs(), fs::perms::all);
    for (int processes : {1, 2, 3}) {
        SCOPED_TRACE("at most " + std::to_string(processes) + " processes");
        const fs::path out = path("out" + std::to_string(processes));
        ToolRun r = waitTool(
            startTool(
                std::vector<std::string>{"-q", "-b", arg("bg.bmp"), "-o", out.string()} + frames,
                logs(), 0, {-1, -1, processes}),
            logs());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(namesIn(out).size(), frames.size());
    }
}

// Standard error closed on the reading side: the messages are lost, but not the outputs, and
// the status says that something went wrong.
TEST_F(CliLimits, AClosedStandardErrorOrOutputDoesNotEndTheBatch) {
    const std::vector<std::string> frames = makeFrames(32, 24, 30);
    test::writeText(path("bad1.bmp"), "");
    test::writeText(path("bad2.bmp"), "");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ::close(pipeFds[0]);  // nobody reads: a write gets EPIPE, or SIGPIPE by default
    const std::vector<std::string> args =
        std::vector<std::string>{"-b",       arg("bg.bmp"),   "-o",
                                 arg("out"), arg("bad1.bmp"), arg("bad2.bmp")} +
        frames;
    ToolRun r = waitTool(startTool(args, logs(), 0, {pipeFds[1], pipeFds[1]}), logs());
    EXPECT_EQ(r.status, 1) << "not killed by SIGPIPE (141), and failed inputs give 1";
    EXPECT_EQ(namesIn(path("out")).size(), frames.size()) << "every good input is written";

    // A help text or version that cannot be written is a failure too.
    for (const char* what : {"--help", "--version"}) {
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        ToolRun h = waitTool(startTool({what}, logs(), 0, {full, -1}), logs());
        ::close(full);
        EXPECT_EQ(h.status, 1) << what << ": " << h.err;
        EXPECT_NE(h.err.find("cannot write to standard output"), std::string::npos) << h.err;
        ToolRun p = waitTool(startTool({what}, logs(), 0, {pipeFds[1], -1}), logs());
        EXPECT_EQ(p.status, 1) << what << " into a closed pipe";
    }
    ::close(pipeFds[1]);
}

/// A process id that is certainly not running: a child that has been waited for.
pid_t deadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int ws = 0;
    waitpid(pid, &ws, 0);
    return pid;
}

// What a killed run left behind is removed by the next run into that folder, and only that:
// our own temporary names whose process is gone.
TEST_F(CliLimits, TheNextRunSweepsTheLeftoversOfAKilledOne) {
    const std::vector<std::string> frames = makeFrames(32, 24, 2);
    fs::create_directories(path("out"));
    fs::create_directories(path("mattes"));
    const std::string dead = std::to_string(deadPid());
    const std::string alive = std::to_string(getpid());
    const std::vector<std::string> swept{".zorvane-" + dead + "-0-f0.bmp",
                                         ".zorvane-" + dead + "-12-f1.bmp.tmp",
                                         "..zorvane-" + dead + "-3-f1.bmp.a1b2c3d4.tmp"};
    const std::vector<std::string> kept{".zorvane-" + alive + "-0-f0.bmp",  // still running
                                        ".zorvane-" + dead + "-f0.bmp",     // not our pattern
                                        ".zorvane-x-1-f0.bmp",
                                        "zorvane-" + dead + "-1-f0.bmp",
                                        ".f0.bmp.a1b2c3d4.tmp",  // another program's
                                        "notes.txt"};
    for (const std::string& n : swept) {
        test::writeText(path("out/" + n), "partial");
        test::writeText(path("mattes/" + n), "partial");
    }
    for (const std::string& n : kept) test::writeText(path("out/" + n), "keep");
    fs::create_directory(path("out/.zorvane-" + dead + "-5-folder"));
    fs::create_symlink(path("notes.txt"), path("out/.zorvane-" + dead + "-6-link"));

    ToolRun r = run(
        std::vector<std::string>{"-b", arg("bg.bmp"), "-o", arg("out"), "--matte", arg("mattes")} +
        frames);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert(
        {"f0.bmp", "f1.bmp", ".zorvane-" + dead + "-5-folder", ".zorvane-" + dead + "-6-link"});
    EXPECT_EQ(namesIn(path("out")), expected);
    EXPECT_EQ(namesIn(path("mattes")), (std::set<std::string>{"f0.bmp", "f1.bmp"}));
    for (const std::string& n : kept) EXPECT_EQ(readFile(path("out/" + n)), "keep") << n;
}

// A kill in the middle of a batch leaves at most one temporary file per job, and the next run
// leaves none.
TEST_F(CliLimits, AKilledBatchLeavesAtMostOneTemporaryPerJob) {
    constexpr int kJobs = 3;
    const std::vector<std::string> frames = makeFrames(640, 480, 30);
    const std::vector<std::string> args =
        std::vector<std::string>{"-q",       "-j",          std::to_string(kJobs),
                                 "-b",       arg("bg.bmp"), "-o",
                                 arg("out"), "--matte",     arg("mattes")} +
        frames;
    for (int trial = 0; trial < 6; ++trial) {
        const pid_t pid = startTool(args, logs());
        ASSERT_GT(pid, 0);
        // Kill once some outputs are there, at a moment that moves from trial to trial.
        for (int i = 0; i < 5000 && namesIn(path("out")).size() < std::size_t(2 + trial); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(700 * trial));
        kill(pid, SIGKILL);
        waitTool(pid, logs());
        const std::size_t left = hiddenIn(path("out")).size() + hiddenIn(path("mattes")).size();
        EXPECT_LE(left, std::size_t(kJobs)) << "trial " << trial;
        for (const std::string& name : namesIn(path("out"))) {
            if (name[0] == '.') continue;
            EXPECT_EQ(QImage(qtPath(path("out/" + name))).size(), QSize(640, 480)) << name;
        }
    }
    ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hiddenIn(path("out")), std::set<std::string>{});
    EXPECT_EQ(hiddenIn(path("mattes")), std::set<std::string>{});
    EXPECT_EQ(namesIn(path("out")).size(), frames.size());
}

// Each failed input is one line, the tool's own: what the decoders print and control bytes in a
// name never reach the terminal, and a failed write names its real cause.
TEST_F(CliLimits, EachFailureIsOneLineThatNamesItsCause) {
    makeFrames(64, 48, 1);
    QImage png(64, 48, QImage::Format_RGB32);
    png.fill(0xFF102030u);
    ASSERT_TRUE(png.save(qtPath(path("good.png")), "PNG"));
    const std::string bytes = readFile(path("good.png"));
    test::writeText(path("cut.png"), bytes.substr(0, bytes.size() / 2));
    std::string badCrc = bytes;
    badCrc[30] = char(badCrc[30] ^ 0x40);  // the header's checksum no longer matches
    test::writeText(path("crc.png"), badCrc);
    std::string badChunk = bytes;
    badChunk[37] = char(badChunk[37] ^ 0x20);  // the chunk after the header gets a bad name
    test::writeText(path("chunk.png"), badChunk);
    ASSERT_TRUE(png.save(qtPath(path("good.jpg")), "JPEG"));
    std::string badTable = readFile(path("good.jpg"));
    const std::size_t dqt = badTable.find("\xff\xdb");
    ASSERT_NE(dqt, std::string::npos);
    badTable[dqt + 4] = 13;  // a quantisation table number that does not exist
    test::writeText(path("table.jpg"), badTable);
    const std::string strange =
        "new\nline \x1b[31mred\x1b[0m \x9b"
        "2J.bmp";
    fs::copy_file(path("f0.bmp"), path("x"));
    test::writeText(path(strange), "");
    const std::string longName(300, 'n');

    struct Case {
        std::vector<std::string> inputs;
        std::string output;
        std::string expected;  ///< in the one line
    };
    const Case cases[] = {
        {{"cut.png"}, "out/", "damaged"},
        {{"crc.png"}, "out/", "damaged"},
        {{"chunk.png"}, "out/", "damaged"},
        {{"table.jpg"}, "out/", "damaged"},
        {{strange}, "out/", "new\\nline \\e[31mred\\e[0m \\x9b2J.bmp"},
        {{"f0.bmp"}, longName + ".bmp", "file name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> args{"-b", arg("bg.bmp"), "-o", arg(c.output)};
        for (const std::string& in : c.inputs) args.push_back(arg(in));
        ToolRun r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errLines(), 1) << r.err;
        EXPECT_EQ(r.err.rfind("zorvane-cli: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("disk full"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace zorvane::cli
