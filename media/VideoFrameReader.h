// Every decoded video frame of one local media file, for a program that
// needs nothing but the pictures (the detector): opens the file and a
// decoder for each video stream (or only for the best one), reads the
// packets, skips those of the other streams, and drains every decoder at the
// end of the input, so that no frame a decoder holds back is lost.
//
//     VideoFrameReader reader;
//     if (reader.open(path) != InputStatus::Ok) { ... reader.failure() ... }
//     FramePtr frame = MakeFrame();
//     int stream = -1;
//     while (reader.next(frame.get(), &stream) == VideoFrameReader::Next::Frame) {
//         const VideoStreamInfo& info = reader.decoder(stream)->info();
//         ... frame->data[0], frame->linesize[0], frame->format, frame->pts ...
//     }
//
// Frames come in presentation order per stream (in file order across
// streams), in the layout the decoder gives (no conversion: check
// frame->format, e.g. AV_PIX_FMT_YUV420P10LE for 10-bit video).
//
// A reader of one video stream may decode only part of each group of
// pictures (sampleGroups): it then holds the packets of a group until the
// next key packet and sends the decoder only those GopPlan.h chooses.
//
// It may also decode several groups at once (decodeGroupsAtOnce): a group
// whose key packet resets every reference is decoded by a decoder of its
// own, started there, while the frames of the groups before it are given
// out; the frames still come one by one in presentation order, the same
// frames with the same time stamps and pixels as one decoder gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FfmpegHandles.h"
#include "GopPlan.h"
#include "InputFile.h"
#include "VideoDecoder.h"

namespace quor {

// Which video streams a VideoFrameReader decodes.
enum class VideoStreams {
    All,   // every video stream, cover pictures included
    Best,  // the one FFmpeg deems best (av_find_best_stream), the others skipped
};

// How a reader decodes several groups of pictures at once.
struct GroupDecoding {
    int decoders = 2;  // groups decoded at the same time
    int threads = 1;   // of each of their decoders
    // Decoded frames held ahead of the one given out, at most these many
    // bytes of pictures (the run of groups being given out is never held
    // back: at least one decoder always works).
    size_t heldBytes = size_t{256} << 20;
    // Keep only the luma plane of the frames of formats that have it as a
    // plane of its own, of 8 to 16 bits in words of their own (yuv420p,
    // nv12, yuv420p10le, ...): they come as the grey format of that depth
    // (gray, gray10le, ...), the same samples, a third or more less to hold.
    // (The frames of the stream's own decoder, see decodeGroupsAtOnce, come
    // whole.)
    bool lumaOnly = false;
};

struct VideoFrameReaderOptions {
    VideoStreams streams = VideoStreams::All;
    InputOptions input;           // containers allowed, interruption
    VideoDecoderOptions decoder;  // of every decoder opened
};

// Owns its InputFile, its decoders and one packet (and, sampling, the
// packets of the group being planned). Not copyable.
class VideoFrameReader {
public:
    VideoFrameReader();
    ~VideoFrameReader();
    VideoFrameReader(const VideoFrameReader&) = delete;
    VideoFrameReader& operator=(const VideoFrameReader&) = delete;

    // Opens `path` (local files only, see InputFile) and a decoder for every
    // video stream, or for the best one. A file without video opens, and
    // next() then gives End. On failure, failure() says why.
    InputStatus open(const std::string& path, const VideoFrameReaderOptions& options);
    InputStatus open(const std::string& path, const VideoDecoderOptions& options = {});

    const InputFile& input() const { return m_input; }
    // The decoder of stream `stream`, null when it is not a video stream.
    const VideoDecoder* decoder(int stream) const;
    // Indexes of the video streams, in file order.
    const std::vector<int>& videoStreams() const { return m_videoStreams; }

    // From now on (after open(), before the first next()), decode each group
    // of pictures only as plan_gop says: the packets of a group are held
    // until the next key packet (at most kMaxHeldPackets; a longer group is
    // decoded whole), and so are decoded whole the last group of the stream
    // and a group whose end the next key packet does not close (a key packet
    // that keeps references across it, or an open group whose next pictures
    // lead their key frame). Frames that lead a key frame and refer to a
    // tail left out are not given out. Only for a reader of exactly one
    // video stream; false (nothing changed) otherwise.
    bool sampleGroups(const GopSampling& sampling);
    static constexpr size_t kMaxHeldPackets = 1024;

    // Sampling: the presentation times left out about the frame given out
    // last (in the decoder's time base): the end of the last span left out
    // before it, and the start of the span left out of its own group's tail.
    // A frame near one is among the few of its segment that are decoded.
    // AV_NOPTS_VALUE where there is none (and without sampling); the same
    // whether groups are decoded at once or not.
    struct LeftOut {
        int64_t endBefore = AV_NOPTS_VALUE;
        int64_t startAfter = AV_NOPTS_VALUE;
    };
    LeftOut leftOutAround() const;

    // From now on (after open() and any sampleGroups(), before the first
    // next()), decode runs of groups on decoders of their own, up to
    // `decoding.decoders` at once, each run read ahead and planned as
    // sampleGroups says (whole groups without it). A run starts at a group
    // whose key packet resets every reference (key_packet_resets_references)
    // and holds the groups up to the next such one (and more, up to
    // kMinRunPackets at least): a decoder started there decodes what one
    // decoder decodes after it. Each run's decoder is drained at its end.
    // From a run with a group that the next key packet does not close
    // (references kept across it, as of open groups of pictures, or a group
    // too long to hold) on, the rest of the stream goes to the stream's own
    // decoder, as without decodeGroupsAtOnce, once the runs before it are
    // given out. Only for a
    // reader of exactly one video stream decoded by FFmpeg's default decoder
    // and with at least two decoders; false (nothing changed) otherwise.
    bool decodeGroupsAtOnce(const GroupDecoding& decoding);
    static constexpr size_t kMinRunPackets = 48;

    enum class Next {
        Frame,   // `frame` holds a frame of video stream *stream
        End,     // every frame of every video stream has been given out
        Failed,  // the input could not be read or decoded (see failure())
    };
    // The next decoded frame. `frame` is owned by the caller and overwritten
    // on each call.
    Next next(AVFrame* frame, int* stream);

    // The first failure: of the open, of reading the input or of a decoder.
    const InputFailure& failure() const { return m_failure; }

private:
    struct Sampler;
    struct Parallel;
    struct Run;
    class LumaPool;
    // Starts sampling with `sampling`; false when not one video stream.
    bool startSampler(const GopSampling& sampling);
    // Decoding at once: the next frame given out, and the next run planned
    // (false when nothing more is planned).
    Next nextAtOnce(AVFrame* frame, int* stream);
    bool planRun();
    Next failed(const InputFailure& cause);
    // Sampling: the next packet of the stream sampled into `packet`.
    InputFile::Read readSampled(PacketPtr& packet);
    // Sampling: plans the next group into the packets to send; false at the
    // end of the input or on a failure (m_failure set).
    bool planGroup();
    // Sampling: whether a frame the decoder gave is one to leave out.
    bool dropped(const AVFrame* frame);

    InputFile m_input;
    InputFailure m_failure;
    std::vector<std::unique_ptr<VideoDecoder>> m_decoders;  // by stream index
    std::vector<int> m_videoStreams;
    PacketPtr m_packet;
    int m_active = -1;     // stream whose decoder may hold frames now
    size_t m_drained = 0;  // video streams drained so far, at the end
    bool m_endOfInput = false;
    bool m_started = false;              // next() has been called since open()
    std::unique_ptr<Sampler> m_sampler;  // null unless sampleGroups() or decodeGroupsAtOnce()
    VideoDecoderOptions m_runOptions;    // of the decoders of runs
    // Last: its threads end before anything else goes.
    std::unique_ptr<Parallel> m_parallel;  // null unless decodeGroupsAtOnce()
};

}  // namespace quor
