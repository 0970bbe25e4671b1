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
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FfmpegHandles.h"
#include "InputFile.h"
#include "VideoDecoder.h"

namespace quor {

// Which video streams a VideoFrameReader decodes.
enum class VideoStreams {
    All,   // every video stream, cover pictures included
    Best,  // the one FFmpeg deems best (av_find_best_stream), the others skipped
};

struct VideoFrameReaderOptions {
    VideoStreams streams = VideoStreams::All;
    InputOptions input;           // containers allowed, interruption
    VideoDecoderOptions decoder;  // of every decoder opened
};

// Owns its InputFile, its decoders and one packet. Not copyable.
class VideoFrameReader {
public:
    VideoFrameReader() = default;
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
    Next failed(const InputFailure& cause);

    InputFile m_input;
    InputFailure m_failure;
    std::vector<std::unique_ptr<VideoDecoder>> m_decoders;  // by stream index
    std::vector<int> m_videoStreams;
    PacketPtr m_packet;
    int m_active = -1;     // stream whose decoder may hold frames now
    size_t m_drained = 0;  // video streams drained so far, at the end
    bool m_endOfInput = false;
};

}  // namespace quor
