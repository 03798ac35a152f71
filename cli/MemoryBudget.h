// How much memory the batch may use at once, and the jobs' share of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::cli {

/// What the process may still allocate, in bytes, each 0 when there is no such limit or it
/// cannot be read.
struct MemoryLimits {
    std::uint64_t addressSpace = 0;  ///< RLIMIT_AS minus the address space in use
    std::uint64_t dataSegment = 0;   ///< RLIMIT_DATA minus the data in use
    std::uint64_t cgroup = 0;        ///< memory.max minus memory.current, the tightest cgroup
    std::uint64_t available = 0;     ///< the system's available memory (MemAvailable)

    /// The memory a batch may plan with: the tightest of the limits, with a margin for what the
    /// estimates of the jobs do not see (libraries, allocator slack); 0 for no known limit.
    std::uint64_t usable() const;
};

/// Reads the limits of the calling process now.
MemoryLimits currentMemoryLimits();

/// Reads a cgroup v2 hierarchy for the process whose /proc/self/cgroup text is `selfCgroup`,
/// under `root` (normally /sys/fs/cgroup): the smallest memory.max - memory.current along the
/// path up to the root, 0 when no level sets a limit.
std::uint64_t cgroupHeadroom(const std::string& root, const std::string& selfCgroup);

/// What each job's thread costs besides its images: its stack and its allocator arena, which
/// are address space even where they are never touched.
inline constexpr std::uint64_t kThreadReserve = std::uint64_t(80) << 20;

/// The number of jobs worth starting: at most `wanted`, and only as many as the smallest of
/// `needs` fit into `bytes` side by side, with `perThread` more for each (`bytes` 0: no limit);
/// at least one. More would only wait for memory.
unsigned jobsThatFit(unsigned wanted, std::vector<std::uint64_t> needs, std::uint64_t bytes,
                     std::uint64_t perThread = kThreadReserve);

/// A counting semaphore in bytes. Jobs take their estimated memory before they start and give
/// it back when they end; a job that does not fit waits until running jobs have given back
/// enough. Requests are served strictly in order, so that a large one is not starved by small
/// ones behind it. A request larger than the whole budget is served once nothing else is held:
/// it runs alone. A budget of 0 means unlimited.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::uint64_t totalBytes) : total_(totalBytes) {}

    /// Waits until `bytes` can be held (or, with `alone`, until nothing else is held and the
    /// whole budget is taken). The grant says how many bytes are held, to be given back with
    /// release(), and whether no other job held memory when it was granted; nothing is granted
    /// once `stop` is set.
    struct Grant {
        bool granted = false;
        std::uint64_t held = 0;
        bool alone = false;
    };
    Grant acquire(std::uint64_t bytes, bool alone, const std::atomic<bool>& stop);
    void release(std::uint64_t held);

    std::uint64_t total() const { return total_; }
    /// The bytes held at the moment (for tests).
    std::uint64_t inUse() const;

  private:
    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t used_ = 0;
    unsigned holders_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
    bool stopped_ = false;
};

}  // namespace zorvane::cli
