// The suspect copy's video: the best video stream of a local file, decoded
// through the programs' shared input stage (media/), its frames in
// presentation order with their times in seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DecodePlan.h"
#include "DetectOptions.h"
#include "FfmpegHandles.h"
#include "VideoDecoder.h"

namespace quor {

struct VideoStreamSummary {
    int width = 0;
    int height = 0;
    std::string codec;
    std::string pixelFormat;
    double frameRate = 0;  // FFmpeg's guess of the stream's rate, 0 when unknown
};

// The decoder's settings: `normal`, or `large` for pictures of at least
// `largePixels` pixels when largePixels > 0.
struct DecoderChoice {
    VideoDecoderOptions normal;
    VideoDecoderOptions large;
    int64_t largePixels = 0;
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
    DetectStatus open(const std::string& path, std::string& error, const DecoderChoice& decoder = {});
    // The decoder was opened with DecoderChoice::large.
    bool large() const { return m_large; }
    // The stream shows frames in another order than it codes them
    // (B-frames): some of its frames may be frames nothing refers to.
    bool reorders() const { return m_reorders; }

    // From now on (before the first next()), decode each group of pictures
    // only as plan_gop says, for segments of about `segmentSeconds` of copy
    // time. The packets of a group are held until the next key packet (at
    // most kMaxHeldPackets; a longer group is decoded whole), and the last
    // group of the stream is decoded whole.
    void sampleGroups(double keepFraction, double segmentSeconds, int wholeEvery);
    static constexpr size_t kMaxHeldPackets = 1024;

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
    bool m_large = false;
    bool m_reorders = false;
};

}  // namespace quor
