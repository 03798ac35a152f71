// The few file-system operations the intake and the saving need, on native byte paths.
//
// Contract: nothing here ever opens a path that is not a regular file for reading (a named
// pipe or a device would block the reader or hand it endless data), and a write either
// replaces its target completely or leaves it as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <QByteArray>

namespace zorvane::files::detail {

enum class OpenResult {
    Opened,
    NotRegular,  ///< missing, a folder, a pipe, a device, a dangling link
    Denied,      ///< a regular file the process may not read
    Failed,      ///< another error (the text is in `error`)
};

/// A regular file opened for reading. Move-only; closes on destruction.
class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    /// Opens `path` when it is a regular file (following links), without blocking.
    OpenResult open(const QByteArray& path);

    /// The file's length when it was opened.
    std::uint64_t size() const { return size_; }
    /// Reads up to `n` bytes at the current position; returns the count read (less only at the
    /// end of the file) or -1 on an error.
    std::int64_t read(void* out, std::size_t n);
    /// Reads up to `n` bytes at `offset` without moving the read position; returns the count
    /// read (less only at the end of the file) or -1 on an error.
    std::int64_t readAt(std::uint64_t offset, void* out, std::size_t n);
    /// Moves the read position to `offset` from the start; false on an error.
    bool seek(std::uint64_t offset);

    /// The text of the last error (for the command-line tool's reason).
    const QByteArray& error() const { return error_; }

  private:
    void close();
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    std::uint64_t size_ = 0;
    QByteArray error_;
};

/// True when `path` names a regular file, following links.
bool isRegularFile(const QByteArray& path);

/// True when following the links at `path` never ends (ELOOP).
bool isLinkLoop(const QByteArray& path);

/// Receives the bytes of a file being written; returns false when they could not be stored.
using ByteSink = std::function<bool(const void* data, std::size_t size)>;

/// Writes a new file at `path` from what `produce` hands its sink, atomically: the content goes
/// to a temporary file in the target's folder, is flushed to disk, and only then replaces the
/// target. A symbolic link is followed, so the link stays and its target is replaced. An existing
/// target keeps its permission bits. On any failure (produce returns false, a write fails, the
/// target is a folder or other non-regular file, or a file this process may not write) the
/// target is untouched, the temporary file is
/// gone, and the result is false.
/// The first call ignores SIGXFSZ for the whole process when it still has its default action,
/// so that a file-size limit fails the write instead of ending the program.
bool writeFileAtomically(const QByteArray& path,
                         const std::function<bool(const ByteSink&)>& produce);

}  // namespace zorvane::files::detail
