// zorvane-cli from its arguments to its exit status.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zorvane::cli {

/// The exit statuses.
inline constexpr int kExitOk = 0;           ///< every output was written
inline constexpr int kExitInputFailed = 1;  ///< at least one input failed
inline constexpr int kExitUsage = 2;        ///< the command line was wrong; nothing was done

struct Console {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool errIsTerminal = false;  ///< progress is shown only on a terminal
};

/// Runs the tool on `args` (the arguments after the program name). Once `stop` is set no
/// further input is started and nothing more is put in place; the inputs not done are
/// counted in one closing line.
int runCli(const std::vector<std::string>& args, const Console& console,
           const std::atomic<bool>& stop);

}  // namespace zorvane::cli
