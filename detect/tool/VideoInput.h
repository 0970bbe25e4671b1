// The suspect copy's video: the best video stream of a local file, decoded
// by the programs' shared input stage (media/VideoFrameReader), its frames
// in presentation order with their times in seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
    // stream, no decoder); `error` then holds the one-line reason (the input
    // stage's own where it failed), empty only when there is none to give.
    DetectStatus open(const std::string& path, std::string& error, const DecoderChoice& decoder = {});
    // The decoder was opened with DecoderChoice::large.
    bool large() const { return m_large; }
    // The stream shows frames in another order than it codes them
    // (B-frames): some of its frames may be frames nothing refers to.
    bool reorders() const { return m_reorders; }

    // From now on (before the first next()), decode each group of pictures
    // only in part (the input stage's group sampling, plan_gop), for
    // segments of about `segmentSeconds` of copy time; see
    // VideoFrameReader::sampleGroups.
    void sampleGroups(double keepFraction, double segmentSeconds, int wholeEvery);
    // From now on (before the first next()), decode up to `decoders` groups
    // of pictures at once, each on a one-threaded decoder of its own, the
    // frames still given in presentation order, the same as one decoder
    // gives (VideoFrameReader::decodeGroupsAtOnce). False when the groups
    // cannot be decoded apart (fewer than two decoders, a hardware decoder).
    // Frames are held ahead of the one given out up to kHeldBytes (their
    // luma planes only): some 500 frames of 1080p. Of groups of 250 frames,
    // the decoders ahead of the one given out hold more than half of that
    // before it has given out its own: with half the budget they waited
    // for it, the processors idle, and a long-group copy took 5% longer.
    bool decodeGroupsAtOnce(int decoders);
    static constexpr size_t kHeldBytes = size_t{1024} << 20;

    const VideoStreamSummary& summary() const { return m_summary; }

    // The next decoded frame of that stream into `frame` and its
    // presentation time in seconds. Returns 1 for a frame, 0 after the last
    // one (the decoder drained), -1 on a read or decode error (failure()
    // gives the reason).
    int next(AVFrame* frame, double& ptsSeconds);

    // Of a read that decodes groups in part: the copy time between the frame
    // given out last and the nearest span of frames left out, before or
    // after it (infinity when there is none, and of a whole read).
    double secondsToLeftOut() const;

    // The input stage's one-line reason for the failure of next(), empty
    // when it has none.
    const std::string& failure() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    VideoStreamSummary m_summary;
    bool m_large = false;
    bool m_reorders = false;
};

}  // namespace quor
