/*
 * Builds short clips with FFmpeg's libraries and reads them back as rasters, so that tests can
 * compare what went in with what came out. Pictures from background and withSquare go into a
 * ClipRecipe, which makeClip encodes and muxes; readClip demuxes and decodes a file into BGRA
 * pictures with their times. Both directions pass through convert, which changes the pixel format
 * and nothing else. copyClip and packetPlace work on stored packets without decoding them, to make
 * a clip that starts between keyframes or to find the bytes of one picture. Library errors passed
 * to check become exceptions, while readClip reports a file it cannot open in its result.
 */
#include "ClipFixtures.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace zorvane::video::test {

namespace fs = std::filesystem;

namespace {

// FFmpeg reports failure as a negative code, so zero and positive results pass. That lets the same
// helper check a stream index, as copyClip does with the result of av_find_best_stream.
void check(int rc, const char* what) {
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        throw std::runtime_error(std::string(what) + ": " + text);
    }
}

// Source and target have the same width and height, so point sampling copies pixels in place and
// does not blend neighbours.
void convert(const uint8_t* const src[], const int srcStride[], AVPixelFormat from, uint8_t* dst[],
             const int dstStride[], AVPixelFormat to, int w, int h) {
    // No dithering: the same picture must give the same pixels in every frame.
    SwsContext* sws = sws_alloc_context();
    // The options have to be set before sws_init_context, which builds the conversion from them.
    av_opt_set_int(sws, "srcw", w, 0);
    av_opt_set_int(sws, "srch", h, 0);
    av_opt_set_int(sws, "src_format", from, 0);
    av_opt_set_int(sws, "dstw", w, 0);
    av_opt_set_int(sws, "dsth", h, 0);
    av_opt_set_int(sws, "dst_format", to, 0);
    av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
    av_opt_set(sws, "sws_dither", "none", 0);
    if (sws_init_context(sws, nullptr, nullptr) < 0) throw std::runtime_error("no scaler");
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
}

}  // namespace

// Red stays within 40 to 157, green within 60 to 155 and blue within 90 to 139; pixel (10, 10) is
// (70, 110, 110). The square's (250, 20, 230) lies at least 40 away in each channel, so it stands
// out wherever it is placed.
Raster background(int w, int h) {
    Raster r(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            r.at(x, y) =
                makePixel(40 + (x * 3) % 120, 60 + (y * 5) % 100, 90 + ((x + y) % 50), 255);
    return r;
}

// Works on a clone, so `bg` can be reused for the next frame. A square that overhangs the picture
// is clipped: with x0 = -3 and a side of 10, columns 0 to 6 are painted.
Raster withSquare(const Raster& bg, int x0, int y0, int side) {
    Raster r = bg.clone();
    for (int y = y0; y < y0 + side && y < r.height(); ++y)
        for (int x = x0; x < x0 + side && x < r.width(); ++x)
            if (x >= 0 && y >= 0) r.at(x, y) = makePixel(250, 20, 230, 255);
    return r;
}

// The order is fixed by the libraries: streams and their parameters first, then the header, the
// packets and the trailer. With `recipe.video` set there must be at least one frame, since the
// first one gives the stream its size. The video encoder's name has to exist even for a clip with
// audio alone, because it is looked up in either case.
void makeClip(const fs::path& path, const ClipRecipe& recipe) {
    AVFormatContext* out = nullptr;
    check(avformat_alloc_output_context2(&out, nullptr, recipe.container.c_str(), path.c_str()),
          "muxer");
    // The inverse of the frame rate: 24 frames a second give 1/24, so a frame's index serves
    // directly as its timestamp.
    const AVRational tb{recipe.rateDen, recipe.rateNum};
    std::vector<AVCodecContext*> encoders;  // one per frame size, all writing the one stream
    AVStream* vs = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* as = nullptr;
    const AVCodec* vcodec = avcodec_find_encoder_by_name(recipe.codec.c_str());
    if (vcodec == nullptr) throw std::runtime_error("no encoder " + recipe.codec);
    // Opens an encoder for one picture size and keeps it in `encoders`, which owns it until the
    // end of makeClip.
    auto openEncoder = [&](int w, int h) {
        AVCodecContext* e = avcodec_alloc_context3(vcodec);
        e->width = w;
        e->height = h;
        e->time_base = tb;
        e->framerate = {recipe.rateNum, recipe.rateDen};
        // The encoder's first format is the fallback. A plain RGB format is preferred where the
        // encoder has one, because a detour through YUV would change the colours even with a
        // lossless codec.
        e->pix_fmt = vcodec->pix_fmts[0];
        for (const AVPixelFormat* f = vcodec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
            if (*f == AV_PIX_FMT_0RGB32 || *f == AV_PIX_FMT_RGB24) {
                e->pix_fmt = *f;
                break;
            }
        }
        e->gop_size = recipe.gop;
        // Some containers keep the codec's setup data in the file header and not in the packets.
        // The encoder has to know this before it is opened.
        if (out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(e, vcodec, nullptr), "video encoder");
        encoders.push_back(e);
        return e;
    };
    if (recipe.video) {
        AVCodecContext* e = openEncoder(recipe.frames.front().width(), recipe.frames.front().height());
        vs = avformat_new_stream(out, nullptr);
        // Copied after the encoder is open, because opening fills in the setup data. These
        // parameters describe the first size; a later encoder of another size writes to the same
        // stream, so its packets must carry their own size, as PNG pictures do.
        avcodec_parameters_from_context(vs->codecpar, e);
        vs->time_base = tb;
        vs->avg_frame_rate = {recipe.rateNum, recipe.rateDen};
        // The display matrix is nine 32-bit integers attached to the stream. It must be there
        // before the header is written.
        if (recipe.rotation != 0) {
            auto* m = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            av_display_rotation_set(m, recipe.rotation);
        }
    }
    const int sampleRate = 8000;
    if (recipe.audio) {
        const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
        audio = avcodec_alloc_context3(pcm);
        audio->sample_fmt = AV_SAMPLE_FMT_S16;
        audio->sample_rate = sampleRate;
        av_channel_layout_default(&audio->ch_layout, 1);
        audio->time_base = {1, sampleRate};
        check(avcodec_open2(audio, pcm, nullptr), "audio encoder");
        as = avformat_new_stream(out, nullptr);
        avcodec_parameters_from_context(as->codecpar, audio);
        as->time_base = {1, sampleRate};
    }
    check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    check(avformat_write_header(out, nullptr), "header");

    AVPacket* pkt = av_packet_alloc();
    // Takes out what the encoder has ready. Both "needs more input" and "finished" end the loop,
    // so it can be called after each frame and again after the flush.
    auto drain = [&](AVCodecContext* e, AVStream* st) {
        while (avcodec_receive_packet(e, pkt) == 0) {
            // Writing the header may have replaced the stream's time base. Matroska counts
            // milliseconds, so at 10 frames a second frame 3 goes from 3 to 300 here.
            av_packet_rescale_ts(pkt, e->time_base, st->time_base);
            pkt->stream_index = st->index;
            check(av_interleaved_write_frame(out, pkt), "write");
        }
    };
    if (audio != nullptr) {
        const int chunk = 400;
        // One second is 8000 samples, thus 20 chunks of 400 samples or 50 ms each.
        for (int i = 0; i * chunk < sampleRate * recipe.audioSeconds; ++i) {
            AVFrame* f = av_frame_alloc();
            f->format = AV_SAMPLE_FMT_S16;
            f->sample_rate = sampleRate;
            av_channel_layout_default(&f->ch_layout, 1);
            f->nb_samples = chunk;
            check(av_frame_get_buffer(f, 0), "audio frame");
            auto* samples = reinterpret_cast<int16_t*>(f->data[0]);
            // A sawtooth that repeats after 40 samples (200 Hz) and runs from -10000 to 9500, well
            // inside 16 bits.
            for (int k = 0; k < chunk; ++k)
                samples[k] = int16_t(((i * chunk + k) % 40) * 500 - 10000);
            // The audio time base is one sample, so chunk 3 starts at 1200, which is 0.15 seconds.
            f->pts = std::int64_t(i) * chunk;
            check(avcodec_send_frame(audio, f), "audio send");
            av_frame_free(&f);
            drain(audio, as);
        }
        // A null frame tells the encoder that the input has ended, so that drain gets the packets
        // it still holds.
        avcodec_send_frame(audio, nullptr);
        drain(audio, as);
    }
    if (recipe.video) {
        AVCodecContext* e = encoders.back();
        for (std::size_t i = 0; i < recipe.frames.size(); ++i) {
            const Raster& r = recipe.frames[i];
            // An encoder keeps the size it was opened with. The old one is flushed before the next
            // is opened, so its remaining packets are written ahead of those of the new size.
            if (r.width() != e->width || r.height() != e->height) {
                avcodec_send_frame(e, nullptr);
                drain(e, vs);
                e = openEncoder(r.width(), r.height());
            }
            AVFrame* f = av_frame_alloc();
            f->format = e->pix_fmt;
            f->width = r.width();
            f->height = r.height();
            // Format, width and height must be set first, since the buffer's size follows from
            // them.
            check(av_frame_get_buffer(f, 0), "frame");
            const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(r.data()), nullptr, nullptr,
                                     nullptr};
            // Raster rows follow one another without padding, at four bytes a pixel, whereas the
            // encoder's frame may have padded rows and brings its own line sizes.
            const int stride[4] = {r.width() * 4, 0, 0, 0};
            convert(src, stride, AV_PIX_FMT_BGRA, f->data, f->linesize, e->pix_fmt, r.width(),
                    r.height());
            f->pts = std::int64_t(i);
            check(avcodec_send_frame(e, f), "send");
            av_frame_free(&f);
            drain(e, vs);
        }
        // Encoders that look ahead or reorder frames still hold some here; without this flush the
        // clip would lose its last ones.
        avcodec_send_frame(e, nullptr);
        drain(e, vs);
    }
    // The trailer completes the file's index, so it has to be written while the output is still
    // open.
    check(av_write_trailer(out), "trailer");
    av_packet_free(&pkt);
    for (AVCodecContext* e : encoders) avcodec_free_context(&e);
    avcodec_free_context(&audio);
    avio_closep(&out->pb);
    avformat_free_context(out);
}

// If the file cannot be opened or its streams cannot be read, `opened` stays false and the rest
// keeps its defaults. Later trouble is counted in `decodeErrors` and the reading goes on, so a
// test sees how much of a damaged clip can be decoded.
ReadBack readClip(const fs::path& path, const char* decoderName) {
    ReadBack rb;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return rb;
    if (avformat_find_stream_info(in, nullptr) < 0) {
        avformat_close_input(&in);
        return rb;
    }
    rb.opened = true;
    const int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (ai >= 0) {
        rb.hasAudio = true;
        rb.audioCodec = avcodec_get_name(in->streams[ai]->codecpar->codec_id);
    }
    AVCodecContext* dec = nullptr;
    if (vi >= 0) {
        AVStream* st = in->streams[vi];
        rb.timeBaseNum = st->time_base.num;
        rb.timeBaseDen = st->time_base.den;
        rb.rateNum = st->avg_frame_rate.num;
        rb.rateDen = st->avg_frame_rate.den;
        rb.codec = avcodec_get_name(st->codecpar->codec_id);
        if (const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr))
            rb.rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
        const char* fmt = av_get_pix_fmt_name(AVPixelFormat(st->codecpar->format));
        rb.pixelFormat = fmt ? fmt : "";
        const AVCodec* codec = decoderName ? avcodec_find_decoder_by_name(decoderName)
                                           : avcodec_find_decoder(st->codecpar->codec_id);
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, st->codecpar);
        dec->pkt_timebase = st->time_base;
        // Asks the decoder to fail on damage and to verify checksums instead of hiding errors, so
        // that they show up in `decodeErrors`.
        dec->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK;
        // Freeing also sets `dec` to null, which makes the loop below pass over the video packets;
        // `frames` then stays empty.
        if (avcodec_open2(dec, codec, nullptr) < 0) avcodec_free_context(&dec);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(dec, f) == 0) {
            if (f->decode_error_flags != 0) ++rb.decodeErrors;
            // The pixels may start uninitialised because convert writes the whole picture.
            Raster r = Raster::uninitialized(f->width, f->height);
            uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(r.data()), nullptr, nullptr, nullptr};
            const int stride[4] = {f->width * 4, 0, 0, 0};
            convert(f->data, f->linesize, AVPixelFormat(f->format), dst, stride, AV_PIX_FMT_BGRA,
                    f->width, f->height);
            // The decoder's best estimate is used because a packet may lack a presentation time of
            // its own.
            rb.pts.push_back(f->best_effort_timestamp);
            rb.seconds.push_back(double(f->best_effort_timestamp) *
                                 av_q2d(in->streams[vi]->time_base));
            rb.frames.push_back(std::move(r));
            av_frame_unref(f);
        }
    };
    while (av_read_frame(in, pkt) >= 0) {
        // Audio is measured by its packets and never decoded. A missing stream has a negative
        // index, which matches no packet.
        if (pkt->stream_index == ai) {
            ++rb.audioPackets;
            const double end =
                double(pkt->pts + pkt->duration) * av_q2d(in->streams[ai]->time_base);
            rb.audioSeconds = std::max(rb.audioSeconds, end);
        } else if (pkt->stream_index == vi && dec != nullptr) {
            if (avcodec_send_packet(dec, pkt) < 0) ++rb.decodeErrors;
            receive();
        }
        av_packet_unref(pkt);
    }
    if (dec != nullptr) {
        // A null packet makes the decoder hand out the frames it held back for reordering.
        avcodec_send_packet(dec, nullptr);
        receive();
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&in);
    return rb;
}

// Timestamps are kept, so the copy starts later than zero when packets are dropped. Streams other
// than the chosen video are left out.
void copyClip(const fs::path& from, const fs::path& to, int drop) {
    AVFormatContext* in = nullptr;
    check(avformat_open_input(&in, from.c_str(), nullptr, nullptr), "open");
    check(avformat_find_stream_info(in, nullptr), "streams");
    const int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    check(vi, "video stream");
    AVFormatContext* out = nullptr;
    check(avformat_alloc_output_context2(&out, nullptr, nullptr, to.c_str()), "muxer");
    AVStream* os = avformat_new_stream(out, nullptr);
    check(avcodec_parameters_copy(os->codecpar, in->streams[vi]->codecpar), "parameters");
    // Tags are specific to a container; zero lets the new muxer choose its own.
    os->codecpar->codec_tag = 0;
    os->time_base = in->streams[vi]->time_base;
    check(avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE), "create");
    check(avformat_write_header(out, nullptr), "header");
    AVPacket* pkt = av_packet_alloc();
    int seen = 0;
    while (av_read_frame(in, pkt) >= 0) {
        // The short circuit makes `seen` count video packets alone. With `drop` = 2, packets 0 and
        // 1 are passed over and the copy starts at packet 2.
        if (pkt->stream_index == vi && seen++ >= drop) {
            pkt->stream_index = 0;
            av_packet_rescale_ts(pkt, in->streams[vi]->time_base, os->time_base);
            // The byte position belonged to the source file, so it is marked as unknown.
            pkt->pos = -1;
            check(av_interleaved_write_frame(out, pkt), "packet");
        }
        // Writing takes over the packet's data and leaves it blank, so this releases the data of
        // the packets that were skipped.
        av_packet_unref(pkt);
    }
    check(av_write_trailer(out), "trailer");
    av_packet_free(&pkt);
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
}

// Counts in storage order, which differs from display order when a codec reorders frames. A clip
// with `n` or fewer video packets gives {-1, 0}.
std::pair<std::int64_t, int> packetPlace(const fs::path& path, int n) {
    AVFormatContext* in = nullptr;
    check(avformat_open_input(&in, path.c_str(), nullptr, nullptr), "open");
    check(avformat_find_stream_info(in, nullptr), "streams");
    const int vi = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    std::pair<std::int64_t, int> place{-1, 0};
    int seen = 0;
    while (av_read_frame(in, pkt) >= 0) {
        if (pkt->stream_index == vi && seen++ == n) {
            place = {pkt->pos, pkt->size};
            av_packet_unref(pkt);
            break;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return place;
}

}  // namespace zorvane::video::test
