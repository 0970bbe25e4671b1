// The two outputs of a job: muxers, streams, video encoders and their
// settings, metadata and chapters.
#include "OutputStage.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

extern "C" {
#include <libavutil/opt.h>
}

#include "JobSetup.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

// An input profile number (FFmpeg's, low 8 bits) and the NVENC profile name
// asked for it.
struct ProfileName {
    int profile;
    const char* name;
};

struct IntOption {
    const char* name;
    int64_t value;
};

// What NVIDIA's encoder of one codec is given. The settings are applied
// whenever NVENC was asked for and the codec matches, also to the default
// encoder when the NVENC one is missing: options an encoder lacks are
// ignored.
struct NvencSettings {
    AVCodecID codec;
    const char* encoderName;
    const char* label;                      // in the "SET <label> profile=(name:value)" line
    std::span<const ProfileName> profiles;  // any other input profile asks for "main"
    bool reportsConstraintFlags;            // H.264's constrained and intra flags
    std::span<const IntOption> options;     // set in this order, after the profile
};

constexpr ProfileName kH264Profiles[] = {
    {66, "baseline"}, {100, "high"}, {110, "high"}, {122, "high"}, {144, "high444p"},
};
constexpr ProfileName kHevcProfiles[] = {{2, "main10"}, {4, "rext"}};
// rc 16: the NVENC wrapper's high-quality constant-bit-rate mode; tier 1:
// high tier.
constexpr IntOption kH264Options[] = {{"rc", 16}, {"no-scenecut", 1}};
constexpr IntOption kHevcOptions[] = {{"tier", 1}, {"rc", 16}, {"no-scenecut", 1}};

constexpr NvencSettings kNvenc[] = {
    {AV_CODEC_ID_H264, "h264_nvenc", "H264", kH264Profiles, true, kH264Options},
    {AV_CODEC_ID_HEVC, "hevc_nvenc", "HEVC", kHevcProfiles, false, kHevcOptions},
};

const NvencSettings* NvencFor(AVCodecID codec)
{
    for (const NvencSettings& settings : kNvenc) {
        if (settings.codec == codec) {
            return &settings;
        }
    }
    return nullptr;
}

void ApplyNvencSettings(const NvencSettings& settings, const AVCodec* encoder, AVCodecContext* e)
{
    const char* name = "main";
    for (const ProfileName& entry : settings.profiles) {
        if (entry.profile == (e->profile & 0xFF)) {
            name = entry.name;
            break;
        }
    }
    uint64_t value = 0;
    if (encoder->priv_class != nullptr && find_profile_value(encoder->priv_class, name, &value) == 0) {
        av_opt_set_int(e->priv_data, "profile", static_cast<int64_t>(value), 0);
        fprintf(stderr, "SET %s profile=(%s:%lu)\n", settings.label, name, static_cast<unsigned long>(value));
    }
    if (settings.reportsConstraintFlags && (e->profile & ~0xFF) != 0) {
        fprintf(stderr, "TODO H264 constraint_set flags\n");
    }
    for (const IntOption& option : settings.options) {
        av_opt_set_int(e->priv_data, option.name, option.value, 0);
    }
}

// Outcome of one encoder tried: a hardware encoder that FFmpeg has but this
// machine cannot run is not a failure, the default encoder is tried next.
constexpr FMResult kHardwareUnusable = -1;

FMResult OpenVideoEncoderWith(FMContext& ctx, int k, int i, AVStream* outStream, const AVCodec* encoder,
                              bool hardware)
{
    const AVCodecContext* decoder = ctx.decoders[static_cast<size_t>(i)]->context();
    AVStream* inStream = ctx.input.stream(i);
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
    // The colour description goes into the encoded stream and the container.
    e->color_range = decoder->color_range;
    e->color_primaries = decoder->color_primaries;
    e->color_trc = decoder->color_trc;
    e->colorspace = decoder->colorspace;
    e->chroma_sample_location = decoder->chroma_sample_location;
    // Time stamps in the input stream's own base; the frame rate drives the
    // encoders' rate control, which would otherwise take one tick as one
    // frame.
    e->time_base = ctx.decoderTimeBase;
    e->framerate = ctx.frameRate;
    e->gop_size = ctx.gopSize;
    // Both encoders get the same thread count, so their packet layouts stay
    // alike; "auto" is what the ffmpeg program uses too.
    e->thread_count = 0;
    if (ctx.nvenc) {
        if (const NvencSettings* settings = NvencFor(e->codec_id)) {
            ApplyNvencSettings(*settings, encoder, e);
        }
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

// The NVENC encoder when it was asked for and can be opened here, else
// FFmpeg's default encoder for the input's codec.
FMResult OpenVideoEncoder(FMContext& ctx, int k, int i, AVStream* outStream)
{
    const AVCodecID codecId = ctx.decoders[static_cast<size_t>(i)]->context()->codec_id;
    const NvencSettings* nvenc = ctx.nvenc ? NvencFor(codecId) : nullptr;
    const AVCodec* hardware = nvenc != nullptr ? avcodec_find_encoder_by_name(nvenc->encoderName) : nullptr;
    if (hardware != nullptr) {
        const FMResult result = OpenVideoEncoderWith(ctx, k, i, outStream, hardware, true);
        if (result != kHardwareUnusable) {
            return result;
        }
    }
    const AVCodec* encoder = avcodec_find_encoder(codecId);
    if (encoder == nullptr) {
        fprintf(stderr, "%s can't find encoder\n", kErrorMarker);
        return kResultNoEncoder;
    }
    return OpenVideoEncoderWith(ctx, k, i, outStream, encoder, false);
}

// The stream's side data (display matrix, mastering display, content light
// level, ...), as the input has it; not the input encoder's buffer and
// bit-rate figures, which do not describe the re-encoded video.
FMResult CopySideData(FMContext& ctx, const AVStream* from, AVStream* to)
{
    for (int s = 0; s < from->nb_side_data; ++s) {
        const AVPacketSideData& side = from->side_data[s];
        if (side.type == AV_PKT_DATA_CPB_PROPERTIES) {
            continue;
        }
        uint8_t* data = av_stream_new_side_data(to, side.type, side.size);
        if (data == nullptr) {
            fprintf(stderr, "%s side data copy fail: %s\n", kErrorMarker, ctx.describe(AVERROR(ENOMEM)));
            return kResultGeneric;
        }
        std::memcpy(data, side.data, side.size);
    }
    return kResultOk;
}

void CopyMetadata(AVDictionary** to, const AVDictionary* from)
{
    // The new dictionary is empty, so no flag can change what the copy gives.
    const int copied = av_dict_copy(to, from, 0);
    if (copied < 0) {
        fprintf(stderr, "metadata copy FAILED, %d\n", copied);
    }
}

}  // namespace

void make_encoder_params(int gop, std::string& x264Params, std::string& x265Params)
{
    char params[128];
    snprintf(params, sizeof(params), "keyint=%d:min-keyint=%d:%s:%s", gop, gop, "scenecut=0", "open-gop=0");
    // Without a macroblock tree (x264) or CU tree (x265) the quantisers of a
    // frame depend on that frame and the ones before it only, so the two
    // outputs stay byte-identical until the first frame whose marks differ.
    // x265 encodes one frame at a time: with several in flight its ABR rate
    // control reads the sizes of those finished so far, which depends on
    // thread timing, and the two encoders (or two runs) would part.
    x264Params = std::string(params) + ":bframes=0";
    x265Params = x264Params + ":high-tier=1:cutree=0:frame-threads=1";
    x264Params += ":mbtree=0";
}

FMResult open_output_file(FMContext& ctx, int k)
{
    assert(k <= 1 && "fileid<=1");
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
        AVStream* inStream = ctx.input.stream(i);
        AVStream* outStream = avformat_new_stream(raw, nullptr);
        if (outStream == nullptr) {
            fprintf(stderr, "%s alloc output stream fial\n", kErrorMarker);
            return kResultOpenOutput;
        }
        // Streams without a decoder (audio, subtitles, attached pictures)
        // are copied.
        if (!ctx.decoders[static_cast<size_t>(i)]) {
            const int ret = avcodec_parameters_copy(outStream->codecpar, inStream->codecpar);
            if (ret < 0) {
                fprintf(stderr, "%s coping param for stream %ud fail : %s\n", kErrorMarker, i,
                        ctx.describe(ret));
                return kResultGeneric;
            }
            outStream->time_base = inStream->time_base;
            outStream->disposition |= inStream->disposition & AV_DISPOSITION_ATTACHED_PIC;
        } else {
            FMResult result = OpenVideoEncoder(ctx, k, i, outStream);
            if (result == kResultOk) {
                result = CopySideData(ctx, inStream, outStream);
            }
            if (result == kResultOk && !hdr_to_stream(ctx.hdr, outStream)) {
                fprintf(stderr, "%s side data copy fail: %s\n", kErrorMarker, ctx.describe(AVERROR(ENOMEM)));
                result = kResultGeneric;
            }
            if (result != kResultOk) {
                return result;
            }
        }
        CopyMetadata(&outStream->metadata, inStream->metadata);
        if (const AVDictionaryEntry* handler = av_dict_get(outStream->metadata, "handler_name", nullptr, 0)) {
            av_dict_set(&outStream->metadata, "handler", handler->value, 0);
        }
        outStream->codecpar->codec_tag = 0;
    }

    CopyMetadata(&raw->metadata, ctx.input.format()->metadata);
    av_dict_set(&raw->metadata, "creation_time", ctx.creationTime, 0);

    av_dump_format(raw, 0, output.fileName.c_str(), 1);

    if (!(raw->oformat->flags & AVFMT_NOFILE)) {
        // The name is a path, never a URL: "pipe:x.ts" or "file:dir/x.mp4"
        // are files of that name, and no protocol but "file" is allowed.
        AVDictionary* openOptions = nullptr;
        av_dict_set(&openOptions, "protocol_whitelist", "file", 0);
        const int ret =
            avio_open2(&raw->pb, ("file:" + output.fileName).c_str(), AVIO_FLAG_WRITE, nullptr, &openOptions);
        av_dict_free(&openOptions);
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

void copy_chapters(FMContext& ctx)
{
    const AVFormatContext* in = ctx.input.format();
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

}  // namespace quor
