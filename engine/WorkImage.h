// The work image: an off-screen RGB raster with a fill colour, a persistent image of everything
// drawn into it, and a picture (the image it holds as its base).
#pragma once

#include <cstdint>
#include <memory>

#include "Raster.h"

namespace zorvane {

/// The colour a cleared work image shows: the light grey of an empty picture box.
constexpr Pixel kFillColour = makePixel(240, 240, 240, 0xFF);

/// A rectangle as origin and extent. 64-bit so that a scaled extent far outside any image
/// (a merge factor of 300, say) is still exact; only the clipped part is ever touched.
struct Rect64 {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

enum class RasterOp {
    Copy,  ///< destination = source
    Xor,   ///< destination = destination XOR source, channel by channel (fourth byte too)
};

/// Contract: the persistent image and the picture are shared, immutable blocks; writing into
/// the image copies it first when the picture (or anyone else) still shares it. A cleared image
/// is not stored at all until something draws into it, so clear() is O(1).
class WorkImage {
  public:
    WorkImage() = default;
    WorkImage(WorkImage&&) noexcept = default;
    WorkImage& operator=(WorkImage&&) noexcept = default;
    WorkImage(const WorkImage&) = delete;
    WorkImage& operator=(const WorkImage&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    /// True when the work image holds a picture (its picture handle is not 0).
    bool hasPicture() const { return picture_ != nullptr; }
    /// The picture, or null.
    const std::shared_ptr<const Raster>& picture() const { return picture_; }

    /// Gives the empty picture: no picture, the persistent image all fill colour, size kept.
    void clear();
    /// Sets the pixel size; what was drawn stays at the top-left, new area is fill colour.
    void setSize(int width, int height);
    /// Makes `picture` the picture; the work image takes its size and shows it as its image.
    void setPicture(std::shared_ptr<const Raster> picture);
    /// Makes the current persistent image the picture ("Picture = Image").
    void takeImageAsPicture();

    /// The current persistent image, width() x height(). Materialises the fill colour of a
    /// cleared image. Shared: it stays valid and unchanged while the caller holds it.
    std::shared_ptr<const Raster> image() const;
    /// True when the persistent image is all fill colour because nothing was drawn since clear().
    bool imageIsFill() const { return image_ == nullptr; }
    /// The persistent image for writing, unshared. Every pixel stays as it was.
    Raster& surface();
    /// Replaces the persistent image by `image`, which must be width() x height() (no copy).
    void adoptImage(Raster&& image);

    /// Draws `src` region `from` into the rectangle `to` of this image, scaled nearest-neighbour
    /// from the extent of `from` to that of `to`, combined by `op`, clipped to this image. Source
    /// positions outside `src` read as the fill colour. Empty or negative extents draw nothing.
    void draw(const Raster& src, const Rect64& from, const Rect64& to, RasterOp op);

    /// The whole state, shared (no pixels are copied); restore() puts it back exactly.
    struct Snapshot {
        std::shared_ptr<const Raster> picture;
        std::shared_ptr<const Raster> image;
        int width = 0;
        int height = 0;
    };
    Snapshot snapshot() const { return {picture_, image_, width_, height_}; }
    void restore(const Snapshot& s);

    /// A counter that changes whenever the picture, the size or the image may have changed.
    std::uint64_t version() const { return version_; }

  private:
    std::shared_ptr<const Raster> picture_;
    mutable std::shared_ptr<const Raster> image_;  // null: all fill colour
    int width_ = 0;
    int height_ = 0;
    std::uint64_t version_ = 0;
};

/// For nearest-neighbour scaling of one axis: the source coordinate that destination
/// coordinate `d` (0-based within an extent `dstExtent`) samples from a source extent
/// `srcExtent`: floor((d + 0.5) * srcExtent / dstExtent). Both extents positive.
std::int64_t nearestSource(std::int64_t d, std::int64_t srcExtent, std::int64_t dstExtent);

}  // namespace zorvane
