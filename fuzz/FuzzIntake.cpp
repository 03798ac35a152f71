// Fuzz target: the intake's decoding of arbitrary bytes. The first input byte picks the file's
// name (x.bmp, x.jpg or x.gif, all three accepted by type) and, with its high bit, whether the
// command-line reader of every format keeps 16-bit samples; the rest is its content. Both the
// window program's loader and the command-line tool's reader must end in a picture of the size
// they claim with every pixel set, or in a refusal with a message; they must agree with each
// other on everything but PNG content, which only the command-line tool reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include "BmpCodec.h"
#include "FormatCodecs.h"
#include "FormatIntake.h"
#include "FuzzCheck.h"
#include "ImageIntake.h"

namespace {

using namespace zorvane;
using files::Intake;
using files::IntakeStatus;

QTemporaryDir* folder = nullptr;

// Pictures claiming more than this many pixels are left to the large-image tests: decoding a
// claim of 40000 x 40000 is allowed on a machine with room for it, but would take gigabytes per
// input here and drown the fuzzer. 16 Mi pixels (64 MB) is four times what a file may leave
// unstored, so that claims the data cannot fill are refused here too.
constexpr std::int64_t kMaxClaimedPixels = std::int64_t(1) << 24;

std::int64_t claimedPixels(const QByteArray& bytes) {
    std::int64_t most = 0;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QSize s = reader.size();
    if (s.isValid()) most = std::int64_t(s.width()) * s.height();
    files::bmp::Header h;
    files::bmp::parseHeader(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                            std::size_t(bytes.size()), h);
    if (h.width > 0 && h.height > 0) most = std::max(most, h.width * h.height);
    if (bytes.startsWith("GIF") && bytes.size() >= 10) {
        const auto u16 = [&](int at) {
            return int(std::uint8_t(bytes[at])) | (int(std::uint8_t(bytes[at + 1])) << 8);
        };
        most = std::max<std::int64_t>(most, std::int64_t(u16(6)) * u16(8));
    }
    int webpW = 0, webpH = 0;
    if (files::webpClaimedSize(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                               std::size_t(bytes.size()), webpW, webpH))
        most = std::max<std::int64_t>(most, std::int64_t(webpW) * webpH);
    return most;
}

const char* statusName(IntakeStatus s) {
    switch (s) {
        case IntakeStatus::Loaded:
            return "Loaded";
        case IntakeStatus::NotFound:
            return "NotFound";
        case IntakeStatus::NotAccepted:
            return "NotAccepted";
        case IntakeStatus::Undecodable:
            return "Undecodable";
        case IntakeStatus::TooLarge:
            return "TooLarge";
    }
    return "?";
}

// Sums every pixel and branches on the sum, so that valgrind (which runs the replay of every
// seed and finding) reports any pixel that was never written.
volatile std::uint64_t sink;

void checkOutcome(const Intake& r, const char* who) {
    // The file exists, is readable and has an accepted name: these three cannot happen.
    FUZZ_CHECK(r.status != IntakeStatus::NotFound && r.status != IntakeStatus::NotAccepted &&
                   r.message != files::kUnreadableMessage,
               "%s: status %s", who, statusName(r.status));
    if (r.status == IntakeStatus::Loaded) {
        FUZZ_CHECK(r.image != nullptr, "%s: loaded without an image", who);
        const Raster& img = *r.image;
        FUZZ_CHECK(!img.empty() && img.width() == r.width && img.height() == r.height,
                   "%s: image %dx%d, claimed %dx%d", who, img.width(), img.height(), r.width,
                   r.height);
        FUZZ_CHECK(r.message.isEmpty() && r.title.isEmpty(), "%s: a message for a load", who);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < img.pixelCount(); ++i) {
            Pixel p = img.data()[i];
            FUZZ_CHECK((p >> 24) == 0xFF, "%s: pixel %zu has fourth byte %02x", who, i, p >> 24);
            sum += p;
        }
        if (sum == 0x123456789ULL) sink = sum;
        sink = sink + 1;
        return;
    }
    FUZZ_CHECK(r.image == nullptr, "%s: refused (%s) but holds an image", who,
               statusName(r.status));
    FUZZ_CHECK(!r.message.isEmpty() && r.title == files::kReadErrorTitle && !r.reason.isEmpty(),
               "%s: refusal %s without its message, title or reason", who, statusName(r.status));
    if (r.status == IntakeStatus::TooLarge) {
        FUZZ_CHECK(r.message.contains(QString::number(r.width)) &&
                       r.message.contains(QString::number(r.height)),
                   "%s: too-large message does not name %dx%d", who, r.width, r.height);
    }
}

bool samePixels(const Intake& a, const Intake& b) {
    if (!a.image || !b.image) return a.image == b.image;
    return sameRgb(*a.image, *b.image);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    folder = new QTemporaryDir(QDir::tempPath() + "/zorvane-fuzz-XXXXXX");
    // Removed at exit, but the object itself stays: destroying it among the static objects at
    // exit makes LeakSanitizer's own end-of-process check crash.
    std::atexit([] { folder->remove(); });
    if (!folder->isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kNames[] = {"x.bmp", "x.jpg", "x.gif"};
    const QString path = folder->filePath(kNames[data[0] % 3]);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (claimedPixels(bytes) > kMaxClaimedPixels) return 0;
    {
        QFile f(path);
        FUZZ_CHECK(
            f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size(),
            "cannot write the input file");
    }

    const Intake window = files::loadPicture(path);
    checkOutcome(window, "loadPicture");
    const Intake cli = files::decodeImageFile(path);
    checkOutcome(cli, "decodeImageFile");

    const bool png = bytes.startsWith("\x89PNG\r\n\x1A\n");
    if (!png) {
        FUZZ_CHECK(window.status == cli.status, "loadPicture %s, decodeImageFile %s",
                   statusName(window.status), statusName(cli.status));
        FUZZ_CHECK(samePixels(window, cli), "the two readers decode different pixels");
    } else {
        FUZZ_CHECK(window.status == IntakeStatus::Undecodable, "PNG content loaded by the window");
    }
    // The reader of every format the tool takes (PNG at 16 bits, TIFF, WebP, JPEG metadata).
    files::ImageExtras extras;
    const Intake all = files::decodeCliPicture(files::NativePath{QFile::encodeName(path)},
                                               (data[0] & 0x80) != 0, extras);
    checkOutcome(all, "decodeCliPicture");
    if (all.status == IntakeStatus::Loaded && extras.deep) {
        FUZZ_CHECK(extras.deep->width == all.width && extras.deep->height == all.height &&
                       extras.deep->samples.size() ==
                           std::size_t(all.width) * std::size_t(all.height) * 3,
                   "the 16-bit copy is not the picture's size");
        std::uint64_t sum = 0;
        for (std::uint16_t v : extras.deep->samples) sum += v;
        if (sum == 0x123456789ULL) sink = sum;
    }
    QFile::remove(path);
    return 0;
}
