// markdetect's decode loop on the shared input stage.
#include "VideoInput.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "InputFile.h"
#include "VideoDecoder.h"

namespace quor {

struct VideoInput::State {
    InputFile input;
    std::unique_ptr<VideoDecoder> decoder;
    PacketPtr packet = MakePacket();
    int stream = -1;
    bool draining = false;
    double lastPts = 0;
    bool havePts = false;
};

VideoInput::VideoInput() : m_state(std::make_unique<State>()) {}
VideoInput::~VideoInput() = default;

DetectStatus VideoInput::open(const std::string& path, std::string& error)
{
    State& s = *m_state;
    error.clear();
    if (!s.packet) {
        error = "out of memory";
        return DetectStatus::NotVideo;
    }
    // The input stage takes the whole name as a local path and refuses
    // every protocol but files.
    if (s.input.open(path) != InputStatus::Ok) {
        return DetectStatus::NotVideo;
    }
    s.stream = av_find_best_stream(s.input.format(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (s.stream < 0) {
        error = "no video stream in " + path;
        return DetectStatus::NotVideo;
    }
    const AVCodecParameters* par = s.input.stream(s.stream)->codecpar;
    if (par->width <= 0 || par->height <= 0) {
        error = "the video stream of " + path + " has no picture size";
        return DetectStatus::NotVideo;
    }
    if (VideoDecoder::open(s.input, s.stream, VideoDecoderOptions{}, s.decoder) != InputStatus::Ok) {
        return DetectStatus::NotVideo;
    }
    const VideoStreamInfo& info = s.decoder->info();
    m_summary.width = info.width;
    m_summary.height = info.height;
    m_summary.codec = avcodec_get_name(info.codec);
    const char* format = av_get_pix_fmt_name(info.pixelFormat);
    m_summary.pixelFormat = format != nullptr ? format : "unknown";
    m_summary.frameRate = info.frameRate.num > 0 && info.frameRate.den > 0 ? av_q2d(info.frameRate) : 0;
    return DetectStatus::Ok;
}

int VideoInput::next(AVFrame* frame, double& ptsSeconds)
{
    State& s = *m_state;
    for (;;) {
        switch (s.decoder->receive(frame)) {
            case VideoDecoder::Receive::Frame: {
                if (frame->pts != AV_NOPTS_VALUE) {
                    ptsSeconds = static_cast<double>(frame->pts) * av_q2d(s.decoder->info().timeBase);
                } else {
                    // No time stamp: one frame period after the last frame.
                    const double period = m_summary.frameRate > 0 ? 1 / m_summary.frameRate : 1.0 / 25;
                    ptsSeconds = s.havePts ? s.lastPts + period : 0;
                }
                s.lastPts = ptsSeconds;
                s.havePts = true;
                return 1;
            }
            case VideoDecoder::Receive::Ended:
                return 0;
            case VideoDecoder::Receive::Failed:
                return -1;
            case VideoDecoder::Receive::NeedsInput:
                break;
        }
        if (s.draining) {
            return 0;
        }
        // Packets of the chosen stream go to its decoder, the rest are dropped.
        for (;;) {
            const InputFile::Read read = s.input.read(s.packet.get());
            if (read == InputFile::Read::Failed) {
                return -1;
            }
            if (read == InputFile::Read::End) {
                s.draining = true;
                if (!s.decoder->send(nullptr)) {
                    return -1;
                }
                break;
            }
            const bool ours = s.packet->stream_index == s.stream;
            const bool sent = !ours || s.decoder->send(s.packet.get());
            av_packet_unref(s.packet.get());
            if (!sent) {
                return -1;
            }
            if (ours) {
                break;
            }
        }
    }
}

}  // namespace quor
