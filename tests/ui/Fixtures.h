// Small image files made by the tests themselves.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>

namespace zorvane::ui::test {

/// A w x h image of one colour with an optional differing block (the figure) at (fx, fy).
inline QImage sceneImage(int w, int h, QColor ground, QColor figure = QColor(), QRect area = {}) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(ground);
    if (figure.isValid()) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) img.setPixelColor(x, y, figure);
        }
    }
    return img;
}

/// Writes `img` to `path` in `format` ("BMP", "PNG", "JPG"); true on success.
inline bool writeImage(const QImage& img, const QString& path, const char* format = "BMP") {
    return img.save(path, format);
}

}  // namespace zorvane::ui::test
