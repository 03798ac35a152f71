// The POSIX pieces both atomic writers share, the window's save (writeFileAtomically) and the
// command-line tool's (StagedFile): byte paths split and resolved the same way, and the same
// answer to a file-size limit. Not on Windows.
#pragma once

#if !defined(_WIN32)

#include <cerrno>
#include <string>

namespace zorvane::files::posix {

/// Calls `f` again while it fails with EINTR (a call interrupted by a signal).
template <typename F>
auto retry(F f) {
    decltype(f()) r;
    do {
        r = f();
    } while (r == -1 && errno == EINTR);
    return r;
}

/// Past a file-size limit (ulimit -f) the kernel sends SIGXFSZ, whose default action ends the
/// process: the window program would vanish with the user's work, the command-line tool with
/// its batch. The first call ignores it, so that the write fails with EFBIG and is reported like
/// a full disk; a handler the program installed itself is left alone.
void ignoreFileSizeSignal();

/// The folder part of a byte path: "." without a slash, "/" for a name in the root.
std::string folderOf(const std::string& path);
/// The name part of a byte path, after its last slash.
std::string nameOf(const std::string& path);

/// Follows symbolic links at `path` to the name that is to be replaced. A dangling link gives the
/// name it points to (which the write then creates). False for a loop or too deep a chain.
bool resolveLinks(const std::string& path, std::string& resolved);

}  // namespace zorvane::files::posix

#endif
