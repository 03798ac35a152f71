/*
 * Estimates how much memory the process may still take, how many jobs fit into it, and makes jobs
 * wait for their share. currentMemoryLimits collects separate limits, with 0 for one that is not
 * known, and usable() reduces them to the tightest figure after a reserve. jobsThatFit plans a job
 * count from a byte figure, while MemoryBudget hands out grants in order of arrival under one
 * mutex. Each grant has to be given back through release, or later requests can go on waiting.
 */
#include "MemoryBudget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace zorvane::cli {

namespace {

// The comparison comes first because the unsigned subtraction would wrap: limit 100 with 130 used
// would give a huge number.
std::uint64_t headroom(std::uint64_t limit, std::uint64_t used) {
    return limit > used ? limit - used : 1;  // 1, not 0: a limit that is already reached
}

#if defined(__linux__)
/// The soft limit of `resource`, or 0 when there is none.
std::uint64_t softLimit(int resource) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
    return std::uint64_t(l.rlim_cur);
}

bool readNumber(const std::string& file, std::uint64_t& value) {
    std::ifstream in(file);
    std::string text;
    // "max" is how a cgroup writes "no limit", so it is treated like a missing file and that level
    // is skipped.
    if (!(in >> text) || text == "max") return false;
    try {
        value = std::stoull(text);
    } catch (...) {
        return false;
    }
    return true;
}
#endif

}  // namespace

// Walks from the process's own group up to the root and keeps the smallest headroom, because a
// parent's limit binds its children too. With 300 bytes left in /a/b and 200 in /a the answer is
// 200; 0 means no level gave a limit.
std::uint64_t cgroupHeadroom(const std::string& root, const std::string& selfCgroup) {
#if defined(__linux__)
    // The v2 entry is the line "0::/path".
    std::istringstream lines(selfCgroup);
    std::string line, path;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            break;
        }
    }
    // The leading slash guarantees that rfind below finds one, so the walk ends at "/".
    if (path.empty() || path[0] != '/') return 0;
    std::uint64_t best = 0;
    for (;;) {
        const std::string dir = root + (path == "/" ? std::string() : path);
        std::uint64_t max = 0, current = 0;
        if (readNumber(dir + "/memory.max", max) && readNumber(dir + "/memory.current", current)) {
            const std::uint64_t room = headroom(max, current);
            best = best == 0 ? room : std::min(best, room);
        }
        if (path == "/") break;
        const std::size_t slash = path.rfind('/');
        // /a/b becomes /a, then "/", whose directory is `root` itself.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return best;
#else
    (void)root;
    (void)selfCgroup;
    return 0;
#endif
}

MemoryLimits currentMemoryLimits() {
    MemoryLimits m;
#if defined(__linux__)
    const std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
    std::uint64_t size = 0, data = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long long v[6] = {};
        if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]) == 6) {
            // statm counts in pages: the first field is the total size, the sixth data plus stack.
            // If it cannot be read both stay 0 and the full limits count as free.
            size = v[0] * page;
            data = v[5] * page;
        }
        std::fclose(f);
    }
    if (const std::uint64_t as = softLimit(RLIMIT_AS)) m.addressSpace = headroom(as, size);
    if (const std::uint64_t ds = softLimit(RLIMIT_DATA)) m.dataSegment = headroom(ds, data);

    std::ifstream self("/proc/self/cgroup");
    std::stringstream text;
    text << self.rdbuf();
    m.cgroup = cgroupHeadroom("/sys/fs/cgroup", text.str());

    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kb = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                m.available = std::uint64_t(kb) * 1024;
                break;
            }
        }
        std::fclose(f);
    }
#endif
    return m;
}

std::uint64_t MemoryLimits::usable() const {
    std::uint64_t best = 0;
    // A 0 is skipped, since as a minimum it would hide the real limits.
    const auto take = [&best](std::uint64_t v) {
        if (v > 0) best = best == 0 ? v : std::min(best, v);
    };
    // The address space also holds reservations that are never touched (each thread's malloc
    // arena and stack), so an eighth of it is kept free; memory shared with other processes
    // can shrink while the batch runs, so a quarter of that is kept free.
    take(addressSpace / 8 * 7);
    // Dividing before multiplying keeps a limit near the 64-bit maximum from overflowing.
    take(dataSegment / 8 * 7);
    take(cgroup / 4 * 3);
    take(available / 4 * 3);
    return best;
}

// Adds up the smallest needs first, which gives the highest count that can fit together. Needs of
// 500, 100 and 200 with 50 per thread in 450 bytes: 150, then 400, then 950 is too much, so 2.
// Zero `bytes` means no limit.
unsigned jobsThatFit(unsigned wanted, std::vector<std::uint64_t> needs, std::uint64_t bytes,
                     std::uint64_t perThread) {
    wanted = std::max(1u, wanted);
    if (bytes == 0) return wanted;
    std::sort(needs.begin(), needs.end());
    unsigned fit = 0;
    std::uint64_t sum = 0;
    for (const std::uint64_t need : needs) {
        if (fit == wanted) break;
        sum += need + perThread;
        if (sum > bytes) break;
        ++fit;
    }
    // One job is allowed even when the smallest need is too big, so work can proceed.
    return std::max(1u, fit);
}

MemoryBudget::Grant MemoryBudget::acquire(std::uint64_t bytes, bool alone,
                                          const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    if (stopped_ || stop.load()) return {};
    // Tickets are served strictly in order, so small requests cannot keep overtaking a large one.
    const std::uint64_t ticket = nextTicket_++;
    const auto fits = [&] {
        if (serving_ != ticket) return false;
        // With nothing held, even a request above the total is granted; it would otherwise wait
        // forever.
        if (holders_ == 0) return true;
        if (alone) return false;
        return total_ == 0 || used_ + bytes <= total_;
    };
    while (!fits()) {
        // A signal handler sets `stop` and cannot notify, so the wait looks at it now and then.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        if (stop.load()) {
            // Once stopped no request is served any more, so the order no longer matters.
            stopped_ = true;
            changed_.notify_all();
            return {};
        }
        if (stopped_) return {};
    }
    Grant g;
    g.granted = true;
    g.alone = holders_ == 0;
    // With a total of 1000, a request for 300 alone holds 1000, so a later non-zero request does
    // not fit beside it.
    g.held = alone ? std::max(bytes, total_) : bytes;
    used_ += g.held;
    ++holders_;
    // The next ticket may fit at once, and all waiters are woken because only one of them has that
    // number.
    ++serving_;
    changed_.notify_all();
    return g;
}

// Takes the grant's `held`, not the bytes requested, and only for a request that was granted, as
// it also lowers the holder count.
void MemoryBudget::release(std::uint64_t held) {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, held);
    if (holders_ > 0) --holders_;
    changed_.notify_all();
}

std::uint64_t MemoryBudget::inUse() const {
    std::lock_guard lock(mutex_);
    return used_;
}

}  // namespace zorvane::cli
