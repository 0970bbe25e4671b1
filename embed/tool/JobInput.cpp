// The input of a job, on top of the shared input stage: which streams go to
// the outputs, and the video the marking can handle (8-bit planar YUV, one
// picture size, pixel format and frame rate for all video streams).
#include <algorithm>
#include <cstdio>

#include "Interrupt.h"
#include "JobSetup.h"
#include "Markwelder.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

// The check made on each video stream before its decoder opens: the marking
// reads the first plane as 8-bit luma of the job's size, and one size,
// format and time base serve all video of the job.
FMResult CheckJobVideo(const FMContext& ctx, const VideoStreamInfo& video)
{
    const int i = video.index;
    // Deeper video is re-encoded at its own depth, so the encoder must take
    // it too (x264 has no 12-bit).
    if (!is_supported_layout(video.pixelFormat) ||
        (luma_bit_depth(video.pixelFormat) > 8 && !encoder_takes(video.codec, video.pixelFormat))) {
        fprintf(stderr,
                "%s stream(%d) pixel format(%s) is not supported, only 8-bit planar YUV and 10- or 12-bit "
                "4:2:0 or 4:2:2 planar YUV video can be marked\n",
                kErrorMarker, i, PixelFormatName(video.pixelFormat));
        return kResultBadLayout;
    }
    if (video.frameRate.num <= 0 || video.frameRate.den <= 0) {
        fprintf(stderr, "%s stream(%d) has no frame rate, not supported\n", kErrorMarker, i);
        return kResultBadLayout;
    }
    if (ctx.pixelFormat >= 0 &&
        (ctx.width != video.width || ctx.height != video.height || ctx.pixelFormat != video.pixelFormat ||
         av_cmp_q(ctx.frameRate, video.frameRate) != 0 ||
         av_cmp_q(ctx.decoderTimeBase, video.timeBase) != 0)) {
        fprintf(stderr,
                "%s stream(%d) differs from the first video stream in size, format or frame rate, not "
                "supported\n",
                kErrorMarker, i);
        return kResultMixedVideo;
    }
    return kResultOk;
}

// Only what x264 and x265 re-encode is marked: the outputs carry the
// input's codec.
bool IsMarkableCodec(AVCodecID codec)
{
    return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC;
}

// A cover picture (MP4's covr, Matroska's attached image) is no video to
// mark: it is copied as it is.
bool IsAttachedPicture(const AVStream* stream)
{
    return (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// A stream whose kind FFmpeg cannot tell. A timecode track ('tmcd') is one
// of those by design; anything else may be a damaged track.
bool IsUnidentified(const AVCodecParameters* par)
{
    return par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO &&
           par->codec_type != AVMEDIA_TYPE_SUBTITLE && par->codec_id == AV_CODEC_ID_NONE &&
           par->codec_tag != MKTAG('t', 'm', 'c', 'd');
}

FMResult ResultOf(InputStatus status)
{
    switch (status) {
        case InputStatus::Ok:
            return kResultOk;
        case InputStatus::NoDecoder:
            return kResultNoDecoder;
        case InputStatus::OpenFailed:
        case InputStatus::DecoderOpen:
            return kResultOpenInput;
        case InputStatus::NoMemory:
        case InputStatus::DecoderSetup:
        case InputStatus::Refused:
        case InputStatus::ReadFailed:
            break;
    }
    return kResultGeneric;
}

}  // namespace

void Markwelder::printInputFailure(const InputFailure& failure)
{
    if (!failure.message.empty()) {
        fprintf(stderr, "%s %s\n", kErrorMarker, failure.message.c_str());
    }
}

FMResult Markwelder::openInputFile()
{
    FMContext& ctx = *m_context;
    const AVIOInterruptCB interrupt = interrupt_callback();
    const InputStatus status = ctx.input.open(ctx.inputPath, &interrupt);
    if (status != InputStatus::Ok) {
        printInputFailure(ctx.input.failure());
        return ResultOf(status);
    }
    const int n = ctx.input.streamCount();
    ctx.decoders.resize(static_cast<size_t>(n));
    ctx.clocks.assign(static_cast<size_t>(n), FrameClock{});
    ctx.firstDifferingPts.assign(static_cast<size_t>(n), INT64_MAX);
    ctx.streamMap.assign(static_cast<size_t>(n), 0);
    for (OutputFile& output : ctx.outputs) {
        output.encoders.resize(static_cast<size_t>(n));
        output.pending.resize(static_cast<size_t>(n));
    }
    ctx.streamCount = n;

    // Video, audio and subtitles go to both outputs, in input order; every
    // other stream is left out. Video is marked, except attached pictures,
    // which are copied where the output container can hold them.
    const AVOutputFormat* container = av_guess_format(nullptr, ctx.outputs[0].fileName.c_str(), nullptr);
    int unidentified = -1;
    for (int i = 0; i < n; ++i) {
        const AVCodecParameters* par = ctx.input.stream(i)->codecpar;
        const AVMediaType type = par->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && IsAttachedPicture(ctx.input.stream(i))) {
            if (container != nullptr &&
                avformat_query_codec(container, par->codec_id, FF_COMPLIANCE_NORMAL) == 1) {
                ctx.streamMap[static_cast<size_t>(i)] = ctx.mappedCount++;
            } else {
                fprintf(stderr,
                        "%s stream(%d) is an attached picture the output container cannot hold, left out\n",
                        kWarningMarker, i);
                ctx.streamMap[static_cast<size_t>(i)] = -1;
            }
            continue;
        }
        if (unidentified < 0 && IsUnidentified(par)) {
            unidentified = i;
        }
        if (type == AVMEDIA_TYPE_VIDEO && !IsMarkableCodec(par->codec_id)) {
            fprintf(stderr,
                    "%s stream(%d) codec(%s) is not supported, only H.264 and HEVC video can be marked\n",
                    kErrorMarker, i, avcodec_get_name(par->codec_id));
            return kResultBadCodec;
        }
        if (type == AVMEDIA_TYPE_VIDEO && avcodec_find_decoder(par->codec_id) == nullptr) {
            fprintf(stderr, "%s stream(%ud) codec_id(%d) unhandled video stream, fail", kErrorMarker, i,
                    static_cast<int>(par->codec_id));
            return kResultNoDecoder;
        }
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
            ctx.streamMap[static_cast<size_t>(i)] = ctx.mappedCount++;
        } else {
            fprintf(stderr, "%s stream(%ud) unhandled codec_type(%d), ignore it\n", kErrorMarker, i,
                    static_cast<int>(type));
            ctx.streamMap[static_cast<size_t>(i)] = -1;
        }
        if (type == AVMEDIA_TYPE_VIDEO) {
            const FMResult result = openVideoDecoder(i);
            if (result != kResultOk) {
                return result;
            }
        }
    }
    if (ctx.pixelFormat < 0) {
        // No video to mark: a stream FFmpeg cannot tell may be the video
        // track, damaged. Only an input that truly has no video is copied.
        if (unidentified >= 0) {
            fprintf(
                stderr,
                "%s stream(%d) is of no kind FFmpeg knows and the input has no video stream, a damaged video "
                "track is not supported\n",
                kErrorMarker, unidentified);
            return kResultNoVideo;
        }
        fprintf(stderr, "%s the input has no video stream: the outputs carry no mark\n", kWarningMarker);
    }
    ctx.input.dump();
    return kResultOk;
}

FMResult Markwelder::openVideoDecoder(int i)
{
    FMContext& ctx = *m_context;
    FMResult refusal = kResultOk;
    VideoDecoderOptions options;
    options.hardware = ctx.cuvid;
    options.streamTimeBase = true;
    options.accept = [&ctx, &refusal](const VideoStreamInfo& video) {
        refusal = CheckJobVideo(ctx, video);
        return refusal == kResultOk;
    };
    std::unique_ptr<VideoDecoder>& decoder = ctx.decoders[static_cast<size_t>(i)];
    InputFailure failure;
    const InputStatus status = VideoDecoder::open(ctx.input, i, options, decoder, failure);
    if (status == InputStatus::Refused) {
        return refusal;
    }
    if (status != InputStatus::Ok) {
        printInputFailure(failure);
        return ResultOf(status);
    }
    const VideoStreamInfo& video = decoder->info();
    ctx.decoderTimeBase = video.timeBase;
    ctx.frameRate = video.frameRate;
    // One frame at the frame rate, in the stream's time base.
    ctx.clocks[static_cast<size_t>(i)].frameDuration =
        std::max<int64_t>(1, av_rescale_q(1, av_inv_q(video.frameRate), video.timeBase));
    ctx.totalFrames = static_cast<uint64_t>(video.frameCount);
    ctx.width = video.width;
    ctx.height = video.height;
    ctx.pixelFormat = video.pixelFormat;
    ctx.lumaBitDepth = luma_bit_depth(video.pixelFormat);
    return kResultOk;
}

}  // namespace quor
