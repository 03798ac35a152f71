// zorvane-cli on clips: every frame of a video file or of an image sequence cut against one
// plate, into a folder of PNG frames, a ProRes 4444 .mov or a VP9 .webm, both with alpha.
//
// Decoding, cutting and encoding overlap: one thread reads the clip, the frames are converted
// and cut on several threads (a bounded number in flight), and the cut frames are put back in
// order for the encoder. An interrupt, a damaged packet or a frame of another size stops the
// run at that frame and keeps the frames before it: a clip output is finished (trailer written)
// and renamed into place, so it always plays; with no frame done nothing is left.
#pragma once

#include <atomic>
#include <string>

#include "CliOptions.h"
#include "CliRun.h"

namespace zorvane::cli {

/// True when the command line is about a clip: a clip output (.mov, .webm), a plate taken from
/// frames (--plate-frames, --plate-median, a clip as -b), --audio or --fps, or one input that
/// is a video file. Everything else runs as before.
bool isClipRun(const CliOptions& options);

/// Replaces each input that is a numbered pattern ("frame_%04d.png") by the files it names, in
/// the order of their numbers. False with a one-line `error` when a pattern names no file.
bool expandFramePatterns(CliOptions& options, std::string& error);

/// Runs a clip command line (isClipRun true) to its exit status.
int runClip(const CliOptions& options, const Console& console, const std::atomic<bool>& stop);

}  // namespace zorvane::cli
