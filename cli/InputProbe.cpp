/*
 * Finds the width and height an image file claims from its first bytes. probeClaimedSize gets a
 * small block from readStart and passes it to probeBytes, which parses PNG and BMP headers itself
 * and leaves other data to QImageReader. A larger block is tried once if the first was full and
 * gave no size. A file that cannot be opened or understood ends as an unknown size, not as an
 * error.
 */
#include "InputProbe.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFile>
#endif

namespace zorvane::cli {

namespace {

/// Enough for the headers of the formats read here: a JPEG's frame header may follow large
/// metadata segments, so a missing answer from the first block is retried with more.
constexpr qint64 kFirstBlock = 4 * 1024;
constexpr qint64 kLargestBlock = 1024 * 1024;

#if !defined(_WIN32)
QByteArray readStart(const std::filesystem::path& path, qint64 bytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is checked
    // afterwards on the descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    QByteArray data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file shorter than `bytes` gives a shorter array, which probeClaimedSize takes as a
        // sign that there is no more to read.
        data.resize(qsizetype(std::min<qint64>(bytes, st.st_size)));
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, std::size_t(data.size() - done));
            if (n < 0 && errno == EINTR) continue;
            // End of file can come early if the file shrank after fstat; the truncate below drops
            // the unread tail.
            if (n <= 0) break;
            done += n;
        }
        data.truncate(done);
    }
    ::close(fd);
    return data;
}
#else
QByteArray readStart(const std::filesystem::path& path, qint64 bytes) {
    QFile file(QString::fromStdWString(path.wstring()));
    if (!file.open(QIODevice::ReadOnly) || file.isSequential()) return {};
    return file.read(bytes);
}
#endif

// The caller must have checked that at + 3 is inside the data. Going through unsigned char stops a
// byte such as 0xFF from sign-extending over the higher bytes.
std::uint32_t bigEndian32(const QByteArray& d, qsizetype at) {
    const auto b = [&](qsizetype i) {
        return std::uint32_t(static_cast<unsigned char>(d[at + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::int32_t littleEndian32(const QByteArray& d, qsizetype at) {
    const auto b = [&](qsizetype i) {
        return std::uint32_t(static_cast<unsigned char>(d[at + i]));
    };
    return std::int32_t(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
}

ClaimedSize probeBytes(const QByteArray& data) {
    ClaimedSize c;
    // The two commonest headers are read here directly, which is much cheaper than a reader.
    if (data.size() >= 24 && data.startsWith("\x89PNG\r\n\x1a\n") && data.mid(12, 4) == "IHDR") {
        // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts
        // at 16 and the height ends at 24, the size checked above.
        c.width = bigEndian32(data, 16);
        c.height = bigEndian32(data, 20);
        return c;
    }
    // Headers under 40 bytes lay out their size fields differently and are left to the reader.
    if (data.size() >= 26 && data.startsWith("BM") && littleEndian32(data, 14) >= 40) {
        c.width = std::abs(std::int64_t(littleEndian32(data, 18)));
        // A top-down BMP stores a negative height. Widening first matters because the lowest
        // 32-bit value has no 32-bit absolute value.
        c.height = std::abs(std::int64_t(littleEndian32(data, 22)));
        c.decodesInPlace = true;
        return c;
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return c;
    const QByteArray format = reader.format();
    c.width = size.width();
    c.height = size.height();
    c.decodesInPlace = format == "bmp" || format == "jpeg";
    return c;
}

}  // namespace

ClaimedSize probeClaimedSize(const std::filesystem::path& path) {
    QByteArray data = readStart(path, kFirstBlock);
    ClaimedSize c = probeBytes(data);
    // A 300-byte file is not read again, since the first block already held all of it.
    if (!c.known() && data.size() == kFirstBlock) c = probeBytes(readStart(path, kLargestBlock));
    return c;
}

}  // namespace zorvane::cli
