// Reading input image files and writing the result as a BMP file.
//
// The window program and the command-line tool call these; no function here shows a window.
// Every function is safe to call from several threads at once for different files.
#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "Raster.h"

namespace zorvane::files {

/// The message and title of the window program's file-missing box.
inline const QString kNotFoundMessage = QStringLiteral("ファイルが存在しません。");
inline const QString kReadErrorTitle = QStringLiteral("ファイルの読み込みエラー");

/// The three accepted type descriptions, in the order they are compared.
inline const QString kJpegDescription = QStringLiteral("JPEG イメージ");
inline const QString kGifDescription = QStringLiteral("GIF イメージ");
inline const QString kBitmapDescription = QStringLiteral("ビットマップ イメージ");

/// The messages of the other refusals (title kReadErrorTitle). A too-large picture's message
/// names its size: "画像が大きすぎて読み込めません（W×H）。".
inline const QString kDamagedMessage =
    QStringLiteral("画像ファイルが壊れているか、途中で切れています。");
inline const QString kUnsupportedMessage =
    QStringLiteral("この画像ファイルの形式には対応していません。");
inline const QString kUnreadableMessage = QStringLiteral("ファイルを読み込めません。");
inline const QString kEmptyFileMessage = QStringLiteral("ファイルが空です。");

enum class IntakeStatus {
    Loaded,       ///< `image` holds the decoded picture
    NotFound,     ///< no regular file at the path (missing, a folder, a pipe, a device)
    NotAccepted,  ///< the type description is none of the three: ignore without a message
    Undecodable,  ///< accepted by type but damaged, truncated, of other content, empty (then
                  ///< `message` is kEmptyFileMessage), or unreadable (no permission, an I/O
                  ///< error: then `message` is kUnreadableMessage)
    TooLarge,     ///< the picture's size is outside what memory or the data model allows
};

struct Intake {
    IntakeStatus status = IntakeStatus::NotFound;
    std::shared_ptr<const Raster> image;  ///< set only when Loaded; fourth byte 0xFF
    int width = 0;                        ///< the size the file claims, when it was read
    int height = 0;
    QString message;  ///< for the user, in Japanese; empty for Loaded and NotAccepted
    QString title;    ///< the message box title; empty for Loaded and NotAccepted
    QString reason;   ///< the same failure in English, for the command-line tool
};

/// A path as the file system's own bytes. A Linux file name need not be valid UTF-8, and such a
/// name does not survive the trip through QString (QFile::decodeName replaces the bad bytes
/// with U+FFFD, so the file can no longer be opened). The command-line tool passes its
/// arguments this way; the QString overloads encode with QFile::encodeName.
struct NativePath {
    QByteArray bytes;
};

/// The type description the system associates with the file's extension (never its content).
QString typeDescription(const QString& path);
QString typeDescription(const NativePath& path);

/// True when `description` is one of the three accepted texts, compared exactly.
bool isAcceptedDescription(const QString& description);

/// The window program's loading steps: existence, type description, decoding of BMP, JPEG or
/// GIF content (an animated GIF gives its first frame). Every decoded pixel is defined;
/// transparent pixels show the cleared work image's fill colour.
Intake loadPicture(const QString& path);
Intake loadPicture(const NativePath& path);

/// The command-line tool's reader: BMP, JPEG, GIF or PNG, recognised by content, whatever the
/// file's name. Same checks of existence, damage and size as loadPicture.
Intake decodeImageFile(const QString& path);
Intake decodeImageFile(const NativePath& path);

/// Writes `image` as a 24-bit BMP file to `path`, with ".bmp" appended unless the last four
/// characters of the path are ".bmp" in any case. Atomic: on any failure an existing file of
/// that name is left exactly as it was and no temporary file stays. A symbolic link at the path
/// stays a link; the file it points to gets the new content. An existing file this process may
/// not write (read-only) is not replaced. Returns true when written.
bool SavePicFile(const Raster& image, const QString& path);
bool SavePicFile(const Raster& image, const NativePath& path);

/// The path SavePicFile writes for `path`.
QString savedFileName(const QString& path);
NativePath savedFileName(const NativePath& path);

}  // namespace zorvane::files
