// The cut-outs the result window offers with their transparency: what its menu saves as PNG and
// copies to the clipboard. Pure functions on images, callable without any window.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QString>

#include "Raster.h"

namespace zorvane::ui {

/// Which pixels of a result the run kept from the character image: one bit per pixel, rows top
/// first. Made from the run's key: a pixel is kept where the key shows the colour the run
/// matched (white, or black for the same-part choice).
class KeptMask {
  public:
    KeptMask() = default;
    /// The mask of `key` for the matched colour `match` (red, green, blue; fourth byte ignored).
    KeptMask(const Raster& key, Pixel match);

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    bool kept(int x, int y) const {
        const std::size_t i = std::size_t(y) * std::size_t(width_) + std::size_t(x);
        return (bits_[i / 64] >> (i % 64)) & 1u;
    }

  private:
    std::vector<std::uint64_t> bits_;
    int width_ = 0;
    int height_ = 0;
};

/// The exact mode's cut-out with transparency: the result's kept pixels opaque, every other
/// pixel fully transparent (0x00000000). Format_ARGB32. Where the mask does not reach (it has
/// another size) the result's pixels count as kept.
QImage specifiedCutout(const QImage& result, const KeptMask& kept);

/// A QImage over a photo-mode cut-out's pixels without copying them: blue, green, red, alpha,
/// straight alpha, which is Format_ARGB32. The image keeps the raster alive; null when empty.
QImage cutoutImageOf(std::shared_ptr<const Raster> cutout);

/// `image` encoded as PNG with its alpha channel (8 bits a channel); empty when it cannot be.
QByteArray pngBytes(const QImage& image);

/// The path a PNG save writes for the dialog's `path`: ".png" appended unless the name already
/// ends so, in any case.
QString pngFileName(const QString& path);

/// Writes `image` as PNG to `path` (used as given) atomically: on any failure an existing file
/// is left as it was and no temporary file stays. True when written.
bool savePng(const QImage& image, const QString& path);

}  // namespace zorvane::ui
