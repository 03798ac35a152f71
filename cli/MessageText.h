// Text that goes to the terminal in the tool's messages.
#pragma once

#include <string>
#include <string_view>

namespace zorvane::cli {

/// `bytes` (a file name as the user gave it) made safe to print on one line: ASCII and C1
/// control characters, DEL and bytes that are not UTF-8 become escapes (\n, \t, \e, \xHH); a
/// backslash is doubled when the name needs any escape, so that the printed text stays
/// unambiguous. Ordinary names, UTF-8 included, come back unchanged.
std::string escapeForMessage(std::string_view bytes);

/// Makes the diagnostics that Qt and the image libraries print through Qt's message handler
/// ("qt.gui.imageio.jpeg: Corrupt JPEG data...", "libpng error: ...") stay out of standard
/// error: each failed input is reported in one line of the tool's own. A fatal message is still
/// printed (escaped like a file name), since the process ends on it.
void routeLibraryMessages();

}  // namespace zorvane::cli
