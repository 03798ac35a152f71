#include <cmath>
#include <cstring>
#include <new>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "Clip.h"

namespace zorvane::video {

std::string ffmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

DecodedFrame::DecodedFrame() = default;
DecodedFrame::~DecodedFrame() { av_frame_free(&frame); }
DecodedFrame::DecodedFrame(DecodedFrame&& o) noexcept
    : pts(o.pts), index(o.index), frame(std::exchange(o.frame, nullptr)) {}
DecodedFrame& DecodedFrame::operator=(DecodedFrame&& o) noexcept {
    if (this != &o) {
        av_frame_free(&frame);
        frame = std::exchange(o.frame, nullptr);
        pts = o.pts;
        index = o.index;
    }
    return *this;
}
int DecodedFrame::width() const { return frame ? frame->width : 0; }
int DecodedFrame::height() const { return frame ? frame->height : 0; }

struct ClipReader::Impl {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    int stream = -1;
    bool draining = false;
    bool finished = false;
    std::int64_t nextIndex = 0;
    std::int64_t lastPts = AV_NOPTS_VALUE;
    std::int64_t frameStep = 1;  // pts units per frame, for frames that carry no timestamp

    // The clip's leading frames, up to the first clean one. A codec whose every frame stands
    // alone has none: damage in its first frame is damage. Any other is read from its first
    // keyframe, and until the decoder gives a frame its errors belong to the frames before
    // that keyframe's group could be decoded (an open group's leading pictures).
    bool intraOnly = false;
    bool keySeen = false;
    bool started = false;                    // a clean frame was given
    std::int64_t firstPts = AV_NOPTS_VALUE;  // the first clean frame's
    std::int64_t beforeKey = 0;              // packets not decoded for want of a keyframe
    std::int64_t leading = 0;                // decoded packets shown before the first frame
    std::vector<std::int64_t> leadTimes;     // decoded packets' times until the first frame
    std::string leadError;                   // the last error dropped before the first frame

    static std::int64_t timeOf(const AVPacket* p) {
        return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    }

    ~Impl() {
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

ClipReader::~ClipReader() = default;

std::int64_t ClipReader::skippedLeading() const { return impl_->beforeKey + impl_->leading; }

std::unique_ptr<ClipReader> ClipReader::open(const std::filesystem::path& path,
                                             std::string& error) {
    av_log_set_level(AV_LOG_QUIET);  // our own one-line messages say what went wrong
    std::unique_ptr<ClipReader> r(new ClipReader);
    r->impl_ = std::make_unique<Impl>();
    Impl& m = *r->impl_;
    // Files only: a playlist or a name that looks like a URL never reaches the network.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avformat_open_input(&m.format, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = "cannot open it as a clip (" + ffmpegError(rc) + ")";
        return nullptr;
    }
    rc = avformat_find_stream_info(m.format, nullptr);
    if (rc < 0) {
        error = "cannot read the clip's streams (" + ffmpegError(rc) + ")";
        return nullptr;
    }
    const AVCodec* decoder = nullptr;
    m.stream = av_find_best_stream(m.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (m.stream == AVERROR_STREAM_NOT_FOUND) {
        error = "the file holds no video stream";
        return nullptr;
    }
    if (m.stream < 0 || decoder == nullptr) {
        const AVStream* any = nullptr;
        for (unsigned i = 0; i < m.format->nb_streams; ++i)
            if (m.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                any = m.format->streams[i];
        error = any ? std::string("no decoder installed for its video (") +
                          avcodec_get_name(any->codecpar->codec_id) + ")"
                    : "the file holds no video stream";
        return nullptr;
    }
    for (unsigned i = 0; i < m.format->nb_streams; ++i)
        if (m.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            r->info_.hasAudio = true;

    AVStream* st = m.format->streams[m.stream];
    m.codec = avcodec_alloc_context3(decoder);
    m.packet = av_packet_alloc();
    if (m.codec == nullptr || m.packet == nullptr) throw std::bad_alloc();
    rc = avcodec_parameters_to_context(m.codec, st->codecpar);
    if (rc < 0) {
        error = "cannot set up the video decoder (" + ffmpegError(rc) + ")";
        return nullptr;
    }
    m.codec->pkt_timebase = st->time_base;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(st->codecpar->codec_id);
    m.intraOnly = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    m.codec->thread_count = 0;  // one per core
    m.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // The MPEG-4 part 2 decoder of the FFmpeg 5 libraries aborts the process (a failed internal
    // assertion) when, decoding frames in parallel, it stops at damaged data as asked below;
    // decoded one frame at a time it reports the damage.
    if (decoder->id == AV_CODEC_ID_MPEG4) m.codec->thread_type = FF_THREAD_SLICE;
    // Damage is reported, not hidden behind concealment.
    m.codec->err_recognition |= AV_EF_EXPLODE | AV_EF_CRCCHECK;
    rc = avcodec_open2(m.codec, decoder, nullptr);
    if (rc < 0) {
        error =
            std::string("cannot open the ") + decoder->name + " decoder (" + ffmpegError(rc) + ")";
        return nullptr;
    }
    if (st->codecpar->width <= 0 || st->codecpar->height <= 0) {
        error = "the video stream has no picture size";
        return nullptr;
    }

    ClipInfo& info = r->info_;
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.timeBase = {st->time_base.num, st->time_base.den};
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) info.frameRate = {rate.num, rate.den};
    info.codec = decoder->name;
    std::size_t matrixSize = 0;
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    if (matrix != nullptr && matrixSize == 9 * sizeof(std::int32_t)) {
        info.displayMatrix.resize(9);
        std::memcpy(info.displayMatrix.data(), matrix, matrixSize);
    }
    if (st->nb_frames > 0) {
        info.frameCount = st->nb_frames;
    } else if (rate.num > 0 && rate.den > 0) {
        double seconds = 0;
        if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
            seconds = double(st->duration) * av_q2d(st->time_base);
        else if (m.format->duration > 0)
            seconds = double(m.format->duration) / AV_TIME_BASE;
        info.frameCount = std::int64_t(std::llround(seconds * av_q2d(rate)));
    }
    if (rate.num > 0 && rate.den > 0 && st->time_base.num > 0) {
        m.frameStep = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), st->time_base));
    }
    return r;
}

bool ClipReader::receive(DecodedFrame& out, std::string& error, Status& status) {
    Impl& m = *impl_;
    AVFrame* f = nullptr;
    for (;;) {
        f = av_frame_alloc();
        if (f == nullptr) throw std::bad_alloc();
        int rc = avcodec_receive_frame(m.codec, f);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            av_frame_free(&f);
            if (rc != AVERROR_EOF) return false;
            m.finished = true;
            status = Status::End;
            if (!m.started && !m.leadError.empty()) {
                error = "damaged data at its start, no frame decodes (" + m.leadError + ")";
                status = Status::Damaged;
            } else if (!m.started && !m.keySeen && m.beforeKey > 0) {
                error = "no keyframe in its " + std::to_string(m.beforeKey) + " frames";
                status = Status::Damaged;
            }
            return true;
        }
        if (rc >= 0 && f->decode_error_flags == 0 && (f->flags & AV_FRAME_FLAG_CORRUPT) == 0) break;
        av_frame_free(&f);
        const std::string why = rc < 0 ? ffmpegError(rc) : std::string("the decoder reports errors");
        if (!m.started && !m.intraOnly) {
            m.leadError = why;  // a leading frame that refers to pictures before the clip
            continue;
        }
        m.finished = true;
        error = "damaged data after frame " + std::to_string(m.nextIndex) + " (" + why + ")";
        status = Status::Damaged;
        return true;
    }
    if (!m.started) {
        m.started = true;
        m.firstPts = f->best_effort_timestamp;
        if (m.firstPts != AV_NOPTS_VALUE)
            for (std::int64_t t : m.leadTimes)
                if (t != AV_NOPTS_VALUE && t < m.firstPts) ++m.leading;
        m.leadTimes.clear();
        m.leadTimes.shrink_to_fit();
    }
    std::int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = m.lastPts == AV_NOPTS_VALUE ? 0 : m.lastPts + m.frameStep;
    m.lastPts = pts;
    out = DecodedFrame();
    out.frame = f;
    out.pts = pts;
    out.index = m.nextIndex++;
    status = Status::Frame;
    return true;
}

ClipReader::Status ClipReader::next(DecodedFrame& out, std::string& error) {
    Impl& m = *impl_;
    Status status = Status::End;
    while (!m.finished) {
        if (receive(out, error, status)) return status;
        if (m.draining) {
            // The decoder asked for more input after the end was signalled: nothing comes.
            m.finished = true;
            break;
        }
        int rc = av_read_frame(m.format, m.packet);
        if (rc == AVERROR_EOF) {
            m.draining = true;
            avcodec_send_packet(m.codec, nullptr);
            continue;
        }
        if (rc < 0) {
            m.finished = true;
            error = "cannot read the clip after frame " + std::to_string(m.nextIndex) + " (" +
                    ffmpegError(rc) + ")";
            return Status::Damaged;
        }
        if (m.packet->stream_index != m.stream) {
            av_packet_unref(m.packet);
            continue;
        }
        const bool key = (m.packet->flags & AV_PKT_FLAG_KEY) != 0;
        const bool discard = (m.packet->flags & AV_PKT_FLAG_DISCARD) != 0;
        if (!m.intraOnly && !m.keySeen && !key) {
            // Refers to pictures before the clip: decoding it gives nothing or garbage.
            if (!discard) ++m.beforeKey;
            av_packet_unref(m.packet);
            continue;
        }
        if (key) m.keySeen = true;
        if (!discard) {
            const std::int64_t t = Impl::timeOf(m.packet);
            if (!m.started)
                m.leadTimes.push_back(t);
            else if (t != AV_NOPTS_VALUE && m.firstPts != AV_NOPTS_VALUE && t < m.firstPts)
                ++m.leading;  // an open group's leading picture, read after its keyframe
        }
        if ((m.packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            av_packet_unref(m.packet);
            m.finished = true;
            error = "damaged data after frame " + std::to_string(m.nextIndex) +
                    " (the container marks a packet as corrupt)";
            return Status::Damaged;
        }
        rc = avcodec_send_packet(m.codec, m.packet);
        av_packet_unref(m.packet);
        if (rc < 0 && rc != AVERROR(EAGAIN) && !m.started && !m.intraOnly) {
            m.leadError = ffmpegError(rc);
            continue;
        }
        if (rc < 0 && rc != AVERROR(EAGAIN)) {
            m.finished = true;
            error = "damaged data after frame " + std::to_string(m.nextIndex) + " (" +
                    ffmpegError(rc) + ")";
            return Status::Damaged;
        }
    }
    return Status::End;
}

}  // namespace zorvane::video
