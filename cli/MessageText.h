// Text that goes to the terminal in the tool's messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zorvane::cli {

/// `bytes` (a file name as the user gave it) made safe to print on one line: ASCII and C1
/// control characters, DEL and bytes that are not UTF-8 become escapes (\n, \t, \e, \xHH); a
/// backslash is doubled when the name needs any escape, so that the printed text stays
/// unambiguous. Ordinary names, UTF-8 included, come back unchanged.
std::string escapeForMessage(std::string_view bytes);

/// Keeps what Qt and the image libraries print ("qt.gui.imageio.jpeg: Corrupt JPEG data...",
/// "libpng error: ...", which libpng writes to standard error itself) out of the tool's
/// standard error, so that each failed input is reported in one line, the tool's own: the
/// tool's messages get a descriptor of their own on the same file, and descriptor 2 goes to
/// the null device. Qt's fatal messages and an abnormal end still print one line there.
/// Returns the stream for the tool's messages (stderr itself where this cannot be done).
std::FILE* separateLibraryOutput();

}  // namespace zorvane::cli
