#include "ResultWindow.h"

#include <QCloseEvent>
#include <QResizeEvent>

#include "AppIcon.h"
#include "Startup.h"

namespace zorvane::ui {

ResultWindow::ResultWindow() : QWidget(nullptr, Qt::Window), imager_(new Imager(this)) {
    setObjectName(QStringLiteral("ResultWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("切り抜き画像"));
    setFont(uiFont());
    setWindowIcon(resources::applicationIcon());
    resize(kInitialSize);
    imager_->setGeometry(rect());
}

void ResultWindow::showResult(const QImage& image, const QString& title) {
    imager_->setPicture(image);
    setWindowTitle(title);
}

void ResultWindow::resizeEvent(QResizeEvent* event) {
    // The client area, not the outer frame: no strip of the result lies hidden behind the edge.
    imager_->setGeometry(QRect(QPoint(0, 0), event->size()));
    QWidget::resizeEvent(event);
}

void ResultWindow::closeEvent(QCloseEvent* event) {
    imager_->setPicture(QImage());
    event->accept();
    emit closed();
}

}  // namespace zorvane::ui
