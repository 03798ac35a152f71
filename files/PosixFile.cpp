/*
 * Signal and path helpers for writing files on POSIX systems. resolveLinks walks a chain of
 * symbolic links one step at a time and uses folderOf to anchor relative targets.
 * ignoreFileSizeSignal changes signal handling for the whole process, at most once.
 */
#include "PosixFile.h"

#if !defined(_WIN32)

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace zorvane::files::posix {

void ignoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGXFSZ, &ignore, nullptr);
        }
    });
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool resolveLinks(const std::string& path, std::string& resolved) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = current;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
        // A completely filled buffer may hold a truncated target, so it counts as failure.
        if (n <= 0 || n >= ssize_t(sizeof target)) return false;
        std::string next(target, std::size_t(n));
        // A relative target counts from the link's own folder: /a/b pointing to c gives /a/c.
        if (next[0] != '/') next = folderOf(current) + '/' + next;
        current = next;
    }
    return false;
}

}  // namespace zorvane::files::posix

#endif
