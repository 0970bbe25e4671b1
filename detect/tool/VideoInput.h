// The suspect copy's video: the best video stream of a local file, decoded
// through the programs' shared input stage (media/), its frames in
// presentation order with their times in seconds.
#pragma once

#include <memory>
#include <string>

#include "DetectOptions.h"
#include "FfmpegHandles.h"

namespace quor {

struct VideoStreamSummary {
    int width = 0;
    int height = 0;
    std::string codec;
    std::string pixelFormat;
    double frameRate = 0;  // FFmpeg's guess of the stream's rate, 0 when unknown
};

class VideoInput {
public:
    VideoInput();
    ~VideoInput();
    VideoInput(const VideoInput&) = delete;
    VideoInput& operator=(const VideoInput&) = delete;

    // Opens `path` as a local file only (the whole name is a path: never a
    // URL or a protocol such as pipe:), picks the best video stream and
    // opens its decoder. On failure returns NotVideo (not media, no video
    // stream, no decoder); `error` then holds a one-line reason, or is empty
    // when the input stage has printed its own.
    DetectStatus open(const std::string& path, std::string& error);

    const VideoStreamSummary& summary() const { return m_summary; }

    // The next decoded frame of that stream into `frame` and its
    // presentation time in seconds. Returns 1 for a frame, 0 after the last
    // one (the decoder drained), -1 on a read or decode error (the input
    // stage has printed the reason).
    int next(AVFrame* frame, double& ptsSeconds);

private:
    struct State;
    std::unique_ptr<State> m_state;
    VideoStreamSummary m_summary;
};

}  // namespace quor
