// The result window's image control: shows one image stretched over its whole area.
#pragma once

#include <memory>

#include <QImage>
#include <QWidget>

#include "Raster.h"

namespace zorvane::ui {

/// A QImage over a raster's pixels without copying them; the image keeps the raster alive.
/// Null for a null or empty raster.
QImage imageOf(std::shared_ptr<const Raster> raster);

/// Stretches its image to its own size in both directions; the aspect ratio is not kept.
/// Contract: a paint costs one scaled blit of the widget's area at most, however large the
/// image: the stretched copy is made once per widget size and reused by every later paint.
class Imager : public QWidget {
    Q_OBJECT
  public:
    explicit Imager(QWidget* parent = nullptr);

    /// Replaces the picture; a null image shows nothing but the background.
    void setPicture(const QImage& image);
    const QImage& picture() const { return picture_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const QImage& stretched(const QSize& deviceSize, qreal dpr);

    QImage picture_;
    QImage stretched_;  // picture_ at the last painted device size
};

}  // namespace zorvane::ui
