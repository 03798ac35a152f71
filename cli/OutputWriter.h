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

/// Receives the bytes of a file being written; returns false when they could not be stored.
using ByteSink = std::function<bool(const void* data, std::size_t size)>;

/// Encodes one image file into a sink; false on any failure, with the reason in English in
/// `error` (possibly empty).
using ImageEncode = std::function<bool(const ByteSink& sink, std::string& error)>;
/// Writes one image to `path` in one go; false on any failure, with the reason in English in
/// `error` (possibly empty), and then `path` is as it was before. For writers that need a path.
using ImageWrite = std::function<bool(const std::filesystem::path& path, std::string& error)>;

/// Encodes `image` as a 24-bit BMP file (the same encoder as the window's save).
ImageEncode bmpWrite(const Raster& image);
/// Encodes `image` as a PNG file (with its alpha channel when it has one).
ImageEncode pngWrite(QImage image);

/// Encodes `image` in `format` (PNG, TIFF or WebP; `quality` for lossy WebP).
ImageEncode encodedWrite(ImageFormat format, files::OutputImage image, std::optional<int> quality);

/// Writes all of `files` or none. An encoded file is written to an unnamed file beside its
/// target (see StagedFile); only when all of them are complete and on disk is each given its
/// name and put in place, one after the other, so that a job never has more than one visible
/// temporary file. A writer that takes a path writes in place when it is alone, and otherwise
/// under a hidden name carrying the process id (".zorvane-PID-N-NAME", which a later run sweeps
/// should this one be killed) that is renamed at the end. When `stop` is set before that
/// point, nothing is put in place. Returns false with `error` (naming the file) on failure.
struct PendingFile {
    PendingFile(std::filesystem::path target, ImageEncode encode);
    PendingFile(std::filesystem::path target, ImageWrite write);
    std::filesystem::path target;
    ImageEncode encode;  ///< set for an encoder
    ImageWrite write;    ///< set for a writer that takes a path
};
bool writeAllOrNothing(const std::vector<PendingFile>& files, const std::atomic<bool>& stop,
                       std::string& error);

/// The path's own bytes, as the file calls take them (a Linux name need not be UTF-8).
QByteArray nativeBytes(const std::filesystem::path& path);
/// The path as a QString, for Qt calls that take no bytes (lossy for a name that is not UTF-8).
QString qtPath(const std::filesystem::path& path);

}  // namespace zorvane::cli
