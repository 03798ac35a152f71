#include "MessageText.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define ZORVANE_SANITIZED 1
#endif
#endif
#if defined(ZORVANE_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

#include <QString>
#include <QtGlobal>

namespace zorvane::cli {

namespace {

/// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
    const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    unsigned lowest = 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    unsigned cp = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // C1 controls (U+0080 to U+009F) act on a terminal like ESC sequences.
    if (cp >= 0x80 && cp <= 0x9F) return 0;
    return n;
}

bool needsEscape(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        const std::size_t n = utf8Length(s.substr(i));
        if (n == 0) return true;
        i += n;
    }
    return false;
}

void appendHex(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
}

std::FILE* ownErr = stderr;

void printLibraryMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) return;
    const QByteArray utf8 = text.toUtf8();
    std::string line =
        escapeForMessage(std::string_view(utf8.constData(), std::size_t(utf8.size())));
    if (context.category != nullptr && std::string_view(context.category) != "default")
        line = std::string(context.category) + ": " + line;
    std::fprintf(ownErr, "zorvane-cli: %s\n", line.c_str());
}

[[noreturn]] void onTerminate() {
    std::fputs("zorvane-cli: internal error: an unexpected exception; stopping\n", ownErr);
    std::abort();
}

}  // namespace

std::string escapeForMessage(std::string_view s) {
    if (!needsEscape(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case 0x1B:
                    out += "\\e";
                    break;
                default:
                    appendHex(out, c);
            }
            ++i;
            continue;
        }
#if !defined(_WIN32)  // there it is the folder separator
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
#endif
        const std::size_t n = utf8Length(s.substr(i));
        if (n == 0) {
            appendHex(out, c);
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::FILE* separateLibraryOutput() {
    qInstallMessageHandler(&printLibraryMessage);
#if !defined(_WIN32)
    // Standard input or error the tool was started without is opened on the null device
    // first, so that no file the tool opens later gets its number and receives library text.
    // (A closed standard output stays closed: the help written there must fail.)
    for (int fd : {0, 2}) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    const int own = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return stderr;  // no standard error at all
    std::FILE* f = ::fdopen(own, "w");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (f == nullptr || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
        if (f != nullptr)
            std::fclose(f);
        else
            ::close(own);
        if (null >= 0) ::close(null);
        return stderr;
    }
    ::close(null);
    std::setvbuf(f, nullptr, _IONBF, 0);  // as unbuffered as standard error itself
    ownErr = f;
#if defined(ZORVANE_SANITIZED)
    // The sanitizers' reports go where the tool's own messages go, not to the null device.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(own)));
#endif
    std::set_terminate(&onTerminate);
#endif
    return ownErr;
}

}  // namespace zorvane::cli
