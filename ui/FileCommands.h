// The decisions behind the main window's three file commands, callable without any window:
// what each dialog is opened with, and when a save must ask before replacing a file.
#pragma once

#include <QString>

#include "UiPrompts.h"

namespace zorvane::ui {

/// The two kinds of input an open dialog is for; the texts are also its title's first part.
inline const QString kCharacterKind = QStringLiteral("キャラクター");
inline const QString kBackgroundKind = QStringLiteral("背景");

inline const QString kOpenTitleSuffix = QStringLiteral("画像ファイルを開く");
inline const QString kSaveTitle = QStringLiteral("抜き出した画像ファイルの保存");
inline const QString kSaveFailedMessage = QStringLiteral("保存に失敗しました。");
inline const QString kSaveFailedTitle = QStringLiteral("ファイル保存の失敗");

/// The memory the two dialogs share while the program runs. DlgFileName: the path the latest
/// dialog returned ("" after a cancel). DlgLastPath: the path the latest confirmed dialog
/// returned, a full file path, or "" before the first one.
struct DialogMemory {
    QString DlgFileName;
    QString DlgLastPath;
};

/// The folder a dialog starts in: the folder of `lastPath` when there is one, else
/// `programFolder`.
QString initialFolder(const QString& lastPath, const QString& programFolder);

/// The open dialog for `kind`: the three types (bitmap first), only existing files, starting in
/// the folder of the last confirmed file with no file name proposed.
FileDialogRequest openRequest(const QString& kind, const DialogMemory& memory,
                              const QString& programFolder);

/// The save dialog: the bitmap and all-files types, DlgFileName proposed.
FileDialogRequest saveRequest(const DialogMemory& memory, const QString& programFolder);

/// The question to ask before a save when the file actually written is not the one the dialog
/// confirmed (".bmp" is appended) and a file of that final name already exists; empty when no
/// question is due. The dialog asked only about the name it was given; the question is worded
/// as the dialog's own.
QString appendedNameQuestion(const QString& chosenPath);

}  // namespace zorvane::ui
