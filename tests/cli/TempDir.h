// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <QTemporaryDir>

namespace zorvane::cli::test {

class TempDir {
  public:
    TempDir() : dir_(QDir::tempPath() + "/zorvane-cli-test-XXXXXX") {}
    // QTemporaryDir cannot remove names that are not UTF-8; the byte-level removal can.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path(), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path() const { return dir_.path().toStdString(); }
    /// The absolute path of `name` inside the folder, as a string for the command line.
    std::string operator/(const std::string& name) const { return (path() / name).string(); }

  private:
    QTemporaryDir dir_;
};

/// The names of the entries in `dir` (none when it cannot be read).
inline std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace zorvane::cli::test
