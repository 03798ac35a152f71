#include "ImageIntake.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <QFile>
#include <QIODevice>
#include <QImage>
#include <QImageReader>
#include <QMimeDatabase>
#include <QStringList>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "BmpCodec.h"
#include "DataCoverage.h"
#include "FormatCodecs.h"
#include "IntakeResults.h"
#include "NativeFile.h"
#include "WorkImage.h"

namespace zorvane::files {

namespace {

enum class Content { Bmp, Jpeg, Gif, Png, Other };

Content sniff(const QByteArray& head) {
    const auto starts = [&](const char* magic, qsizetype n) {
        return head.size() >= n && std::memcmp(head.constData(), magic, std::size_t(n)) == 0;
    };
    if (starts("BM", 2)) return Content::Bmp;
    if (starts("\xFF\xD8\xFF", 3)) return Content::Jpeg;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return Content::Gif;
    if (starts("\x89PNG\r\n\x1A\n", 8)) return Content::Png;
    return Content::Other;
}

using detail::loaded;
using detail::refusal;
using detail::tooLarge;

Intake notFound() { return refusal(IntakeStatus::NotFound, kNotFoundMessage, "no such file"); }

/// Not found, with the reason in English when the path is a loop of symbolic links.
Intake notFoundAt(const QByteArray& path) {
    Intake r = notFound();
    if (detail::isLinkLoop(path)) r.reason = QStringLiteral("a loop of symbolic links");
    return r;
}

Intake damaged(const QString& detail = {}) {
    return refusal(IntakeStatus::Undecodable, kDamagedMessage,
                   detail.isEmpty()
                       ? QStringLiteral("damaged or truncated image data")
                       : QStringLiteral("damaged or truncated image data (%1)").arg(detail));
}

Intake unsupported(bool withPng) {
    return refusal(IntakeStatus::Undecodable, kUnsupportedMessage,
                   withPng ? QStringLiteral("not a BMP, JPEG, GIF or PNG image")
                           : QStringLiteral("not a BMP, JPEG or GIF image"));
}

Intake unreadable(const detail::InputFile& file) {
    return refusal(IntakeStatus::Undecodable, kUnreadableMessage,
                   QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(file.error())));
}

/// A fresh raster for a decoder to fill. A large one is asked to be backed by huge pages:
/// first touching 96 MB page by page costs more than decoding a BMP into it.
Raster pixelBlock(int width, int height) {
    Raster r = Raster::uninitialized(width, height);
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(r.data());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + r.byteCount()) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    return r;
}

/// One stretch of the stream a Qt reader is given: `length` bytes of the file from `fileAt`, or,
/// when `length` is 0, bytes of our own.
struct Piece {
    std::uint64_t fileAt = 0;
    std::uint64_t length = 0;
    QByteArray own;
};

/// A read-only device over an opened file, or over a stream spliced from pieces of it, that
/// notes when a decoder asked for data after the last byte: a decoder that is still hungry at the
/// end of the file met a truncated stream. (Qt's JPEG and GIF readers fill in the rest and report
/// success.)
class TrackedFile final : public QIODevice {
  public:
    /// Without pieces the stream is the whole file.
    TrackedFile(detail::InputFile& file, std::vector<Piece> pieces)
        : file_(file), pieces_(std::move(pieces)) {
        if (pieces_.empty()) pieces_.push_back({0, file.size(), {}});
        for (const Piece& piece : pieces_)
            size_ += piece.length ? piece.length : std::uint64_t(piece.own.size());
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return qint64(size_); }
    bool askedPastEnd() const { return askedPastEnd_; }
    bool failed() const { return failed_; }
    void resetTracking() { askedPastEnd_ = false; }

  protected:
    qint64 readData(char* out, qint64 maxSize) override {
        std::uint64_t at = std::uint64_t(pos()), start = 0;
        qint64 done = 0;
        for (const Piece& piece : pieces_) {
            if (done == maxSize) break;
            const std::uint64_t length =
                piece.length ? piece.length : std::uint64_t(piece.own.size());
            if (at >= start + length) {
                start += length;
                continue;
            }
            const std::uint64_t offset = at - start;
            const std::size_t n = std::size_t(
                std::min<std::uint64_t>(length - offset, std::uint64_t(maxSize - done)));
            if (piece.length) {
                const std::int64_t got = file_.readAt(piece.fileAt + offset, out + done, n);
                if (got < 0) {
                    failed_ = true;
                    return -1;
                }
                done += got;
                at += std::uint64_t(got);
                if (std::size_t(got) < n) break;  // the file is shorter than when it was measured
            } else {
                std::memcpy(out + done, piece.own.constData() + offset, n);
                done += qint64(n);
                at += n;
            }
            start += length;
        }
        if (maxSize > 0 && done == 0) askedPastEnd_ = true;
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    detail::InputFile& file_;
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
    bool askedPastEnd_ = false;
    bool failed_ = false;
};

/// Collects the warnings Qt's decoders print on this thread while it lives (libjpeg reports
/// corrupt data only as a warning). Other threads' messages pass through untouched.
class WarningCapture {
  public:
    WarningCapture() : outer_(current) {
        static std::once_flag installed;
        std::call_once(installed, [] { previous = qInstallMessageHandler(&handle); });
        current = &warnings_;
    }
    ~WarningCapture() { current = outer_; }
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;
    const QStringList& warnings() const { return warnings_; }

  private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (current && type == QtWarningMsg) {
            current->append(text);
            return;
        }
        if (previous) previous(type, context, text);
    }
    static inline thread_local QStringList* current = nullptr;
    static inline QtMessageHandler previous = nullptr;
    QStringList warnings_;
    QStringList* outer_;
};

/// The decoded picture as a raster, transparent parts composed over the cleared work image's
/// fill colour: what a picture box shows through them.
Raster toRaster(const QImage& decoded) {
    const bool hasAlpha = decoded.hasAlphaChannel();
    const QImage image =
        decoded.convertToFormat(hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Qt answers a failed allocation with a null image, which must not pass for a 0 x 0 picture.
    if (image.isNull() && !decoded.isNull()) throw std::bad_alloc();
    Raster out = Raster::uninitialized(image.width(), image.height());
    const unsigned fr = redOf(kFillColour), fg = greenOf(kFillColour), fb = blueOf(kFillColour);
    for (int y = 0; y < image.height(); ++y) {
        const auto* src = reinterpret_cast<const Pixel*>(image.constScanLine(y));
        Pixel* dst = out.row(y);
        if (!hasAlpha) {
            for (int x = 0; x < image.width(); ++x) dst[x] = src[x] | 0xFF000000u;
            continue;
        }
        for (int x = 0; x < image.width(); ++x) {
            const Pixel p = src[x];
            const unsigned a = p >> 24;
            const auto mix = [a](unsigned c, unsigned f) {
                return (c * a + f * (255 - a) + 127) / 255;
            };
            dst[x] = a == 255 ? (p | 0xFF000000u)
                              : makePixel(mix(redOf(p), fr), mix(greenOf(p), fg),
                                          mix(blueOf(p), fb), 0xFF);
        }
    }
    return out;
}

/// The frame size in a JPEG stream's start-of-frame segment (looked for in the first 64 KB), or
/// an invalid size. libjpeg refuses a frame of more than 65500 pixels a side before Qt can
/// report its size, so the size a refusal names is read here.
QSize jpegFrameSize(detail::InputFile& file) {
    QByteArray b(qsizetype(std::min<std::uint64_t>(file.size(), 64 * 1024)), '\0');
    const std::int64_t got = file.readAt(0, b.data(), std::size_t(b.size()));
    if (got <= 0) return {};
    b.truncate(qsizetype(got));
    const auto at = [&b](qsizetype i) { return unsigned(std::uint8_t(b[i])); };
    qsizetype i = 2;  // after the start-of-image marker
    while (i + 4 <= b.size()) {
        if (at(i) != 0xFF) return {};
        const unsigned marker = at(i + 1);
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;  // markers without a length
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return {};  // end of image, start of scan
        const qsizetype length = qsizetype((at(i + 2) << 8) | at(i + 3));
        if (length < 2) return {};
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            if (i + 9 > b.size()) return {};
            return QSize(int((at(i + 7) << 8) | at(i + 8)), int((at(i + 5) << 8) | at(i + 6)));
        }
        i += 2 + length;
    }
    return {};
}

/// Decodes `file`, or the stream `pieces` splice from it, with Qt's reader for `format` only.
Intake decodeWithQt(detail::InputFile& file, const char* format, std::vector<Piece> pieces = {}) {
    TrackedFile device(file, std::move(pieces));
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QImageReader reader(&device, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(false);  // the platform's loader shows the stored orientation

    const QSize claimed = reader.size();
    if (!claimed.isValid() || claimed.isEmpty()) {
        const QSize frame = std::strcmp(format, "jpeg") == 0 ? jpegFrameSize(file) : QSize();
        if (frame.isValid() && !frame.isEmpty() && !pictureSizeAllowed(frame.width(), frame.height()))
            return tooLarge(frame.width(), frame.height());
        return damaged(reader.errorString());
    }
    if (!pictureSizeAllowed(claimed.width(), claimed.height()))
        return tooLarge(claimed.width(), claimed.height());
    // Qt refuses anything above 128 MB by default; the size was checked above, so allow what
    // this picture needs in any pixel format of up to 8 bytes.
    const std::int64_t megabytes = std::int64_t(claimed.width()) * claimed.height() * 8 / (1 << 20);
    reader.setAllocationLimit(int(std::min<std::int64_t>(megabytes + 64, INT32_MAX)));

    try {
        // A JPEG decodes straight into the raster when Qt would pick our layout anyway.
        Raster direct;
        QImage image;
        if (reader.imageFormat() == QImage::Format_RGB32) {
            direct = pixelBlock(claimed.width(), claimed.height());
            image = QImage(reinterpret_cast<uchar*>(direct.data()), direct.width(), direct.height(),
                           qsizetype(direct.width()) * 4, QImage::Format_RGB32);
        } else if (reader.imageFormat() != QImage::Format_Invalid) {
            // A Qt reader that stops early leaves the rest of the image as the allocator left
            // it; the readers reuse an image of the right size and format, so hand them one
            // that is already set (colour index 0, or transparent).
            image = QImage(claimed, reader.imageFormat());
            if (image.isNull()) throw std::bad_alloc();
            image.fill(0);
        }
        device.resetTracking();  // measuring the size may have scanned the whole file
        WarningCapture capture;
        const bool read = reader.read(&image);
        if (device.failed()) return unreadable(file);
        if (!read || image.isNull()) return damaged(reader.errorString());
        if (device.askedPastEnd()) return damaged(QStringLiteral("the data ends early"));
        if (!capture.warnings().isEmpty()) return damaged(capture.warnings().constFirst());
        if (!pictureSizeAllowed(image.width(), image.height()))
            return tooLarge(image.width(), image.height());
        if (!direct.empty() && image.constBits() == reinterpret_cast<const uchar*>(direct.data()) &&
            image.format() == QImage::Format_RGB32) {
            image = QImage();
            return loaded(std::move(direct));
        }
        direct = Raster();
        return loaded(toRaster(image));
    } catch (const std::bad_alloc&) {
        return tooLarge(claimed.width(), claimed.height());
    }
}

Intake decodeBmp(detail::InputFile& file, const QByteArray& prefix) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(prefix.constData());
    bmp::Header header;
    switch (bmp::parseHeader(bytes, std::size_t(prefix.size()), header)) {
        case bmp::ParseResult::Ok:
            break;
        case bmp::ParseResult::Unsupported:
            return refusal(IntakeStatus::Undecodable, kUnsupportedMessage,
                           QStringLiteral("a BMP layout that is not supported"));
        case bmp::ParseResult::NotBmp:
        case bmp::ParseResult::Damaged:
            return damaged(QStringLiteral("bad BMP header"));
    }
    if (!pictureSizeAllowed(header.width, header.height)) return tooLarge(header.width, header.height);
    if (bmp::isUncompressed(header)) {
        // Refused before any pixel memory is taken.
        const std::uint64_t needed =
            std::uint64_t(header.dataOffset) +
            bmp::rowBytes(header.width, header.bitCount) * std::uint64_t(header.height);
        if (file.size() < needed) return damaged(QStringLiteral("the data ends early"));
    } else {
        // Run-length data is walked once without pixel memory: a stream cut short, or one whose
        // early end marker leaves most of a huge claimed picture unstored, is refused before
        // the picture is allocated. Runs, row ends and moves count as stored: a solid picture
        // legitimately takes 2 bytes per 255 pixels, a move 4 bytes per 255 rows.
        std::uint64_t at = header.dataOffset;
        bool failed = false;
        const bmp::ByteSource source = [&](void* out, std::size_t n) {
            const std::int64_t got = file.readAt(at, out, n);
            failed = failed || got < 0;
            if (got > 0) at += std::uint64_t(got);
            return got;
        };
        const bmp::RunLengthExtent extent = bmp::measureRunLength(header, source);
        if (failed) return unreadable(file);
        if (!extent.complete) return damaged(QStringLiteral("the data ends early"));
        const std::uint64_t pixels = std::uint64_t(header.width) * std::uint64_t(header.height);
        if (pixels - extent.pixelsReached > coverage::kMaxUnstoredPixels) {
            return damaged(QStringLiteral("the data fills %1 of the picture's %2 pixels")
                               .arg(extent.pixelsReached)
                               .arg(pixels));
        }
    }
    try {
        Raster raster = pixelBlock(int(header.width), int(header.height));
        const std::vector<Pixel> palette =
            bmp::readPalette(header, bytes, std::size_t(prefix.size()));
        if (!file.seek(header.dataOffset)) return unreadable(file);
        bool failed = false;
        const bmp::ByteSource source = [&](void* out, std::size_t n) {
            const std::int64_t got = file.read(out, n);
            failed = failed || got < 0;
            return got;
        };
        const bool read = bmp::readPixels(header, palette, source, raster);
        if (failed) return unreadable(file);
        if (!read) return damaged(QStringLiteral("the data ends early"));
        return loaded(std::move(raster));
    } catch (const std::bad_alloc&) {
        return tooLarge(header.width, header.height);
    }
}

/// True when a JPEG stream has a scan but no end-of-image marker after it: the file was cut
/// short. libjpeg would fill the missing rows and warn, which refuses the file too, but only
/// after the whole claimed picture was allocated and written: a few hundred bytes claiming
/// 20000 x 20000 pixels took 1.5 GB. Inside the entropy-coded data a 0xFF byte is always
/// followed by 0x00 or a restart marker, so 0xFF 0xD9 there is the real end.
bool jpegCutShort(detail::InputFile& file) {
    const std::uint64_t size = file.size();
    const auto byteAt = [&file](std::uint64_t at, std::uint8_t& out) {
        return file.readAt(at, &out, 1) == 1;
    };
    // Walk the segments before the first scan; a thumbnail inside them has its own end marker.
    std::uint64_t at = 2;
    std::uint8_t b0 = 0, b1 = 0, hi = 0, lo = 0;
    for (;;) {
        if (!byteAt(at, b0) || !byteAt(at + 1, b1) || b0 != 0xFF) return false;  // Qt decides
        if (b1 == 0xFF) {
            ++at;
            continue;
        }
        if (b1 == 0xD9) return false;
        if (!byteAt(at + 2, hi) || !byteAt(at + 3, lo)) return false;
        at += 2 + ((std::uint64_t(hi) << 8) | lo);
        if (b1 == 0xDA) break;  // start of scan: its entropy-coded data follows
    }
    QByteArray block(qsizetype(1) << 20, '\0');
    bool lastWasFF = false;
    while (at < size) {
        const std::int64_t got = file.readAt(at, block.data(), std::size_t(block.size()));
        if (got <= 0) return false;
        const auto* p = reinterpret_cast<const std::uint8_t*>(block.constData());
        if (lastWasFF && p[0] == 0xD9) return false;
        for (std::int64_t i = 0; i + 1 < got; ++i) {
            if (p[i] == 0xFF && p[i + 1] == 0xD9) return false;
        }
        lastWasFF = p[got - 1] == 0xFF;
        at += std::uint64_t(got);
    }
    return true;
}

/// Where a GIF stream's first frame is, found by walking the blocks before it the way Qt's GIF
/// reader does, so that both agree on which frame comes first.
struct GifFirstFrame {
    enum class Found { Frame, NoFrame, TooManyBlocks } found = Found::NoFrame;
    std::uint64_t globalTableEnd = 13;  // where the blocks after the screen descriptor start
    std::uint64_t descriptorAt = 0;     // the image descriptor's introducer
    std::uint8_t screen[7] = {};        // the logical screen descriptor
    std::uint8_t descriptor[10] = {};   // the image descriptor, introducer included
    bool outsideScreen() const {
        const unsigned screenW = screen[0] | (screen[1] << 8),
                       screenH = screen[2] | (screen[3] << 8);
        const unsigned left = descriptor[1] | (descriptor[2] << 8),
                       top = descriptor[3] | (descriptor[4] << 8);
        const unsigned w = descriptor[5] | (descriptor[6] << 8),
                       h = descriptor[7] | (descriptor[8] << 8);
        return left + w > screenW || top + h > screenH;
    }
    std::uint64_t framePixels() const {
        return std::uint64_t(descriptor[5] | (descriptor[6] << 8)) *
               std::uint64_t(descriptor[7] | (descriptor[8] << 8));
    }
    bool hasLocalTable() const { return (descriptor[9] & 0x80) != 0; }
    std::uint64_t localTableBytes() const {
        return hasLocalTable() ? 3u << ((descriptor[9] & 7) + 1) : 0;
    }
};

GifFirstFrame findGifFirstFrame(detail::InputFile& file) {
    GifFirstFrame first;
    std::uint8_t b = 0;
    const auto byteAt = [&file, &b](std::uint64_t at) { return file.readAt(at, &b, 1) == 1; };
    if (file.readAt(6, first.screen, 7) != 7) return first;
    if (first.screen[4] & 0x80) first.globalTableEnd += 3u << ((first.screen[4] & 7) + 1);
    std::uint64_t at = first.globalTableEnd;
    for (int blocks = 0; blocks < 100000; ++blocks) {
        if (!byteAt(at)) return first;
        if (b == 0x2C) {
            if (file.readAt(at, first.descriptor, 10) != 10) return first;
            first.descriptorAt = at;
            first.found = GifFirstFrame::Found::Frame;
            return first;
        }
        if (b != 0x21 || !byteAt(at + 1)) return first;  // the trailer, or damage Qt reports
        at += 2;
        // Qt reads the first sub-block of a control or application extension whole even when
        // its size is 0, and only then looks for the terminator.
        if ((b == 0xF9 || b == 0xFF) && byteAt(at)) at += 1 + b;
        while (byteAt(at) && b != 0) at += 1 + b;
        at += 1;
    }
    first.found = GifFirstFrame::Found::TooManyBlocks;
    return first;
}

/// The stream to give Qt's GIF reader for a file whose first frame has a colour table of its
/// own: that table becomes the global one and the frame keeps none. Qt clears the screen around
/// a first frame that does not cover it, and so every pixel the frame's data does not reach, with
/// the transparent colour or else the background entry, and looks that colour up in the frame's
/// table before reading the table: from memory it never set. A global table is read before the
/// frame starts. So the screen shows the transparent colour, or else the background entry of the
/// frame's table (also when the file has no global table). Only the first frame is decoded, so
/// the global table it replaces is not missed. Empty when the local table is cut short.
std::vector<Piece> gifWithLocalTableAsGlobal(detail::InputFile& file, const GifFirstFrame& first) {
    const std::uint64_t tableAt = first.descriptorAt + 10, tableBytes = first.localTableBytes();
    QByteArray table(qsizetype(tableBytes), '\0');
    if (file.readAt(tableAt, table.data(), std::size_t(tableBytes)) != std::int64_t(tableBytes))
        return {};
    QByteArray head("GIF89a");
    if (file.readAt(0, head.data(), 6) != 6) return {};
    head.append(reinterpret_cast<const char*>(first.screen), 7);
    head[10] = char(0x80 | (first.screen[4] & 0x70) | (first.descriptor[9] & 7));
    head.append(table);
    QByteArray descriptor(reinterpret_cast<const char*>(first.descriptor), 10);
    descriptor[9] = char(first.descriptor[9] & 0x40);  // interlace kept, local table gone
    const std::uint64_t restAt = tableAt + tableBytes;
    std::vector<Piece> pieces;
    pieces.push_back({0, 0, head});
    if (first.descriptorAt > first.globalTableEnd)
        pieces.push_back({first.globalTableEnd, first.descriptorAt - first.globalTableEnd, {}});
    pieces.push_back({0, 0, descriptor});
    if (file.size() > restAt) pieces.push_back({restAt, file.size() - restAt, {}});
    return pieces;
}

Intake decodeRegularFile(const QByteArray& path, bool withPng) {
    detail::InputFile file;
    switch (file.open(path)) {
        case detail::OpenResult::Opened:
            break;
        case detail::OpenResult::NotRegular:
            return notFoundAt(path);
        case detail::OpenResult::Denied:
        case detail::OpenResult::Failed:
            return unreadable(file);
    }

    QByteArray head(qsizetype(std::min<std::uint64_t>(file.size(), bmp::kMaxPrefixBytes)), '\0');
    const std::int64_t got = file.read(head.data(), std::size_t(head.size()));
    if (got < 0) return unreadable(file);
    head.truncate(qsizetype(got));

    if (file.size() == 0) {
        return refusal(IntakeStatus::Undecodable, kEmptyFileMessage,
                       QStringLiteral("the file is empty"));
    }
    const Content content = sniff(head);
    if (content == Content::Bmp) return decodeBmp(file, head);
    const char* format = content == Content::Jpeg             ? "jpeg"
                         : content == Content::Gif            ? "gif"
                         : content == Content::Png && withPng ? "png"
                                                              : nullptr;
    if (!format) return unsupported(withPng);
    if (content == Content::Jpeg && jpegCutShort(file))
        return damaged(QStringLiteral("the data ends early"));
    coverage::Verdict shortfall;
    if (content == Content::Jpeg) shortfall = coverage::checkJpeg(file);
    if (content == Content::Png) shortfall = coverage::checkPng(file);
    if (shortfall.kind == coverage::Verdict::Kind::Unsupported)
        return refusal(IntakeStatus::Undecodable, kUnsupportedMessage, shortfall.detail);
    if (shortfall.kind == coverage::Verdict::Kind::Damaged) {
        // Refused before the decoder allocates the picture; a size beyond the limits is the
        // more useful answer.
        const std::int64_t w = shortfall.width, h = shortfall.height;
        if (w > 0 && h > 0 && !pictureSizeAllowed(w, h)) return tooLarge(w, h);
        return damaged(shortfall.detail);
    }
    if (content == Content::Gif && head.size() >= 10) {
        // Qt reports the first frame's size but allocates the whole logical screen.
        const auto u16 = [&](int at) {
            return int(std::uint8_t(head[at])) | (int(std::uint8_t(head[at + 1])) << 8);
        };
        const int w = u16(6), h = u16(8);
        if (w > 0 && h > 0 && !pictureSizeAllowed(w, h)) return tooLarge(w, h);
        const GifFirstFrame first = findGifFirstFrame(file);
        if (first.found == GifFirstFrame::Found::TooManyBlocks)
            return damaged(QStringLiteral("too many blocks before the first frame"));
        if (first.found == GifFirstFrame::Found::Frame) {
            // A frame reaching beyond its screen is a damaged file.
            if (first.outsideScreen())
                return damaged(QStringLiteral("the first frame lies outside the picture"));
            // Qt's reader would show a frame whose data holds nothing (or a code size no
            // encoder writes) as its pre-filled picture.
            const coverage::Verdict frameData =
                coverage::checkGifFrame(file, first.descriptorAt + 10 + first.localTableBytes(),
                                        first.framePixels(), std::uint64_t(w) * std::uint64_t(h));
            if (frameData.kind != coverage::Verdict::Kind::Fine) return damaged(frameData.detail);
            if (first.hasLocalTable()) {
                std::vector<Piece> pieces = gifWithLocalTableAsGlobal(file, first);
                if (pieces.empty()) return damaged(QStringLiteral("the data ends early"));
                return decodeWithQt(file, format, std::move(pieces));
            }
        }
    }

    return decodeWithQt(file, format);
}

QString describe(const QString& fileName) {
    static const QMimeDatabase database;  // thread-safe: QMimeDatabase locks internally
    const QMimeType type = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    const QString name = type.name();
    if (name == QLatin1String("image/jpeg")) return kJpegDescription;
    if (name == QLatin1String("image/gif")) return kGifDescription;
    if (name == QLatin1String("image/bmp")) return kBitmapDescription;
    return type.comment();
}

}  // namespace

QString typeDescription(const QString& path) { return describe(path); }

QString typeDescription(const NativePath& path) {
    // Only the extension matters; bytes that are not UTF-8 cannot form one of ours anyway.
    return describe(QFile::decodeName(path.bytes));
}

bool isAcceptedDescription(const QString& description) {
    for (const QString* accepted : {&kJpegDescription, &kGifDescription, &kBitmapDescription}) {
        if (description == *accepted) return true;
    }
    return false;
}

Intake loadPicture(const NativePath& path) {
    if (!detail::isRegularFile(path.bytes)) return notFoundAt(path.bytes);
    if (!isAcceptedDescription(typeDescription(path))) {
        Intake r;
        r.status = IntakeStatus::NotAccepted;
        r.reason = QStringLiteral("not a JPEG, GIF or bitmap file by its name");
        return r;
    }
    return decodeRegularFile(path.bytes, /*withPng=*/false);
}

Intake loadPicture(const QString& path) { return loadPicture(NativePath{QFile::encodeName(path)}); }

Intake decodeImageFile(const NativePath& path) {
    return decodeRegularFile(path.bytes, /*withPng=*/true);
}

Intake decodeImageFile(const QString& path) {
    return decodeImageFile(NativePath{QFile::encodeName(path)});
}

}  // namespace zorvane::files
