/*
 * Turns BGRA pictures into an alpha-carrying clip, ProRes 4444 in MOV or VP9 in WebM, optionally
 * with audio copied from another file. ClipWriter::open() checks the request, sets up encoder and
 * muxer and creates a staging file beside the target; prepare() converts a picture to an encoder
 * frame; write() encodes it and muxes whatever packets are ready, pulling audio along to the same
 * time. finish() flushes the encoder, writes the trailer and renames the staging file over the
 * target. Until that rename the target is untouched, and destroying an unfinished writer deletes
 * the staging file.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Clip.h"

namespace zorvane::video {

namespace fs = std::filesystem;

namespace {

// Atomic, so that writers opened at once on different threads draw different numbers for their
// staging names.
std::atomic<unsigned> stagingCounter{0};

// Both formats have an alpha plane. The VP9 one stores colour at half width and height, which is
// why open() demands even sizes for it; the ProRes one keeps colour at full size.
AVPixelFormat pixelFormat(ClipCodec c) {
    return c == ClipCodec::ProRes4444 ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUVA420P;
}
const char* muxerName(ClipCodec c) { return c == ClipCodec::ProRes4444 ? "mov" : "webm"; }
const char* containerName(ClipCodec c) { return c == ClipCodec::ProRes4444 ? "MOV" : "WebM"; }

// A hidden name beside `target`, tagged with the process (".zorvane-PID-N-NAME.tmp", the
// command-line tool's pattern for its temporary files, which a later run sweeps once the process
// is gone), in the target's own folder so that the final rename never crosses a file system.
fs::path stagingPathFor(const fs::path& target) {
    for (;;) {
        fs::path p = target.parent_path() / (".zorvane-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(stagingCounter.fetch_add(1)) + "-" +
                                             target.filename().string() + ".tmp");
        std::error_code ec;
        // symlink_status looks at the link itself, so even a dangling link counts as a taken name
        // and the loop draws the next number.
        if (!fs::exists(fs::symlink_status(p, ec))) return p;
    }
}

// Syncing the folder makes the rename itself last through a power cut, not just the file's bytes.
// It is best effort: the clip is already in place, so errors are ignored. A bare target such as
// "out.mov" has an empty parent path, which stands for the current folder.
void flushFolder(const fs::path& folder) {
#if !defined(_WIN32)
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#else
    (void)folder;
#endif
}

// HD and larger pictures are tagged and converted as BT.709, smaller ones as BT.601, as
// players assume for untagged clips.
bool isHd(int height) { return height >= 720; }

}  // namespace

// Picks the codec from the extension alone, in any letter case: "A.MOV" gives ProRes, "a.webm"
// gives VP9. Anything else, including a name with no extension, gives nullopt.
std::optional<ClipCodec> clipCodecOfName(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".mov") return ClipCodec::ProRes4444;
    if (ext == ".webm") return ClipCodec::Vp9Alpha;
    return std::nullopt;
}

const char* encoderName(ClipCodec c) {
    return c == ClipCodec::ProRes4444 ? "prores_ks" : "libvpx-vp9";
}

bool encoderAvailable(ClipCodec c) {
    // ZORVANE_VIDEO_WITHOUT=prores_ks,libvpx-vp9 hides those encoders, so that the refusal an
    // FFmpeg build without them gives can be seen (and tested) on a build that has them.
    if (const char* hidden = std::getenv("ZORVANE_VIDEO_WITHOUT")) {
        // Commas around both the list and the name make only whole entries match: "prores_ks"
        // becomes ",prores_ks," and is found, while "prores" hides nothing.
        const std::string list = std::string(",") + hidden + ",";
        if (list.find(std::string(",") + encoderName(c) + ",") != std::string::npos) return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(c));
    // Having the encoder is not enough: its format list, which ends at AV_PIX_FMT_NONE, must also
    // include the format with alpha that prepare() produces.
    if (codec == nullptr || codec->pix_fmts == nullptr) return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == pixelFormat(c)) return true;
    return false;
}

// The state that open() fills and write() and finish() advance. Its destructor also cleans up
// after every early return or exception in open().
struct ClipWriter::Impl {
    ClipWriterSettings settings;
    fs::path target;
    fs::path staging;
    AVFormatContext* out = nullptr;
    AVCodecContext* encoder = nullptr;
    // Belongs to `out`, like audioOut, and is freed with it.
    AVStream* video = nullptr;
    AVPacket* packet = nullptr;
    bool opened = false;  // the staging file exists
    bool placed = false;  // finish() renamed it into place
    std::int64_t written = 0;
    // Timestamp of the last frame the encoder accepted, in settings.timeBase units; finish()
    // derives the end of the audio from it.
    std::int64_t lastPts = AV_NOPTS_VALUE;

    // The copied audio: a second reader of the source, read ahead as the video is written.
    AVFormatContext* audioIn = nullptr;
    AVStream* audioOut = nullptr;
    int audioStream = -1;
    AVPacket* audioPacket = nullptr;
    bool audioPending = false;
    // True also when no audio was asked for; open() clears it only once the audio reader, stream
    // and packet are all ready.
    bool audioDone = true;

    ~Impl() {
        // The file must be closed here because avformat_free_context does not close `pb`. If
        // finish() failed after closing it, `pb` is already null and the close does nothing.
        if (out != nullptr && opened && !placed) {
            avio_closep(&out->pb);
            std::error_code ec;
            fs::remove(staging, ec);
        }
        if (out != nullptr) avformat_free_context(out);
        avcodec_free_context(&encoder);
        av_packet_free(&packet);
        av_packet_free(&audioPacket);
        avformat_close_input(&audioIn);
    }

    // Writes the source's audio packets that start before `seconds`.
    bool copyAudioUntil(double seconds, std::string& error) {
        // Each call resumes where the last one stopped. A packet that starts at or after the limit
        // stays in audioPacket with audioPending set: with a limit of 0.500 s, one at 0.512 s
        // waits, and a later call with 0.533 s writes it before reading on.
        while (!audioDone) {
            if (!audioPending) {
                int rc = av_read_frame(audioIn, audioPacket);
                if (rc < 0) {
                    audioDone = true;  // the end, or unreadable audio: the video stays whole
                    break;
                }
                if (audioPacket->stream_index != audioStream) {
                    av_packet_unref(audioPacket);
                    continue;
                }
                audioPending = true;
            }
            const AVRational tb = audioIn->streams[audioStream]->time_base;
            const std::int64_t ts =
                audioPacket->pts != AV_NOPTS_VALUE ? audioPacket->pts : audioPacket->dts;
            // A packet with no timestamp at all cannot be compared, so it is written at once.
            if (ts != AV_NOPTS_VALUE && double(ts) * av_q2d(tb) >= seconds) break;
            // Rescaling has to follow the limit check: a held packet is compared again on the next
            // call, and that comparison reads its times in the source's time base.
            av_packet_rescale_ts(audioPacket, tb, audioOut->time_base);
            audioPacket->stream_index = audioOut->index;
            // The byte position referred to the source file and means nothing in the output.
            audioPacket->pos = -1;
            // Cleared before the write because av_interleaved_write_frame takes over the packet's
            // data even when it fails, leaving the packet blank for the next read.
            audioPending = false;
            int rc = av_interleaved_write_frame(out, audioPacket);
            if (rc < 0) {
                error = "cannot write the audio (" + ffmpegError(rc) + ")";
                return false;
            }
        }
        return true;
    }

    // Moves every packet the encoder has ready into the muxer. Running it after each frame sent
    // also keeps the encoder able to accept the next one, so write() needs no retry.
    bool drain(std::string& error) {
        for (;;) {
            int rc = avcodec_receive_packet(encoder, packet);
            // EAGAIN means the encoder wants more frames, EOF that it is fully flushed; either way
            // there is nothing more to take now.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                error = "the encoder failed (" + ffmpegError(rc) + ")";
                return false;
            }
            // The muxer may replace the stream's time base when the header is written, so packet
            // times are converted from the encoder's. With a time base of 1/30, pts 2 becomes 67
            // in WebM's milliseconds.
            av_packet_rescale_ts(packet, encoder->time_base, video->time_base);
            packet->stream_index = video->index;
            // Audio that starts before this video packet goes in first, which keeps the two
            // streams close together and the muxer's interleaving queue short.
            if (!audioDone && packet->dts != AV_NOPTS_VALUE &&
                !copyAudioUntil(double(packet->dts) * av_q2d(video->time_base), error)) {
                // The video packet has not been handed to the muxer yet, so it must be released
                // here; after the write below it no longer needs that.
                av_packet_unref(packet);
                return false;
            }
            rc = av_interleaved_write_frame(out, packet);
            if (rc < 0) {
                error = "cannot write the clip (" + ffmpegError(rc) + ")";
                return false;
            }
        }
    }
};

ClipWriter::~ClipWriter() = default;

std::int64_t ClipWriter::framesWritten() const { return impl_->written; }
const fs::path& ClipWriter::stagingPath() const { return impl_->staging; }

std::unique_ptr<ClipWriter> ClipWriter::open(const fs::path& target, const ClipWriterSettings& s,
                                             std::string& error) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(s.codec));
    if (codec == nullptr || !encoderAvailable(s.codec)) {
        error = std::string("the installed FFmpeg libraries have no ") + encoderName(s.codec) +
                " encoder with alpha, needed for a " + containerName(s.codec) + " output";
        return nullptr;
    }
    if (s.codec == ClipCodec::Vp9Alpha && (s.width % 2 != 0 || s.height % 2 != 0)) {
        error = "VP9 with alpha needs an even width and height, not " + std::to_string(s.width) +
                "x" + std::to_string(s.height);
        return nullptr;
    }
    {
        std::error_code ec;
        // status() follows links, so a link to a folder is refused like the folder itself. A
        // target that does not exist yet passes.
        const fs::file_status st = fs::status(target, ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            error = fs::is_directory(st) ? "it is a folder" : "not a regular file";
            return nullptr;
        }
    }
    std::unique_ptr<ClipWriter> w(new ClipWriter);
    w->impl_ = std::make_unique<Impl>();
    Impl& m = *w->impl_;
    m.settings = s;
    m.target = target;
    m.staging = stagingPathFor(target);
    m.packet = av_packet_alloc();
    if (m.packet == nullptr) throw std::bad_alloc();

    int rc = avformat_alloc_output_context2(&m.out, nullptr, muxerName(s.codec), nullptr);
    if (rc < 0 || m.out == nullptr) throw std::bad_alloc();

    AVCodecContext* e = m.encoder = avcodec_alloc_context3(codec);
    if (e == nullptr) throw std::bad_alloc();
    e->width = s.width;
    e->height = s.height;
    e->pix_fmt = pixelFormat(s.codec);
    // Frame timestamps given to prepare() count in this unit.
    e->time_base = {s.timeBase.num, s.timeBase.den};
    if (s.frameRate.num > 0) e->framerate = {s.frameRate.num, s.frameRate.den};
    e->sample_aspect_ratio = {1, 1};
    const bool hd = isHd(s.height);
    e->colorspace = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    e->color_primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
    e->color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
    e->color_range = AVCOL_RANGE_MPEG;
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    AVDictionary* opts = nullptr;
    if (s.codec == ClipCodec::ProRes4444) {
        e->profile = FF_PROFILE_PRORES_4444;
        e->thread_count = 0;
        av_dict_set(&opts, "alpha_bits", "16", 0);
    } else {
        // Quality-targeted VP9 at the speed setting meant for files made while one waits;
        // bench/video/ passes the same settings to the ffmpeg program for the floor.
        e->bit_rate = 0;
        // Capped at 16 threads: a 32-core machine uses 16, an 8-core one 8.
        e->thread_count = std::min(cores, 16);
        av_dict_set(&opts, "crf", "32", 0);
        av_dict_set(&opts, "deadline", "good", 0);
        av_dict_set(&opts, "cpu-used", "4", 0);
        av_dict_set(&opts, "row-mt", "1", 0);
    }
    // Must be set before the encoder opens, so that its headers land in the extradata that
    // avcodec_parameters_from_context copies to the stream below.
    if ((m.out->oformat->flags & AVFMT_GLOBALHEADER) != 0) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(e, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
        error = std::string("cannot open the ") + encoderName(s.codec) + " encoder (" +
                ffmpegError(rc) + ")";
        return nullptr;
    }
    m.video = avformat_new_stream(m.out, nullptr);
    if (m.video == nullptr) throw std::bad_alloc();
    avcodec_parameters_from_context(m.video->codecpar, e);
    m.video->time_base = e->time_base;
    m.video->avg_frame_rate = e->framerate;
    m.video->r_frame_rate = e->framerate;
    if (s.displayMatrix.size() == 9) {
        const std::size_t bytes = 9 * sizeof(std::int32_t);
        uint8_t* matrix = av_stream_new_side_data(m.video, AV_PKT_DATA_DISPLAYMATRIX, bytes);
        if (matrix == nullptr) throw std::bad_alloc();
        std::memcpy(matrix, s.displayMatrix.data(), bytes);
    }

    if (!s.audioFrom.empty()) {
        AVDictionary* inOpts = nullptr;
        av_dict_set(&inOpts, "protocol_whitelist", "file", 0);
        rc = avformat_open_input(&m.audioIn, s.audioFrom.c_str(), nullptr, &inOpts);
        av_dict_free(&inOpts);
        if (rc >= 0) rc = avformat_find_stream_info(m.audioIn, nullptr);
        if (rc < 0) {
            error =
                "cannot read the audio of '" + s.audioFrom.string() + "' (" + ffmpegError(rc) + ")";
            return nullptr;
        }
        m.audioStream = av_find_best_stream(m.audioIn, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (m.audioStream < 0) {
            error = "the clip has no audio stream to copy";
            return nullptr;
        }
        const AVStream* in = m.audioIn->streams[m.audioStream];
        // Only 1 means the container takes the codec; 0 is a refusal and a negative value means
        // the muxer cannot tell, which is treated as a refusal too.
        if (avformat_query_codec(m.out->oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) !=
            1) {
            error = std::string("its audio (") + avcodec_get_name(in->codecpar->codec_id) +
                    ") cannot be copied into a " + containerName(s.codec) + " file" +
                    (s.codec == ClipCodec::Vp9Alpha ? " (WebM takes Opus or Vorbis)" : "");
            return nullptr;
        }
        m.audioOut = avformat_new_stream(m.out, nullptr);
        m.audioPacket = av_packet_alloc();
        if (m.audioOut == nullptr || m.audioPacket == nullptr) throw std::bad_alloc();
        avcodec_parameters_copy(m.audioOut->codecpar, in->codecpar);
        // The tag comes from the source's container and may be invalid in this one; zero lets the
        // muxer choose its own.
        m.audioOut->codecpar->codec_tag = 0;
        m.audioOut->time_base = in->time_base;
        m.audioDone = false;
    }

    // The stream's own time base is kept where the container can store it (MOV counts in any
    // whole-numbered timescale; WebM always counts in milliseconds).
    AVDictionary* muxOpts = nullptr;
    // For example, a time base of 1/30000 gives the track a timescale of 30000, so each timestamp
    // is stored exactly.
    if (s.codec == ClipCodec::ProRes4444 && s.timeBase.num == 1)
        av_dict_set_int(&muxOpts, "video_track_timescale", s.timeBase.den, 0);

    // Created only after all the checks on the request and its audio, so those refusals leave
    // nothing on disk.
    rc = avio_open(&m.out->pb, m.staging.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        av_dict_free(&muxOpts);
        error = "cannot create a file in its folder (" + ffmpegError(rc) + ")";
        return nullptr;
    }
    // Set before the header is written, so that a failure there still has the destructor remove
    // the file.
    m.opened = true;
    rc = avformat_write_header(m.out, &muxOpts);
    av_dict_free(&muxOpts);
    if (rc < 0) {
        error = "cannot write the clip's header (" + ffmpegError(rc) + ")";
        return nullptr;
    }
    return w;
}

// Changes only the new frame and `conv`, and reads only the settings and the encoder's colour
// tags, so calls with different converters write to no common state.
EncoderFrame ClipWriter::prepare(const Raster& bgra, std::int64_t pts, FrameConverter& conv) const {
    const Impl& m = *impl_;
    const AVPixelFormat fmt = pixelFormat(m.settings.codec);
    EncoderFrame out;
    out.frame = av_frame_alloc();
    if (out.frame == nullptr) throw std::bad_alloc();
    AVFrame* f = out.frame;
    f->format = fmt;
    f->width = bgra.width();
    f->height = bgra.height();
    // The buffer's layout is worked out from the format, width and height, which therefore have to
    // be set first.
    if (av_frame_get_buffer(f, 0) < 0) throw std::bad_alloc();
    SwsContext* before = conv.toClip_;
    // Returns the same context while size and formats stay the same, and otherwise frees it and
    // makes a new one, so the stored pointer must always be replaced by the result.
    conv.toClip_ =
        sws_getCachedContext(conv.toClip_, f->width, f->height, AV_PIX_FMT_BGRA, f->width,
                             f->height, fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (conv.toClip_ == nullptr) throw std::bad_alloc();
    if (conv.toClip_ != before) conv.toClipDetails_ = -1;
    const int space = isHd(f->height) ? SWS_CS_ITU709 : SWS_CS_ITU601;
    if (conv.toClipDetails_ != space) {
        const int* coeffs = sws_getCoefficients(space);
        // The source is full-range RGB (1) and the result limited-range YUV (0), matching the MPEG
        // range tagged on the frame. Brightness 0 and 1 << 16, which is 1.0 in 16.16 fixed point,
        // for contrast and saturation leave the picture unadjusted.
        sws_setColorspaceDetails(conv.toClip_, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
        conv.toClipDetails_ = space;
    }
    const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(bgra.data()), nullptr, nullptr,
                             nullptr};
    // Rows are packed at four bytes per pixel with no padding: 1920 pixels make 7680 bytes.
    const int srcStride[4] = {bgra.width() * 4, 0, 0, 0};
    sws_scale(conv.toClip_, src, srcStride, 0, f->height, f->data, f->linesize);
    f->pts = pts;
    // These tags follow the height in the settings, while the conversion above follows the
    // raster's height; they agree when the raster has the clip's size.
    f->colorspace = m.encoder->colorspace;
    f->color_primaries = m.encoder->color_primaries;
    f->color_trc = m.encoder->color_trc;
    f->color_range = AVCOL_RANGE_MPEG;
    return out;
}

// Frames must arrive in presentation order. A frame counts as written once the encoder has taken
// it and the ready packets are muxed, though its own packet may come out only later.
bool ClipWriter::write(EncoderFrame frame, std::string& error) {
    Impl& m = *impl_;
    int rc = avcodec_send_frame(m.encoder, frame.frame);
    if (rc < 0) {
        error = "the encoder refused a frame (" + ffmpegError(rc) + ")";
        return false;
    }
    m.lastPts = frame.frame->pts;
    if (!m.drain(error)) return false;
    ++m.written;
    return true;
}

bool ClipWriter::finish(std::string& error) {
    Impl& m = *impl_;
    if (m.written == 0) return true;  // the destructor removes the empty file
    // A null frame tells the encoder to give up the packets it still holds; it accepts no frames
    // after that. EOF only says that flushing had already begun.
    int rc = avcodec_send_frame(m.encoder, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) {
        error = "the encoder failed (" + ffmpegError(rc) + ")";
        return false;
    }
    if (!m.drain(error)) return false;
    if (!m.audioDone) {
        // The audio runs to the end of the last frame written, not of the source.
        double end = double(m.lastPts) * m.settings.timeBase.value();
        // The last frame is still shown for one frame length. At 30 frames per second with a time
        // base of 1/30, a last pts of 89 gives 89/30 + 1/30 = 3.0 s, so audio packets starting
        // before 3.0 s are copied.
        if (m.settings.frameRate.num > 0) end += 1.0 / m.settings.frameRate.value();
        if (!m.copyAudioUntil(end, error)) return false;
    }
    rc = av_write_trailer(m.out);
    if (rc < 0) {
        error = "cannot finish the clip (" + ffmpegError(rc) + ")";
        return false;
    }
    // Pushes the muxer's buffered bytes to the system first; the fsync below goes through a second
    // descriptor and could not cover bytes still held in this process.
    avio_flush(m.out->pb);
#if !defined(_WIN32)
    // The file reaches the disk before it replaces anything.
    {
        const int fd = ::open(m.staging.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
#endif
    // Closing reports write errors held back until now, so it is checked before the rename can
    // replace an existing target.
    rc = avio_closep(&m.out->pb);
    if (rc < 0) {
        error = "cannot write the clip (" + ffmpegError(rc) + ")";
        return false;
    }
    std::error_code ec;
    fs::rename(m.staging, m.target, ec);
    if (ec) {
        fs::remove(m.staging, ec);
        m.placed = true;  // nothing left to remove
        error = "cannot put the clip in place (" + ec.message() + ")";
        return false;
    }
    m.placed = true;
    flushFolder(m.target.parent_path());
    return true;
}

}  // namespace zorvane::video
