// TIFF reading and writing with libtiff.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include <tiffio.h>
#include <zlib.h>

#include "FormatCodecs.h"

namespace zorvane::files {

namespace {

/// The first error libtiff reports for one file; warnings are dropped.
struct Messages {
    // Stays empty while nothing has failed; damagedReason and the end of writeTiff test for that.
    std::string first;
};

// Receives the Messages given to openOptions as user and keeps only the first error, since later
// ones are often consequences of it. The buffer cuts the text to 255 characters.
int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<Messages*>(user);
    if (m && m->first.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, ap);
        m->first = text;
        (void)module;
    }
    return 1;  // handled: nothing goes to the process's standard error
}

// The nonzero return marks the warning as handled, so libtiff does not pass it on to its global
// handler.
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

// The options hold a pointer to messages, and a TIFF opened with them goes on using it, so
// messages must outlive that TIFF.
std::unique_ptr<TIFFOpenOptions, OptionsDeleter> openOptions(Messages& messages) {
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> o(TIFFOpenOptionsAlloc());
    if (!o) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), &onError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), &onWarning, &messages);
    // No single buffer libtiff allocates for a strip, a tile or a tag may exceed this.
    TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), tmsize_t(256) << 20);
    return o;
}

// ---- reading -------------------------------------------------------------------------------

struct ReadHandle {
    // Held by reference: the source must live as long as the TIFF that reads through this handle.
    const ByteSource& source;
    // The file position libtiff expects a handle to have. readAt takes an explicit offset, so
    // readProc and readSeek keep the position here.
    std::uint64_t at = 0;
};

// Advances by what was really read, so a short read leaves the position right behind the last byte
// delivered.
tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
    auto* r = static_cast<ReadHandle*>(h);
    const std::int64_t got = r->source.readAt(r->at, buf, std::size_t(size));
    if (got < 0) return -1;
    r->at += std::uint64_t(got);
    return tmsize_t(got);
}
tmsize_t noWrite(thandle_t, void*, tmsize_t) { return -1; }
// off is unsigned, so a negative offset arrives as a huge number and the sum wraps round to the
// right place: at 100, an offset of -20 gives 80.
toff_t readSeek(thandle_t h, toff_t off, int whence) {
    auto* r = static_cast<ReadHandle*>(h);
    std::uint64_t base = whence == SEEK_CUR ? r->at : whence == SEEK_END ? r->source.size : 0;
    r->at = base + off;
    return r->at;
}
// Nothing to close: the handles are local variables of decodeTiff and writeTiff, which outlive the
// TIFF.
int noClose(thandle_t) { return 0; }
toff_t readSize(thandle_t h) { return static_cast<ReadHandle*>(h)->source.size; }
// Returning 0 says that mapping is not available, so libtiff uses the read callback instead.
int noMap(thandle_t, void**, toff_t*) { return 0; }
void noUnmap(thandle_t, void*, toff_t) {}

DecodedSamples failure(DecodedSamples::Status status, std::string reason) {
    DecodedSamples d;
    d.status = status;
    d.reason = std::move(reason);
    return d;
}

// Prefers libtiff's own message; the fallback covers failures that it reported without one.
std::string damagedReason(const Messages& m, const char* fallback) {
    return m.first.empty() ? fallback : m.first;
}

}  // namespace

// Takes one of two routes after opening the source: plain 8- and 16-bit grey or RGB rows are
// copied at their own depth, while other layouts go through libtiff's 8-bit RGBA conversion. Both
// produce four samples per pixel. Failures come back as a status with a reason.
DecodedSamples decodeTiff(const ByteSource& source) {
    try {
        Messages messages;
        auto options = openOptions(messages);
        ReadHandle handle{source};
        // In the mode, r reads and m turns memory mapping off. handle and messages are declared
        // earlier, so they are destroyed after tif.
        TiffPtr tif(TIFFClientOpenExt("input", "rm", &handle, &readProc, &noWrite, &readSeek,
                                      &noClose, &readSize, &noMap, &noUnmap, options.get()));
        if (!tif)
            return failure(DecodedSamples::Status::Damaged,
                           damagedReason(messages, "not a readable TIFF file"));
        std::uint32_t w = 0, h = 0;
        std::uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                      format = SAMPLEFORMAT_UINT;
        // A missing size tag leaves the zero in place, which the check below reports as damage.
        // The Defaulted calls instead fill in the TIFF default for an absent tag, such as one
        // sample per pixel.
        TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
        // Whether the tag exists is kept apart from its value, because 0 is itself a valid
        // photometric (white is zero) and must not stand for a missing tag.
        const bool hasPhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        if (w == 0 || h == 0) return failure(DecodedSamples::Status::Damaged, "no image size");

        DecodedSamples d;
        // Clamped so that the conversion to int cannot go negative; the size is filled in before
        // the limit check, so a TooLarge result still carries it.
        d.width = int(std::min<std::uint32_t>(w, INT32_MAX));
        d.height = int(std::min<std::uint32_t>(h, INT32_MAX));
        if (!pictureSizeAllowed(w, h)) {
            d.status = DecodedSamples::Status::TooLarge;
            d.reason = "image too large";
            return d;
        }
        std::uint32_t iccSize = 0;
        void* icc = nullptr;
        // The profile buffer belongs to libtiff and goes away with tif, so its bytes are copied.
        if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
            d.icc.assign(static_cast<const char*>(icc), iccSize);

        std::uint16_t extraCount = 0;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
        // The number of colour samples per pixel for the direct route, 3 or 1; 0 sends the file to
        // libtiff's conversion.
        const int colour = hasPhotometric && photometric == PHOTOMETRIC_RGB          ? 3
                           : hasPhotometric && photometric == PHOTOMETRIC_MINISBLACK ? 1
                                                                                      : 0;
        // At most one sample may follow the colours: RGB with 3 or 4 samples qualifies, RGB with 5
        // does not. The row loop below relies on interleaved samples and on scanline access, which
        // tiled files do not offer.
        const bool direct = colour != 0 && !TIFFIsTiled(tif.get()) &&
                            planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                            (bps == 8 || bps == 16) && (spp == colour || spp == colour + 1);

        if (direct) {
            // Scanline by scanline, rows kept as they are decoded.
            d.depth = bps;
            // A single extra sample is taken as alpha whatever its declared kind; only the
            // associated kind marks the colours as premultiplied.
            d.alpha = spp == colour + 1;
            d.premultiplied =
                d.alpha && extraCount > 0 && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
            const tmsize_t lineBytes = TIFFScanlineSize(tif.get());
            // The loop below reads w * spp samples from each line, so a shorter line would be
            // overrun. A 16-bit RGB row 100 pixels wide needs 100 * 3 * 2 = 600 bytes.
            if (lineBytes < tmsize_t(std::size_t(w) * spp * (bps / 8)))
                return failure(DecodedSamples::Status::Damaged, "bad scanline size");
            // 16-bit words hold the line, so that 16-bit samples are read as the objects they
            // are and 8-bit ones through unsigned char, which may alias anything.
            std::vector<std::uint16_t> line((static_cast<std::size_t>(lineBytes) + 1) / 2);
            const std::size_t rowSamples = std::size_t(w) * 4;
            // Rows are read strictly from top to bottom, as compressed strips can only be decoded
            // in sequence.
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0)
                    return failure(DecodedSamples::Status::Damaged,
                                   damagedReason(messages, "the data ends early"));
                // Appends one row to out as RGBA, for either sample type. Since out grows row by
                // row, its size follows the rows decoded so far.
                const auto expand = [&](auto* samples, auto& out, unsigned opaque) {
                    const std::size_t at = out.size();
                    out.resize(at + rowSamples);
                    auto* o = out.data() + at;
                    for (std::uint32_t x = 0; x < w; ++x, o += 4) {
                        const auto* s = samples + std::size_t(x) * spp;
                        if (colour == 3) {
                            o[0] = s[0], o[1] = s[1], o[2] = s[2];
                        } else {
                            // Grey is repeated in all three colours.
                            o[0] = o[1] = o[2] = s[0];
                        }
                        // Alpha sits right behind the colour samples, at index 3 for RGB and 1 for
                        // grey. Without it the pixel gets the full value of its depth, 255 or
                        // 65535.
                        o[3] = d.alpha ? s[colour] : std::remove_reference_t<decltype(o[3])>(opaque);
                    }
                };
                if (bps == 8) {
                    expand(reinterpret_cast<const std::uint8_t*>(line.data()), d.rgba8, 255);
                } else {
                    expand(static_cast<const std::uint16_t*>(line.data()), d.rgba16, 65535);
                }
            }
            d.status = DecodedSamples::Status::Ok;
            return d;
        }

        // Every other layout (palette, YCbCr, CMYK, tiles, planes, 1 to 4 bits) at 8 bits
        // through libtiff's own conversion, which associates any alpha.
        char why[1024] = {};
        // Asks first whether the conversion supports this layout, so that an unsupported file is
        // told apart from a damaged one; libtiff writes the reason into why.
        if (!TIFFRGBAImageOK(tif.get(), why))
            return failure(DecodedSamples::Status::Unsupported, why);
        std::vector<std::uint32_t> abgr(std::size_t(w) * h);
        // The top-left orientation is requested explicitly, because libtiff's plain RGBA call puts
        // the bottom row first.
        if (!TIFFReadRGBAImageOriented(tif.get(), w, h, abgr.data(), ORIENTATION_TOPLEFT, 0))
            return failure(DecodedSamples::Status::Damaged,
                           damagedReason(messages, "the data ends early"));
        d.depth = 8;
        d.alpha = extraCount > 0;
        d.premultiplied = d.alpha;
        d.rgba8.resize(abgr.size() * 4);
        // Each pixel is one packed word with red in the lowest byte. The macros shift and mask, so
        // the result does not depend on the machine's byte order: 0x80402010 gives R 16, G 32, B
        // 64, A 128.
        for (std::size_t i = 0; i < abgr.size(); ++i) {
            const std::uint32_t p = abgr[i];
            d.rgba8[i * 4 + 0] = std::uint8_t(TIFFGetR(p));
            d.rgba8[i * 4 + 1] = std::uint8_t(TIFFGetG(p));
            d.rgba8[i * 4 + 2] = std::uint8_t(TIFFGetB(p));
            d.rgba8[i * 4 + 3] = std::uint8_t(TIFFGetA(p));
        }
        d.status = DecodedSamples::Status::Ok;
        return d;
    } catch (const std::bad_alloc&) {
        return failure(DecodedSamples::Status::TooLarge, "not enough memory");
    }
}

// ---- writing -------------------------------------------------------------------------------

namespace {

/// A growing in-memory file for libtiff, which seeks back to patch offsets as it writes.
struct MemoryFile {
    std::string bytes;
    // May lie beyond the end of bytes after a seek: memRead then reports end of file, and memWrite
    // grows the string.
    std::uint64_t at = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<MemoryFile*>(h);
    if (m->at >= m->bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(std::size_t(size), m->bytes.size() - m->at);
    std::memcpy(buf, m->bytes.data() + m->at, n);
    m->at += n;
    return tmsize_t(n);
}
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t size) {
    auto* m = static_cast<MemoryFile*>(h);
    try {
        // Grows only when the write passes the end, so patching earlier bytes keeps the rest. With
        // 120 bytes held, writing 50 at 100 extends to 150, while writing 10 there changes no
        // size. A gap left by a seek is filled with zeros.
        if (m->at + std::uint64_t(size) > m->bytes.size()) m->bytes.resize(m->at + size);
    } catch (const std::bad_alloc&) {
        // The exception is turned into a failed write here, as it must not unwind through
        // libtiff's C code.
        return -1;
    }
    std::memcpy(m->bytes.data() + m->at, buf, std::size_t(size));
    m->at += std::uint64_t(size);
    return size;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemoryFile*>(h);
    std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
    m->at = base + off;
    return m->at;
}
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }

/// Raw bytes of this many per strip: each strip is compressed by its own thread.
constexpr std::size_t kStripBytes = std::size_t(512) << 10;

/// One strip's rows in the file's byte order (little-endian), horizontally differenced (TIFF
/// predictor 2), deflated into a zlib stream.
std::string compressStrip(const OutputImage& image, int y0, int y1) {
    const std::size_t rowBytes = image.rowBytes();
    const std::size_t samples = std::size_t(image.width) * image.channels;
    std::vector<std::uint8_t> raw(rowBytes * std::size_t(y1 - y0));
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = raw.data() + std::size_t(y - y0) * rowBytes;
        image.row(y, row);
        const std::size_t c = std::size_t(image.channels);
        if (image.depth == 8) {
            // Runs from right to left so that row[i - c] still holds its original value; the first
            // pixel stays as it is. With one channel, 10 12 15 becomes 10 2 3. Differences wrap
            // modulo 256: 5 after 250 is stored as 11.
            for (std::size_t i = samples; i-- > c;) row[i] = std::uint8_t(row[i] - row[i - c]);
        } else {
            auto* s = reinterpret_cast<std::uint16_t*>(row);
            // Whole 16-bit values are subtracted, not their bytes: 0x0100 after 0x00FF gives 1.
            for (std::size_t i = samples; i-- > c;) s[i] = std::uint16_t(s[i] - s[i - c]);
            // Swapped only after the differencing, which needs the values in native order.
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = 0; i < samples; ++i) s[i] = std::uint16_t((s[i] >> 8) | (s[i] << 8));
            }
        }
    }
    // Run-length matching only, as for PNG: after the horizontal differencing the data is runs
    // and noise, and full matching costs several times the time for a few per cent.
    z_stream z{};
    // 15 window bits select the zlib header and checksum that TIFF's Adobe deflate scheme expects
    // around the data.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete the
    // stream; the unused tail is cut off below.
    std::string out(std::size_t(deflateBound(&z, uLong(raw.size()))), '\0');
    z.next_in = raw.data();
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    // Any other result means an incomplete stream, which must not reach the file.
    if (r != Z_STREAM_END) throw std::bad_alloc();
    return out;
}

}  // namespace

// Compresses every strip first, then lets libtiff assemble the whole file in memory, and only then
// calls sink, once. A failure before that point leaves the sink untouched.
bool writeTiff(const OutputImage& image, const detail::ByteSink& sink, std::string& error) {
    if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
        (image.depth != 8 && image.depth != 16) || !image.row) {
        error = "not an image TIFF can hold";
        return false;
    }
    try {
        const std::size_t rowBytes = image.rowBytes();
        // At least one row, even when a row is larger than kStripBytes, and at most the whole
        // image. With 12000 bytes per row, 524288 / 12000 gives 43 rows per strip.
        const int rowsPerStrip =
            int(std::clamp<std::size_t>(kStripBytes / rowBytes, 1, std::size_t(image.height)));
        // Rounded up so that the last rows get a strip of their own: 3000 rows at 43 per strip
        // make 70 strips, the last holding 33 rows.
        const int strips = (image.height + rowsPerStrip - 1) / rowsPerStrip;

        // Strips compressed in parallel, then handed to libtiff in order.
        std::vector<std::string> packed(static_cast<std::size_t>(strips));
        // The next strip to take. fetch_add gives each index to exactly one thread, and each
        // thread writes only to its own elements of packed, so no lock is needed.
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        const auto work = [&] {
            for (int s; (s = next.fetch_add(1)) < strips && !failed.load();) {
                // An exception leaving a thread's function would end the process, so it becomes a
                // flag that also stops the others from taking more strips.
                try {
                    const int y0 = s * rowsPerStrip;
                    packed[std::size_t(s)] =
                        compressStrip(image, y0, std::min(image.height, y0 + rowsPerStrip));
                } catch (...) {
                    failed = true;
                }
            }
        };
        {
            // hardware_concurrency may return 0 when the count is unknown, hence the minimum of
            // one. More threads than strips would have nothing to do.
            const unsigned threads =
                std::min(std::max(1u, std::thread::hardware_concurrency()), unsigned(strips));
            std::vector<std::thread> pool;
            // Starts at 1 because the calling thread does a share of the work itself.
            for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
            work();
            for (std::thread& t : pool) t.join();
        }
        if (failed) {
            error = "not enough memory to compress the image";
            return false;
        }

        Messages messages;
        auto options = openOptions(messages);
        MemoryFile file;
        // Classic TIFF's offsets are 32 bits; a file that could pass 4 GB is written as BigTIFF.
        std::uint64_t packedBytes = 0;
        // Choosing BigTIFF above 3 GiB leaves 1 GiB below the 32-bit limit for the directory, the
        // profile and the strip tables.
        for (const std::string& p : packed) packedBytes += p.size();
        // l fixes little-endian order, matching what compressStrip produces on any machine; 8
        // selects BigTIFF.
        const char* mode = packedBytes > (std::uint64_t(3) << 30) ? "wl8" : "wl";
        // file and messages are declared before tif, so they still exist when an early return
        // closes it.
        TiffPtr tif(TIFFClientOpenExt("output", mode, &file, &memRead, &memWrite, &memSeek,
                                      &noClose, &memSize, &noMap, &noUnmap, options.get()));
        if (!tif) {
            error = damagedReason(messages, "libtiff cannot start a file");
            return false;
        }
        TIFF* t = tif.get();
        const bool colour = image.channels >= 3;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(image.depth));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(image.channels));
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, std::uint16_t(SAMPLEFORMAT_UINT));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     std::uint16_t(colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG));
        TIFFSetField(t, TIFFTAG_ORIENTATION, std::uint16_t(ORIENTATION_TOPLEFT));
        // Must come before the predictor, a tag that libtiff only knows once the deflate codec is
        // selected.
        TIFFSetField(t, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE));
        TIFFSetField(t, TIFFTAG_PREDICTOR, std::uint16_t(PREDICTOR_HORIZONTAL));
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rowsPerStrip));
        if (image.hasAlpha()) {
            const std::uint16_t kind =
                image.premultiplied ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
            // Declares the one sample beyond the colours as alpha and says whether the colours are
            // already multiplied by it.
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(1), &kind);
        }
        if (!image.icc.empty())
            TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(image.icc.size()), image.icc.data());
        for (int s = 0; s < strips; ++s) {
            std::string& p = packed[std::size_t(s)];
            // Raw strips are stored as they are: libtiff neither compresses nor differences them,
            // so the tags above must describe exactly what compressStrip did.
            if (TIFFWriteRawStrip(t, std::uint32_t(s), p.data(), tmsize_t(p.size())) < 0) {
                error = damagedReason(messages, "libtiff cannot write a strip");
                return false;
            }
            // The file now holds a copy, so the strip's memory is released at once; clear() would
            // keep the capacity.
            std::string().swap(p);
        }
        if (!TIFFWriteDirectory(t)) {
            error = damagedReason(messages, "libtiff cannot write the directory");
            return false;
        }
        // Closing may still write to file, so it has to happen before the bytes are used.
        // TIFFClose returns nothing, which leaves the recorded message as the sign of a late
        // failure.
        tif.reset();
        if (!messages.first.empty()) {
            error = messages.first;
            return false;
        }
        return sink(file.bytes.data(), file.bytes.size());
    } catch (const std::bad_alloc&) {
        error = "not enough memory to write the image";
        return false;
    } catch (const std::system_error&) {
        error = "cannot start the compressing threads";
        return false;
    }
}

}  // namespace zorvane::files
