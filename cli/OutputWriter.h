// Writing one input's output files so that a failure leaves nothing behind.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QString>

#include "ImageLayout.h"
#include "OutputPlan.h"
#include "Raster.h"

namespace zorvane::cli {

/// Writes one image to `path` in one go; false on any failure, with the reason in English in
/// `error` (possibly empty), and then `path` is as it was before.
using ImageWrite = std::function<bool(const std::filesystem::path& path, std::string& error)>;

/// Writes `image` as a 24-bit BMP file, atomically (the same writer as the window's save).
ImageWrite bmpWrite(const Raster& image);
/// Writes `image` as a PNG file (with its alpha channel when it has one), atomically.
ImageWrite pngWrite(QImage image);

/// Writes `image` in `format` (PNG, TIFF or WebP; `quality` for lossy WebP), atomically.
ImageWrite encodedWrite(ImageFormat format, files::OutputImage image, std::optional<int> quality);
/// The likely reason a write to `path` failed, for a writer that reports none.
std::string writeFailureReason(const std::filesystem::path& path);

/// Writes all of `files` or none: with one file it is written in place atomically; with
/// several each is first written under a temporary name beside its target, and only when all
/// of them were written are they renamed into place. When `stop` is set before that point,
/// nothing is put in place. Returns false with `error` (naming the file) on failure.
struct PendingFile {
    std::filesystem::path target;
    ImageWrite write;
};
bool writeAllOrNothing(const std::vector<PendingFile>& files, const std::atomic<bool>& stop,
                       std::string& error);

/// The path's own bytes, as the file calls take them (a Linux name need not be UTF-8).
QByteArray nativeBytes(const std::filesystem::path& path);
/// The path as a QString, for Qt calls that take no bytes (lossy for a name that is not UTF-8).
QString qtPath(const std::filesystem::path& path);

}  // namespace zorvane::cli
