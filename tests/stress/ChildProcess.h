// Runs a piece of a test in a forked child, so that resource limits (address space, file size)
// and a crash stay inside it. The child reports through its exit status and a text it writes.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

namespace zorvane::test {

/// True in a build with AddressSanitizer, which reserves terabytes of shadow memory up front
/// and changes what memory figures mean.
inline bool sanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

/// True when an address-space limit would break the process itself rather than test it: the
/// sanitizers reserve terabytes of shadow memory up front, and valgrind lives in the same space.
inline bool addressSpaceLimitUnusable() {
    if (sanitizerBuild()) return true;
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return true;
#endif
    return false;
}

/// The resident memory the process has used at its peak so far, in bytes.
inline long long peakResidentBytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (long long)u.ru_maxrss * 1024;
}

/// The process's current address-space size in bytes (from /proc/self/statm).
inline long long addressSpaceBytes() {
    long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * sysconf(_SC_PAGESIZE);
}

struct ChildResult {
    bool exited = false;     ///< ended by exit(), not by a signal
    int status = -1;         ///< exit status, or the signal number when !exited
    long long peakRssBytes;  ///< the child's own peak resident memory
    std::string report;      ///< what the child wrote to its report
    std::string describe() const {
        return (exited ? "exit " : "signal ") + std::to_string(status) + ", report: " + report;
    }
};

/// Runs `body` in a child. `body` returns the exit status and may append text to its report.
inline ChildResult inChild(const std::function<int(std::string& report)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        int status = 99;
        try {
            status = body(report);
        } catch (...) {
            report += " [uncaught exception]";
            status = 98;
        }
        for (std::size_t done = 0; done < report.size();) {
            ssize_t n = write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        _exit(status);
    }
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.report.append(buf, std::size_t(n));
    }
    close(fds[0]);
    int st = 0;
    rusage u{};
    while (wait4(pid, &st, 0, &u) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
    r.peakRssBytes = (long long)u.ru_maxrss * 1024;
    return r;
}

/// Runs `body` in a child and returns the status it exited with, or -1 when it did not exit
/// (a signal ended it, or there was no child).
inline int exitStatusInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/// Lowers the soft address-space limit to `bytes` (the hard limit stays, so it can be raised
/// again). Returns false when the limit could not be set.
inline bool limitAddressSpace(long long bytes) {
    rlimit l{};
    if (getrlimit(RLIMIT_AS, &l) != 0) return false;
    l.rlim_cur = rlim_t(bytes);
    return setrlimit(RLIMIT_AS, &l) == 0;
}

inline bool unlimitAddressSpace() {
    rlimit l{};
    if (getrlimit(RLIMIT_AS, &l) != 0) return false;
    l.rlim_cur = l.rlim_max;
    return setrlimit(RLIMIT_AS, &l) == 0;
}

}  // namespace zorvane::test
