/*
 * Turns decoded libav frames into BGRA rasters through swscale, and gives the AVFrame and scaler
 * contexts clear owners. A conversion first settles the source's pixel format, range and YUV
 * matrix, then fetches a scaler context, then scales straight into the new raster. The context and
 * the colour settings last applied to it stay in the converter between calls, so a run of similar
 * frames sets them up once, and one converter must not be used by two threads at the same time.
 */
#include <new>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Clip.h"

namespace zorvane::video {

EncoderFrame::EncoderFrame() = default;
EncoderFrame::~EncoderFrame() { av_frame_free(&frame); }
// The source is left with a null frame, so exactly one object frees it; av_frame_free accepts
// null.
EncoderFrame::EncoderFrame(EncoderFrame&& o) noexcept : frame(std::exchange(o.frame, nullptr)) {}
EncoderFrame& EncoderFrame::operator=(EncoderFrame&& o) noexcept {
    if (this != &o) {
        av_frame_free(&frame);
        frame = std::exchange(o.frame, nullptr);
    }
    return *this;
}

FrameConverter::FrameConverter() = default;
FrameConverter::~FrameConverter() {
    sws_freeContext(fromClip_);
    sws_freeContext(toClip_);
}

namespace {

// The matrix a frame's YUV is in: what it says, else what its size suggests (HD and larger
// pictures are made in BT.709, smaller ones in BT.601), as players decide it.
int swsColorspace(AVColorSpace space, int height) {
    switch (space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

// Gray formats fail the component count, and an unknown format has no descriptor; both count as
// not YUV.
bool isYuv(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) == 0 && d->nb_components >= 3;
}

// The deprecated full-range "J" formats name their range in the format; swscale wants the
// plain format with the range given apart.
AVPixelFormat plainFormat(AVPixelFormat f, bool& fullRange) {
    switch (f) {
        case AV_PIX_FMT_YUVJ420P:
            fullRange = true;
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            fullRange = true;
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            fullRange = true;
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            fullRange = true;
            return AV_PIX_FMT_YUV440P;
        default:
            return f;
    }
}

}  // namespace

Raster FrameConverter::toRaster(const DecodedFrame& in) {
    const AVFrame* f = in.frame;
    bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = plainFormat(AVPixelFormat(f->format), fullRange);
    SwsContext* before = fromClip_;
    // Returns the same context while size and format stay the same, and otherwise frees it and
    // makes another. Width and height match on both sides, so only the pixel format changes.
    fromClip_ = sws_getCachedContext(fromClip_, f->width, f->height, src, f->width, f->height,
                                     AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (fromClip_ == nullptr) throw std::bad_alloc();
    // A new context starts with swscale's default colours, so the remembered details are dropped;
    // -1 equals no real value, which forces them to be set again below.
    if (fromClip_ != before) fromClipDetails_ = -1;
    const int space = swsColorspace(f->colorspace, f->height);
    // Matrix and range packed into one number, so a single comparison notices a change in either:
    // full range gives an odd value, limited range an even one.
    const long details = long(space) * 2 + (fullRange ? 1 : 0);
    if (isYuv(src) && details != fromClipDetails_) {
        const int* coeffs = sws_getCoefficients(space);
        // The output range is full (1), as RGB pixels use 0 to 255. Brightness 0 with contrast and
        // saturation of 1.0 in 16.16 fixed point leaves the picture unadjusted.
        sws_setColorspaceDetails(fromClip_, coeffs, fullRange ? 1 : 0, coeffs, 1, 0, 1 << 16,
                                 1 << 16);
        fromClipDetails_ = details;
    }
    Raster out = Raster::uninitialized(f->width, f->height);
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr, nullptr};
    // Rows are packed without gaps, four bytes to a pixel: a width of 1920 gives a stride of 7680.
    int dstStride[4] = {f->width * 4, 0, 0, 0};
    sws_scale(fromClip_, f->data, f->linesize, 0, f->height, dst, dstStride);
    return out;
}

}  // namespace zorvane::video
