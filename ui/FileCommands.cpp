#include "FileCommands.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "ImageIntake.h"

namespace zorvane::ui {

namespace {

FilterPair bitmapFilter() { return {QStringLiteral("ビットマップファイル(*.bmp)"), {"*.bmp"}}; }
FilterPair otherImagesFilter() {
    return {QStringLiteral("他の画像ファイル(*.jpg,*.jpeg,*.gif)"), {"*.jpg", "*.jpeg", "*.gif"}};
}
// "*" rather than "*.*": all files includes names without a dot.
FilterPair allFilesFilter() { return {QStringLiteral("すべてのファイル(*.*)"), {"*"}}; }

}  // namespace

QString initialFolder(const QString& lastPath, const QString& programFolder) {
    if (lastPath.isEmpty()) return programFolder;
    return QFileInfo(lastPath).absolutePath();
}

FileDialogRequest openRequest(const QString& kind, const DialogMemory& memory,
                              const QString& programFolder) {
    FileDialogRequest r;
    r.mode = FileDialogRequest::Mode::Open;
    r.title = kind + kOpenTitleSuffix;
    r.filters = {bitmapFilter(), otherImagesFilter(), allFilesFilter()};
    r.selectedFilter = 0;
    r.directory = initialFolder(memory.DlgLastPath, programFolder);
    // No name is proposed: the dialog's file buffer starts empty, so Enter never loads the
    // file just chosen for the other input again.
    r.selectedFile.clear();
    return r;
}

FileDialogRequest saveRequest(const DialogMemory& memory, const QString& programFolder) {
    FileDialogRequest r;
    r.mode = FileDialogRequest::Mode::Save;
    r.title = kSaveTitle;
    r.filters = {bitmapFilter(), allFilesFilter()};
    r.selectedFilter = 0;
    r.directory = initialFolder(memory.DlgLastPath, programFolder);
    r.selectedFile = memory.DlgFileName;
    return r;
}

QString appendedNameQuestion(const QString& chosenPath) {
    const QString target = files::savedFileName(chosenPath);
    if (target == chosenPath) return {};
    if (!QFileInfo(target).exists()) return {};
    // The save dialog's own question about an existing name, word for word in the language
    // Qt's texts are loaded in, so that both questions read alike.
    return QCoreApplication::translate("QFileDialog",
                                       "%1 already exists.\nDo you want to replace it?")
        .arg(QFileInfo(target).fileName());
}

}  // namespace zorvane::ui
