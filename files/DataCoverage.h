// Whether a compressed image file holds enough data for the picture its header claims, found
// from the file's structure alone, before any pixel memory is taken.
//
// A decoder allocates the whole claimed picture first and finds the data missing only while it
// fills it: a few hundred bytes claiming 20000 x 20000 pixels cost gigabytes and seconds before
// they were refused. Each check here compares the stored data with the least any valid encoder
// needs for the claimed size (the format's best possible compression), so a file it refuses is
// one whose decoder would run out of data; no whole file is ever refused by it.
#pragma once

#include <cstdint>

#include <QString>

#include "NativeFile.h"

namespace zorvane::files::coverage {

/// The most pixels a file may leave to be filled in, beyond what its data stores, where its
/// format allows that (a run-length BMP's early end marker, a GIF screen its first frame does not
/// cover): 4 Mi pixels, 16 MB of picture. Ordinary files leave far fewer; a file that would leave
/// more is a header promising a picture its data does not hold, and is refused as damaged.
constexpr std::uint64_t kMaxUnstoredPixels = std::uint64_t(1) << 22;

struct Verdict {
    enum class Kind {
        Fine,         ///< nothing found: the decoder decides
        Damaged,      ///< the data cannot fill the picture, or the header contradicts itself
        Unsupported,  ///< a valid variant of the format that the decoder does not read
    } kind = Kind::Fine;
    QString detail;  ///< for the command-line tool's reason (English), unless Fine
    std::uint32_t width = 0, height = 0;  ///< the size the header claims, when it was read
};

/// A JPEG stream: its frame type (12-bit, lossless and hierarchical frames are not supported),
/// a frame of zero width or height, and the entropy-coded data of all its scans against the
/// least a Huffman-coded frame of that size needs (2 bits per 8 x 8 block of every component in
/// a sequential frame, 1 bit per block of each component a progressive frame's DC scans code).
/// Arithmetic-coded frames have no such bound and are left to the decoder: their coder spends
/// next to nothing on a predictable block and may drop the zero bytes that end its data (the
/// decoder supplies them), so libjpeg's own writer stores a solid 20000 x 20000 picture in
/// 216 bytes. In every frame, a scan under a restart interval holding fewer restart markers
/// than its blocks need ended early (libjpeg warns as it meets the end).
Verdict checkJpeg(detail::InputFile& file);

/// A PNG stream: the length of its image data chunks against the claimed pixels' bytes at
/// deflate's best compression (258 bytes in 2 bits, 1032:1).
Verdict checkPng(detail::InputFile& file);

/// The first frame of a GIF stream whose LZW data starts at `dataAt` (the minimum code size
/// byte): a code size other than 2 to 8, a frame whose data stores no pixel at all, or a
/// screen of `screenPixels` of which more than kMaxUnstoredPixels are left unstored by the
/// frame's data. The data is decoded for its length only (no pixel memory).
Verdict checkGifFrame(detail::InputFile& file, std::uint64_t dataAt, std::uint64_t framePixels,
                      std::uint64_t screenPixels);

}  // namespace zorvane::files::coverage
