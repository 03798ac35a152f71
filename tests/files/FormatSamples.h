// Test pictures for the format codecs: deterministic samples at 8 or 16 bits with flat,
// graded and noisy parts, so that every PNG filter and both alpha extremes occur.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <QColorSpace>

#include "ImageLayout.h"
#include "NativeFile.h"

namespace zorvane::test {

struct Samples {
    int width = 0, height = 0, channels = 4, depth = 8;
    std::vector<std::uint16_t> values;  // width * height * channels, each below 2^depth
    std::uint16_t at(int x, int y, int c) const {
        return values[(std::size_t(y) * width + x) * channels + c];
    }
};

inline Samples makeSamples(int w, int h, int channels, int depth, std::uint32_t seed = 1) {
    Samples s{w, h, channels, depth, {}};
    s.values.resize(std::size_t(w) * h * channels);
    const std::uint32_t max = depth == 16 ? 65535u : 255u;
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                std::uint32_t v;
                if (x < w / 4) {
                    v = 0;  // transparent black, as the cut-outs have it
                } else if (y % 3 == 0) {
                    v = std::uint32_t(x * 37 + y * 11 + c * 5) % (max + 1);  // a gradient
                } else {
                    v = (state >> 8) % (max + 1);  // noise
                }
                const bool alpha = (channels == 2 || channels == 4) && c == channels - 1;
                if (alpha && x >= w / 4) v = (x + y) % 5 == 0 ? (state >> 9) % (max + 1) : max;
                s.values[(std::size_t(y) * w + x) * channels + c] = std::uint16_t(v);
            }
        }
    }
    return s;
}

inline files::OutputImage outputOf(const Samples& s, std::string icc = {}) {
    files::OutputImage image;
    image.width = s.width;
    image.height = s.height;
    image.channels = s.channels;
    image.depth = s.depth;
    image.icc = std::move(icc);
    const Samples* p = &s;
    image.row = [p](int y, void* out) {
        const std::size_t n = std::size_t(p->width) * p->channels;
        const std::uint16_t* v = p->values.data() + std::size_t(y) * n;
        if (p->depth == 16) {
            std::memcpy(out, v, n * 2);
        } else {
            auto* o = static_cast<std::uint8_t*>(out);
            for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(v[i]);
        }
    };
    return image;
}

/// A sink that collects the bytes in memory.
struct Collected {
    std::string bytes;
    files::detail::ByteSink sink() {
        return [this](const void* d, std::size_t n) {
            bytes.append(static_cast<const char*>(d), n);
            return true;
        };
    }
};

/// A real colour profile (Display P3, so that it is not the default sRGB one) for the codecs
/// to carry unchanged; libpng discards a profile that is not well formed.
inline std::string testProfile() {
    const QByteArray icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    return std::string(icc.constData(), std::size_t(icc.size()));
}

}  // namespace zorvane::test
