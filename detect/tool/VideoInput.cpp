// markdetect's view of the suspect's video, on the shared input stage: the
// stage reads, skips, sends and drains; this file only turns its frames'
// time stamps into seconds (and, for a fast read, asks the stage to decode
// part of each group of pictures).
#include "VideoInput.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "VideoFrameReader.h"

namespace quor {

struct VideoInput::State {
    VideoFrameReader reader;
    AVRational timeBase{0, 1};
    double lastPts = 0;
    bool havePts = false;
};

VideoInput::VideoInput() : m_state(std::make_unique<State>()) {}
VideoInput::~VideoInput() = default;

DetectStatus VideoInput::open(const std::string& path, std::string& error, const DecoderChoice& decoder)
{
    State& s = *m_state;
    error.clear();
    // The best video stream only; its decoder is opened only when the stream
    // has a picture size.
    bool sized = true;
    VideoFrameReaderOptions options;
    options.streams = VideoStreams::Best;
    options.decoder = decoder.normal;
    m_large = false;
    if (decoder.largePixels > 0) {
        options.decoder.adjust = [&](const VideoStreamInfo& info, VideoDecoderOptions& chosen) {
            m_large = static_cast<int64_t>(info.width) * info.height >= decoder.largePixels;
            const VideoDecoderOptions& from = m_large ? decoder.large : decoder.normal;
            chosen.skipLoopFilter = from.skipLoopFilter;
            chosen.skipFrame = from.skipFrame;
            chosen.threads = from.threads;
        };
    }
    options.decoder.accept = [&sized](const VideoStreamInfo& info) {
        sized = info.width > 0 && info.height > 0;
        return sized;
    };
    if (s.reader.open(path, options) != InputStatus::Ok) {
        error = !sized ? "the video stream of " + path + " has no picture size"
                : s.reader.failure().status == InputStatus::NoMemory ? "out of memory"
                                                                     : s.reader.failure().message;
        return DetectStatus::NotVideo;
    }
    if (s.reader.videoStreams().empty()) {
        error = "no video stream in " + path;
        return DetectStatus::NotVideo;
    }
    const int stream = s.reader.videoStreams()[0];
    const VideoStreamInfo& info = s.reader.decoder(stream)->info();
    m_reorders = s.reader.input().stream(stream)->codecpar->video_delay > 0;
    s.timeBase = info.timeBase;
    m_summary.width = info.width;
    m_summary.height = info.height;
    m_summary.codec = avcodec_get_name(info.codec);
    m_summary.pixelFormat = PixelFormatName(info.pixelFormat);
    m_summary.frameRate = info.frameRate.num > 0 && info.frameRate.den > 0 ? av_q2d(info.frameRate) : 0;
    return DetectStatus::Ok;
}

void VideoInput::sampleGroups(double keepFraction, double segmentSeconds, int wholeEvery)
{
    State& s = *m_state;
    GopSampling sampling;
    sampling.keepFraction = keepFraction;
    sampling.wholeEvery = wholeEvery;
    sampling.segmentTicks = std::llround(segmentSeconds / av_q2d(s.timeBase));
    s.reader.sampleGroups(sampling);
}

bool VideoInput::decodeGroupsAtOnce(int decoders)
{
    GroupDecoding decoding;
    decoding.decoders = decoders;
    decoding.threads = 1;
    // Long groups of large pictures: a decoder ahead of the one given out
    // may hold a group's worth of frames; their luma planes alone are read.
    decoding.heldBytes = kHeldBytes;
    decoding.lumaOnly = true;
    return m_state->reader.decodeGroupsAtOnce(decoding);
}

int VideoInput::next(AVFrame* frame, double& ptsSeconds)
{
    State& s = *m_state;
    int stream = -1;
    switch (s.reader.next(frame, &stream)) {
        case VideoFrameReader::Next::End:
            return 0;
        case VideoFrameReader::Next::Failed:
            return -1;
        case VideoFrameReader::Next::Frame:
            break;
    }
    if (frame->pts != AV_NOPTS_VALUE) {
        ptsSeconds = static_cast<double>(frame->pts) * av_q2d(s.timeBase);
    } else {
        // No time stamp: one frame period after the last frame.
        const double period = m_summary.frameRate > 0 ? 1 / m_summary.frameRate : 1.0 / 25;
        ptsSeconds = s.havePts ? s.lastPts + period : 0;
    }
    s.lastPts = ptsSeconds;
    s.havePts = true;
    return 1;
}

double VideoInput::secondsToLeftOut() const
{
    const State& s = *m_state;
    const VideoFrameReader::LeftOut around = s.reader.leftOutAround();
    const double unit = av_q2d(s.timeBase);
    double nearest = std::numeric_limits<double>::infinity();
    if (around.endBefore != AV_NOPTS_VALUE) {
        nearest = std::min(nearest, std::fabs(s.lastPts - static_cast<double>(around.endBefore) * unit));
    }
    if (around.startAfter != AV_NOPTS_VALUE) {
        nearest = std::min(nearest, std::fabs(static_cast<double>(around.startAfter) * unit - s.lastPts));
    }
    return nearest;
}

const std::string& VideoInput::failure() const
{
    return m_state->reader.failure().message;
}

}  // namespace quor
