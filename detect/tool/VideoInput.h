// Decoding the suspect copy: the first usable video stream of a local file,
// its frames in presentation order. This is markdetect's only contact with
// demuxing and decoding.
#pragma once

#include <memory>
#include <string>

#include "DetectOptions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quor {

struct VideoStreamInfo {
    int width = 0;
    int height = 0;
    std::string codec;
    std::string pixelFormat;
    double frameRate = 0;       // the stream's average rate, 0 when unknown
    double durationSeconds = 0; // from the container, 0 when unknown
};

class VideoInput {
public:
    VideoInput();
    ~VideoInput();
    VideoInput(const VideoInput&) = delete;
    VideoInput& operator=(const VideoInput&) = delete;

    // Opens `path` as a local file only (the name is never taken as a URL or
    // a protocol such as pipe:), finds the best video stream and opens its
    // decoder with `threads` threads (0 = FFmpeg's choice). On failure
    // returns NotVideo (not media, no video stream, no decoder) with a
    // one-line reason in `error`.
    DetectStatus open(const std::string& path, int threads, std::string& error);

    const VideoStreamInfo& info() const { return m_info; }

    // The next decoded frame into `frame` (unreferenced first) and its
    // presentation time in seconds. Returns 1 for a frame, 0 at the end of
    // the stream (after draining the decoder), -1 on a read or decode error
    // with a one-line reason.
    int next(AVFrame* frame, double& ptsSeconds, std::string& error);

private:
    struct State;
    std::unique_ptr<State> m_state;
    VideoStreamInfo m_info;
};

}  // namespace quor
