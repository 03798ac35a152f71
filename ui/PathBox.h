// A path field that takes dropped files instead of dropped text.
#pragma once

#include <QLineEdit>
#include <QStringList>

class QMimeData;

namespace zorvane::ui {

/// The local files a drop carries, in the order given; empty for dragged text, web links and
/// other data without files.
QStringList droppedFiles(const QMimeData& data);

/// A single-line, editable text box. A drag that carries at least one local file is accepted
/// and its drop reported through filesDropped; anything else dragged onto it is refused, and
/// dropped text is never inserted.
class PathBox : public QLineEdit {
    Q_OBJECT
  public:
    explicit PathBox(QWidget* parent = nullptr);

  signals:
    /// A drop with one or more files (full paths).
    void filesDropped(const QStringList& paths);

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

}  // namespace zorvane::ui
