// The decoder of one video stream of an InputFile: NVIDIA's hardware decoder
// when asked for and usable, FFmpeg's default decoder otherwise; packets in,
// frames out in presentation order, drained at the end of the stream.
//
// Any codec, size, bit depth and pixel format FFmpeg decodes is accepted
// (8- and 10-bit YUV, RGB, ...). A program that handles only some of them
// says so through VideoDecoderOptions::accept, which sees the stream before
// the decoder is opened.
//
// Time stamps: send() rescales each packet from its stream's time base to
// VideoStreamInfo::timeBase (one frame long when the frame rate is known),
// so every decoded frame, and whatever a program encodes from it, counts in
// that base.
//
// Notices on standard error: "[V:IN] codec(...) decoder(...)" when a
// decoder is chosen, "[V:IN] is:time_base=(n/d)" when it is open, and a
// warning when a hardware decoder cannot run here. Failures are handed up
// (InputFailure), never printed here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "FfmpegHandles.h"
#include "InputFile.h"

namespace quor {

// One video stream as its decoder sees it, before the decoder is opened.
struct VideoStreamInfo {
    int index = -1;  // stream index in the input
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    AVPixelFormat pixelFormat = AV_PIX_FMT_NONE;  // of the decoded frames
    AVRational frameRate{0, 1};                   // FFmpeg's guess; num or den <= 0 when unknown
    AVRational timeBase{0, 1};                    // of decoded frames: 1 / frameRate, or the
                                                  // stream's time base when the rate is unknown
                                                  // or VideoDecoderOptions::streamTimeBase is set
    AVRational streamTimeBase{0, 1};              // of the stream's packets
    int64_t frameCount = 0;                       // as the container states it, 0 when it does not
};

struct VideoDecoderOptions {
    // Try h264_cuvid for H.264 and hevc_cuvid for HEVC first. With it set,
    // every decoder opened (hardware or default) is told that its packets
    // come in VideoStreamInfo::timeBase.
    bool hardware = false;
    // Called once per decoder tried, after its parameters are known and
    // before it is opened; false refuses the stream (open() returns Refused;
    // the callback prints its own reason). Empty: every stream is accepted.
    std::function<bool(const VideoStreamInfo&)> accept;
    // Keep the stream's own time base for the decoded frames
    // (VideoStreamInfo::timeBase is then streamTimeBase), so that distinct
    // packet time stamps stay distinct also when the frames do not keep to
    // the frame rate's grid.
    bool streamTimeBase = false;
    // Decoding less, for a program that reads a signal from the pictures
    // rather than showing them (the detector): the codec context's
    // skip_loop_filter and skip_frame (AVDISCARD_NONREF: frames nothing
    // refers to are not decoded, and the decoder gives no frame for them).
    // The defaults decode everything as it is.
    AVDiscard skipLoopFilter = AVDISCARD_DEFAULT;
    AVDiscard skipFrame = AVDISCARD_DEFAULT;
    // Decoder threads (0 = as many as FFmpeg sees fit) and whether they may
    // work on several frames at once (frame threads) as well as on slices.
    int threads = 0;
    // Called once per decoder tried, after `accept`, with a copy of these
    // options: it may change skipLoopFilter, skipFrame and threads for this
    // stream (e.g. decode less of large pictures). Empty: as set here.
    std::function<void(const VideoStreamInfo&, VideoDecoderOptions&)> adjust;
    // Print the "[V:IN]" notices of the decoder chosen and opened (a reader
    // that opens further decoders of a stream it has announced does not).
    bool notices = true;
};

// Owns one open decoder context. Not copyable; keeps no pointer into the
// InputFile it was opened from.
class VideoDecoder {
public:
    // Opens a decoder for video stream `stream` of the open `input`. On Ok,
    // `decoder` holds it; otherwise `decoder` is empty and `failure` says why
    // (NoDecoder, DecoderSetup, DecoderOpen, or Refused without a message:
    // the callback gives its own reason).
    static InputStatus open(const InputFile& input, int stream, const VideoDecoderOptions& options,
                            std::unique_ptr<VideoDecoder>& decoder, InputFailure& failure);

    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    const VideoStreamInfo& info() const { return m_info; }
    // The open decoder context (its bit rate, profile, level, field order,
    // aspect ratio, ...), owned by the VideoDecoder.
    const AVCodecContext* context() const { return m_context.get(); }

    // Sends one packet of the stream, time stamps in the stream's time base
    // (rescaled in place to info().timeBase), or null once to start draining.
    // False when the decoder refuses it (see failure()).
    bool send(AVPacket* packet);

    enum class Receive {
        Frame,       // `frame` holds the next frame in presentation order
        NeedsInput,  // send the next packet first
        Ended,       // drained: every frame has been given out
        Failed,      // decoding error (see failure())
    };
    // Takes the next decoded frame. Its pts is the decoder's best-effort time
    // stamp when it has one, in info().timeBase.
    Receive receive(AVFrame* frame);

    // The first failure of send() or receive().
    const InputFailure& failure() const { return m_failure; }

private:
    VideoDecoder(CodecContextPtr context, const VideoStreamInfo& info);

    CodecContextPtr m_context;
    VideoStreamInfo m_info;
    InputFailure m_failure;
};

}  // namespace quor
