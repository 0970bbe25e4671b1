// The input of a job, on top of the shared input stage: which streams go to
// the outputs, and the video the marking can handle (8-bit planar YUV, one
// picture size, pixel format and frame rate for all video streams).
#include <cstdio>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "JobSetup.h"
#include "Markwelder.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

const char* PixelFormatName(int format)
{
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : "unknown";
}

// The check made on each video stream before its decoder opens: the marking
// reads the first plane as 8-bit luma of the job's size, and one size,
// format and time base serve all video of the job.
FMResult CheckJobVideo(const FMContext& ctx, const VideoStreamInfo& video)
{
    const int i = video.index;
    if (!is_supported_layout(video.pixelFormat)) {
        fprintf(
            stderr,
            "%s stream(%d) pixel format(%s) is not supported, only 8-bit planar YUV video can be marked\n",
            kErrorMarker, i, PixelFormatName(video.pixelFormat));
        return kResultBadLayout;
    }
    if (video.frameRate.num <= 0 || video.frameRate.den <= 0) {
        fprintf(stderr, "%s stream(%d) has no frame rate, not supported\n", kErrorMarker, i);
        return kResultBadLayout;
    }
    if (ctx.pixelFormat >= 0 &&
        (ctx.width != video.width || ctx.height != video.height || ctx.pixelFormat != video.pixelFormat ||
         av_cmp_q(ctx.decoderTimeBase, video.timeBase) != 0)) {
        fprintf(stderr,
                "%s stream(%d) differs from the first video stream in size, format or frame rate, not "
                "supported\n",
                kErrorMarker, i);
        return kResultMixedVideo;
    }
    return kResultOk;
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
            break;
    }
    return kResultGeneric;
}

}  // namespace

FMResult Markwelder::openInputFile()
{
    FMContext& ctx = *m_context;
    const InputStatus status = ctx.input.open(ctx.inputPath);
    if (status != InputStatus::Ok) {
        return ResultOf(status);
    }
    const int n = ctx.input.streamCount();
    ctx.decoders.resize(static_cast<size_t>(n));
    ctx.streamMap.assign(static_cast<size_t>(n), 0);
    for (OutputFile& output : ctx.outputs) {
        output.encoders.resize(static_cast<size_t>(n));
        output.pending.resize(static_cast<size_t>(n));
    }
    ctx.streamCount = n;

    // Video, audio and subtitles go to both outputs, in input order; every
    // other stream is left out.
    for (int i = 0; i < n; ++i) {
        const AVCodecParameters* par = ctx.input.stream(i)->codecpar;
        const AVMediaType type = par->codec_type;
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
    ctx.input.dump();
    return kResultOk;
}

FMResult Markwelder::openVideoDecoder(int i)
{
    FMContext& ctx = *m_context;
    FMResult refusal = kResultOk;
    VideoDecoderOptions options;
    options.hardware = ctx.cuvid;
    options.accept = [&ctx, &refusal](const VideoStreamInfo& video) {
        refusal = CheckJobVideo(ctx, video);
        return refusal == kResultOk;
    };
    std::unique_ptr<VideoDecoder>& decoder = ctx.decoders[static_cast<size_t>(i)];
    const InputStatus status = VideoDecoder::open(ctx.input, i, options, decoder);
    if (status == InputStatus::Refused) {
        return refusal;
    }
    if (status != InputStatus::Ok) {
        return ResultOf(status);
    }
    const VideoStreamInfo& video = decoder->info();
    ctx.decoderTimeBase = video.timeBase;
    ctx.totalFrames = static_cast<uint64_t>(video.frameCount);
    ctx.width = video.width;
    ctx.height = video.height;
    ctx.pixelFormat = video.pixelFormat;
    return kResultOk;
}

}  // namespace quor
