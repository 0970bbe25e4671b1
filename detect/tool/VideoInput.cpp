// The decode loop of markdetect on FFmpeg's send/receive interface.
#include "VideoInput.h"

#include <cmath>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include "FfmpegHandles.h"

namespace quor {

namespace {

std::string describe(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

struct VideoInput::State {
    InputFormatPtr input;
    CodecContextPtr decoder;
    PacketPtr packet;
    int stream = -1;
    AVRational timeBase{0, 1};
    bool draining = false;
    bool ended = false;
    double lastPts = 0;
    bool havePts = false;
};

VideoInput::VideoInput() : m_state(std::make_unique<State>()) {}
VideoInput::~VideoInput() = default;

DetectStatus VideoInput::open(const std::string& path, int threads, std::string& error)
{
    State& s = *m_state;
    // "file:" makes FFmpeg take the whole name as a local path, and the
    // white list refuses every other protocol a file might lead to.
    const std::string url = "file:" + path;
    AVDictionary* openOptions = nullptr;
    av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &openOptions);
    av_dict_free(&openOptions);
    if (opened < 0) {
        error = "not a media file: " + path + ": " + describe(opened);
        return DetectStatus::NotVideo;
    }
    s.input.reset(raw);
    const int probed = avformat_find_stream_info(raw, nullptr);
    if (probed < 0) {
        error = "cannot find the streams of " + path + ": " + describe(probed);
        return DetectStatus::NotVideo;
    }
    const AVCodec* codec = nullptr;
    s.stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (s.stream < 0 || codec == nullptr) {
        error = s.stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for the video stream of " + path
                                                      : "no video stream in " + path;
        return DetectStatus::NotVideo;
    }
    const AVStream* stream = raw->streams[s.stream];
    if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) {
        error = "the video stream of " + path + " has no picture size";
        return DetectStatus::NotVideo;
    }
    s.decoder.reset(avcodec_alloc_context3(codec));
    if (!s.decoder || avcodec_parameters_to_context(s.decoder.get(), stream->codecpar) < 0) {
        error = "cannot set up the video decoder for " + path;
        return DetectStatus::NotVideo;
    }
    s.decoder->thread_count = threads;
    s.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    s.decoder->pkt_timebase = stream->time_base;
    const int ready = avcodec_open2(s.decoder.get(), codec, nullptr);
    if (ready < 0) {
        error = "cannot open the video decoder for " + path + ": " + describe(ready);
        return DetectStatus::NotVideo;
    }
    s.packet = MakePacket();
    s.timeBase = stream->time_base;

    m_info.width = stream->codecpar->width;
    m_info.height = stream->codecpar->height;
    m_info.codec = codec->name;
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(stream->codecpar->format));
    m_info.pixelFormat = format != nullptr ? format : "unknown";
    const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    m_info.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        m_info.durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    } else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0) {
        m_info.durationSeconds = static_cast<double>(raw->duration) / AV_TIME_BASE;
    }
    return DetectStatus::Ok;
}

int VideoInput::next(AVFrame* frame, double& ptsSeconds, std::string& error)
{
    State& s = *m_state;
    av_frame_unref(frame);
    while (!s.ended) {
        const int received = avcodec_receive_frame(s.decoder.get(), frame);
        if (received >= 0) {
            const int64_t pts = frame->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE) {
                ptsSeconds = static_cast<double>(pts) * av_q2d(s.timeBase);
            } else {
                // No time stamp: one frame period after the last one.
                const double period = m_info.frameRate > 0 ? 1 / m_info.frameRate : 1.0 / 25;
                ptsSeconds = s.havePts ? s.lastPts + period : 0;
            }
            s.lastPts = ptsSeconds;
            s.havePts = true;
            return 1;
        }
        if (received == AVERROR_EOF) {
            s.ended = true;
            break;
        }
        if (received != AVERROR(EAGAIN)) {
            error = "the video could not be decoded: " + describe(received);
            return -1;
        }
        if (s.draining) {
            // The decoder wants input after the flush packet: nothing left.
            s.ended = true;
            break;
        }
        // The decoder wants a packet of the video stream.
        for (;;) {
            const int read = av_read_frame(s.input.get(), s.packet.get());
            if (read == AVERROR_EOF) {
                s.draining = true;
                const int flushed = avcodec_send_packet(s.decoder.get(), nullptr);
                if (flushed < 0 && flushed != AVERROR_EOF) {
                    error = "the video decoder could not be drained: " + describe(flushed);
                    return -1;
                }
                break;
            }
            if (read < 0) {
                error = "the file could not be read to its end: " + describe(read);
                return -1;
            }
            if (s.packet->stream_index != s.stream) {
                av_packet_unref(s.packet.get());
                continue;
            }
            const int sent = avcodec_send_packet(s.decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
            if (sent < 0) {
                error = "the video could not be decoded: " + describe(sent);
                return -1;
            }
            break;
        }
    }
    return 0;
}

}  // namespace quor
