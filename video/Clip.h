// Clips read and written through FFmpeg's libraries, behind types that show no FFmpeg header.
//
// Frames cross threads: a clip is decoded on one thread, its frames converted and cut on
// others, and the cut frames encoded on one thread again, in order. DecodedFrame and
// EncoderFrame are move-only handles to reference-counted FFmpeg frames; a FrameConverter
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Raster.h"

struct AVFrame;
struct SwsContext;

namespace zorvane::video {

struct Rational {
    int num = 0;
    int den = 1;
    double value() const { return den == 0 ? 0.0 : double(num) / double(den); }
};

/// What a clip's video stream says about itself.
struct ClipInfo {
    int width = 0;
    int height = 0;
    Rational timeBase;            ///< the stream's time base: pts are counted in it
    Rational frameRate;           ///< average frame rate; 0/1 when the container gives none
    std::int64_t frameCount = 0;  ///< from the container or duration x rate; 0 when unknown
    std::string codec;            ///< the decoder's short name ("h264")
    bool hasAudio = false;
    /// How players turn the stored picture (a phone's portrait clip), as FFmpeg's 3 x 3 display
    /// matrix; empty when the clip has none. The frames are given as stored.
    std::vector<std::int32_t> displayMatrix;
};

/// One decoded frame as the decoder made it (any pixel format), with its place in the clip.
class DecodedFrame {
  public:
    DecodedFrame();
    ~DecodedFrame();
    DecodedFrame(DecodedFrame&&) noexcept;
    DecodedFrame& operator=(DecodedFrame&&) noexcept;
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;

    int width() const;
    int height() const;
    std::int64_t pts = 0;      ///< in the clip's time base
    std::int64_t index = 0;    ///< 0 for the first frame of the clip
    AVFrame* frame = nullptr;  ///< owned
};

/// One frame ready for the encoder: in its pixel format, with its pts in the writer's time base.
class EncoderFrame {
  public:
    EncoderFrame();
    ~EncoderFrame();
    EncoderFrame(EncoderFrame&&) noexcept;
    EncoderFrame& operator=(EncoderFrame&&) noexcept;
    EncoderFrame(const EncoderFrame&) = delete;
    EncoderFrame& operator=(const EncoderFrame&) = delete;
    AVFrame* frame = nullptr;  ///< owned
};

/// Pixel-format conversion with a cached scaler; one per thread.
class FrameConverter {
  public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    /// The frame as 8-bit blue, green, red, fourth byte 255 (the engine's layout). Throws
    /// std::bad_alloc when memory runs out.
    Raster toRaster(const DecodedFrame& frame);

  private:
    friend class ClipWriter;
    // One scaler each way, so that a thread that converts both ways keeps both cached; the
    // colour details are set again only when they change.
    SwsContext* fromClip_ = nullptr;
    SwsContext* toClip_ = nullptr;
    long fromClipDetails_ = -1;
    long toClipDetails_ = -1;
};

/// Reads the frames of a clip's first video stream in presentation order.
class ClipReader {
  public:
    /// Opens `path`; nothing (with a one-line reason in `error`) when FFmpeg cannot open it,
    /// it holds no video stream, or no decoder for its video is installed.
    static std::unique_ptr<ClipReader> open(const std::filesystem::path& path, std::string& error);
    ~ClipReader();

    const ClipInfo& info() const { return info_; }

    enum class Status { Frame, End, Damaged };
    /// The next frame. Damaged: the clip's data could not be read or decoded at this point
    /// (a damaged packet, a read error); `error` says why, and the reader is finished. Frames
    /// the decoder reports as concealed or corrupt count as damaged too.
    ///
    /// A clip that does not begin where the decoder can begin (cut by copying packets, an edit
    /// list or an open group of pictures starting mid-group) is read from its first clean
    /// frame: the packets before the first keyframe are not decoded, and until the decoder gives
    /// its first clean frame its errors and corrupt frames are dropped, not reported. Damage
    /// after that first frame ends the reader as above. The first frame given keeps its own pts
    /// and has index 0.
    Status next(DecodedFrame& out, std::string& error);
    /// How many of the clip's frames were dropped before its first clean frame (known once the
    /// reader has given a frame, final at End).
    std::int64_t skippedLeading() const;

  private:
    ClipReader() = default;
    bool receive(DecodedFrame& out, std::string& error, Status& status);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    ClipInfo info_;
};

enum class ClipCodec {
    ProRes4444,  ///< .mov: ProRes 4444 with 10-bit alpha (prores_ks, yuva444p10le)
    Vp9Alpha,    ///< .webm: VP9 with alpha (libvpx-vp9, yuva420p)
};

/// The clip format an output named `path` asks for (.mov or .webm, any case), or nothing.
std::optional<ClipCodec> clipCodecOfName(const std::filesystem::path& path);
/// The FFmpeg encoder `codec` needs, by name ("prores_ks").
const char* encoderName(ClipCodec codec);
/// True when the installed libraries hold that encoder and it takes the alpha pixel format.
bool encoderAvailable(ClipCodec codec);

struct ClipWriterSettings {
    ClipCodec codec = ClipCodec::ProRes4444;
    int width = 0;
    int height = 0;
    Rational timeBase{1, 25};
    Rational frameRate{25, 1};
    /// A clip whose first audio stream is copied unchanged beside the video; empty for none.
    std::filesystem::path audioFrom;
    /// Written with the video where the container keeps it (MOV), so that the cut clip is
    /// turned as the source was; empty for none.
    std::vector<std::int32_t> displayMatrix;
};

/// Writes a clip to a temporary file beside its target and puts it in place only when it was
/// finished: an interrupted or failed write leaves nothing but the old target, if any.
class ClipWriter {
  public:
    static std::unique_ptr<ClipWriter> open(const std::filesystem::path& target,
                                            const ClipWriterSettings& settings, std::string& error);
    ~ClipWriter();  ///< discards the temporary file unless finish() put it in place

    /// `bgra` (blue, green, red, straight alpha in the fourth byte) converted for the encoder,
    /// at `pts` (in the settings' time base). Callable from several threads at once, each with
    /// its own converter. Throws std::bad_alloc when memory runs out.
    EncoderFrame prepare(const Raster& bgra, std::int64_t pts, FrameConverter& converter) const;
    /// Encodes one frame; frames must come in presentation order. False with `error` on a
    /// failure of the encoder or the disk.
    bool write(EncoderFrame frame, std::string& error);
    std::int64_t framesWritten() const;
    /// Flushes the encoder, writes the trailer and renames the file into place. False with
    /// `error` on failure, and then nothing is left. With no frame written nothing is put in
    /// place either (returns true; framesWritten() tells).
    bool finish(std::string& error);
    /// The temporary file's path (for tests and messages).
    const std::filesystem::path& stagingPath() const;

  private:
    ClipWriter() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// FFmpeg's text for an error code.
std::string ffmpegError(int code);

}  // namespace zorvane::video
