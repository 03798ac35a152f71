// WebP reading and writing with libwebp.
#include <algorithm>
#include <memory>
#include <new>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "FormatCodecs.h"

namespace zorvane::files {

namespace {

// Builds a refusal that carries nothing but status and reason, so a profile or size decodeWebp has
// already gathered is dropped on this path.
DecodedSamples failure(DecodedSamples::Status status, std::string reason) {
    DecodedSamples d;
    d.status = status;
    d.reason = std::move(reason);
    return d;
}

// Lets unique_ptr own the demuxer, so an early return or a thrown bad_alloc in decodeWebp still
// releases it.
struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

}  // namespace

// Reads the size from the header without decoding pixels. Width and height mean something only
// when this returns true.
bool webpClaimedSize(const std::uint8_t* data, std::size_t size, int& width, int& height) {
    return WebPGetInfo(data, size, &width, &height) != 0;
}

// Reads the file in one piece, checks the container, keeps the ICC profile if there is one, then
// decodes the first frame to 8-bit RGBA. An animation therefore yields a still picture.
DecodedSamples decodeWebp(const ByteSource& source) {
    try {
        // A RIFF container states its own length; the whole file is read, never more.
        if (source.size > (std::uint64_t(1) << 32) + 8)
            return failure(DecodedSamples::Status::Damaged, "longer than a WebP file can be");
        // The limit above is what RIFF's 32-bit length field can state, plus the 8 bytes of tag
        // and length it does not count.
        std::vector<std::uint8_t> bytes(std::size_t(source.size));
        const std::int64_t got = source.readAt(0, bytes.data(), bytes.size());
        // Compared as signed numbers, so a short count and a negative one both fail.
        if (got != std::int64_t(bytes.size()))
            return failure(DecodedSamples::Status::Damaged, "cannot be read");
        // This borrows the buffer, and the demuxer, chunk and frame point into it. The vector must
        // stay unchanged and outlive them, which its earlier declaration ensures.
        const WebPData data{bytes.data(), bytes.size()};
        // The container is checked whole before any pixel memory is taken: a truncated file is
        // refused here.
        std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
        if (!demux) return failure(DecodedSamples::Status::Damaged, "damaged or truncated WebP");
        DecodedSamples d;
        WebPChunkIterator chunk{};
        // Chunk numbers start at 1. The profile is optional: without the chunk d.icc stays empty
        // and decoding goes on.
        if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
            d.icc.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
            WebPDemuxReleaseChunkIterator(&chunk);
        }
        // Frames are numbered from 1 as well; asking for 0 would give the last one.
        WebPIterator frame{};
        if (!WebPDemuxGetFrame(demux.get(), 1, &frame))
            return failure(DecodedSamples::Status::Damaged, "no picture in the WebP file");
        // Declared after the demuxer, so on each later exit the iterator is released before the
        // demuxer it belongs to is deleted.
        struct FrameRelease {
            WebPIterator& f;
            ~FrameRelease() { WebPDemuxReleaseIterator(&f); }
        } release{frame};

        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) return failure(DecodedSamples::Status::Damaged, "libwebp");
        // Parses the frame's header into config.input, which gives size and alpha before pixels
        // are decoded.
        if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &config.input) !=
            VP8_STATUS_OK)
            return failure(DecodedSamples::Status::Damaged, "damaged WebP header");
        d.width = config.input.width;
        d.height = config.input.height;
        // Tested before the resize below takes four bytes a pixel. Returning d itself rather than
        // failure() keeps the refused width and height for the caller.
        if (!pictureSizeAllowed(d.width, d.height)) {
            d.status = DecodedSamples::Status::TooLarge;
            d.reason = "image too large";
            return d;
        }
        d.alpha = config.input.has_alpha != 0;
        d.depth = 8;
        d.rgba8.resize(std::size_t(d.width) * std::size_t(d.height) * 4);
        config.output.colorspace = MODE_RGBA;
        // libwebp writes straight into d.rgba8, so the vector must not be resized until WebPDecode
        // returns. A 100x50 picture gives a stride of 400 and a size of 20000.
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = d.rgba8.data();
        config.output.u.RGBA.stride = d.width * 4;
        config.output.u.RGBA.size = d.rgba8.size();
        const VP8StatusCode status =
            WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
        // Frees what libwebp allocated itself; external memory is left alone, so the decoded
        // pixels survive.
        WebPFreeDecBuffer(&config.output);
        // Joins the vectors' own allocation failures in the handler below, so a lack of memory is
        // reported as TooLarge and not as a damaged file.
        if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
        if (status != VP8_STATUS_OK)
            return failure(DecodedSamples::Status::Damaged, "damaged or truncated WebP data");
        d.status = DecodedSamples::Status::Ok;
        return d;
    } catch (const std::bad_alloc&) {
        return failure(DecodedSamples::Status::TooLarge, "not enough memory");
    }
}

// A quality selects lossy encoding, its absence lossless. When sink returns false, so does this
// function, and it sets no error text of its own.
bool writeWebp(const OutputImage& image, std::optional<int> quality, const detail::ByteSink& sink,
               std::string& error) {
    if (image.width <= 0 || image.height <= 0 || image.depth != 8 || image.channels < 1 ||
        image.channels > 4 || !image.row) {
        error = "not an image WebP can hold";
        return false;
    }
    if (image.width > kMaxWebpSide || image.height > kMaxWebpSide) {
        error = std::to_string(image.width) + "x" + std::to_string(image.height) +
                " is larger than WebP allows (" + std::to_string(kMaxWebpSide) + " pixels a side)";
        return false;
    }
    if (image.premultiplied) {
        error = "WebP cannot hold premultiplied alpha";
        return false;
    }
    try {
        // libwebp takes interleaved RGB(A); grey is widened.
        const int out = image.hasAlpha() ? 4 : 3;
        std::vector<std::uint8_t> pixels(std::size_t(image.width) * image.height * out);
        std::vector<std::uint8_t> row(image.rowBytes());
        for (int y = 0; y < image.height; ++y) {
            image.row(y, row.data());
            std::uint8_t* o = pixels.data() + std::size_t(y) * image.width * out;
            const int c = image.channels;
            for (int x = 0; x < image.width; ++x, o += out) {
                // With two channels, pixel 3 starts at byte 6: s[0] is the grey copied to red,
                // green and blue, and s[1] is the alpha. With four channels the alpha is s[3].
                const std::uint8_t* s = row.data() + std::size_t(x) * c;
                if (c >= 3) {
                    o[0] = s[0], o[1] = s[1], o[2] = s[2];
                } else {
                    o[0] = o[1] = o[2] = s[0];
                }
                if (out == 4) o[3] = s[c - 1];
            }
        }

        WebPConfig config;
        if (!WebPConfigInit(&config)) {
            error = "libwebp version mismatch";
            return false;
        }
        if (quality) {
            // Out-of-range values are clamped, so 120 becomes 100 and -5 becomes 0. The preset
            // rewrites the whole config, so other settings must follow it.
            WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, float(std::clamp(*quality, 0, 100)));
        } else {
            // Level 1 of 9: most of the size of the slower levels at a fraction of their time.
            WebPConfigLosslessPreset(&config, 1);
            config.exact = 1;  // keep the colour under transparent pixels as it is
        }
        config.thread_level = 1;
        WebPPicture picture;
        if (!WebPPictureInit(&picture)) {
            error = "libwebp version mismatch";
            return false;
        }
        struct PictureFree {
            WebPPicture& p;
            ~PictureFree() { WebPPictureFree(&p); }
        } freePicture{picture};
        picture.width = image.width;
        picture.height = image.height;
        // Must be set before the import, which fills either ARGB or YUV planes according to it.
        // Lossless coding works from ARGB.
        picture.use_argb = quality ? 0 : 1;
        const int ok = out == 4 ? WebPPictureImportRGBA(&picture, pixels.data(), image.width * 4)
                                : WebPPictureImportRGB(&picture, pixels.data(), image.width * 3);
        // The import made its own copy, so this one is given back before encoding to lower peak
        // memory. Swapping frees the storage, which clear() would not.
        std::vector<std::uint8_t>().swap(pixels);
        if (!ok) throw std::bad_alloc();
        WebPMemoryWriter writer;
        WebPMemoryWriterInit(&writer);
        // The encoded bytes must last until sink has returned; being declared before the muxer,
        // this guard also frees them after it.
        struct WriterFree {
            WebPMemoryWriter& w;
            ~WriterFree() { WebPMemoryWriterClear(&w); }
        } freeWriter{writer};
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &writer;
        if (!WebPEncode(&config, &picture)) {
            if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
            error = "libwebp cannot encode the image (error " +
                    std::to_string(int(picture.error_code)) + ")";
            return false;
        }
        // Without a profile the encoder's output is already a complete file and skips the muxer.
        if (image.icc.empty()) return sink(writer.mem, writer.size);

        // The 0 passed to WebPMuxCreate means no copy: the muxer refers to writer.mem.
        WebPData encoded{writer.mem, writer.size};
        std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&encoded, 0),
                                                              &WebPMuxDelete);
        if (!mux) throw std::bad_alloc();
        const WebPData icc{reinterpret_cast<const std::uint8_t*>(image.icc.data()),
                           image.icc.size()};
        WebPData assembled{nullptr, 0};
        if (WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK ||
            WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
            error = "cannot add the colour profile";
            return false;
        }
        const bool written = sink(assembled.bytes, assembled.size);
        // WebPMuxAssemble allocated this buffer for the caller to free, which must wait until sink
        // has returned.
        WebPDataClear(&assembled);
        return written;
    } catch (const std::bad_alloc&) {
        error = "not enough memory to write the image";
        return false;
    }
}

}  // namespace zorvane::files
