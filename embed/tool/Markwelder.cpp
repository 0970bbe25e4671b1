// Job setup, transcode loop and release of one markwelder run.
#include "Markwelder.h"

#include <sys/stat.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "JobSetup.h"
#include "Progress.h"
#include "Transcode.h"
#include "markwel/Configuration.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

// The codecs that have NVIDIA hardware variants (FFmpeg's own numbering of
// them changes between versions, so only the names are used).
constexpr AVCodecID kCodecIdH264 = AV_CODEC_ID_H264;
constexpr AVCodecID kCodecIdHevc = AV_CODEC_ID_HEVC;

// FFmpeg's verbose, debug and trace levels.
uint32_t LogLevelFromEnvironment()
{
    const char* level = getenv("QUOR_FFMPEG_DEBUG_LEVEL");
    if (level == nullptr) {
        return 0;
    }
    if (std::strcmp(level, "VERBOSE") == 0) {
        return AV_LOG_VERBOSE;
    }
    if (std::strcmp(level, "DEBUG") == 0) {
        return AV_LOG_DEBUG;
    }
    if (std::strcmp(level, "TRACE") == 0) {
        return AV_LOG_TRACE;
    }
    return 0;
}

bool EndsWith(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

const char* PixelFormatName(int format)
{
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : "unknown";
}

// Internal: a hardware codec that FFmpeg has but this machine cannot open.
constexpr FMResult kHardwareUnusable = -1;

}  // namespace

Markwelder::Markwelder() = default;

Markwelder::~Markwelder()
{
    finalize();
}

FMResult Markwelder::initialize(FMOptions& options)
{
    FMResult result = createContext();
    if (result != kResultOk) {
        return result;
    }
    result = applySettings(options);
    if (result != kResultOk) {
        finalize();
        return result;
    }

    FMContext& ctx = *m_context;
    ctx.embedders[0].reset(CreateEmbedderImplement(MarkSymbol0));
    ctx.embedders[1].reset(CreateEmbedderImplement(MarkSymbol1));
    int code = 0;
    if (!ctx.embedders[0] || !ctx.embedders[1]) {
        code = kResultNoEmbedder;
    } else {
        int status = ctx.embedders[0]->init();
        if (status == 0) {
            status = ctx.embedders[1]->init();
        }
        if (status != 0) {
            code = status == -200 ? kResultBadSymbol : kResultGeneric;
        }
    }
    if (code != 0) {
        fprintf(stderr, "%s init embedder fail, %d\n", kErrorMarker, code);
        finalize();
        return code;
    }

    result = openFiles(options);
    if (result != kResultOk) {
        finalize();
        return result;
    }
    ctx.initialized = true;
    return kResultOk;
}

FMResult Markwelder::createContext()
{
    if (m_context) {
        finalize();
    }
    m_context = std::make_unique<FMContext>();
    return kResultOk;
}

FMResult Markwelder::applySettings(FMOptions& options)
{
    FMContext& ctx = *m_context;
    ctx.logLevel = LogLevelFromEnvironment();

    const uint32_t gop = options.gopSize;
    if (gop != 30 && gop != 60 && gop != 120) {
        fprintf(stderr, "%s target gop(%d) is not supported, valid gop size is 30, 60, 120\n", kErrorMarker,
                static_cast<int>(gop));
        return kResultBadGop;
    }
    ctx.gopSize = static_cast<int32_t>(gop);

    char params[128];
    snprintf(params, sizeof(params), "keyint=%d:min-keyint=%d:%s:%s", ctx.gopSize, ctx.gopSize, "scenecut=0",
             "open-gop=0");
    // Without a macroblock tree (x264) or CU tree (x265) the quantisers of a
    // frame depend on that frame and the ones before it only, so the two
    // outputs stay byte-identical until the first frame whose marks differ.
    ctx.x264Params = std::string(params) + ":bframes=0";
    ctx.x265Params = ctx.x264Params + ":high-tier=1:cutree=0";
    ctx.x264Params += ":mbtree=0";

    if (options.inputPath == options.outputPath) {
        fprintf(stderr, "%s infile/outfile is same: %s\n", kErrorMarker, options.inputPath.c_str());
        return kResultSameFile;
    }

    ctx.inputPath = options.inputPath;
    struct stat inputStat {};
    if (stat(ctx.inputPath.c_str(), &inputStat) != 0) {
        fprintf(stderr, "%s can't open input file: %s\n", kErrorMarker, ctx.inputPath.c_str());
        return kResultInputMissing;
    }
    if (!EndsWith(ctx.inputPath, "mp4")) {
        fprintf(stderr, "%s currently, only mp4 files are officially supported.\n\n", kWarningMarker);
    }

    if (!make_output_names(options.outputPath, ctx.outputs[0].fileName, ctx.outputs[1].fileName)) {
        fprintf(stderr, "%s invalid input file name: %s\n", kErrorMarker, options.outputPath.c_str());
        return kResultBadOutputName;
    }
    // Opening an output truncates it: it must never be the file being read.
    for (const OutputFile& output : ctx.outputs) {
        if (is_same_file(ctx.inputPath, output.fileName)) {
            fprintf(stderr, "%s infile/outfile is same: %s\n", kErrorMarker, ctx.inputPath.c_str());
            return kResultSameFile;
        }
    }

    Configuration* conf = Configuration::getInstance();
    if (options.letterBoxTop >= 0 && options.letterBoxBottom >= 0 && options.letterBoxLeft >= 0 &&
        options.letterBoxRight >= 0) {
        conf->cropInfo.letterBoxTop = options.letterBoxTop;
        conf->cropInfo.letterBoxBottom = options.letterBoxBottom;
        conf->cropInfo.letterBoxLeft = options.letterBoxLeft;
        conf->cropInfo.letterBoxRight = options.letterBoxRight;
        conf->useLetterBox = true;
    }

    ctx.nvencH264 = options.useNvenc;
    ctx.nvencHevc = options.useNvenc;
    ctx.cuvidH264 = options.useCuvid;
    ctx.cuvidHevc = options.useCuvid;

    if (options.skipFrames >= 0) {
        conf->frameCountBaseConf.skipFrames = options.skipFrames;
    }
    if (options.framesPerSymbol > 0) {
        conf->frameCountBaseConf.framesPerSymbol = options.framesPerSymbol;
    }
    if (options.seed0 != 0 && options.seed1 != 0) {
        conf->customSeed0 = options.seed0;
        conf->customSeed1 = options.seed1;
    }
    return kResultOk;
}

FMResult Markwelder::openFiles(FMOptions& /*options*/)
{
    FMContext& ctx = *m_context;
    if (ctx.logLevel != 0) {
        av_log_set_level(static_cast<int>(ctx.logLevel));
    }
    FMResult result = openInputFile();
    if (result != kResultOk) {
        fprintf(stderr, "%s ## open input file fail\n", kErrorMarker);
        return result;
    }
    make_creation_time(ctx.creationTime, sizeof(ctx.creationTime));
    result = openOutputFile(0);
    if (result != kResultOk) {
        fprintf(stderr, "%s ## open output file fail, step1\n", kErrorMarker);
        return result;
    }
    result = openOutputFile(1);
    if (result != kResultOk) {
        fprintf(stderr, "%s ## open output file fail, step2\n", kErrorMarker);
        return result;
    }
    copyChapters();
    const size_t lumaSize = static_cast<size_t>(ctx.width) * static_cast<size_t>(ctx.height);
    ctx.lumaBuffers[0].assign(lumaSize, 0);
    ctx.lumaBuffers[1].assign(lumaSize, 0);
    return kResultOk;
}

FMResult Markwelder::openInputFile()
{
    FMContext& ctx = *m_context;
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        return kResultGeneric;
    }
    // Local files only: no input (a playlist under an .mp4 name, say) may
    // make the tool open anything but files.
    AVDictionary* openOptions = nullptr;
    av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
    int ret = avformat_open_input(&raw, ctx.inputPath.c_str(), nullptr, &openOptions);
    av_dict_free(&openOptions);
    if (ret < 0) {
        // A failed open has freed the context already.
        fprintf(stderr, "%s avformat_open_input fail : %s\n", kErrorMarker, ctx.describe(ret));
        return kResultOpenInput;
    }
    ctx.input.reset(raw);
    ret = avformat_find_stream_info(raw, nullptr);
    if (ret < 0) {
        fprintf(stderr, "%s can't find codec parameters : %s\n", kErrorMarker, ctx.describe(ret));
        return kResultOpenInput;
    }

    const int n = static_cast<int>(raw->nb_streams);
    ctx.decoders.resize(static_cast<size_t>(n));
    ctx.streamMap.assign(static_cast<size_t>(n), 0);
    for (OutputFile& output : ctx.outputs) {
        output.encoders.resize(static_cast<size_t>(n));
        output.pending.resize(static_cast<size_t>(n));
    }
    ctx.streamCount = n;

    for (int i = 0; i < n; ++i) {
        const AVCodecParameters* par = raw->streams[i]->codecpar;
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
    av_dump_format(raw, 0, ctx.inputPath.c_str(), 0);
    return kResultOk;
}

FMResult Markwelder::openVideoDecoder(int i)
{
    FMContext& ctx = *m_context;
    const AVCodecParameters* par = ctx.input->streams[i]->codecpar;
    const AVCodec* hardware = nullptr;
    if (par->codec_id == kCodecIdH264 && ctx.cuvidH264) {
        hardware = avcodec_find_decoder_by_name("h264_cuvid");
    } else if (par->codec_id == kCodecIdHevc && ctx.cuvidHevc) {
        hardware = avcodec_find_decoder_by_name("hevc_cuvid");
    }
    if (hardware != nullptr) {
        const FMResult result = openVideoDecoderWith(i, hardware, true);
        if (result != kHardwareUnusable) {
            return result;
        }
    }
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) {
        fprintf(stderr, "%s can't find decoder\n", kErrorMarker);
        return kResultNoDecoder;
    }
    return openVideoDecoderWith(i, decoder, false);
}

FMResult Markwelder::openVideoDecoderWith(int i, const AVCodec* decoder, bool hardware)
{
    FMContext& ctx = *m_context;
    AVStream* stream = ctx.input->streams[i];
    const AVCodecParameters* par = stream->codecpar;
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(decoder->id)) {
        fprintf(stderr, "[V:IN] codec(name=%s, id=%d) decoder(name=%s, id=%d)\n", desc->name,
                static_cast<int>(desc->id), decoder->name, static_cast<int>(decoder->id));
    }
    CodecContextPtr context(avcodec_alloc_context3(decoder));
    if (!context) {
        fprintf(stderr, "%s fail to allocate for the decoder context for stream %ud\n", kErrorMarker, i);
        return kResultGeneric;
    }
    if (avcodec_parameters_to_context(context.get(), par) < 0) {
        fprintf(stderr, "%s fail to copy decoder param to context for stream %ud\n", kErrorMarker, i);
        return kResultGeneric;
    }
    // The marking reads the first plane as 8-bit luma of the job's size.
    if (!is_supported_layout(context->pix_fmt)) {
        fprintf(
            stderr,
            "%s stream(%d) pixel format(%s) is not supported, only 8-bit planar YUV video can be marked\n",
            kErrorMarker, i, PixelFormatName(context->pix_fmt));
        return kResultBadLayout;
    }
    const AVRational frameRate = av_guess_frame_rate(ctx.input.get(), stream, nullptr);
    if (frameRate.num <= 0 || frameRate.den <= 0) {
        fprintf(stderr, "%s stream(%d) has no frame rate, not supported\n", kErrorMarker, i);
        return kResultBadLayout;
    }
    const AVRational timeBase{frameRate.den, frameRate.num};
    // One size, format and time base serve all video of the job.
    if (ctx.pixelFormat >= 0 &&
        (ctx.width != context->width || ctx.height != context->height ||
         ctx.pixelFormat != context->pix_fmt || av_cmp_q(ctx.decoderTimeBase, timeBase) != 0)) {
        fprintf(stderr,
                "%s stream(%d) differs from the first video stream in size, format or frame rate, not "
                "supported\n",
                kErrorMarker, i);
        return kResultMixedVideo;
    }
    context->framerate = frameRate;
    ctx.decoderTimeBase = timeBase;
    if (ctx.cuvidH264) {
        context->pkt_timebase = ctx.decoderTimeBase;
    }
    ctx.totalFrames = static_cast<uint64_t>(stream->nb_frames > 0 ? stream->nb_frames : 0);
    ctx.width = context->width;
    ctx.height = context->height;
    ctx.pixelFormat = context->pix_fmt;
    context->thread_count = 0;  // as many decoding threads as FFmpeg sees fit
    const int ret = avcodec_open2(context.get(), decoder, nullptr);
    if (ret < 0 && hardware) {
        // FFmpeg knows the hardware decoder, but this machine cannot run it.
        fprintf(stderr, "%s %s is not usable here, using the default decoder\n", kWarningMarker,
                decoder->name);
        return kHardwareUnusable;
    }
    if (ret < 0) {
        fprintf(stderr, "%s fail to open decoder for stream %ud : %s\n", kErrorMarker, i, ctx.describe(ret));
        return kResultOpenInput;
    }
    ctx.decoders[static_cast<size_t>(i)] = std::move(context);
    fprintf(stderr, "[V:IN] is:time_base=(%d/%d)\n", stream->time_base.num, stream->time_base.den);
    return kResultOk;
}

FMResult Markwelder::openOutputFile(int k)
{
    assert(k <= 1 && "fileid<=1");
    FMContext& ctx = *m_context;
    OutputFile& output = ctx.outputs[k];

    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, output.fileName.c_str()) < 0 ||
        raw == nullptr) {
        fprintf(stderr, "%s alloc output context fail, outfile=%s\n", kErrorMarker, output.fileName.c_str());
        return kResultOpenOutput;
    }
    output.context.reset(raw);

    for (int i = 0; i < ctx.streamCount; ++i) {
        if (ctx.streamMap[static_cast<size_t>(i)] < 0) {
            continue;
        }
        AVStream* inStream = ctx.input->streams[i];
        AVStream* outStream = avformat_new_stream(raw, nullptr);
        if (outStream == nullptr) {
            fprintf(stderr, "%s alloc output stream fial\n", kErrorMarker);
            return kResultOpenOutput;
        }
        if (inStream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            const int ret = avcodec_parameters_copy(outStream->codecpar, inStream->codecpar);
            if (ret < 0) {
                fprintf(stderr, "%s coping param for stream %ud fail : %s\n", kErrorMarker, i,
                        ctx.describe(ret));
                return kResultGeneric;
            }
            outStream->time_base = inStream->time_base;
        } else {
            const FMResult result = openVideoEncoder(k, i, outStream);
            if (result != kResultOk) {
                return result;
            }
        }
        // The new stream's dictionary is empty, so no flag can change what
        // the copy gives.
        const int copied = av_dict_copy(&outStream->metadata, inStream->metadata, 0);
        if (copied < 0) {
            fprintf(stderr, "metadata copy FAILED, %d\n", copied);
        }
        if (const AVDictionaryEntry* handler = av_dict_get(outStream->metadata, "handler_name", nullptr, 0)) {
            av_dict_set(&outStream->metadata, "handler", handler->value, 0);
        }
        outStream->codecpar->codec_tag = 0;
    }

    const int copied = av_dict_copy(&raw->metadata, ctx.input->metadata, 0);
    if (copied < 0) {
        fprintf(stderr, "metadata copy FAILED, %d\n", copied);
    }
    av_dict_set(&raw->metadata, "creation_time", ctx.creationTime, 0);

    av_dump_format(raw, 0, output.fileName.c_str(), 1);

    if (!(raw->oformat->flags & AVFMT_NOFILE)) {
        const int ret = avio_open(&raw->pb, output.fileName.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) {
            fprintf(stderr, "%s can't open outputfile: %s :%s\n", kErrorMarker, output.fileName.c_str(),
                    ctx.describe(ret));
            return kResultOpenOutput;
        }
    }
    const int ret = avformat_write_header(raw, nullptr);
    if (ret < 0) {
        fprintf(stderr, "%s error occurred when opening outputfile : %s\n", kErrorMarker, ctx.describe(ret));
        return kResultOpenOutput;
    }
    return kResultOk;
}

FMResult Markwelder::openVideoEncoder(int k, int i, AVStream* outStream)
{
    FMContext& ctx = *m_context;
    const AVCodecID codecId = ctx.decoders[static_cast<size_t>(i)]->codec_id;
    const AVCodec* hardware = nullptr;
    if (codecId == kCodecIdH264 && ctx.nvencH264) {
        hardware = avcodec_find_encoder_by_name("h264_nvenc");
    } else if (codecId == kCodecIdHevc && ctx.nvencHevc) {
        hardware = avcodec_find_encoder_by_name("hevc_nvenc");
    }
    if (hardware != nullptr) {
        const FMResult result = openVideoEncoderWith(k, i, outStream, hardware, true);
        if (result != kHardwareUnusable) {
            return result;
        }
    }
    const AVCodec* encoder = avcodec_find_encoder(codecId);
    if (encoder == nullptr) {
        fprintf(stderr, "%s can't find encoder\n", kErrorMarker);
        return kResultNoEncoder;
    }
    return openVideoEncoderWith(k, i, outStream, encoder, false);
}

FMResult Markwelder::openVideoEncoderWith(int k, int i, AVStream* outStream, const AVCodec* encoder,
                                          bool hardware)
{
    FMContext& ctx = *m_context;
    const AVCodecContext* decoder = ctx.decoders[static_cast<size_t>(i)].get();
    AVStream* inStream = ctx.input->streams[i];
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(encoder->id)) {
        fprintf(stderr, "[V:OUT] codec(name=%s, id=%d) encoder(name=%s, id=%d)\n", desc->name,
                static_cast<int>(desc->id), encoder->name, static_cast<int>(encoder->id));
    }
    CodecContextPtr context(avcodec_alloc_context3(encoder));
    if (!context) {
        fprintf(stderr, "%s can't allocate for encoder contexter\n", kErrorMarker);
        return kResultGeneric;
    }
    AVCodecContext* e = context.get();
    e->codec_id = encoder->id;
    e->codec_type = encoder->type;
    e->qcompress = 0.6f;
    e->bit_rate = decoder->bit_rate;
    e->bits_per_coded_sample = decoder->bits_per_coded_sample;
    e->bits_per_raw_sample = decoder->bits_per_raw_sample;
    e->profile = decoder->profile;
    e->level = decoder->level;
    e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    e->max_b_frames = 0;
    av_opt_set(e->priv_data, "x264-params", ctx.x264Params.c_str(), 0);
    av_opt_set(e->priv_data, "x265-params", ctx.x265Params.c_str(), 0);
    e->width = decoder->width;
    e->height = decoder->height;
    e->field_order = decoder->field_order;
    e->sample_aspect_ratio = decoder->sample_aspect_ratio;
    e->pix_fmt = decoder->pix_fmt;
    e->time_base = ctx.decoderTimeBase;
    e->gop_size = ctx.gopSize;
    // Both encoders get the same thread count, so their packet layouts stay
    // alike; "auto" is what the ffmpeg program uses too.
    e->thread_count = 0;

    if (ctx.nvencH264 && e->codec_id == kCodecIdH264) {
        const char* name = "main";
        switch (e->profile & 0xFF) {
            case 66:
                name = "baseline";
                break;
            case 100:
            case 110:
            case 122:
                name = "high";
                break;
            case 144:
                name = "high444p";
                break;
            default:
                break;
        }
        uint64_t value = 0;
        if (encoder->priv_class != nullptr && find_profile_value(encoder->priv_class, name, &value) == 0) {
            av_opt_set_int(e->priv_data, "profile", static_cast<int64_t>(value), 0);
            fprintf(stderr, "SET H264 profile=(%s:%lu)\n", name, static_cast<unsigned long>(value));
        }
        if ((e->profile & ~0xFF) != 0) {
            fprintf(stderr, "TODO H264 constraint_set flags\n");
        }
        av_opt_set_int(e->priv_data, "rc", 16, 0);
        av_opt_set_int(e->priv_data, "no-scenecut", 1, 0);
    }
    if (ctx.nvencHevc && e->codec_id == kCodecIdHevc) {
        const char* name = "main";
        switch (e->profile & 0xFF) {
            case 2:
                name = "main10";
                break;
            case 4:
                name = "rext";
                break;
            default:
                break;
        }
        uint64_t value = 0;
        if (encoder->priv_class != nullptr && find_profile_value(encoder->priv_class, name, &value) == 0) {
            av_opt_set_int(e->priv_data, "profile", static_cast<int64_t>(value), 0);
            fprintf(stderr, "SET HEVC profile=(%s:%lu)\n", name, static_cast<unsigned long>(value));
        }
        av_opt_set_int(e->priv_data, "tier", 1, 0);
        av_opt_set_int(e->priv_data, "rc", 16, 0);
        av_opt_set_int(e->priv_data, "no-scenecut", 1, 0);
    }

    int ret = avcodec_open2(e, encoder, nullptr);
    if (ret < 0 && hardware) {
        // FFmpeg knows the hardware encoder, but this machine cannot run it.
        fprintf(stderr, "%s %s is not usable here, using the default encoder\n", kWarningMarker,
                encoder->name);
        return kHardwareUnusable;
    }
    if (ret < 0) {
        fprintf(stderr, "%s open encoder fail for stream %ud : %s\n", kErrorMarker, i, ctx.describe(ret));
        return kResultOpenOutput;
    }
    ret = avcodec_parameters_from_context(outStream->codecpar, e);
    if (ret < 0) {
        fprintf(stderr, "%s fail to copy enc param to out stream : %s\n", kErrorMarker, ctx.describe(ret));
        return kResultGeneric;
    }
    outStream->time_base = inStream->time_base;
    ctx.outputs[k].encoders[static_cast<size_t>(i)] = std::move(context);
    fprintf(stderr, "[V:OUT] os:time_base=(%d/%d)\n", outStream->time_base.num, outStream->time_base.den);
    return kResultOk;
}

void Markwelder::copyChapters()
{
    FMContext& ctx = *m_context;
    const AVFormatContext* in = ctx.input.get();
    if (in->nb_chapters == 0) {
        return;
    }
    for (OutputFile& output : ctx.outputs) {
        AVFormatContext* out = output.context.get();
        out->chapters = static_cast<AVChapter**>(av_calloc(in->nb_chapters, sizeof(AVChapter*)));
        if (out->chapters == nullptr) {
            fprintf(stderr, "%s chapter alloc fail, ignore chapter\n", kErrorMarker);
            return;
        }
        for (unsigned c = 0; c < in->nb_chapters; ++c) {
            const AVChapter* source = in->chapters[c];
            auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (chapter == nullptr) {
                fprintf(stderr, "%s chapter alloc fail - 2, ignore chapter\n", kErrorMarker);
                return;
            }
            chapter->id = source->id;
            chapter->time_base = source->time_base;
            chapter->start = source->start;
            chapter->end = source->end;
            av_dict_copy(&chapter->metadata, source->metadata, 0);
            out->chapters[out->nb_chapters++] = chapter;
        }
    }
}

void Markwelder::printProgress()
{
    FMContext& ctx = *m_context;
    print_progress(ctx.outputs[0].writtenCount, static_cast<int64_t>(time(nullptr)), ctx.elapsedSeconds,
                   ctx.lastProgressTime);
}

bool Markwelder::decodeAndEncode(int i, AVPacket* packet)
{
    FMContext& ctx = *m_context;
    AVCodecContext* decoder = ctx.decoders[static_cast<size_t>(i)].get();
    FramePtr frame = MakeFrame();
    if (!frame) {
        fprintf(stderr, "%s frame allocation fail\n", kErrorMarker);
        return false;
    }
    int ret = avcodec_send_packet(decoder, packet);
    if (ret < 0) {
        fprintf(stderr, "%s decoding fail, send_packet: %s\n", kErrorMarker, ctx.describe(ret));
        return false;
    }
    for (;;) {
        ret = avcodec_receive_frame(decoder, frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
            return true;
        }
        if (ret < 0) {
            fprintf(stderr, "%s decoding fail, receive_frame : %s\n", kErrorMarker, ctx.describe(ret));
            return false;
        }
        // The embedders and the luma buffers are made for the job's layout.
        if (frame->width != ctx.width || frame->height != ctx.height || frame->format != ctx.pixelFormat) {
            fprintf(stderr,
                    "%s decoded frame (%dx%d %s) differs from the job's video (%dx%d %s), not supported\n",
                    kErrorMarker, frame->width, frame->height, PixelFormatName(frame->format), ctx.width,
                    ctx.height, PixelFormatName(ctx.pixelFormat));
            return false;
        }
        if (frame->best_effort_timestamp >= 0) {
            frame->pts = frame->best_effort_timestamp;
        }
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        if (!encode_write_frame(&ctx, frame.get(), i, nullptr)) {
            fprintf(stderr, "%s encode write frame error\n", kErrorMarker);
            return false;
        }
        av_frame_unref(frame.get());
    }
}

bool Markwelder::drainDecoders()
{
    FMContext& ctx = *m_context;
    for (int i = 0; i < ctx.streamCount; ++i) {
        if (ctx.decoders[static_cast<size_t>(i)] && !decodeAndEncode(i, nullptr)) {
            return false;
        }
    }
    return true;
}

void Markwelder::drainEncoders(FMResult& result)
{
    FMContext& ctx = *m_context;
    for (int i = 0; i < ctx.streamCount; ++i) {
        if (!ctx.outputs[0].encoders[static_cast<size_t>(i)] ||
            !ctx.outputs[1].encoders[static_cast<size_t>(i)]) {
            continue;
        }
        int pairs = 0;
        while (encode_write_frame(&ctx, nullptr, i, &pairs) && pairs > 0) {
            ctx.flushCount += pairs;
        }
        const size_t left0 = ctx.outputs[0].pending[static_cast<size_t>(i)].size();
        const size_t left1 = ctx.outputs[1].pending[static_cast<size_t>(i)].size();
        if (left0 != 0 || left1 != 0) {
            fprintf(stderr,
                    "%s unpaired video packets at the end of stream %d: %zu in output 0, %zu in output 1\n",
                    kErrorMarker, i, left0, left1);
            if (result == kResultOk) {
                result = kResultVideo;
            }
        }
    }
}

FMResult Markwelder::transcode()
{
    if (!m_context || !m_context->initialized) {
        fprintf(stderr, "%s embedder is not initialized\n", kErrorMarker);
        finalize();
        return kResultNotInitialized;
    }
    FMContext& ctx = *m_context;
    FMResult result = kResultOk;
    PacketPtr packet = MakePacket();
    PacketPtr second = MakePacket();
    if (!packet || !second) {
        fprintf(stderr, "%s packet allocation fail\n", kErrorMarker);
        finalize();
        return kResultVideo;
    }

    bool endOfInput = false;
    while (result == kResultOk) {
        const int ret = av_read_frame(ctx.input.get(), packet.get());
        if (ret == AVERROR_EOF) {
            endOfInput = true;
            break;
        }
        if (ret < 0) {
            // A damaged input must not pass for a complete one.
            fprintf(stderr, "%s av_read_frame fail: %s\n", kErrorMarker, ctx.describe(ret));
            result = kResultVideo;
            break;
        }
        const int i = packet->stream_index;
        if (i < 0 || i >= ctx.streamCount || ctx.streamMap[static_cast<size_t>(i)] < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const int j = ctx.streamMap[static_cast<size_t>(i)];
        packet->stream_index = j;
        ++ctx.readCount;
        const AVRational inBase = ctx.input->streams[i]->time_base;

        if (!ctx.decoders[static_cast<size_t>(i)]) {
            if (av_packet_ref(second.get(), packet.get()) < 0) {
                fprintf(stderr, "%s packet allocation fail\n", kErrorMarker);
                result = kResultWrite;
                break;
            }
            AVPacket* copies[2] = {packet.get(), second.get()};
            for (int k = 0; k < 2 && result == kResultOk; ++k) {
                AVFormatContext* out = ctx.outputs[k].context.get();
                av_packet_rescale_ts(copies[k], inBase, out->streams[j]->time_base);
                const int written = av_interleaved_write_frame(out, copies[k]);
                if (written < 0) {
                    fprintf(stderr, "%s av_interleaved_write_frame fail: %s\n", kErrorMarker,
                            ctx.describe(written));
                    fprintf(stderr, "%s write stream fail\n", kErrorMarker);
                    result = kResultWrite;
                }
            }
            av_packet_unref(second.get());
        } else {
            av_packet_rescale_ts(packet.get(), inBase, ctx.decoderTimeBase);
            if (!decodeAndEncode(i, packet.get())) {
                fprintf(stderr, "%s write video stream fail\n", kErrorMarker);
                result = kResultVideo;
            }
        }
        av_packet_unref(packet.get());
        printProgress();
    }

    // Every frame the decoders still hold goes through both outputs before
    // the encoders are drained.
    if (endOfInput && !drainDecoders()) {
        fprintf(stderr, "%s write video stream fail\n", kErrorMarker);
        result = kResultVideo;
    }
    drainEncoders(result);
    printProgress();
    fprintf(stderr, "\nDONE\n");
    fprintf(stderr, "rcount=%lu, ecount=(%lu, %lu), wcount=(%lu, %lu), wsize=(%lu, %lu), flush=%d\n",
            static_cast<unsigned long>(ctx.readCount),
            static_cast<unsigned long>(ctx.outputs[0].encodedCount),
            static_cast<unsigned long>(ctx.outputs[1].encodedCount),
            static_cast<unsigned long>(ctx.outputs[0].writtenCount),
            static_cast<unsigned long>(ctx.outputs[1].writtenCount),
            static_cast<unsigned long>(ctx.outputs[0].writtenBytes),
            static_cast<unsigned long>(ctx.outputs[1].writtenBytes), ctx.flushCount);
    int ret = av_write_trailer(ctx.outputs[0].context.get());
    if (ret < 0) {
        fprintf(stderr, "%s av_write_trailer-1 fail: %s\n", kErrorMarker, ctx.describe(ret));
    }
    ret = av_write_trailer(ctx.outputs[1].context.get());
    if (ret < 0) {
        fprintf(stderr, "%s av_write_trailer-2 fail: %s\n", kErrorMarker, ctx.describe(ret));
    }
    finalize();
    return result;
}

void Markwelder::finalize()
{
    if (!m_context) {
        return;
    }
    fprintf(stderr, "##finalize\n");
    FMContext& ctx = *m_context;
    ctx.embedders[0].reset();
    ctx.embedders[1].reset();
    ctx.lumaBuffers[0] = {};
    ctx.lumaBuffers[1] = {};
    ctx.decoders.clear();
    for (OutputFile& output : ctx.outputs) {
        output.pending.clear();
        output.encoders.clear();
    }
    ctx.input.reset();
    for (OutputFile& output : ctx.outputs) {
        output.context.reset();
    }
    m_context.reset();
}

}  // namespace quor
