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

// One threshold pass's rows for the fused run: make(y) writes output row y of the key and, when
// asked, of the step-9 composite. Rows are made in increasing y (the merge case reuses the
// enlarged key row of the shrunk row it last computed).
class RowMaker {
  public:
    RowMaker(const Raster& ch, const Raster& bg, const RunSettings& s, Pixel match)
        : ch_(ch),
          bg_(bg),
          w_(ch.width()),
          h_(ch.height()),
          limit_(blackSumLimit(std::int32_t(s.tolerance) + 1)),
          match_(match),
          merging_(s.divisor != 100),
          sw_(merging_ ? int(scaledExtent(w_, s.factor())) : 0),
          sh_(merging_ ? int(scaledExtent(h_, s.factor())) : 0),
          bgScaledW_(merging_ ? scaledExtent(bg.width(), s.factor()) : 0),
          bgScaledH_(merging_ ? scaledExtent(bg.height(), s.factor()) : 0),
          cx_(w_, sw_),
          bx_(bg.width(), bgScaledW_),
          ex_(sw_, merging_ ? w_ : 0),
          shrunkChar_(sw_),
          shrunkBack_(sw_),
          narrow_(sw_),
          wide_(merging_ ? w_ : 0) {}

    /// Row y of the key into `key` and, unless `result` is null, of the composite into `result`.
    void make(int y, Pixel* key, Pixel* result, bool stream) {
        const Pixel* c = ch_.row(y);
        if (!merging_) {
            // Where the background does not reach, the difference is the character image.
            const int bw = std::min(w_, bg_.width());
            const int covered = y < std::min(h_, bg_.height()) ? bw : 0;
            const Pixel* b = covered > 0 ? bg_.row(y) : nullptr;
            if (result) {
                if (covered > 0)
                    keyAndCompositeRow(c, b, key, result, covered, limit_, match_, stream);
                keyAndCompositeRow(c + covered, nullptr, key + covered, result + covered,
                                   w_ - covered, limit_, match_, stream);
            } else {
                if (covered > 0) keyRow(c, b, key, covered, limit_);
                keyRow(c + covered, nullptr, key + covered, w_ - covered, limit_);
            }
            return;
        }
        // The shrunk difference is Picture3's top-left sw x sh region after step 5; thresholding
        // commutes with the nearest-neighbour enlargement, so the key of output row y is shrunk
        // key row nearestSource(y, sh, h), enlarged along x. That index never decreases with y,
        // so each shrunk row is computed once, enlarged once into `wide` and reused for the
        // output rows that repeat it; no shrunk image is ever stored.
        const int j = int(nearestSource(y, sh_, h_));
        if (j != shrunkRow_) {
            shrunkRow_ = j;
            const int bsw = int(std::min<std::int64_t>(bgScaledW_, sw_));
            const int bsh = int(std::min<std::int64_t>(bgScaledH_, sh_));
            const Pixel* cs = ch_.row(int(nearestSource(j, h_, sh_)));
            // Sample the shrunk row first: the keys are then computed over contiguous pixels.
            cx_.sample(cs, shrunkChar_.data(), sw_);
            int covered = 0;
            if (j < bsh) {
                const Pixel* b = bg_.row(int(nearestSource(j, bg_.height(), bgScaledH_)));
                bx_.sample(b, shrunkBack_.data(), bsw);
                covered = bsw;
                keyRow(shrunkChar_.data(), shrunkBack_.data(), narrow_.data(), covered, limit_);
            }
            keyRow(shrunkChar_.data() + covered, nullptr, narrow_.data() + covered, sw_ - covered,
                   limit_);
            ex_.sample(narrow_.data(), wide_.data(), w_);
        }
        // Locals, not members: the stores through the pixel pointers could otherwise alias the
        // width and the colour (int and uint32_t may alias), which keeps the loop from being
        // vectorised.
        const Pixel* k = wide_.data();
        const int w = w_;
        const Pixel match = match_;
        if (result) {
            for (int x = 0; x < w; ++x) {
                key[x] = k[x];
                result[x] = composite(c[x], k[x], match);
            }
        } else {
            std::copy(k, k + w, key);
        }
    }

    bool merging() const { return merging_; }

  private:
    const Raster& ch_;
    const Raster& bg_;
    const int w_, h_;
    const std::int32_t limit_;
    const Pixel match_;
    const bool merging_;
    const int sw_, sh_;
    const std::int64_t bgScaledW_, bgScaledH_;
    const AxisMap cx_, bx_, ex_;
    std::vector<Pixel> shrunkChar_, shrunkBack_, narrow_, wide_;
    int shrunkRow_ = -1;
};

// A fused run waiting in one of its yields. A run started inside that yield (on the same work
// images) supersedes it: it clears the images the waiting run's fast ending needs, so the
// waiting run's composite is never used, and its key is needed only at the end of its pass. The
// new run therefore takes both blocks away at once, and the waiting run makes no more rows; at
// its end it takes the key a later run of the same inputs and settings handed it, or computes
// its key again. Without this, quick repeated clicks nest one full set of run images per click.
struct WaitingRun {
    const WorkImages* images = nullptr;
    const Raster* ch = nullptr;
    const Raster* bg = nullptr;
    std::int16_t tolerance = 0;
    std::int16_t divisor = 0;
    std::shared_ptr<const Raster> key;
    std::shared_ptr<const Raster> result;
    bool superseded = false;
    // A complete key of the same inputs and settings, from a run that ran inside this one's
    // yields, with the state that run left: when the images still show it, the ending of this
    // run would compute exactly what they already hold.
    std::shared_ptr<const Raster> handedKey;
    std::uint64_t handedV1 = 0, handedV3 = 0, handedV4 = 0;
    bool handedSame = false;
};

// The fused runs of this thread, outermost first; each waits in a yield except the last.
thread_local std::vector<WaitingRun*> waitingRuns;

// A run is starting on `im`: every run waiting on it is superseded.
void supersedeWaitingRuns(const WorkImages& im) {
    for (WaitingRun* w : waitingRuns) {
        if (w->images != &im || w->superseded) continue;
        w->superseded = true;
        w->key.reset();
        w->result.reset();
    }
}

// Registers a run for the time it is on the stack.
class WaitingRunScope {
  public:
    explicit WaitingRunScope(WaitingRun& run) { waitingRuns.push_back(&run); }
    ~WaitingRunScope() { waitingRuns.pop_back(); }
    WaitingRunScope(const WaitingRunScope&) = delete;
    WaitingRunScope& operator=(const WaitingRunScope&) = delete;
};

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
    const bool sameAtStart = host.samePart();
    const Pixel match = pixelFromColorValue(sameAtStart ? kBlack : kWhite);
    const std::uint64_t v1 = im.Picture1.version();
    const std::uint64_t v3 = im.Picture3.version();
    const std::uint64_t v4 = im.Picture4.version();
    auto untouched = [&] {
        return im.Picture1.version() == v1 && im.Picture3.version() == v3 &&
               im.Picture4.version() == v4;
    };

    // Everything that can fail to allocate comes before the first write into a recycled block,
    // so that a failure still finds the previous result intact.
    WaitingRun self;
    self.images = &im;
    self.ch = ch.get();
    self.bg = bg.get();
    self.tolerance = s.tolerance;
    self.divisor = s.divisor;
    self.key = reuseOrAllocate(recycled.key, 1, w, h);
    self.result = reuseOrAllocate(recycled.result, resultOwners, w, h);
    RowMaker rows(*ch, *bg, s, match);
    recycled.key.reset();
    recycled.previousOverwritten = self.result == recycled.result;
    recycled.result.reset();
    auto offset64 = [](const Raster& r) { return reinterpret_cast<std::uintptr_t>(r.data()) % 64; };
    // Streaming stores write a cache line without reading it first, as a plain store must: the
    // pass then moves a third less memory. Only for results far larger than any cache, whose
    // reader finds none of them cached either way; at a merge the plain stores measured faster.
    const bool stream = !rows.merging() && std::int64_t(w) * h >= kStreamPixels &&
                        offset64(*self.key) == offset64(*self.result);

    {
        WaitingRunScope scope(self);
        for (int y = 0; y < h; ++y) {
            if (!self.superseded) {
                rows.make(y, writable(*self.key, y),
                          self.result ? writable(*self.result, y) : nullptr, stream);
            }
            if (!host.yieldRow()) return RunOutcome::Abandoned;
            // A handler in the yield changed what the fast ending needs: the composite is lost.
            if (self.result && !untouched()) self.result.reset();
        }
    }

    std::shared_ptr<const Raster> key = std::move(self.key);
    std::shared_ptr<const Raster> result = std::move(self.result);
    bool alreadyShown = false;
    if (self.superseded) {
        if (self.handedKey) {
            key = std::move(self.handedKey);
            alreadyShown =
                im.Picture1.version() == self.handedV1 && im.Picture3.version() == self.handedV3 &&
                im.Picture4.version() == self.handedV4 && host.samePart() == self.handedSame;
        } else {
            auto fresh = std::make_shared<const Raster>(Raster::uninitialized(w, h));
            RowMaker again(*ch, *bg, s, match);
            for (int y = 0; y < h; ++y) again.make(y, writable(*fresh, y), nullptr, false);
            key = std::move(fresh);
        }
    }

    if (alreadyShown) {
        // The run that handed the key ended steps 8 to 10 on these very images, key and tick:
        // Picture3 and Picture4 already hold what this ending would compute.
    } else if (result && untouched() && host.samePart() == sameAtStart) {
        // Steps 8 to 10 as the work images end them: image and picture are the key in Picture3
        // and the result in Picture4. Nothing is allocated here.
        im.Picture3.setPicture(key);
        im.Picture4.setPicture(std::move(result));
    } else {
        result.reset();
        // PutPixelGrid; drawing a block over itself changes nothing.
        if (im.Picture3.imageIsFill() || im.Picture3.image() != key) {
            im.Picture3.draw(*key, {0, 0, w, h}, {0, 0, w, h}, RasterOp::Copy);
        }
        finishFromKey(im, host);
    }
    // Hand the key to the runs this one superseded that would compute the same key.
    for (WaitingRun* o : waitingRuns) {
        if (o->images != &im || !o->superseded || o->handedKey) continue;
        if (o->ch != ch.get() || o->bg != bg.get() || o->tolerance != s.tolerance ||
            o->divisor != s.divisor) {
            continue;
        }
        o->handedKey = key;
        o->handedV1 = im.Picture1.version();
        o->handedV3 = im.Picture3.version();
        o->handedV4 = im.Picture4.version();
        o->handedSame = host.samePart();
    }
    key.reset();
    showDone(im, host);
    return RunOutcome::Completed;
}

}  // namespace

RunOutcome ExtractionRun(WorkImages& im, RunHost& host, RunStrategy strategy) {
    // Step 1: both inputs must be there, else nothing at all happens.
    if (!im.Picture1.hasPicture()) return RunOutcome::NoInput;
    if (!im.Picture2.hasPicture()) return RunOutcome::NoInput;

    // This run clears the images every run waiting in a yield on them would end with.
    supersedeWaitingRuns(im);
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
