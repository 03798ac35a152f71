#include "PngWriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <zlib.h>

namespace zorvane::files {

namespace {

/// Rows of about this many raw bytes go into one band: large enough that the cost of starting
/// a compressor and priming its window is small, small enough to keep every core busy.
constexpr std::size_t kBandBytes = std::size_t(2) << 20;
/// Deflate's window: a band is primed with this much of the filtered data before it.
constexpr std::size_t kWindow = 32768;

void put32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

/// One chunk: length, type, data, CRC of type and data.
bool writeChunk(const detail::ByteSink& sink, const char* type, const void* data,
                std::size_t size) {
    if (size > 0x7FFFFFFFu) return false;
    std::string head;
    put32(head, std::uint32_t(size));
    head.append(type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    const auto* p = static_cast<const Bytef*>(data);
    for (std::size_t done = 0; done < size;) {
        const uInt n = uInt(std::min<std::size_t>(size - done, 1u << 30));
        crc = crc32(crc, p + done, n);
        done += n;
    }
    std::string tail;
    put32(tail, std::uint32_t(crc));
    return sink(head.data(), head.size()) && (size == 0 || sink(data, size)) &&
           sink(tail.data(), tail.size());
}

/// Fills `raw` with row `y` in PNG's byte order (16-bit samples big-endian).
void fetchRow(const OutputImage& image, int y, std::vector<std::uint8_t>& raw) {
    image.row(y, raw.data());
    if (image.depth == 16) {
        auto* p = raw.data();
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::uint16_t v;
            std::memcpy(&v, p + i, 2);
            p[i] = std::uint8_t(v >> 8);
            p[i + 1] = std::uint8_t(v);
        }
    }
}

inline unsigned paeth(unsigned a, unsigned b, unsigned c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a)), pb = std::abs(p - int(b)), pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

/// Chooses and applies the filter of one row: `out` gets the filter byte and the filtered
/// bytes. `prior` is the row above (all zero for the first row). The choice is the filter whose
/// bytes, read as signed, have the least sum of magnitudes: libpng's heuristic.
class RowFilter {
  public:
    RowFilter(std::size_t rowBytes, std::size_t bpp) : n_(rowBytes), bpp_(bpp) {
        for (auto& c : candidates_) c.resize(rowBytes);
    }

    void apply(const std::uint8_t* row, const std::uint8_t* prior, std::uint8_t* out) {
        const std::size_t n = n_, bpp = bpp_;
        std::uint8_t* sub = candidates_[0].data();
        std::uint8_t* up = candidates_[1].data();
        std::uint8_t* avg = candidates_[2].data();
        std::uint8_t* pae = candidates_[3].data();
        for (std::size_t i = 0; i < bpp && i < n; ++i) {
            sub[i] = row[i];
            up[i] = std::uint8_t(row[i] - prior[i]);
            avg[i] = std::uint8_t(row[i] - (prior[i] >> 1));
            pae[i] = std::uint8_t(row[i] - prior[i]);
        }
        for (std::size_t i = bpp; i < n; ++i) {
            sub[i] = std::uint8_t(row[i] - row[i - bpp]);
            up[i] = std::uint8_t(row[i] - prior[i]);
            avg[i] = std::uint8_t(row[i] - ((unsigned(row[i - bpp]) + prior[i]) >> 1));
        }
        for (std::size_t i = bpp; i < n; ++i)
            pae[i] = std::uint8_t(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));

        const auto cost = [n](const std::uint8_t* p) {
            std::uint64_t s = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned v = p[i];
                s += v < 128 ? v : 256 - v;
            }
            return s;
        };
        std::uint64_t best = cost(row);
        int chosen = 0;
        for (int f = 0; f < 4; ++f) {
            const std::uint64_t c = cost(candidates_[f].data());
            if (c < best) {
                best = c;
                chosen = f + 1;
            }
        }
        out[0] = std::uint8_t(chosen);
        std::memcpy(out + 1, chosen == 0 ? row : candidates_[chosen - 1].data(), n);
    }

  private:
    std::size_t n_, bpp_;
    std::vector<std::uint8_t> candidates_[4];
};

struct Band {
    int y0 = 0, y1 = 0;
    std::string compressed;
    uLong adler = 1;
    std::uint64_t length = 0;  // filtered bytes, filter bytes included
    bool done = false;
    bool failed = false;
};

/// Filters and deflates rows [band.y0, band.y1) as a piece of one raw deflate stream: primed with
/// the filtered data before it, ended with a sync flush (the last band with the final block).
void compressBand(const OutputImage& image, Band& band, bool last, int level,
                  const std::atomic<bool>& stop) {
    const std::size_t rowBytes = image.rowBytes();
    const std::size_t bpp = std::size_t(image.channels) * std::size_t(image.depth / 8);
    std::vector<std::uint8_t> current(rowBytes), prior(rowBytes, 0), filtered(rowBytes + 1);
    RowFilter filter(rowBytes, bpp);

    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    struct Ender {
        z_stream& z;
        ~Ender() { deflateEnd(&z); }
    } ender{z};

    // The window the decoder will hold when it reaches this band: the filtered rows before it.
    if (band.y0 > 0) {
        const int rows = int(std::min<std::size_t>((kWindow + rowBytes) / (rowBytes + 1),
                                                   std::size_t(band.y0)));
        const int first = band.y0 - rows;
        if (first > 0) fetchRow(image, first - 1, prior);
        std::vector<std::uint8_t> window;
        window.reserve(std::size_t(rows) * (rowBytes + 1));
        for (int y = first; y < band.y0; ++y) {
            fetchRow(image, y, current);
            filter.apply(current.data(), prior.data(), filtered.data());
            window.insert(window.end(), filtered.begin(), filtered.end());
            std::swap(current, prior);
        }
        const std::size_t keep = std::min(window.size(), kWindow);
        deflateSetDictionary(&z, window.data() + (window.size() - keep), uInt(keep));
    }

    const std::uint64_t raw = std::uint64_t(band.y1 - band.y0) * (rowBytes + 1);
    band.compressed.resize(
        std::size_t(deflateBound(&z, uLong(std::min<std::uint64_t>(raw, 1u << 30)))) + 65536);
    std::size_t used = 0;
    const auto drain = [&](int flush) {
        for (;;) {
            if (band.compressed.size() - used < 65536)
                band.compressed.resize(band.compressed.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(band.compressed.data() + used);
            z.avail_out = uInt(band.compressed.size() - used);
            const int r = deflate(&z, flush);
            used = band.compressed.size() - z.avail_out;
            if (r == Z_STREAM_ERROR) throw std::bad_alloc();
            if (flush == Z_FINISH) {
                if (r == Z_STREAM_END) return;
                continue;
            }
            // Everything taken in, and (for a flush) room left over: the output is complete.
            if (z.avail_in == 0 && z.avail_out > 0) return;
        }
    };
    for (int y = band.y0; y < band.y1; ++y) {
        if (stop.load(std::memory_order_relaxed)) return;
        fetchRow(image, y, current);
        filter.apply(current.data(), prior.data(), filtered.data());
        band.adler = adler32(band.adler, filtered.data(), uInt(filtered.size()));
        z.next_in = filtered.data();
        z.avail_in = uInt(filtered.size());
        drain(Z_NO_FLUSH);
        std::swap(current, prior);
    }
    drain(last ? Z_FINISH : Z_SYNC_FLUSH);
    band.compressed.resize(used);
    band.length = raw;
}

std::string ihdr(const OutputImage& image) {
    std::string d;
    put32(d, std::uint32_t(image.width));
    put32(d, std::uint32_t(image.height));
    static constexpr char kColourType[] = {0, 0, 4, 2, 6};  // by channel count
    d.push_back(char(image.depth));
    d.push_back(kColourType[image.channels]);
    d.append(3, '\0');  // deflate, adaptive filtering, no interlace
    return d;
}

bool iccpChunk(const std::string& icc, std::string& out) {
    uLongf size = compressBound(uLong(icc.size()));
    std::string packed(std::size_t(size), '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(icc.data()), uLong(icc.size()), 9) != Z_OK)
        return false;
    packed.resize(size);
    out = std::string("ICC Profile") + '\0' + '\0' + packed;
    return true;
}

}  // namespace

bool writePng(const OutputImage& image, const detail::ByteSink& sink, std::string& error,
              const PngSettings& settings) {
    if (image.width <= 0 || image.height <= 0 || image.channels < 1 || image.channels > 4 ||
        (image.depth != 8 && image.depth != 16) || !image.row) {
        error = "not an image PNG can hold";
        return false;
    }
    if (image.premultiplied) {
        error = "PNG cannot hold premultiplied alpha";
        return false;
    }
    const std::size_t rowBytes = image.rowBytes();
    if (rowBytes + 1 > (std::size_t(1) << 30)) {
        error = "the rows are too long for PNG";
        return false;
    }
    const int level = std::clamp(settings.level, 1, 9);

    const int rowsPerBand =
        int(std::clamp<std::size_t>(kBandBytes / (rowBytes + 1), 1, std::size_t(image.height)));
    const int bandCount = (image.height + rowsPerBand - 1) / rowsPerBand;
    std::vector<Band> bands(static_cast<std::size_t>(bandCount));
    for (int i = 0; i < bandCount; ++i) {
        bands[std::size_t(i)].y0 = i * rowsPerBand;
        bands[std::size_t(i)].y1 = std::min(image.height, (i + 1) * rowsPerBand);
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    const auto work = [&] {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= bandCount || stop.load()) return;
            Band& band = bands[std::size_t(i)];
            bool failed = false;
            try {
                compressBand(image, band, i == bandCount - 1, level, stop);
            } catch (...) {
                failed = true;
            }
            {
                std::lock_guard lock(mutex);
                band.done = true;
                band.failed = failed;
            }
            ready.notify_all();
        }
    };
    unsigned threads = settings.threads > 0 ? unsigned(settings.threads)
                                            : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(threads, unsigned(bandCount));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        if (pool.empty()) {
            stop = true;
            error = "cannot start the compressing threads";
            return false;
        }
    }
    struct Joiner {
        std::vector<std::thread>& pool;
        std::atomic<bool>& stop;
        ~Joiner() {
            stop = true;
            for (std::thread& t : pool) t.join();
        }
    } joiner{pool, stop};

    static const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};
    const std::string header = ihdr(image);
    if (!sink(kSignature, 8) || !writeChunk(sink, "IHDR", header.data(), header.size())) {
        error.clear();
        return false;
    }
    if (!image.icc.empty()) {
        std::string iccp;
        if (!iccpChunk(image.icc, iccp)) {
            error = "cannot compress the colour profile";
            return false;
        }
        if (!writeChunk(sink, "iCCP", iccp.data(), iccp.size())) return false;
    }

    // The zlib header for a 32 KB window, with the level class the bands were compressed at.
    const unsigned flevel = level == 1 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned cmfFlg = (0x78u << 8) | (flevel << 6);
    cmfFlg += 31 - cmfFlg % 31;
    uLong adler = 1;
    for (int i = 0; i < bandCount; ++i) {
        Band& band = bands[std::size_t(i)];
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return band.done; });
        }
        if (band.failed) {
            error = "not enough memory to compress the image";
            return false;
        }
        adler = adler32_combine(adler, band.adler, z_off_t(band.length));
        std::string data;
        if (i == 0) {
            data.push_back(char(cmfFlg >> 8));
            data.push_back(char(cmfFlg & 0xFF));
        }
        if (data.empty() && i != bandCount - 1) {
            data.swap(band.compressed);
        } else {
            data += band.compressed;
            std::string().swap(band.compressed);
        }
        if (i == bandCount - 1) put32(data, std::uint32_t(adler));
        if (!writeChunk(sink, "IDAT", data.data(), data.size())) return false;
    }
    if (!writeChunk(sink, "IEND", nullptr, 0)) return false;
    return true;
}

}  // namespace zorvane::files
