/*
 * Builds cutout images and turns them into PNG data. A KeptMask marks the pixels of a key raster
 * that match one colour, and specifiedCutout uses it to choose which result pixels stay opaque and
 * which become transparent. cutoutImageOf instead wraps a finished raster without copying it.
 * savePng encodes through pngBytes and writes to the path exactly as given, so a caller wanting
 * the suffix applies pngFileName first.
 */
#include "CutExport.h"

#include <cstring>

#include <QBuffer>
#include <QFile>
#include <QImageWriter>

#include "NativeFile.h"

namespace zorvane::ui {

// One bit per pixel, row after row with no padding between rows: at width 10, pixel (3, 7) has
// index 73, which is bit 9 of word 1.
KeptMask::KeptMask(const Raster& key, Pixel match)
    : bits_((key.pixelCount() + 63) / 64, 0), width_(key.width()), height_(key.height()) {
    const Pixel m = match & kRgbMask;
    std::size_t i = 0;
    for (int y = 0; y < height_; ++y) {
        const Pixel* k = key.row(y);
        for (int x = 0; x < width_; ++x, ++i) {
            if ((k[x] & kRgbMask) == m) bits_[i / 64] |= std::uint64_t(1) << (i % 64);
        }
    }
}

QImage specifiedCutout(const QImage& result, const KeptMask& kept) {
    if (result.isNull()) return {};
    const QImage rgb = result.format() == QImage::Format_RGB32
                           ? result
                           : result.convertToFormat(QImage::Format_RGB32);
    QImage out(rgb.size(), QImage::Format_ARGB32);
    if (out.isNull()) return {};
    // A mask of another size is ignored, and the whole image comes out opaque.
    const bool masked = kept.width() == rgb.width() && kept.height() == rgb.height();
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            // Kept black becomes 0xFF000000, distinct from the fully transparent 0.
            o[x] = !masked || kept.kept(x, y) ? (in[x] | 0xFF000000u) : 0u;
        }
    }
    return out;
}

QImage cutoutImageOf(std::shared_ptr<const Raster> cutout) {
    if (!cutout || cutout->empty()) return {};
    // This heap-held reference keeps the pixels alive until the last QImage sharing them is gone.
    auto* owner = new std::shared_ptr<const Raster>(std::move(cutout));
    const Raster& r = **owner;
    return QImage(
        reinterpret_cast<const uchar*>(r.data()), r.width(), r.height(),
        qsizetype(r.width()) * qsizetype(sizeof(Pixel)), QImage::Format_ARGB32,
        [](void* p) { delete static_cast<std::shared_ptr<const Raster>*>(p); }, owner);
}

QByteArray pngBytes(const QImage& image) {
    if (image.isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return {};
    QImageWriter writer(&buffer, "png");
    // An alpha channel is written for every ARGB image, even one that happens to be all opaque,
    // so that the file's type does not depend on its content.
    const QImage argb = image.format() == QImage::Format_ARGB32
                            ? image
                            : image.convertToFormat(QImage::Format_ARGB32);
    if (!writer.write(argb)) return {};
    return bytes;
}

// "a.PNG" stays as it is; "a.jpg" becomes "a.jpg.png".
QString pngFileName(const QString& path) {
    if (path.size() >= 4 && path.right(4).compare(QLatin1String(".png"), Qt::CaseInsensitive) == 0)
        return path;
    return path + QLatin1String(".png");
}

bool savePng(const QImage& image, const QString& path) {
    if (path.isEmpty()) return false;
    // Encoding finishes in memory first, so a failure here returns before the target is touched.
    const QByteArray bytes = pngBytes(image);
    if (bytes.isEmpty()) return false;
    return files::detail::writeFileAtomically(
        QFile::encodeName(path), [&bytes](const files::detail::ByteSink& sink) {
            return sink(bytes.constData(), std::size_t(bytes.size()));
        });
}

}  // namespace zorvane::ui
