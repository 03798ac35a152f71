// zorvane-cli: cuts figures out of many frames against one background.
#include <atomic>
#include <csignal>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define ZORVANE_ISATTY _isatty
#define ZORVANE_FILENO _fileno
#else
#include <unistd.h>
#define ZORVANE_ISATTY isatty
#define ZORVANE_FILENO fileno
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "CliRun.h"
#include "MessageText.h"

namespace {

std::atomic<bool> stopRequested{false};
volatile std::sig_atomic_t caughtSignal = 0;

// The first interrupt lets the jobs finish or discard what they are writing, so that no
// partial or temporary file stays; a second one ends the process at once.
extern "C" void onInterrupt(int sig) {
    caughtSignal = sig;
    stopRequested.store(true);
    std::signal(sig, SIG_DFL);
}

}  // namespace

// A batch allocates the same few frame-sized blocks for every input. By default glibc maps each
// block afresh and unmaps it when freed, so every frame pays for the kernel zeroing and faulting
// in its pages again, which costs as much as the pixel work. Serving blocks up to the largest
// threshold glibc allows from the heap, and keeping freed heap memory, lets the next frame reuse
// them. Larger blocks (a 6000 x 4000 image is 96 MB) are still mapped and given back at once.
void keepFrameMemory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

int main(int argc, char** argv) {
    static_assert(std::atomic<bool>::is_always_lock_free);
    keepFrameMemory();
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#if defined(SIGPIPE)
    // A closed standard error or output must not end the batch: the writes fail instead, the
    // outputs are still written, and the exit status says that something was lost.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    zorvane::cli::Console console;
    console.errIsTerminal = ZORVANE_ISATTY(ZORVANE_FILENO(stderr)) != 0;
    console.err = zorvane::cli::separateLibraryOutput();
    int status = zorvane::cli::runCli(args, console, stopRequested);
    if (caughtSignal != 0) {
        // End the way an interrupted program ends, so that a calling shell stops too.
        std::signal(caughtSignal, SIG_DFL);
        std::raise(caughtSignal);
    }
    return status;
}
