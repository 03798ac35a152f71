/*
 * Makes a line edit a drop target for local files. One test, droppedFiles, decides on entering,
 * moving and dropping, so what the pointer promises is what the drop does; loading is left to the
 * receiver of filesDropped.
 */
#include "PathBox.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace zorvane::ui {

// Other URLs are skipped, not refused: a local file dragged together with a web address gives one
// path.
QStringList droppedFiles(const QMimeData& data) {
    QStringList paths;
    if (!data.hasUrls()) return paths;
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    return paths;
}

PathBox::PathBox(QWidget* parent) : QLineEdit(parent) { setAcceptDrops(true); }

// None of the handlers below calls QLineEdit's own: that one would insert the dragged text.
void PathBox::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() && !droppedFiles(*event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PathBox::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData() && !droppedFiles(*event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void PathBox::dragLeaveEvent(QDragLeaveEvent* event) { event->accept(); }

void PathBox::dropEvent(QDropEvent* event) {
    const QStringList paths = event->mimeData() ? droppedFiles(*event->mimeData()) : QStringList();
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    // Accepted before the signal, so that a directly connected receiver runs after the answer is
    // set.
    event->acceptProposedAction();
    emit filesDropped(paths);
}

}  // namespace zorvane::ui
