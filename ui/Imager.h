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
/// Nearest neighbour, with the mapping of QImage::scaled(size, Qt::IgnoreAspectRatio,
/// Qt::FastTransformation). Contract: a paint reads the picture and writes only the exposed
/// part of the widget; no stretched copy of the picture is ever made, so the memory a paint
/// needs does not grow with the window's size.
///
/// A picture with an alpha channel is shown over a grey checkerboard (its transparent parts
/// show the squares); an opaque picture (Format_RGB32) is drawn as it is.
class Imager : public QWidget {
    Q_OBJECT
  public:
    /// The side of a checkerboard square, in device-independent pixels, and its two greys.
    static constexpr int kCheckerSquare = 8;
    static constexpr QRgb kCheckerLight = 0xFFCCCCCC;
    static constexpr QRgb kCheckerDark = 0xFF999999;

    explicit Imager(QWidget* parent = nullptr);

    /// Replaces the picture; a null image shows nothing but the background.
    void setPicture(const QImage& image);
    const QImage& picture() const { return picture_; }

    /// Shows `text` centred in the image's place instead of the picture (a computation is on
    /// its way); an empty text shows the picture again.
    void setPlaceholderText(const QString& text);
    const QString& placeholderText() const { return placeholder_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage picture_;
    QString placeholder_;
};

}  // namespace zorvane::ui
