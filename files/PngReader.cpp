// PNG reading at full depth with libspng.
#include <cstring>
#include <memory>
#include <new>

#include <spng.h>

#include "FormatCodecs.h"

namespace zorvane::files {

namespace {

/// Ancillary chunks larger than this are refused: a colour profile or text is far smaller.
constexpr std::size_t kMaxChunkBytes = std::size_t(64) << 20;

// The read position and error state behind one libspng context. The context keeps this object's
// address, so it must outlive the context; both callers declare it first for that reason. `failed`
// later tells a read error from damaged data.
struct Stream {
    const ByteSource& source;
    std::uint64_t at = 0;
    bool failed = false;
};

// libspng expects exactly `length` bytes, so a short read counts as the end of the file. If 100
// bytes are asked for and 10 arrive, `at` advances by 10 and the result is SPNG_IO_EOF, leaving
// `failed` false.
int readStream(spng_ctx*, void* user, void* dest, std::size_t length) {
    auto* s = static_cast<Stream*>(user);
    const std::int64_t got = s->source.readAt(s->at, dest, length);
    if (got < 0) {
        s->failed = true;
        return SPNG_IO_ERROR;
    }
    s->at += std::uint64_t(got);
    return std::size_t(got) == length ? 0 : SPNG_IO_EOF;
}

struct CtxDeleter {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

Ctx openPng(Stream& stream) {
    Ctx ctx(spng_ctx_new(0));
    if (!ctx) throw std::bad_alloc();
    spng_set_png_stream(ctx.get(), &readStream, &stream);
    // The second limit bounds what the stored chunks take together, so many small ones cannot add
    // up past it either.
    spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkBytes);
    // A checksum error in a critical chunk fails the decoding; an ancillary chunk with one is
    // dropped, so a damaged profile does not cost the picture.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    return ctx;
}

DecodedSamples failure(DecodedSamples::Status status, std::string reason) {
    DecodedSamples d;
    d.status = status;
    d.reason = std::move(reason);
    return d;
}

}  // namespace

// Fetches the profile without decoding pixels. A file with no profile and one that cannot be
// parsed both give an empty string.
std::string pngIccProfile(const ByteSource& source) {
    try {
        Stream stream{source};
        Ctx ctx = openPng(stream);
        spng_iccp iccp{};
        if (spng_get_iccp(ctx.get(), &iccp) != 0 || iccp.profile == nullptr) return {};
        // The context owns the profile's memory, so it is copied before `ctx` goes. The explicit
        // length matters because a profile is binary and may contain zero bytes.
        return std::string(iccp.profile, iccp.profile_len);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// Decodes to four 16-bit samples per pixel whatever the file's colour type; `alpha` records
// whether the file itself carried transparency.
DecodedSamples decodePng16(const ByteSource& source) {
    Stream stream{source};
    try {
        Ctx ctx = openPng(stream);
        spng_ihdr ihdr{};
        if (int r = spng_get_ihdr(ctx.get(), &ihdr); r != 0)
            return failure(DecodedSamples::Status::Damaged, spng_strerror(r));
        DecodedSamples d;
        d.width = int(std::min<std::uint32_t>(ihdr.width, INT32_MAX));
        d.height = int(std::min<std::uint32_t>(ihdr.height, INT32_MAX));
        // Tested before any pixel buffer is allocated; the refusal still carries the dimensions.
        if (!pictureSizeAllowed(ihdr.width, ihdr.height)) {
            d.status = DecodedSamples::Status::TooLarge;
            d.reason = "image too large";
            return d;
        }
        d.depth = 16;
        d.alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        spng_trns trns{};
        // Palette, grey and RGB files have no alpha channel but can declare transparency in a tRNS
        // chunk, which the decoding below turns into alpha.
        if (spng_get_trns(ctx.get(), &trns) == 0) d.alpha = true;
        spng_iccp iccp{};
        if (spng_get_iccp(ctx.get(), &iccp) == 0 && iccp.profile)
            d.icc.assign(iccp.profile, iccp.profile_len);

        // Counted in samples, while libspng takes bytes, hence the doubling in the calls below: a
        // width of 100 gives 400 samples, or 800 bytes.
        const std::size_t rowSamples = std::size_t(ihdr.width) * 4;
        std::vector<std::uint16_t>& out = d.rgba16;
        if (ihdr.interlace_method != 0) {
            // The passes land all over the picture: decoded in one go into the whole image.
            out.assign(rowSamples * ihdr.height, 0);
            if (int r = spng_decode_image(ctx.get(), out.data(), out.size() * 2, SPNG_FMT_RGBA16,
                                          SPNG_DECODE_TRNS);
                r != 0)
                return failure(DecodedSamples::Status::Damaged,
                               stream.failed ? "cannot be read" : spng_strerror(r));
        } else {
            // Rows are kept only as they are decoded, so a short file claiming a large picture
            // costs what it holds, not what it claims.
            if (int r = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA16,
                                          SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
                r != 0)
                return failure(DecodedSamples::Status::Damaged, spng_strerror(r));
            std::vector<std::uint16_t> row(rowSamples);
            for (std::uint32_t y = 0; y < ihdr.height; ++y) {
                const int r = spng_decode_row(ctx.get(), row.data(), rowSamples * 2);
                // SPNG_EOI arrives together with the last row, whose samples are valid, so that
                // row is appended before the loop ends.
                if (r != 0 && r != SPNG_EOI)
                    return failure(DecodedSamples::Status::Damaged,
                                   stream.failed ? "cannot be read" : spng_strerror(r));
                out.insert(out.end(), row.begin(), row.end());
                if (r == SPNG_EOI) break;
            }
        }
        if (out.size() != rowSamples * ihdr.height)
            return failure(DecodedSamples::Status::Damaged, "the data ends early");
        d.status = DecodedSamples::Status::Ok;
        return d;
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported as a size problem, not as damage to the file.
        return failure(DecodedSamples::Status::TooLarge, "not enough memory");
    }
}

}  // namespace zorvane::files
