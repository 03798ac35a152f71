#include "ExtractionRun.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "MainStream.h"
#include "NumericText.h"

namespace zorvane {

std::string resultTitle(std::int64_t width, std::int64_t height) {
    // The real pixel size, also beyond the 16-bit range.
    std::string title(kResultTitlePrefix);
    title += std::to_string(width);
    title += "×";
    title += std::to_string(height);
    return title;
}

RunSettings readSettings(std::string_view toleranceText, std::string_view mergeText) {
    RunSettings s;
    if (auto t = numericValue(toleranceText)) s.tolerance = toInt16(*t);
    if (auto z = numericValue(mergeText)) {
        // 100 - z computed wide, then clamped like every other 16-bit value.
        s.divisor = toInt16(100.0 - double(toInt16(*z)));
    }
    return s;
}

std::int64_t scaledExtent(std::int64_t size, double factor) {
    if (!(factor > 0.0) || size <= 0) return 0;
    double v = roundHalfEven(double(size) * factor);
    return std::max<std::int64_t>(1, std::int64_t(v));
}

namespace {

std::string memoryMessage(int w, int h) {
    return "メモリが不足しているため、" + std::to_string(w) + "×" + std::to_string(h) +
           " の画像を切り抜けません。";
}

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;

inline Pixel keyOf(Pixel diff, std::int32_t limit) {
    std::int32_t sum = 77 * std::int32_t((diff >> 16) & 0xFF) +
                       150 * std::int32_t((diff >> 8) & 0xFF) + 29 * std::int32_t(diff & 0xFF);
    return (diff & ~kRgbMask) | (sum <= limit ? 0u : kRgbMask);
}

inline Pixel composite(Pixel src, Pixel key, Pixel match) {
    return ((key ^ match) & kRgbMask) == 0 ? src : key;
}

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor. The compiler does not see that a pixel's weighted sum
// is one multiply-add of its bytes as 16-bit lanes (pmaddwd); its own vector code for keyOf takes
// a dozen shifts and adds per lane, and the 24-megapixel pass then costs a third more than its
// memory traffic. Other processors use the scalar loops, which are the reference.
inline __m128i load4(const Pixel* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store4(Pixel* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// keyOf of four differences.
inline __m128i keysOf(__m128i diff, __m128i limit) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(29, 150, 77, 0, 29, 150, 77, 0);
    // Per pixel two 32-bit partial sums, 29 B + 150 G and 77 R; pixels 0 and 1 in `lo`.
    __m128 lo = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(diff, zero), weights));
    __m128 hi = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(diff, zero), weights));
    __m128i sum = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
                                _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
    const __m128i rgb = _mm_set1_epi32(int(kRgbMask));
    __m128i white = _mm_and_si128(_mm_cmpgt_epi32(sum, limit), rgb);
    return _mm_or_si128(_mm_andnot_si128(rgb, diff), white);
}

// composite of four pixels.
inline __m128i composites(__m128i src, __m128i key, __m128i match) {
    const __m128i rgb = _mm_set1_epi32(int(kRgbMask));
    __m128i matched =
        _mm_cmpeq_epi32(_mm_and_si128(_mm_xor_si128(key, match), rgb), _mm_setzero_si128());
    return _mm_or_si128(_mm_and_si128(matched, src), _mm_andnot_si128(matched, key));
}
#endif

// key[x] = keyOf(c[x] ^ b[x]) for x < n; where there is no background row (b null), of c[x].
void keyRow(const Pixel* c, const Pixel* b, Pixel* key, int n, std::int32_t limit) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i lim = _mm_set1_epi32(limit);
    if (b) {
        for (; x + 4 <= n; x += 4)
            store4(key + x, keysOf(_mm_xor_si128(load4(c + x), load4(b + x)), lim));
    } else {
        for (; x + 4 <= n; x += 4) store4(key + x, keysOf(load4(c + x), lim));
    }
#endif
    for (; x < n; ++x) key[x] = keyOf(b ? c[x] ^ b[x] : c[x], limit);
}

// Results of at least this many pixels (32 MiB) are written with streaming stores.
constexpr std::int64_t kStreamPixels = std::int64_t(8) << 20;

// keyRow, and result[x] = composite(c[x], key[x], match) alongside. With `stream` the two outputs
// are written with streaming stores; both must then have the same offset from a 64-byte boundary.
void keyAndCompositeRow(const Pixel* c, const Pixel* b, Pixel* key, Pixel* result, int n,
                        std::int32_t limit, Pixel match, bool stream) {
    auto one = [&](int x) {
        Pixel k = keyOf(b ? c[x] ^ b[x] : c[x], limit);
        key[x] = k;
        result[x] = composite(c[x], k, match);
    };
    int x = 0;
#if defined(__SSE2__)
    const __m128i lim = _mm_set1_epi32(limit);
    const __m128i m = _mm_set1_epi32(int(match));
    if (stream) {
        // Whole 64-byte lines, each written in one go, so that no line leaves the processor's
        // write-combining buffers half filled (which costs a read after all).
        const int head = int((64 - reinterpret_cast<std::uintptr_t>(key) % 64) % 64 / 4);
        for (; x < std::min(n, head); ++x) one(x);
        for (; x + 16 <= n; x += 16) {
            __m128i cv[4], k[4];
            for (int i = 0; i < 4; ++i) {
                cv[i] = load4(c + x + 4 * i);
                k[i] = keysOf(b ? _mm_xor_si128(cv[i], load4(b + x + 4 * i)) : cv[i], lim);
            }
            for (int i = 0; i < 4; ++i)
                _mm_stream_si128(reinterpret_cast<__m128i*>(key + x + 4 * i), k[i]);
            for (int i = 0; i < 4; ++i)
                _mm_stream_si128(reinterpret_cast<__m128i*>(result + x + 4 * i),
                                 composites(cv[i], k[i], m));
        }
        _mm_sfence();
    }
    for (; x + 4 <= n; x += 4) {
        __m128i cv = load4(c + x);
        __m128i k = keysOf(b ? _mm_xor_si128(cv, load4(b + x)) : cv, lim);
        store4(key + x, k);
        store4(result + x, composites(cv, k, m));
    }
#else
    (void)stream;
#endif
    for (; x < n; ++x) one(x);
}

// The end of step 8 and step 9 to 10, from the key now in Picture3's image.
void finishFromKey(WorkImages& im, RunHost& host) {
    im.Picture3.takeImageAsPicture();
    std::uint32_t color = host.samePart() ? kBlack : kWhite;
    RectRecord rect{0, 0, im.Picture1.width(), im.Picture1.height()};
    KeyColorBlt(im.Picture4, im.Picture1, im.Picture3, rect, 0, 0, color);
    im.Picture4.takeImageAsPicture();
}

void showDone(WorkImages& im, RunHost& host) {
    host.setProgress(kProgressDone);
    host.showResult(im.Picture4.image(), resultTitle(im.Picture1.width(), im.Picture1.height()));
}

RunOutcome runStepByStep(WorkImages& im, RunHost& host, const RunSettings& s) {
    const double l = s.factor();
    const std::int64_t w = im.Picture3.width();
    const std::int64_t h = im.Picture3.height();

    // Step 5: the difference image.
    std::shared_ptr<const Raster> ch = im.Picture1.picture();
    std::shared_ptr<const Raster> bg = im.Picture2.picture();
    im.Picture3.draw(*ch, {0, 0, ch->width(), ch->height()},
                     {0, 0, scaledExtent(ch->width(), l), scaledExtent(ch->height(), l)},
                     RasterOp::Copy);
    im.Picture3.draw(*bg, {0, 0, bg->width(), bg->height()},
                     {0, 0, scaledExtent(bg->width(), l), scaledExtent(bg->height(), l)},
                     RasterOp::Xor);
    // Step 6: merge into Picture5.
    std::shared_ptr<const Raster> diff = im.Picture3.image();
    if (s.divisor == 100) {
        im.Picture5.draw(*diff, {0, 0, w, h}, {0, 0, w, h}, RasterOp::Copy);
    } else {
        im.Picture5.draw(*diff, {0, 0, scaledExtent(w, l), scaledExtent(h, l)},
                         {0, 0, im.Picture5.width(), im.Picture5.height()}, RasterOp::Copy);
    }
    diff.reset();
    // Step 7.
    im.Picture3.setPicture(im.Picture5.image());
    // Step 8: the threshold pass.
    PixelGrid grid;
    GetPixelGrid(im.Picture3, grid);
    if (!BinarizeGrid(grid, std::int32_t(s.tolerance) + 1, 0, 0, 0, 0,
                      [&host] { return host.yieldRow(); })) {
        return RunOutcome::Abandoned;
    }
    PutPixelGrid(im.Picture3, grid);
    finishFromKey(im, host);
    showDone(im, host);
    return RunOutcome::Completed;
}

// A nearest-neighbour map of one axis: out[i] = in[map[i]]. The merge of 50 on an even size
// halves (2 i + 1) and doubles (i / 2); spelt so, those loops vectorise, where the general
// gather does one pixel at a time and took most of a merging run.
class AxisMap {
  public:
    AxisMap(std::int64_t srcExtent, std::int64_t dstExtent)
        : map_(std::size_t(std::max<std::int64_t>(dstExtent, 0))) {
        bool halving = true, doubling = true;
        for (std::size_t i = 0; i < map_.size(); ++i) {
            map_[i] = std::int32_t(nearestSource(std::int64_t(i), srcExtent, dstExtent));
            halving &= map_[i] == std::int32_t(2 * i + 1);
            doubling &= map_[i] == std::int32_t(i / 2);
        }
        shape_ = halving ? Shape::Halving : doubling ? Shape::Doubling : Shape::Any;
    }
    /// out[i] = in[map[i]] for i < n (n at most the destination extent).
    void sample(const Pixel* in, Pixel* out, int n) const {
        switch (shape_) {
            case Shape::Halving:
                for (int i = 0; i < n; ++i) out[i] = in[2 * i + 1];
                break;
            case Shape::Doubling:
                for (int i = 0; i < n / 2; ++i) out[2 * i] = out[2 * i + 1] = in[i];
                if (n % 2) out[n - 1] = in[(n - 1) / 2];
                break;
            case Shape::Any:
                for (int i = 0; i < n; ++i) out[i] = in[map_[i]];
                break;
        }
    }

  private:
    enum class Shape { Any, Halving, Doubling };
    std::vector<std::int32_t> map_;
    Shape shape_ = Shape::Any;
};

// Blocks a run may write its key and result into instead of fresh memory. A fresh block of a
// 24-megapixel frame costs a page fault and a kernel zero-fill per 4 KiB page on first touch and
// an unmap when freed, which took longer than the whole pass; a repeated run of the same size
// writes into the blocks the previous run left in Picture3 and Picture4 when nothing else holds
// them. Only the run holds a recycled block, so writing into its pixels is unobservable.
struct Recycled {
    std::shared_ptr<const Raster> key;     // was Picture3's image
    std::shared_ptr<const Raster> result;  // was Picture4's image; the run's snapshot shares it
    bool previousOverwritten = false;      // the snapshot's image no longer holds the old result
};

// `block` when it is w x h and has exactly `owners` owners, else a fresh w x h block.
std::shared_ptr<const Raster> reuseOrAllocate(std::shared_ptr<const Raster>& block, long owners,
                                              int w, int h) {
    if (block && block.use_count() == owners && block->width() == w && block->height() == h) {
        return block;
    }
    return std::make_shared<const Raster>(Raster::uninitialized(w, h));
}

// The pixels of a block only this run holds. Its storage was allocated writable; only the
// Raster object is const.
Pixel* writable(const Raster& r, int y) { return const_cast<Pixel*>(r.row(y)); }

// Steps 5 to 8 row by row, with the composite of step 9 computed alongside for the same-part
// choice as it stands at the start of the pass. When nothing that step 9 reads has changed by
// the end of the pass (no other run, no new character image, the same tick), that result is
// exactly what step 9 would compute and is taken; otherwise steps 9 on run from the key.
RunOutcome runFused(WorkImages& im, RunHost& host, const RunSettings& s, Recycled& recycled,
                    long resultOwners) {
    const double l = s.factor();
    if (!(l > 0.0 && l <= 1.0)) return runStepByStep(im, host, s);

    std::shared_ptr<const Raster> ch = im.Picture1.picture();
    std::shared_ptr<const Raster> bg = im.Picture2.picture();
    const int w = im.Picture3.width();
    const int h = im.Picture3.height();
    // The row loops index the character picture by the run's size. The two agree whenever the
    // character work image has its picture's size, as loading leaves it; anything else takes the
    // drawing path, which clips.
    if (ch->width() != w || ch->height() != h) return runStepByStep(im, host, s);
    const std::int32_t limit = blackSumLimit(std::int32_t(s.tolerance) + 1);
    const bool sameAtStart = host.samePart();
    const Pixel match = pixelFromColorValue(sameAtStart ? kBlack : kWhite);
    const std::uint64_t v1 = im.Picture1.version();
    const std::uint64_t v3 = im.Picture3.version();
    const std::uint64_t v4 = im.Picture4.version();

    // Everything that can fail to allocate comes before the first write into a recycled block,
    // so that a failure still finds the previous result intact.
    std::shared_ptr<const Raster> key = reuseOrAllocate(recycled.key, 1, w, h);
    std::shared_ptr<const Raster> result = reuseOrAllocate(recycled.result, resultOwners, w, h);
    const bool merging = s.divisor != 100;
    const int sw = merging ? int(scaledExtent(w, l)) : 0;
    const int sh = merging ? int(scaledExtent(h, l)) : 0;
    const std::int64_t bgScaledW = merging ? scaledExtent(bg->width(), l) : 0;
    const std::int64_t bgScaledH = merging ? scaledExtent(bg->height(), l) : 0;
    const AxisMap cx(w, sw), bx(bg->width(), bgScaledW), ex(sw, merging ? w : 0);
    std::vector<Pixel> shrunkChar(sw), shrunkBack(sw), narrow(sw), wide(merging ? w : 0);
    recycled.key.reset();
    recycled.previousOverwritten = result == recycled.result;
    recycled.result.reset();
    auto yield = [&host] { return host.yieldRow(); };

    if (!merging) {
        // Streaming stores write a cache line without reading it first, as a plain store must:
        // the pass then moves a third less memory. Only for results far larger than any cache,
        // whose reader finds none of them cached either way; at a merge the plain stores
        // measured faster.
        auto offset64 = [](const Raster& r) {
            return reinterpret_cast<std::uintptr_t>(r.data()) % 64;
        };
        const bool stream =
            std::int64_t(w) * h >= kStreamPixels && offset64(*key) == offset64(*result);
        const int bw = std::min(w, bg->width());
        const int bh = std::min(h, bg->height());
        for (int y = 0; y < h; ++y) {
            const Pixel* c = ch->row(y);
            Pixel* g = writable(*key, y);
            Pixel* r = writable(*result, y);
            // Where the background does not reach, the difference is the character image.
            const int covered = y < bh ? bw : 0;
            if (covered > 0) keyAndCompositeRow(c, bg->row(y), g, r, covered, limit, match, stream);
            keyAndCompositeRow(c + covered, nullptr, g + covered, r + covered, w - covered, limit,
                               match, stream);
            if (!yield()) return RunOutcome::Abandoned;
        }
    } else {
        // The shrunk difference is Picture3's top-left sw x sh region after step 5; thresholding
        // commutes with the nearest-neighbour enlargement, so the key of output row y is shrunk
        // key row nearestSource(y, sh, h), enlarged along x. That index never decreases with y,
        // so each shrunk row is computed once, enlarged once into `wide` and reused for the
        // output rows that repeat it; no shrunk image is ever stored.
        const int bsw = int(std::min<std::int64_t>(bgScaledW, sw));
        const int bsh = int(std::min<std::int64_t>(bgScaledH, sh));
        int shrunkRow = -1;
        for (int y = 0; y < h; ++y) {
            const int j = int(nearestSource(y, sh, h));
            if (j != shrunkRow) {
                shrunkRow = j;
                const Pixel* c = ch->row(int(nearestSource(j, h, sh)));
                // Sample the shrunk row first: the keys are then computed over contiguous pixels.
                cx.sample(c, shrunkChar.data(), sw);
                int covered = 0;
                if (j < bsh) {
                    const Pixel* b = bg->row(int(nearestSource(j, bg->height(), bgScaledH)));
                    bx.sample(b, shrunkBack.data(), bsw);
                    covered = bsw;
                    keyRow(shrunkChar.data(), shrunkBack.data(), narrow.data(), covered, limit);
                }
                keyRow(shrunkChar.data() + covered, nullptr, narrow.data() + covered, sw - covered,
                       limit);
                ex.sample(narrow.data(), wide.data(), w);
            }
            const Pixel* k = wide.data();
            const Pixel* c = ch->row(y);
            Pixel* g = writable(*key, y);
            Pixel* r = writable(*result, y);
            for (int x = 0; x < w; ++x) {
                g[x] = k[x];
                r[x] = composite(c[x], k[x], match);
            }
            if (!yield()) return RunOutcome::Abandoned;
        }
    }

    bool untouched =
        im.Picture1.version() == v1 && im.Picture3.version() == v3 && im.Picture4.version() == v4;
    if (untouched && host.samePart() == sameAtStart) {
        // Steps 8 to 10 as the work images end them: image and picture are the key in Picture3
        // and the result in Picture4. Nothing is allocated here.
        im.Picture3.setPicture(std::move(key));
        im.Picture4.setPicture(std::move(result));
    } else {
        result.reset();
        im.Picture3.draw(*key, {0, 0, w, h}, {0, 0, w, h}, RasterOp::Copy);  // PutPixelGrid
        key.reset();
        finishFromKey(im, host);
    }
    showDone(im, host);
    return RunOutcome::Completed;
}

}  // namespace

RunOutcome ExtractionRun(WorkImages& im, RunHost& host, RunStrategy strategy) {
    // Step 1: both inputs must be there, else nothing at all happens.
    if (!im.Picture1.hasPicture()) return RunOutcome::NoInput;
    if (!im.Picture2.hasPicture()) return RunOutcome::NoInput;

    const WorkImage::Snapshot previous = im.Picture4.snapshot();
    const int w = im.Picture1.width();
    const int h = im.Picture1.height();
    Recycled recycled;
    try {
        if (strategy == RunStrategy::Fused) {
            if (!im.Picture3.imageIsFill()) recycled.key = im.Picture3.image();
            if (!im.Picture4.imageIsFill()) recycled.result = previous.image;
        }
        // Step 2.
        for (WorkImage* p : {&im.Picture3, &im.Picture4, &im.Picture5}) {
            p->clear();
            p->setSize(w, h);
        }
        // Steps 3 and 4.
        host.setProgress(kProgressRunning);
        const std::string tolerance = host.toleranceText();
        const std::string merge = host.mergeText();
        const RunSettings settings = readSettings(tolerance, merge);
        if (strategy == RunStrategy::StepByStep) return runStepByStep(im, host, settings);
        // The previous result is free when only `recycled` and the snapshot hold it.
        const long resultOwners = 2 + (previous.picture == previous.image ? 1 : 0);
        return runFused(im, host, settings, recycled, resultOwners);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Give back what the run allocated before reporting, so the report itself has room.
    recycled.key.reset();
    recycled.result.reset();
    im.Picture3.clear();
    im.Picture5.clear();
    // A run that failed after reusing the previous result's block has no previous result left.
    if (recycled.previousOverwritten) {
        im.Picture4.clear();
    } else {
        im.Picture4.restore(previous);
    }
    host.runFailed(memoryMessage(w, h));
    return RunOutcome::OutOfMemory;
}

}  // namespace zorvane
