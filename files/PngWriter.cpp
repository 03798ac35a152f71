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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// Chooses and applies the filter of one row: `out` gets the filter byte and the filtered
/// bytes. `prior` is the row above (all zero for the first row). The choice is the filter whose
/// bytes, read as signed, have the least sum of magnitudes: libpng's heuristic. The loops are
/// kept branch-free so that the compiler vectorises them.
class RowFilter {
  public:
    RowFilter(std::size_t rowBytes, std::size_t bpp) : n_(rowBytes), bpp_(bpp) {
        for (auto& c : candidates_) c.resize(rowBytes);
    }

    void apply(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prior,
               std::uint8_t* __restrict out) {
        const std::size_t n = n_, bpp = std::min(bpp_, n_);
        if (isZero(row, n) && isZero(prior, n)) {  // nothing to choose: every filter gives zeros
            out[0] = 0;
            std::memset(out + 1, 0, n);
            return;
        }
        std::uint8_t* __restrict sub = candidates_[0].data();
        std::uint8_t* __restrict up = candidates_[1].data();
        std::uint8_t* __restrict avg = candidates_[2].data();
        std::uint8_t* __restrict pae = candidates_[3].data();
        for (std::size_t i = 0; i < bpp; ++i) {
            sub[i] = row[i];
            avg[i] = std::uint8_t(row[i] - (prior[i] >> 1));
            pae[i] = std::uint8_t(row[i] - prior[i]);
        }
        for (std::size_t i = 0; i < n; ++i) up[i] = std::uint8_t(row[i] - prior[i]);
        for (std::size_t i = bpp; i < n; ++i) sub[i] = std::uint8_t(row[i] - row[i - bpp]);
        for (std::size_t i = bpp; i < n; ++i)
            avg[i] = std::uint8_t(row[i] - ((unsigned(row[i - bpp]) + prior[i]) >> 1));
        for (std::size_t i = bpp; i < n; ++i) {
            // 16-bit lanes are wide enough for every intermediate and twice as many per vector.
            const std::int16_t a = row[i - bpp], b = prior[i], c = prior[i - bpp];
            const std::int16_t pa = std::int16_t(b > c ? b - c : c - b);
            const std::int16_t pb = std::int16_t(a > c ? a - c : c - a);
            const std::int16_t sum = std::int16_t(a + b - 2 * c);
            const std::int16_t pc = std::int16_t(sum < 0 ? -sum : sum);
            const std::int16_t predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            pae[i] = std::uint8_t(row[i] - predicted);
        }

        const auto cost = [n](const std::uint8_t* __restrict p) {
            std::uint64_t total = 0;
            std::size_t i = 0;
#if defined(__SSE2__)
            // min(v, 256 - v) byte by byte, summed eight at a time by the SAD instruction.
            const __m128i zero = _mm_setzero_si128();
            __m128i sums = zero;
            for (; i + 16 <= n; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                const __m128i m = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
                sums = _mm_add_epi64(sums, _mm_sad_epu8(m, zero));
            }
            total = std::uint64_t(_mm_cvtsi128_si64(sums)) +
                    std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
            for (; i < n; ++i) {
                const unsigned v = p[i];
                total += v < 128 ? v : 256 - v;
            }
            return total;
        };
        std::uint64_t best = cost(row);
        int chosen = 0;
        for (int f = 0; f < 4 && best > 0; ++f) {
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
    static bool isZero(const std::uint8_t* p, std::size_t n) {
        std::uint8_t any = 0;
        for (std::size_t i = 0; i < n; ++i) any |= p[i];
        return any == 0;
    }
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

/// One thread's compressor: its deflate state and row buffers live from band to band, so that
/// no band pays for fresh memory (faulting in new pages cost more than deflating the
/// transparent rows).
class BandCompressor {
  public:
    BandCompressor(const OutputImage& image, int level, int strategy)
        : image_(image),
          rowBytes_(image.rowBytes()),
          current_(rowBytes_),
          prior_(rowBytes_),
          filtered_(rowBytes_ + 1),
          scratch_(std::size_t(1) << 20),
          filter_(rowBytes_, std::size_t(image.channels) * std::size_t(image.depth / 8)) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
    }
    ~BandCompressor() { deflateEnd(&z_); }
    BandCompressor(const BandCompressor&) = delete;
    BandCompressor& operator=(const BandCompressor&) = delete;

    /// Filters and deflates rows [band.y0, band.y1) as a piece of one raw deflate stream: primed
    /// with the filtered data before it, ended with a sync flush (the last band with the final
    /// block).
    void compress(Band& band, bool last, const std::atomic<bool>& stop) {
        if (deflateReset(&z_) != Z_OK) throw std::bad_alloc();
        std::fill(prior_.begin(), prior_.end(), std::uint8_t(0));
        // The window the decoder will hold when it reaches this band: the rows before it.
        if (band.y0 > 0) {
            const int rows = int(std::min<std::size_t>((kWindow + rowBytes_) / (rowBytes_ + 1),
                                                       std::size_t(band.y0)));
            const int first = band.y0 - rows;
            if (first > 0) fetchRow(image_, first - 1, prior_);
            window_.clear();
            for (int y = first; y < band.y0; ++y) {
                fetchRow(image_, y, current_);
                filter_.apply(current_.data(), prior_.data(), filtered_.data());
                window_.insert(window_.end(), filtered_.begin(), filtered_.end());
                std::swap(current_, prior_);
            }
            const std::size_t keep = std::min(window_.size(), kWindow);
            deflateSetDictionary(&z_, window_.data() + (window_.size() - keep), uInt(keep));
        }
        used_ = 0;
        band.adler = adler32(0, nullptr, 0);
        for (int y = band.y0; y < band.y1; ++y) {
            if (stop.load(std::memory_order_relaxed)) return;
            fetchRow(image_, y, current_);
            filter_.apply(current_.data(), prior_.data(), filtered_.data());
            band.adler = adler32(band.adler, filtered_.data(), uInt(filtered_.size()));
            z_.next_in = filtered_.data();
            z_.avail_in = uInt(filtered_.size());
            drain(Z_NO_FLUSH);
            std::swap(current_, prior_);
        }
        drain(last ? Z_FINISH : Z_SYNC_FLUSH);
        band.compressed.assign(scratch_.data(), used_);
        band.length = std::uint64_t(band.y1 - band.y0) * (rowBytes_ + 1);
    }

  private:
    void drain(int flush) {
        for (;;) {
            if (scratch_.size() - used_ < 65536) scratch_.resize(scratch_.size() * 2);
            z_.next_out = reinterpret_cast<Bytef*>(scratch_.data() + used_);
            z_.avail_out = uInt(scratch_.size() - used_);
            const int r = deflate(&z_, flush);
            used_ = scratch_.size() - z_.avail_out;
            if (r == Z_STREAM_ERROR) throw std::bad_alloc();
            if (flush == Z_FINISH) {
                if (r == Z_STREAM_END) return;
                continue;
            }
            // Everything taken in, and (for a flush) room left over: the output is complete.
            if (z_.avail_in == 0 && z_.avail_out > 0) return;
        }
    }

    const OutputImage& image_;
    std::size_t rowBytes_;
    std::vector<std::uint8_t> current_, prior_, filtered_, window_;
    std::vector<char> scratch_;
    std::size_t used_ = 0;
    RowFilter filter_;
    z_stream z_{};
};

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
    const int strategy = settings.runLength ? Z_RLE : Z_FILTERED;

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
        std::unique_ptr<BandCompressor> compressor;
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= bandCount || stop.load()) return;
            Band& band = bands[std::size_t(i)];
            bool failed = false;
            try {
                if (!compressor) compressor = std::make_unique<BandCompressor>(image, level, strategy);
                compressor->compress(band, i == bandCount - 1, stop);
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
