#include <QFile>

#include "BmpCodec.h"
#include "ImageIntake.h"
#include "NativeFile.h"

namespace zorvane::files {

namespace {

bool endsWithBmp(const QByteArray& path) {
    // Byte-wise equals character-wise here: the bytes of ".bmp" never occur inside a
    // multi-byte character of UTF-8 (or of any other encoding a Linux file name uses).
    return path.size() >= 4 && path.right(4).compare(".bmp", Qt::CaseInsensitive) == 0;
}

}  // namespace

QString savedFileName(const QString& path) {
    if (path.size() >= 4 && path.right(4).compare(QLatin1String(".bmp"), Qt::CaseInsensitive) == 0)
        return path;
    return path + QLatin1String(".bmp");
}

NativePath savedFileName(const NativePath& path) {
    return endsWithBmp(path.bytes) ? path : NativePath{path.bytes + ".bmp"};
}

bool SavePicFile(const Raster& image, const NativePath& path) {
    if (image.empty() || path.bytes.isEmpty()) return false;
    const NativePath target = savedFileName(path);
    return detail::writeFileAtomically(target.bytes, [&image](const detail::ByteSink& sink) {
        return bmp::writeBmp24(image, sink);
    });
}

bool SavePicFile(const Raster& image, const QString& path) {
    return SavePicFile(image, NativePath{QFile::encodeName(path)});
}

}  // namespace zorvane::files
