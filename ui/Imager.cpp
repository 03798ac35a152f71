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
    stretched_ = QImage();
    update();
}

const QImage& Imager::stretched(const QSize& deviceSize, qreal dpr) {
    if (stretched_.size() != deviceSize || stretched_.devicePixelRatio() != dpr) {
        // Nearest-neighbour: each target pixel is read once, so the cost depends on the window,
        // not on the image; a filtered scale of a 24-megapixel image would stall every resize.
        stretched_ = picture_.scaled(deviceSize, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        stretched_.setDevicePixelRatio(dpr);
    }
    return stretched_;
}

void Imager::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (picture_.isNull() || width() <= 0 || height() <= 0) {
        painter.fillRect(event->rect(), palette().window());
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QSize deviceSize(qMax(1, qRound(width() * dpr)), qMax(1, qRound(height() * dpr)));
    painter.drawImage(QPointF(0, 0), stretched(deviceSize, dpr));
}

}  // namespace zorvane::ui
