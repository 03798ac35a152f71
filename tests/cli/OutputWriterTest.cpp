/*
 * Checks that writeAllOrNothing puts a group of files in place together or leaves the folder as it
 * was. The tests hand it pairs of a target and a writer, where a writer is either an encoder that
 * feeds bytes to a sink or a function that is given a path. Afterwards they read the targets back
 * and list the folder, so a leftover temporary file counts as a failure just like wrong content.
 * Failing writers, a stop flag set beforehand, a folder as target and a link as target cover the
 * ways a group can go wrong.
 */
#include "OutputWriter.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include "StagedFile.h"
#include "TempDir.h"

namespace zorvane::cli {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeText;

// Reads in binary so that the bytes come back unchanged. A file that cannot be opened reads as
// empty text.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The directory iterator also returns hidden names, so temporary files left behind show up here. A
// set makes the comparison independent of the order in which the folder is listed.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// An encoder that produces `text`, or fails half-way through it.
ImageEncode textWrite(std::string text, bool fails, int* calls = nullptr) {
    // The text is captured by copy, so the encoder stays usable after this function returns. The
    // counter is captured as a pointer, so the caller's variable must live as long as the encoder.
    return [=](const ByteSink& sink, std::string& error) {
        if (calls) ++*calls;
        if (fails) {
            // Half of the bytes are handed over before the failure, so that there is partial
            // output to be cleaned up.
            sink(text.data(), text.size() / 2);
            error = "disk full";
            return false;
        }
        return sink(text.data(), text.size());
    };
}

// With 3 files and the last one failing, two have been encoded without error by then; still,
// keep.bmp must read "previous" and neither new name may appear. The rows also put the failure
// first, and run groups that succeed.
TEST(WriteAllOrNothing, AFailureLeavesEveryTargetAsItWas) {
    struct Case {
        int files;
        int failing;  // index of the failing write, -1 for none
    };
    const Case cases[] = {{1, -1}, {2, -1}, {3, -1}, {1, 0}, {2, 0}, {2, 1}, {3, 2}};
    for (const Case& c : cases) {
        TempDir t;
        // The first target exists already; the others are new.
        writeText(t.path() / "keep.bmp", "previous");
        std::vector<PendingFile> files;
        for (int i = 0; i < c.files; ++i) {
            std::string name = i == 0 ? "keep.bmp" : "new" + std::to_string(i) + ".bmp";
            files.push_back(
                {t.path() / name, textWrite("content " + std::to_string(i), i == c.failing)});
        }
        std::atomic<bool> stop{false};
        std::string error;
        const bool ok = writeAllOrNothing(files, stop, error);
        const std::string what =
            std::to_string(c.files) + " files, failing " + std::to_string(c.failing);
        // Success is expected exactly when no writer fails. The test stops otherwise, because the
        // branches below rely on it: in the failing one, c.failing is used as an index and must
        // not be -1.
        ASSERT_EQ(ok, c.failing < 0) << what << ": " << error;
        std::set<std::string> expected{"keep.bmp"};
        if (ok) {
            for (int i = 0; i < c.files; ++i) {
                expected.insert(files[i].target.filename().string());
                EXPECT_EQ(readText(files[i].target), "content " + std::to_string(i)) << what;
            }
        } else {
            EXPECT_EQ(readText(t.path() / "keep.bmp"), "previous") << what;
            // The message has to name the target the user asked for, next to the encoder's own
            // reason.
            EXPECT_NE(error.find(files[c.failing].target.string()), std::string::npos) << error;
            EXPECT_NE(error.find("disk full"), std::string::npos) << error;
        }
        EXPECT_EQ(namesIn(t.path()), expected) << what << ": nothing else may stay behind";
    }
}

// A writer that takes a path, beside encoders: it writes under a hidden name of the process's
// pattern, renamed with the others at the end; alone it writes in place.
TEST(WriteAllOrNothing, AWriterThatTakesAPathJoinsTheEncoders) {
    for (bool fails : {false, true}) {
        TempDir t;
        writeText(t.path() / "keep.bmp", "previous");
        // Records the path that the writer is given, which may differ from the target.
        std::vector<fs::path> writtenAt;
        const ImageWrite pathWrite = [&](const fs::path& p, std::string& error) {
            writtenAt.push_back(p);
            if (fails) {
                error = "disk full";
                return false;
            }
            writeText(p, "by path");
            return true;
        };
        std::atomic<bool> stop{false};
        std::string error;
        std::vector<PendingFile> files{{t.path() / "keep.bmp", pathWrite},
                                       {t.path() / "new.bmp", textWrite("encoded", false)}};
        ASSERT_EQ(writeAllOrNothing(files, stop, error), !fails) << error;
        // The writer must have run exactly once, and the first entry is read below, so an empty
        // list has to end the test here.
        ASSERT_EQ(writtenAt.size(), 1u);
        long pid = 0;
        // In a group, the writer gets a staging name instead of the target, and the process id can
        // be read back from that name. It must be the id of this process.
        EXPECT_TRUE(isStagingName(writtenAt[0].filename().string(), pid)) << writtenAt[0];
        EXPECT_EQ(pid, long(getpid()));
        EXPECT_EQ(readText(t.path() / "keep.bmp"), fails ? "previous" : "by path");
        const std::set<std::string> expected = fails ? std::set<std::string>{"keep.bmp"}
                                                     : std::set<std::string>{"keep.bmp", "new.bmp"};
        EXPECT_EQ(namesIn(t.path()), expected);
    }
    TempDir t;
    std::atomic<bool> stop{false};
    std::string error;
    fs::path at;
    std::vector<PendingFile> alone{
        {t.path() / "a.bmp", ImageWrite([&](const fs::path& p, std::string&) {
             at = p;
             writeText(p, "a");
             return true;
         })}};
    ASSERT_TRUE(writeAllOrNothing(alone, stop, error)) << error;
    // With no other file to wait for, the path writer is given the target itself.
    EXPECT_EQ(at, t.path() / "a.bmp");
}

// The flag is set before the call, so the encoders must not even start, which the counter shows,
// and the folder stays empty.
TEST(WriteAllOrNothing, PutsNothingInPlaceOnceStopped) {
    TempDir t;
    std::atomic<bool> stop{true};
    std::string error;
    int calls = 0;
    std::vector<PendingFile> files{{t.path() / "a.bmp", textWrite("a", false, &calls)},
                                   {t.path() / "b.bmp", textWrite("b", false, &calls)}};
    EXPECT_FALSE(writeAllOrNothing(files, stop, error));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(namesIn(t.path()).empty());
}

// The folder is the second target on purpose. The counter of 0 shows that the targets are all
// checked before the first encoder runs; otherwise a.bmp would have been encoded for nothing.
TEST(WriteAllOrNothing, RefusesAFolderTargetBeforeWritingAnything) {
    TempDir t;
    fs::create_directory(t.path() / "b.bmp");
    std::atomic<bool> stop{false};
    std::string error;
    int calls = 0;
    std::vector<PendingFile> files{{t.path() / "a.bmp", textWrite("a", false, &calls)},
                                   {t.path() / "b.bmp", textWrite("b", false, &calls)}};
    EXPECT_FALSE(writeAllOrNothing(files, stop, error));
    EXPECT_EQ(calls, 0);
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
    EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"b.bmp"});
}

TEST(WriteAllOrNothing, KeepsALinkAndThePermissionsOfWhatItReplaces) {
    TempDir t;
    writeText(t.path() / "real.bmp", "old");
    fs::permissions(t.path() / "real.bmp",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The link text is relative, so it has to be resolved from the folder of the link and not from
    // the working directory.
    fs::create_symlink("real.bmp", t.path() / "link.bmp");
    std::atomic<bool> stop{false};
    std::string error;
    std::vector<PendingFile> files{{t.path() / "link.bmp", textWrite("new", false)},
                                   {t.path() / "other.bmp", textWrite("other", false)}};
    ASSERT_TRUE(writeAllOrNothing(files, stop, error)) << error;
    // Renaming a new file onto link.bmp itself would replace the link with a plain file and leave
    // real.bmp with its old content. The write therefore has to go to the file behind the link.
    EXPECT_TRUE(fs::is_symlink(t.path() / "link.bmp"));
    EXPECT_EQ(readText(t.path() / "real.bmp"), "new");
    // A newly created file gets permissions from the process's umask, so the old ones, read and
    // write for the owner and read for the group, have to be carried over.
    EXPECT_EQ(fs::status(t.path() / "real.bmp").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(namesIn(t.path()), (std::set<std::string>{"real.bmp", "link.bmp", "other.bmp"}));
}

}  // namespace
}  // namespace zorvane::cli
