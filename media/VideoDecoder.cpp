// Choosing, opening and running the decoder of one video stream.
#include "VideoDecoder.h"

#include <cstdio>

#include "markwel/Messages.h"

namespace quor {

namespace {

// Outcome of one decoder tried: a hardware decoder that FFmpeg has but this
// machine cannot run is not a failure, the default decoder is tried next.
enum class Attempt { Done, HardwareUnusable };

// Null when the codec has no entry here or this FFmpeg build lacks the named decoder; open() then
// goes straight to the default one.
const AVCodec* HardwareDecoderFor(AVCodecID codec)
{
    switch (codec) {
        case AV_CODEC_ID_H264:
            return avcodec_find_decoder_by_name("h264_cuvid");
        case AV_CODEC_ID_HEVC:
            return avcodec_find_decoder_by_name("hevc_cuvid");
        default:
            return nullptr;
    }
}

// The stream number as the messages have always shown it ("%ud": the number,
// then a 'd').
std::string StreamNumber(int i)
{
    return std::to_string(static_cast<unsigned>(i)) + "d";
}

// Makes one attempt with one decoder. Done covers success and failure alike, so the caller has to
// look at `failure`; `opened` is set only on success, while `info` may be filled even when the
// attempt fails.
Attempt OpenWith(const InputFile& input, int i, const VideoDecoderOptions& options, const AVCodec* codec,
                 bool hardware, InputFailure& failure, CodecContextPtr& opened, VideoStreamInfo& info)
{
    AVStream* stream = input.stream(i);
    const AVCodecParameters* par = stream->codecpar;
    const AVCodecDescriptor* desc = options.notices ? avcodec_descriptor_get(codec->id) : nullptr;
    if (desc != nullptr) {
        fprintf(stderr, "[V:IN] codec(name=%s, id=%d) decoder(name=%s, id=%d)\n", desc->name,
                static_cast<int>(desc->id), codec->name, static_cast<int>(codec->id));
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        failure.fail(InputStatus::DecoderSetup,
                     "fail to allocate for the decoder context for stream " + StreamNumber(i));
        return Attempt::Done;
    }
    if (avcodec_parameters_to_context(context.get(), par) < 0) {
        failure.fail(InputStatus::DecoderSetup,
                     "fail to copy decoder param to context for stream " + StreamNumber(i));
        return Attempt::Done;
    }
    // Filled from the stream's parameters before the decoder is opened, because accept and adjust
    // below decide on it.
    info.index = i;
    info.codec = context->codec_id;
    info.width = context->width;
    info.height = context->height;
    info.pixelFormat = context->pix_fmt;
    info.frameRate = av_guess_frame_rate(input.format(), stream, nullptr);
    info.streamTimeBase = stream->time_base;
    // One tick per frame when the rate is known: 30000/1001 frames a second gives a time base of
    // 1001/30000. An unknown rate, or streamTimeBase, keeps the stream's own.
    info.timeBase = info.frameRate.num > 0 && info.frameRate.den > 0 && !options.streamTimeBase
                        ? AVRational{info.frameRate.den, info.frameRate.num}
                        : stream->time_base;
    info.frameCount = stream->nb_frames > 0 ? stream->nb_frames : 0;
    // Asked before avcodec_open2, so a refused stream opens no decoder. When a hardware decoder
    // proves unusable, accept and adjust are called a second time for the default one.
    if (options.accept && !options.accept(info)) {
        failure.fail(InputStatus::Refused, "");
        return Attempt::Done;
    }
    context->framerate = info.frameRate;
    // send() rescales packets to info.timeBase, so the decoder has to be told that base and not
    // the stream's.
    if (options.hardware) {
        context->pkt_timebase = info.timeBase;
    }
    // Only these three settings are read back after adjust; a change it makes to another field of
    // `adjusted` has no effect.
    VideoDecoderOptions adjusted;
    adjusted.skipLoopFilter = options.skipLoopFilter;
    adjusted.skipFrame = options.skipFrame;
    adjusted.threads = options.threads;
    if (options.adjust) {
        options.adjust(info, adjusted);
    }
    // Threading has to be set before avcodec_open2, which creates the threads.
    context->thread_count = adjusted.threads;  // 0: as many decoding threads as FFmpeg sees fit
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    context->skip_loop_filter = adjusted.skipLoopFilter;
    context->skip_frame = adjusted.skipFrame;
    const int ret = avcodec_open2(context.get(), codec, nullptr);
    // Not recorded in `failure`: open() would take it for the outcome even after the default
    // decoder had opened.
    if (ret < 0 && hardware) {
        // FFmpeg knows the hardware decoder, but this machine cannot run it.
        fprintf(stderr, "%s %s is not usable here, using the default decoder\n", kWarningMarker, codec->name);
        return Attempt::HardwareUnusable;
    }
    if (ret < 0) {
        failure.fail(InputStatus::DecoderOpen,
                     "fail to open decoder for stream " + StreamNumber(i) + " : " + DescribeFfmpegError(ret),
                     ret);
        return Attempt::Done;
    }
    if (options.notices) {
        fprintf(stderr, "[V:IN] is:time_base=(%d/%d)\n", stream->time_base.num, stream->time_base.den);
    }
    opened = std::move(context);
    return Attempt::Done;
}

}  // namespace

VideoDecoder::VideoDecoder(CodecContextPtr context, const VideoStreamInfo& info)
    : m_context(std::move(context)), m_info(info)
{
}

// Tries the hardware decoder first when asked to, then the default one. `attempt` is separate from
// the caller's `failure`, which may already hold an earlier failure and would then make a good
// open look failed. `decoder` stays null unless the open succeeds.
InputStatus VideoDecoder::open(const InputFile& input, int stream, const VideoDecoderOptions& options,
                               std::unique_ptr<VideoDecoder>& decoder, InputFailure& failure)
{
    decoder.reset();
    const AVCodecID codecId = input.stream(stream)->codecpar->codec_id;
    InputFailure attempt;
    CodecContextPtr context;
    VideoStreamInfo info;
    const AVCodec* hardware = options.hardware ? HardwareDecoderFor(codecId) : nullptr;
    // Only HardwareUnusable leads to the second try; a refusal or a setup failure with the
    // hardware decoder is final.
    if (hardware == nullptr || OpenWith(input, stream, options, hardware, true, attempt, context, info) ==
                                   Attempt::HardwareUnusable) {
        const AVCodec* codec = avcodec_find_decoder(codecId);
        if (codec == nullptr) {
            return failure.fail(InputStatus::NoDecoder, "can't find decoder");
        }
        OpenWith(input, stream, options, codec, false, attempt, context, info);
    }
    if (attempt.failed()) {
        failure.fail(attempt.status, attempt.message, attempt.error);
        return attempt.status;
    }
    decoder.reset(new VideoDecoder(std::move(context), info));
    return InputStatus::Ok;
}

// Changes the packet's time stamps in place, so the same packet must not be sent twice: at 30
// frames a second, pts 6000 in 1/90000 s becomes 2. A null packet starts draining. A full decoder
// (EAGAIN) counts as a failure too, so take frames until NeedsInput before sending more.
bool VideoDecoder::send(AVPacket* packet)
{
    if (packet != nullptr) {
        av_packet_rescale_ts(packet, m_info.streamTimeBase, m_info.timeBase);
    }
    const int ret = avcodec_send_packet(m_context.get(), packet);
    if (ret < 0) {
        m_failure.fail(InputStatus::ReadFailed, "decoding fail, send_packet: " + DescribeFfmpegError(ret),
                       ret);
        return false;
    }
    return true;
}

// NeedsInput and Ended are normal outcomes and leave m_failure alone; Ended comes once a drained
// decoder has given its last frame.
VideoDecoder::Receive VideoDecoder::receive(AVFrame* frame)
{
    const int ret = avcodec_receive_frame(m_context.get(), frame);
    if (ret == AVERROR(EAGAIN)) {
        return Receive::NeedsInput;
    }
    if (ret == AVERROR_EOF) {
        return Receive::Ended;
    }
    if (ret < 0) {
        m_failure.fail(InputStatus::ReadFailed, "decoding fail, receive_frame : " + DescribeFfmpegError(ret),
                       ret);
        return Receive::Failed;
    }
    // AV_NOPTS_VALUE is negative, so a frame without a best-effort time stamp keeps the pts the
    // decoder gave it.
    if (frame->best_effort_timestamp >= 0) {
        frame->pts = frame->best_effort_timestamp;
    }
    return Receive::Frame;
}

}  // namespace quor
