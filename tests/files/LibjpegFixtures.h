// JPEG files written by libjpeg itself, for the kinds Qt's writer cannot make: arithmetic-coded
// frames and restart intervals. Header-only; the tests that include it link JPEG::JPEG.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include <QByteArray>

namespace zorvane::test {

struct LibjpegOptions {
    int width = 16, height = 16;
    int components = 3;            ///< 1 (grey) or 3 (RGB)
    bool arithmetic = true;        ///< arithmetic coding, else Huffman
    bool progressive = false;      ///< libjpeg's standard scan script
    bool fullChroma = false;       ///< 4:4:4 instead of libjpeg's default 4:2:0
    unsigned restartInterval = 0;  ///< MCUs between restart markers; 0: none
    bool solid = false;            ///< one colour, else a pattern with detail in every block
};

/// The sample `c` of pixel (x, y) of the picture `o` describes.
inline std::uint8_t fixtureSample(const LibjpegOptions& o, int x, int y, int c) {
    if (o.solid) return std::uint8_t(c == 0 ? 0x33 : c == 1 ? 0x66 : 0xCC);
    return std::uint8_t((x * (3 + c) + y * (5 - c) + ((x ^ y) & 7) * 17) & 0xFF);
}

/// The file libjpeg writes for `o` at quality 90; empty if libjpeg refused.
inline QByteArray libjpegFile(const LibjpegOptions& o) {
    struct Failure {
        jpeg_error_mgr mgr;
        std::jmp_buf back;
    } failure;
    jpeg_compress_struct c{};
    c.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = [](j_common_ptr info) {
        std::longjmp(reinterpret_cast<Failure*>(info->err)->back, 1);
    };
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> row(std::size_t(o.width) * std::size_t(o.components));
    if (setjmp(failure.back)) {
        jpeg_destroy_compress(&c);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(o.width);
    c.image_height = JDIMENSION(o.height);
    c.input_components = o.components;
    c.in_color_space = o.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    c.restart_interval = o.restartInterval;
    if (o.fullChroma && o.components == 3)
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    if (o.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        const int y = int(c.next_scanline);
        for (int x = 0; x < o.width; ++x)
            for (int k = 0; k < o.components; ++k)
                row[std::size_t(x * o.components + k)] = fixtureSample(o, x, y, k);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray file(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return file;
}

/// `jpeg` with the size in its frame header changed to w x h, whatever the frame's type.
inline QByteArray withFrameSize(QByteArray jpeg, int w, int h) {
    for (qsizetype i = 2; i + 9 <= jpeg.size(); ++i) {
        const unsigned m = std::uint8_t(jpeg[i + 1]);
        if (std::uint8_t(jpeg[i]) != 0xFF || m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 ||
            m == 0xCC)
            continue;
        jpeg[i + 5] = char(h >> 8);
        jpeg[i + 6] = char(h);
        jpeg[i + 7] = char(w >> 8);
        jpeg[i + 8] = char(w);
        return jpeg;
    }
    return {};
}

/// `jpeg` with its first scan's entropy-coded data cut to `keep` bytes and the end-of-image
/// marker right after: a file whole in form whose data stops early.
inline QByteArray withScanCutTo(const QByteArray& jpeg, qsizetype keep) {
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    if (sos < 0 || sos + 4 > jpeg.size()) return {};
    const qsizetype data =
        sos + 2 + ((qsizetype(std::uint8_t(jpeg[sos + 2])) << 8) | std::uint8_t(jpeg[sos + 3]));
    QByteArray cut = jpeg.left(data + keep);
    while (cut.endsWith('\xFF')) cut.chop(1);  // never leave half a marker
    return cut + QByteArray("\xFF\xD9", 2);
}

}  // namespace zorvane::test
