#include "NativeFile.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "PosixFile.h"
#endif

namespace zorvane::files::detail {

#if !defined(_WIN32)

namespace {

QByteArray errnoText(int err) { return QByteArray(std::strerror(err)); }

using posix::ignoreFileSizeSignal;
using posix::retry;

QByteArray randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray s(8, 'x');
    for (char& c : s) c = kDigits[rng() % (sizeof kDigits - 1)];
    return s;
}

bool writeAllTo(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = retry([&] { return ::write(fd, p, size); });
        if (n <= 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), error_(std::move(other.error_)) {
    other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        size_ = other.size_;
        error_ = std::move(other.error_);
        other.fd_ = -1;
    }
    return *this;
}

void InputFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

OpenResult InputFile::open(const QByteArray& path) {
    close();
    // Checked before opening so that a pipe or device is never opened at all; checked again on
    // the descriptor in case the name was replaced in between.
    if (!isRegularFile(path)) return OpenResult::NotRegular;
    const int fd = retry(
        [&] { return ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) {
        const int err = errno;
        error_ = errnoText(err);
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return OpenResult::NotRegular;
        return err == EACCES || err == EPERM ? OpenResult::Denied : OpenResult::Failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OpenResult::NotRegular;
    }
    fd_ = fd;
    size_ = std::uint64_t(st.st_size);
    return OpenResult::Opened;
}

namespace {

/// Calls `chunk(buffer, wanted, done)` (one read of at most `wanted` bytes into `buffer`, the
/// `done` bytes before it already read) until `n` bytes are in or the file ends. Returns the
/// bytes read, or -1 with `error` set.
template <typename Chunk>
std::int64_t readFully(void* out, std::size_t n, QByteArray& error, Chunk chunk) {
    char* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = retry([&] { return chunk(p + done, n - done, done); });
        if (got < 0) {
            error = errnoText(errno);
            return -1;
        }
        if (got == 0) break;
        done += std::size_t(got);
    }
    return std::int64_t(done);
}

}  // namespace

std::int64_t InputFile::read(void* out, std::size_t n) {
    return readFully(out, n, error_, [this](char* p, std::size_t want, std::size_t) {
        return ::read(fd_, p, want);
    });
}

std::int64_t InputFile::readAt(std::uint64_t offset, void* out, std::size_t n) {
    return readFully(out, n, error_, [this, offset](char* p, std::size_t want, std::size_t done) {
        return ::pread(fd_, p, want, off_t(offset + done));
    });
}

bool InputFile::seek(std::uint64_t offset) {
    if (::lseek(fd_, off_t(offset), SEEK_SET) == off_t(-1)) {
        error_ = errnoText(errno);
        return false;
    }
    return true;
}

namespace {
/// A name the system can take: not empty and without a NUL byte (which would cut it short, so
/// that another file would be opened).
bool isValidName(const QByteArray& path) { return !path.isEmpty() && !path.contains('\0'); }
}  // namespace

bool isRegularFile(const QByteArray& path) {
    struct stat st;
    return isValidName(path) && ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isLinkLoop(const QByteArray& path) {
    struct stat st;
    return isValidName(path) && ::stat(path.constData(), &st) != 0 && errno == ELOOP;
}

bool writeFileAtomically(const QByteArray& path,
                         const std::function<bool(const ByteSink&)>& produce) {
    ignoreFileSizeSignal();
    if (!isValidName(path) || path.endsWith('/')) return false;
    std::string resolved;
    if (!posix::resolveLinks(path.toStdString(), resolved)) return false;
    const QByteArray target = QByteArray::fromStdString(resolved);

    struct stat existing;
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) return false;
    // A file its owner made read-only is not replaced behind their back, although the folder
    // would allow it: writing into it would fail, and so does the save.
    if (exists && ::access(target.constData(), W_OK) != 0) return false;

    const QByteArray folder = QByteArray::fromStdString(posix::folderOf(resolved));
    // The temporary name must fit where the target's name just fits (255 bytes).
    const QByteArray tempStem =
        folder + "/." + QByteArray::fromStdString(posix::nameOf(resolved)).left(200) + ".";

    // An unnamed file first: should the process die while writing, nothing is left behind.
    // Not every file system offers one; a named temporary file is the fallback.
    QByteArray tempName;
    bool named = false;
    // Naming it afterwards goes through /proc, which a confined process may lack.
    const bool canNameUnnamed = ::access("/proc/self/fd", X_OK) == 0;
    int fd = -1;
    if (canNameUnnamed)
        fd = retry(
            [&] { return ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd < 0 && (!canNameUnnamed || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            tempName = tempStem + randomSuffix() + ".tmp";
            fd = retry([&] {
                return ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            });
            if (fd < 0 && errno != EEXIST) break;
        }
        named = fd >= 0;
    }
    if (fd < 0) return false;

    auto discard = [&] {
        ::close(fd);
        if (named) ::unlink(tempName.constData());
        return false;
    };

    if (exists) {
        // Keep the replaced file's permissions and, where allowed, its owner.
        if (::fchmod(fd, existing.st_mode & 07777) != 0) return discard();
        [[maybe_unused]] const int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
    }

    bool written = true;
    const ByteSink sink = [&](const void* data, std::size_t size) {
        written = written && writeAllTo(fd, data, size);
        return written;
    };
    if (!produce(sink) || !written) return discard();
    if (retry([&] { return ::fsync(fd); }) != 0) return discard();

    if (!named) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        for (int attempt = 0; attempt < 100 && !named; ++attempt) {
            tempName = tempStem + randomSuffix() + ".tmp";
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, tempName.constData(),
                         AT_SYMLINK_FOLLOW) == 0) {
                named = true;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (!named) return discard();
    }
    if (::close(fd) != 0) {
        ::unlink(tempName.constData());
        return false;
    }
    if (::rename(tempName.constData(), target.constData()) != 0) {
        ::unlink(tempName.constData());
        return false;
    }
    // Make the new name itself durable. The file is complete under its name either way, so a
    // folder that cannot be flushed does not make the save a failure.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

#else  // Windows: Qt's own file classes give the same guarantees there.

InputFile::~InputFile() { close(); }

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_), error_(std::move(other.error_)) {
    other.handle_ = nullptr;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        size_ = other.size_;
        error_ = std::move(other.error_);
        other.handle_ = nullptr;
    }
    return *this;
}

void InputFile::close() {
    delete static_cast<QFile*>(handle_);
    handle_ = nullptr;
}

OpenResult InputFile::open(const QByteArray& path) {
    close();
    if (!isRegularFile(path)) return OpenResult::NotRegular;
    auto* file = new QFile(QFile::decodeName(path));
    if (!file->open(QIODevice::ReadOnly)) {
        error_ = file->errorString().toUtf8();
        const bool denied = file->error() == QFileDevice::PermissionsError;
        delete file;
        return denied ? OpenResult::Denied : OpenResult::Failed;
    }
    handle_ = file;
    size_ = std::uint64_t(file->size());
    return OpenResult::Opened;
}

std::int64_t InputFile::read(void* out, std::size_t n) {
    auto* file = static_cast<QFile*>(handle_);
    const qint64 got = file->read(static_cast<char*>(out), qint64(n));
    if (got < 0) error_ = file->errorString().toUtf8();
    return got;
}

bool InputFile::seek(std::uint64_t offset) { return static_cast<QFile*>(handle_)->seek(offset); }

std::int64_t InputFile::readAt(std::uint64_t offset, void* out, std::size_t n) {
    auto* file = static_cast<QFile*>(handle_);
    const qint64 back = file->pos();
    if (!file->seek(qint64(offset))) return -1;
    const std::int64_t got = read(out, n);
    file->seek(back);
    return got;
}

bool isRegularFile(const QByteArray& path) {
    const QFileInfo info(QFile::decodeName(path));
    return !path.isEmpty() && info.exists() && info.isFile();
}

bool isLinkLoop(const QByteArray&) { return false; }  // not told apart on Windows

bool writeFileAtomically(const QByteArray& path,
                         const std::function<bool(const ByteSink&)>& produce) {
    const QFileInfo info(QFile::decodeName(path));
    if (info.exists() && !info.isFile()) return false;
    QSaveFile file(info.filePath());
    if (!file.open(QIODevice::WriteOnly)) return false;
    const ByteSink sink = [&](const void* data, std::size_t size) {
        return file.write(static_cast<const char*>(data), qint64(size)) == qint64(size);
    };
    if (!produce(sink)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

#endif

}  // namespace zorvane::files::detail
