#include "Imager.h"

#include <QPaintEvent>
#include <QPainter>

namespace zorvane::ui {

QImage imageOf(std::shared_ptr<const Raster> raster) {
    if (!raster || raster->empty()) return {};
    // The raster's layout is that of Format_RGB32, whose fourth byte is ignored.
    auto* owner = new std::shared_ptr<const Raster>(std::move(raster));
    const Raster& r = **owner;
    return QImage(
        reinterpret_cast<const uchar*>(r.data()), r.width(), r.height(),
        qsizetype(r.width()) * qsizetype(sizeof(Pixel)), QImage::Format_RGB32,
        [](void* p) { delete static_cast<std::shared_ptr<const Raster>*>(p); }, owner);
}

Imager::Imager(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Imager"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
}

void Imager::setPicture(const QImage& image) {
    picture_ = image;
    update();
}

void Imager::setPlaceholderText(const QString& text) {
    if (text == placeholder_) return;
    placeholder_ = text;
    update();
}

void Imager::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (!placeholder_.isEmpty()) {
        painter.fillRect(event->rect(), palette().window());
        painter.setPen(palette().windowText().color());
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, placeholder_);
        return;
    }
    if (picture_.isNull() || width() <= 0 || height() <= 0) {
        painter.fillRect(event->rect(), palette().window());
        return;
    }
    if (picture_.hasAlphaChannel()) {
        // Squares fixed to the widget, so that they stay put while the window is resized.
        QImage tile(2 * kCheckerSquare, 2 * kCheckerSquare, QImage::Format_RGB32);
        tile.fill(kCheckerLight);
        for (int y = 0; y < tile.height(); ++y) {
            for (int x = 0; x < tile.width(); ++x) {
                if ((x / kCheckerSquare + y / kCheckerSquare) % 2)
                    tile.setPixel(x, y, kCheckerDark);
            }
        }
        painter.fillRect(event->rect(), QBrush(tile));
    }
    // The raster engine maps the whole target rectangle and writes only the clipped part: the
    // exposed rectangle, at the device's pixels. Without smoothing it samples nearest pixels,
    // by the same mapping QImage::scaled uses for a fast transformation.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setClipRect(event->rect());
    painter.drawImage(QRectF(rect()), picture_, QRectF(picture_.rect()));
}

}  // namespace zorvane::ui
