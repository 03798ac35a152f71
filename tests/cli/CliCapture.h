// zorvane-cli run in-process, its standard output and error caught in temporary files.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "CliRun.h"

namespace zorvane::cli::test {

/// Everything written to `f` so far, read from its start.
inline std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

struct Captured {
    int status;       ///< what the tool would exit with
    std::string err;  ///< what it wrote to standard error
};

/// Runs the tool on `args` with no stop request; `terminal` says whether standard error is to
/// be treated as a terminal.
inline Captured runCaptured(const std::vector<std::string>& args, bool terminal = false) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::atomic<bool> stop{false};
    Captured c;
    c.status = runCli(args, Console{out, err, terminal}, stop);
    c.err = contents(err);
    std::fclose(out);
    std::fclose(err);
    return c;
}

}  // namespace zorvane::cli::test
