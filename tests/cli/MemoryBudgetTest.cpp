// The batch's memory: the limits read from the process and its cgroup, how many jobs start,
// and the budget the jobs wait on.
#include "MemoryBudget.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "InputProbe.h"
#include "MessageText.h"
#include "OutputWriter.h"
#include "TempDir.h"

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
// The type is 64 bits wide so that products such as 16000 * MiB, about 16.8 billion, do not
// overflow.
constexpr std::uint64_t MiB = 1 << 20;

// The count comes from adding the smallest needs first. With 900 bytes and needs of 900, 100, 100
// and 800, the two small ones take 200 and the next would make 1000, so 2 jobs start. A per-thread
// cost of 400 turns needs of 100 into 500 each, and 2 of them fill 1000. A limit of 0 means
// unknown, not empty, and the answer is at least 1 so that the batch can still make progress.
TEST(JobsThatFit, AsManyOfTheSmallestJobsAsFitSideBySide) {
    struct Case {
        unsigned wanted;
        std::vector<std::uint64_t> needs;
        std::uint64_t bytes, perThread;
        unsigned expected;
        const char* what;
    };
    const Case cases[] = {
        {15, {100, 100, 100}, 0, 0, 15, "no known limit: as many as wanted"},
        {15, {100, 100, 100}, 1000, 0, 3, "all fit: one per input at most"},
        {2, {100, 100, 100}, 1000, 0, 2, "fewer wanted"},
        {15, {900, 100, 100, 800}, 900, 0, 2, "the two smallest fit"},
        {15, {100, 100, 100}, 1000, 400, 2, "each thread costs room too"},
        {15, {5000, 6000}, 1000, 0, 1, "none fits: one, which runs alone"},
        {0, {}, 1000, 0, 1, "nothing wanted: still one"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jobsThatFit(c.wanted, c.needs, c.bytes, c.perThread), c.expected) << c.what;
}

// A limit that was not found is 0 and takes no part. Each step adds a tighter limit while the
// earlier ones stay set, so the result must follow the smallest. The margin held back is not one
// fixed amount: 4000 leaves 3500 and 2000 leaves 1500, but 800 leaves 700.
TEST(MemoryLimits, TheTightestLimitWithAMarginCounts) {
    MemoryLimits none;
    EXPECT_EQ(none.usable(), 0u);
    MemoryLimits m;
    m.available = 16000 * MiB;
    m.addressSpace = 4000 * MiB;
    EXPECT_EQ(m.usable(), 3500 * MiB);
    m.cgroup = 2000 * MiB;
    EXPECT_EQ(m.usable(), 1500 * MiB);
    m.dataSegment = 800 * MiB;
    EXPECT_EQ(m.usable(), 700 * MiB);
}

#if defined(__linux__)
TEST(MemoryLimits, TheProcessesOwnLimitsAreRead) {
    EXPECT_GT(currentMemoryLimits().available, 0u) << "MemAvailable is read";
    // In a child, so that the limits stay out of this process: each set 300 MiB above what is
    // in use must be seen as roughly 300 MiB of room.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        // The child leaves through _exit, so it neither runs the exit handlers of the test program
        // nor flushes buffers copied from the parent. The codes 10, 11 and 12 tell the steps
        // apart: reading the usage, setting the limit, and comparing the room.
        const pid_t pid = fork();
        if (pid == 0) {
            long long pages[6] = {};
            std::FILE* f = std::fopen("/proc/self/statm", "r");
            // The first field of statm is the total size and the sixth is the data size, both in
            // pages. The four fields between are skipped, and skipped fields are not counted,
            // hence the expected result of 2.
            if (f == nullptr ||
                std::fscanf(f, "%lld %*d %*d %*d %*d %lld", &pages[0], &pages[5]) != 2)
                _exit(10);
            std::fclose(f);
            const long long used =
                (resource == RLIMIT_AS ? pages[0] : pages[5]) * sysconf(_SC_PAGESIZE);
            rlimit l{};
            getrlimit(resource, &l);
            // Only the soft limit is changed, which needs no privilege as long as it stays within
            // the hard limit.
            l.rlim_cur = rlim_t(used + 300 * MiB);
            if (setrlimit(resource, &l) != 0) _exit(11);
            const MemoryLimits m = currentMemoryLimits();
            const std::uint64_t room = resource == RLIMIT_AS ? m.addressSpace : m.dataSegment;
            // The room may come out a little under 300 MiB, because the child can take more memory
            // between reading statm and reading the limits. Anything down to 250 MiB is put down
            // to that; more than 300 would mean that the usage was not subtracted.
            _exit(room > 250 * MiB && room <= 300 * MiB ? 0 : 12);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        // A child killed by a signal has no valid exit status, so WIFEXITED is tested first.
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
            << (resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA") << ": " << WEXITSTATUS(ws);
    }
}
#endif

TEST(CgroupHeadroom, TheTightestLevelOnThePathCounts) {
    test::TempDir root;
    // Builds one level of a pretend cgroup tree in the temporary folder. An empty text leaves that
    // file out, and the line break matches how the kernel ends these files.
    const auto level = [&](const std::string& path, const std::string& max,
                           const std::string& current) {
        fs::create_directories(root.path() / path);
        if (!max.empty()) test::writeText(root.path() / path / "memory.max", max + "\n");
        if (!current.empty())
            test::writeText(root.path() / path / "memory.current", current + "\n");
    };
    level("user.slice", "8000000000", "1000000000");            // 7 GB free
    level("user.slice/a.scope", "max", "500000000");            // no limit here
    level("user.slice/a.scope/b", "3000000000", "2500000000");  // 0.5 GB free
    level("other", "100", "0");
    const std::string root_ = root.path().string();
    // The room is the smallest limit minus usage among the level itself and those above it: b has
    // 500000000 left, a.scope has no limit, and user.slice has 7000000000, so b decides. One level
    // up, b no longer counts and the answer is that of user.slice.
    EXPECT_EQ(cgroupHeadroom(root_, "0::/user.slice/a.scope/b\n"), 500000000u);
    EXPECT_EQ(cgroupHeadroom(root_, "0::/user.slice/a.scope\n"), 7000000000u);
    // The line of a named version 1 hierarchy is passed over, and the 0:: line of version 2 gives
    // the path.
    EXPECT_EQ(cgroupHeadroom(root_, "1:name=systemd:/x\n0::/user.slice\n"), 7000000000u);
    EXPECT_EQ(cgroupHeadroom(root_, "0::/nowhere\n"), 0u) << "no files: no limit";
    EXPECT_EQ(cgroupHeadroom(root_, "12:memory:/user.slice\n"), 0u) << "version 1 only";
    // Usage of 1200 against a limit of 1000 would wrap around in unsigned arithmetic, and 0
    // already stands for no limit. The smallest nonzero value, 1, therefore says that a limit
    // exists and is used up.
    level("full", "1000", "1200");
    EXPECT_EQ(cgroupHeadroom(root_, "0::/full\n"), 1u) << "over the limit: no room, yet known";
}

TEST(MemoryBudget, AJobThatDoesNotFitWaitsForMemoryToBeGivenBack) {
    MemoryBudget budget(100);
    std::atomic<bool> stop{false};
    MemoryBudget::Grant a = budget.acquire(60, false, stop);
    ASSERT_TRUE(a.granted);
    // Nobody else holds memory at this moment, so the grant is marked as alone although it was not
    // asked for.
    EXPECT_TRUE(a.alone);
    std::atomic<bool> bGranted{false};
    MemoryBudget::Grant b;
    std::thread t([&] {
        // The grant is written in the other thread and read here only after join, so it needs no
        // lock; the atomic flag is what may be looked at while that thread is still running.
        b = budget.acquire(60, false, stop);
        bGranted = true;
    });
    // Gives the thread time to reach its wait. On a slow machine the check may prove less, but it
    // cannot fail for that reason, since the request stays blocked until the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bGranted.load()) << "60 + 60 does not fit into 100";
    // What goes back is the amount in the grant, not the amount asked for; the two can differ, as
    // for a job that runs alone.
    budget.release(a.held);
    t.join();
    EXPECT_TRUE(b.granted);
    EXPECT_TRUE(b.alone);
    EXPECT_EQ(budget.inUse(), 60u);
    budget.release(b.held);
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudget, RequestsAreServedInOrderAndALargeOneRunsAlone) {
    MemoryBudget budget(100);
    std::atomic<bool> stop{false};
    // Holding 30 keeps the large request waiting, because a need above the whole budget is granted
    // only when nothing else is held.
    MemoryBudget::Grant small = budget.acquire(30, false, stop);
    std::mutex m;
    std::vector<std::string> order;
    std::thread large([&] {
        MemoryBudget::Grant g = budget.acquire(500, false, stop);  // more than all of it
        {
            // Both threads append to the list and the main thread looks at it while they run, so
            // each access before the joins takes the lock. The entry is added before the memory is
            // released, so the next job cannot be recorded ahead of this one.
            std::lock_guard lock(m);
            order.push_back(g.alone ? "large alone" : "large with others");
        }
        budget.release(g.held);
    });
    // The large request has to be in the queue before the later one is made; this pause sets that
    // order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread later([&] {
        MemoryBudget::Grant g = budget.acquire(10, false, stop);  // would fit now, but queues
        {
            std::lock_guard lock(m);
            order.push_back("later");
        }
        budget.release(g.held);
    });
    // With 30 held, 10 more would fit into 100. An empty list after this pause shows that the
    // small request does not overtake the large one, which could otherwise wait for as long as
    // small jobs keep coming.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(order.empty()) << "nothing is served past the waiting large request";
    }
    budget.release(small.held);
    large.join();
    later.join();
    EXPECT_EQ(order, (std::vector<std::string>{"large alone", "later"}));
}

TEST(MemoryBudget, AloneWaitsForEveryOtherHolderAndStopEndsTheWait) {
    MemoryBudget budget(1000);
    std::atomic<bool> stop{false};
    MemoryBudget::Grant a = budget.acquire(10, false, stop);
    std::atomic<bool> done{false};
    MemoryBudget::Grant alone;
    std::thread t([&] {
        // By size, 10 and 10 fit easily into 1000, so it is only the wish to run alone that makes
        // this request wait.
        alone = budget.acquire(10, true, stop);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    // No call on the budget goes with the change of the flag, so the waiting acquire has to notice
    // it by itself. The holder keeps its 10 bytes, which shows that the wait ended through the
    // flag and not through a release.
    stop = true;
    t.join();
    EXPECT_FALSE(alone.granted);
    EXPECT_FALSE(budget.acquire(1, false, stop).granted) << "nothing more once stopped";
    budget.release(a.held);
    EXPECT_EQ(budget.inUse(), 0u);

    // The first flag stays set, and acquire grants nothing once stopped, so the second half uses a
    // flag of its own.
    std::atomic<bool> go{false};
    MemoryBudget fresh(1000);
    MemoryBudget::Grant whole = fresh.acquire(10, true, go);
    EXPECT_TRUE(whole.granted && whole.alone);
    // Although 10 was asked for, 1000 is held, which leaves no room for another job until it is
    // released.
    EXPECT_EQ(whole.held, 1000u) << "alone takes the whole budget";
}

TEST(ProbeClaimedSize, ReadsTheHeaderOnlyAndNeverOpensWhatIsNoFile) {
    test::TempDir dir;
    QImage image(37, 23, QImage::Format_RGB32);
    image.fill(0xFF336699u);
    struct Case {
        const char* name;
        const char* format;  ///< nullptr: written as text
        std::int64_t width, height;
        bool inPlace;
    };
    const Case cases[] = {
        {"a.bmp", "BMP", 37, 23, true},
        {"a.png", "PNG", 37, 23, false},
        {"a.jpg", "JPEG", 37, 23, true},
        {"png-named.bmp", "PNG", 37, 23, false},  // by content, not by name
        {"text.bmp", nullptr, 0, 0, false},
    };
    for (const Case& c : cases) {
        const fs::path p = dir.path() / c.name;
        if (c.format != nullptr) {
            // The format is passed explicitly, so the ending has no say in it and png-named.bmp
            // really holds PNG data. A format that cannot be written fails its own row, and the
            // others still run.
            if (!image.save(qtPath(p), c.format)) {
                ADD_FAILURE() << "cannot write " << c.format;
                continue;
            }
        } else {
            test::writeText(p, "not an image at all");
        }
        const ClaimedSize s = probeClaimedSize(p);
        EXPECT_EQ(s.width, c.width) << c.name;
        EXPECT_EQ(s.height, c.height) << c.name;
        // Whether an image decodes in place has a meaning only once a size was found, so the text
        // file is not checked for it.
        if (c.width > 0) {
            EXPECT_EQ(s.decodesInPlace, c.inPlace) << c.name;
        }
    }
    // A lying header is taken at its word: the budget is what keeps it from running beside
    // others.
    std::string lying = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) +
                        std::string("\x20\x4e\0\0", 4) + std::string("\x20\x4e\0\0", 4);
    // The bytes stop right after the width and height, so there are no pixels behind the claim.
    // Both numbers are stored lowest byte first: 20 4e 00 00 is 0x4e20, which is 20000.
    test::writeText(dir.path() / "lying.bmp", lying);
    EXPECT_EQ(probeClaimedSize(dir.path() / "lying.bmp").width, 20000);
    EXPECT_FALSE(probeClaimedSize(dir.path() / "missing.bmp").known());
    EXPECT_FALSE(probeClaimedSize(dir.path()).known()) << "a folder";
#if defined(__linux__)
    const fs::path fifo = dir.path() / "pipe.bmp";
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // here does. A probe that opened it first and looked at its type later would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(probeClaimedSize(fifo).known()) << "a pipe is not waited for";
#endif
}

TEST(EscapeForMessage, ControlBytesAndBrokenUtf8AreEscapedPlainNamesStay) {
    struct Case {
        std::string in, out;
    };
    // Some literals are split because a hex escape takes in as many hex digits as follow: without
    // the break, the 2 of "2J" would become part of \x9b. The broken sequences differ in kind: e9
    // is followed by t instead of a continuation byte, e5 88 lacks its third byte, and ed a0 80
    // spells a surrogate, which UTF-8 does not allow.
    const Case cases[] = {
        {"frame 01.bmp", "frame 01.bmp"},
        {"切り抜き 画像.png", "切り抜き 画像.png"},
        {"été/ß.bmp", "été/ß.bmp"},
        {"a\\b.bmp", "a\\b.bmp"},  // nothing to escape: stays as given
        {"a\nb.bmp", "a\\nb.bmp"},
        {"\x1b[31mred\x1b[0m", "\\e[31mred\\e[0m"},
        {"tab\there\r", "tab\\there\\r"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "2J",
         "c1 \\xc2\\x9b2J"},  // U+009B, a terminal's CSI
        {"raw \x9b"
         "2J",
         "raw \\x9b2J"},
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"cut \xe5\x88", "cut \\xe5\\x88"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"back\\slash\n", "back\\\\slash\\n"},  // escaped names double the backslash
    };
    // Backslashes are doubled only in a name that needs some escape. A reader can then tell an
    // escaped line break from a backslash followed by n, while ordinary names are shown exactly as
    // given.
    for (const Case& c : cases) EXPECT_EQ(escapeForMessage(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorvane::cli
