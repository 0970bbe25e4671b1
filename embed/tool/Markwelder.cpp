// The job of one markwelder run: setup from the options, the transcode loop
// and the release.
#include "Markwelder.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/log.h>
}

#include "Interrupt.h"
#include "JobSetup.h"
#include "OutputStage.h"
#include "Progress.h"
#include "RangeStart.h"
#include "Transcode.h"
#include "markwel/Configuration.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

// Runs one marking job, from the options to two finished output files. initialize checks the
// settings, prepares both embedders and opens the files; transcode then reads packets, sends video
// through decoding and encoding, copies the rest, and drains and closes everything. The steps
// share the FMContext behind m_context, which initialize creates and finalize destroys, so each
// transcode needs its own initialize. Letter box, seeds and frame counts travel through the
// Configuration singleton instead and are stored before the embedders are created.
bool EndsWith(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

Markwelder::Markwelder() = default;

// finalize returns at once without a context, so this adds nothing after transcode or a failed
// initialize, which have released the job already.
Markwelder::~Markwelder()
{
    finalize();
}

// Goes from the cheapest check to the costliest step, and every failure after the context exists
// releases it again. A caller therefore finds either a job ready for transcode or none at all.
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
        // The second embedder is only initialised once the first succeeded, so `status` holds the
        // first failure. Of the failures, -200 becomes kResultBadSymbol and any other value
        // kResultGeneric.
        int status = ctx.embedders[0]->init();
        if (status == 0) {
            status = ctx.embedders[1]->init();
        }
        if (status != 0) {
            code = status == -200 ? kResultBadSymbol : kResultGeneric;
        }
    }
    // A job that starts at frame 240 moves both embedders on by 240 before they see a frame, so
    // that they count from the film's start and not from the range's.
    if (code == 0 && ctx.rangeFirst > 0 &&
        (!ctx.embedders[0]->advance(static_cast<uint64_t>(ctx.rangeFirst)) ||
         !ctx.embedders[1]->advance(static_cast<uint64_t>(ctx.rangeFirst)))) {
        code = kResultGeneric;
    }
    if (code != 0) {
        fprintf(stderr, "%s init embedder fail, %d\n", kErrorMarker, code);
        finalize();
        return code;
    }

    // The files come last: opening an output truncates it, and a job whose settings or embedders
    // fail must not cost the user an existing file.
    result = openFiles(options);
    if (result != kResultOk) {
        finalize();
        return result;
    }
    // Set only when everything above succeeded; transcode refuses a context without it.
    ctx.initialized = true;
    return kResultOk;
}

FMResult Markwelder::createContext()
{
    // A second initialize drops the job of the first, together with the files it still holds open.
    if (m_context) {
        finalize();
    }
    m_context = std::make_unique<FMContext>();
    return kResultOk;
}

// Makes the checks that need no open media file and spreads the options over the context and the
// Configuration. The Configuration outlives the job: an option that is not given leaves there
// whatever value it already has.
FMResult Markwelder::applySettings(FMOptions& options)
{
    FMContext& ctx = *m_context;
    ctx.logLevel = options.ffmpegLogLevel;

    const uint32_t gop = options.gopSize;
    if (gop != 30 && gop != 60 && gop != 120) {
        fprintf(stderr, "%s target gop(%d) is not supported, valid gop size is 30, 60, 120\n", kErrorMarker,
                static_cast<int>(gop));
        return kResultBadGop;
    }
    ctx.gopSize = static_cast<int32_t>(gop);

    make_encoder_params(ctx.gopSize, ctx.x264Params, ctx.x265Params);

    // Catches the plain case by text alone. The names really written differ from outputPath, so
    // they are compared again once they have been made.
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
        // With the input "film_0.mp4" and the output "film.mp4" the two options differ, yet output
        // 0 would be the input.
        if (is_same_file(ctx.inputPath, output.fileName)) {
            fprintf(stderr, "%s infile/outfile is same: %s\n", kErrorMarker, ctx.inputPath.c_str());
            return kResultSameFile;
        }
    }

    Configuration* conf = Configuration::getInstance();
    // The four bars count only together; one negative value leaves the whole letter box of the
    // Configuration as it is.
    if (options.letterBoxTop >= 0 && options.letterBoxBottom >= 0 && options.letterBoxLeft >= 0 &&
        options.letterBoxRight >= 0) {
        conf->cropInfo.letterBoxTop = options.letterBoxTop;
        conf->cropInfo.letterBoxBottom = options.letterBoxBottom;
        conf->cropInfo.letterBoxLeft = options.letterBoxLeft;
        conf->cropInfo.letterBoxRight = options.letterBoxRight;
        conf->useLetterBox = true;
    }

    ctx.ranged = options.rangeGiven;
    ctx.rangeFirst = options.rangeFirst;
    // The end is exclusive: first 240 and count 120 give 360, so frame 359 is the last one. A
    // negative count gives -1, which means up to the end of the film.
    ctx.rangeEnd = options.rangeCount >= 0 ? options.rangeFirst + options.rangeCount : -1;

    ctx.nvenc = options.useNvenc;
    ctx.cuvid = options.useCuvid;

    // Zero is a valid number of frames to skip but not a valid number of frames per symbol, hence
    // the different tests.
    if (options.skipFrames >= 0) {
        conf->frameCountBaseConf.skipFrames = options.skipFrames;
    }
    if (options.framesPerSymbol > 0) {
        conf->frameCountBaseConf.framesPerSymbol = options.framesPerSymbol;
    }
    // The seeds are taken as a pair; a zero in either leaves both unchanged.
    if (options.seed0 != 0 && options.seed1 != 0) {
        conf->customSeed0 = options.seed0;
        conf->customSeed1 = options.seed1;
    }
    return kResultOk;
}

// The input has to be opened first, as its size, bit depth and stream map decide how the outputs
// are set up. Whatever can refuse the input or the options runs before the first open_output_file.
FMResult Markwelder::openFiles(FMOptions& /*options*/)
{
    FMContext& ctx = *m_context;
    if (ctx.logLevel != 0) {
        av_log_set_level(ctx.logLevel);
    }
    FMResult result = openInputFile();
    if (result != kResultOk) {
        fprintf(stderr, "%s ## open input file fail\n", kErrorMarker);
        return result;
    }
    // Appends to the encoder parameters, so it has to run before the outputs are opened.
    if (ctx.lumaBitDepth > 8) {
        takeHdrMetadata();
    }
    // Rewrites the stream map, which must be final before the outputs are opened.
    if (ctx.ranged) {
        result = keepVideoOnly();
        if (result != kResultOk) {
            return result;
        }
    }
    // Bars that cover the whole picture leave nothing to mark.
    const Configuration* conf = Configuration::getInstance();
    const CropInfo& bars = conf->cropInfo;
    // With a height of 1080, bars of 540 and 540 are refused, while 140 and 140 leave 800 rows.
    // The sums are made in 64 bits so that large option values cannot overflow; a negative
    // pixelFormat means there is no video to check.
    if (conf->useLetterBox && ctx.pixelFormat >= 0 &&
        (static_cast<int64_t>(bars.letterBoxTop) + bars.letterBoxBottom >= ctx.height ||
         static_cast<int64_t>(bars.letterBoxLeft) + bars.letterBoxRight >= ctx.width)) {
        fprintf(stderr, "%s letter box %d:%d:%d:%d leaves no picture of %d x %d\n", kErrorMarker,
                bars.letterBoxTop, bars.letterBoxBottom, bars.letterBoxLeft, bars.letterBoxRight, ctx.width,
                ctx.height);
        return kResultBadLetterBox;
    }
    // Made once for the job, so both outputs get the same time even if the second is opened a
    // second later.
    make_creation_time(ctx.creationTime, sizeof(ctx.creationTime));
    result = open_output_file(ctx, 0);
    if (result != kResultOk) {
        fprintf(stderr, "%s ## open output file fail, step1\n", kErrorMarker);
        return result;
    }
    result = open_output_file(ctx, 1);
    if (result != kResultOk) {
        fprintf(stderr, "%s ## open output file fail, step2\n", kErrorMarker);
        return result;
    }
    if (!ctx.ranged) {
        copy_chapters(ctx);
    }
    // The muxers have fixed their time bases with the headers.
    for (int i = 0; i < ctx.streamCount; ++i) {
        const int j = ctx.streamMap[static_cast<size_t>(i)];
        if (ctx.decoders[static_cast<size_t>(i)] && j >= 0) {
            const AVRational muxed = ctx.outputs[0].context->streams[j]->time_base;
            ctx.clocks[static_cast<size_t>(i)].tick = frame_step(ctx.decoderTimeBase, muxed);
        }
    }
    // 1920 x 1080 gives 2073600 elements, bytes or 16-bit words depending on the depth. Without
    // video both sides are 0 and the buffers stay empty.
    const size_t lumaSize = static_cast<size_t>(ctx.width) * static_cast<size_t>(ctx.height);
    if (ctx.lumaBitDepth > 8) {
        ctx.wideLumaBuffers[0].assign(lumaSize, 0);
        ctx.wideLumaBuffers[1].assign(lumaSize, 0);
    } else {
        ctx.lumaBuffers[0].assign(lumaSize, 0);
        ctx.lumaBuffers[1].assign(lumaSize, 0);
    }
    return kResultOk;
}

// Looks at the first decoded stream only and then leaves the loop; the metadata is kept once for
// the whole job.
void Markwelder::takeHdrMetadata()
{
    FMContext& ctx = *m_context;
    for (int i = 0; i < ctx.streamCount; ++i) {
        if (!ctx.decoders[static_cast<size_t>(i)]) {
            continue;
        }
        // The container's description first; a stream that has it only in
        // its SEI gives it with its first frame.
        hdr_from_stream(ctx.input.stream(i), ctx.hdr);
        // The frame fills only what the stream left open. The result is ignored because the
        // metadata is optional: without it the job goes on and the parameters stay as they are.
        if (!ctx.hdr.hasMastering || !ctx.hdr.hasLightLevel) {
            hdr_from_first_frame(ctx.inputPath, i, ctx.hdr);
        }
        break;
    }
    // Each string is empty or starts with ':', so it can be appended without a separator.
    ctx.x265Params += hdr_x265_params(ctx.hdr);
    ctx.x264Params += hdr_x264_params(ctx.hdr);
}

// Every path ends in finalize, so a second call without a new initialize returns
// kResultNotInitialized. Once the reading has begun, an error no longer returns early: it is kept
// in `result` while the outputs are still drained, given their trailers and closed.
FMResult Markwelder::transcode()
{
    if (!m_context || !m_context->initialized) {
        fprintf(stderr, "%s embedder is not initialized\n", kErrorMarker);
        finalize();
        return kResultNotInitialized;
    }
    FMContext& ctx = *m_context;
    PacketPtr packet = MakePacket();
    PacketPtr second = MakePacket();
    if (!packet || !second) {
        fprintf(stderr, "%s packet allocation fail\n", kErrorMarker);
        finalize();
        return kResultVideo;
    }

    FMResult result = kResultOk;
    if (ctx.ranged) {
        for (int i = 0; i < ctx.streamCount; ++i) {
            if (ctx.decoders[static_cast<size_t>(i)] && !seek_towards_range(ctx, i)) {
                result = kResultVideo;
            }
        }
    }
    // Starts as Packet so that a signal arriving before the first read leaves the loop unentered
    // and still counts as an interruption below.
    InputFile::Read read = InputFile::Read::Packet;
    // The tests stand before the read, so no further packet is taken after an error, a signal or
    // the end of the range.
    while (result == kResultOk && interrupt_signal() == 0 && !ctx.rangeDone &&
           (read = ctx.input.read(packet.get())) == InputFile::Read::Packet) {
        const int i = packet->stream_index;
        if (take_packet(ctx, packet.get())) {
            result = ctx.decoders[static_cast<size_t>(i)] ? decodeAndEncode(i, packet.get())
                                                          : copy_packet(ctx, packet.get(), second.get(), i);
            printProgress();
        }
        // Also releases the packets take_packet turned down; the same packet object serves every
        // read.
        av_packet_unref(packet.get());
    }
    if (read == InputFile::Read::Failed) {
        printInputFailure(ctx.input.failure());
        result = kResultVideo;
    }
    // A signal stops the reading, not the job: what was read is written.
    const bool interrupted = result == kResultOk && read != InputFile::Read::End && !ctx.rangeDone;
    // Every frame the decoders still hold goes through both outputs before
    // the encoders are drained.
    if (result == kResultOk) {
        result = drainDecoders();
    }
    // Has to follow the draining, since the last frames of the range may come out of the decoder
    // only then. An interrupted job ended early on request and is not measured against its range.
    if (result == kResultOk && !interrupted) {
        result = checkRangeEnd();
    }
    // Runs after an error too; it changes `result` only if that is still kResultOk, so the first
    // cause is the one reported.
    drainEncoders(result);
    printProgress();
    print_counters(ctx);
    // An output without its trailer or its last bytes is no complete file.
    const bool written = write_trailers(ctx);
    // close_outputs stands first in the condition so that it runs even when a trailer failed.
    if (!close_outputs(ctx) || !written) {
        fprintf(stderr, "%s the outputs could not be completed\n", kErrorMarker);
        if (result == kResultOk) {
            result = kResultVideo;
        }
    }
    if (interrupted && result == kResultOk) {
        fprintf(stderr, "%s the job was interrupted (signal %d): the outputs are incomplete\n", kErrorMarker,
                interrupt_signal());
        result = kResultInterrupted;
    }
    finalize();
    return result;
}

// Sends one packet and takes every frame it releases, which may be none or several. A null packet
// tells the decoder that no more input follows, which is how drainDecoders gets the frames still
// held.
FMResult Markwelder::decodeAndEncode(int i, AVPacket* packet)
{
    FMContext& ctx = *m_context;
    VideoDecoder& decoder = *ctx.decoders[static_cast<size_t>(i)];
    FramePtr frame = MakeFrame();
    if (!frame) {
        fprintf(stderr, "%s frame allocation fail\n", kErrorMarker);
    }
    // Without a frame the decoder is not touched, and the failure is reported below.
    bool ok = frame && decoder.send(packet);
    while (ok) {
        const VideoDecoder::Receive got = decoder.receive(frame.get());
        if (got == VideoDecoder::Receive::NeedsInput || got == VideoDecoder::Receive::Ended) {
            break;
        }
        // Anything but a frame is an error here, as the two normal ends have left the loop
        // already. The frame is released before the next receive, whether take_frame succeeded or
        // not.
        ok = got == VideoDecoder::Receive::Frame && take_frame(&ctx, frame.get(), i);
        av_frame_unref(frame.get());
    }
    if (!ok) {
        printInputFailure(decoder.failure());
        fprintf(stderr, "%s write video stream fail\n", kErrorMarker);
        return kResultVideo;
    }
    return kResultOk;
}

FMResult Markwelder::drainDecoders()
{
    FMContext& ctx = *m_context;
    for (int i = 0; i < ctx.streamCount; ++i) {
        if (ctx.decoders[static_cast<size_t>(i)]) {
            const FMResult result = decodeAndEncode(i, nullptr);
            if (result != kResultOk) {
                return result;
            }
        }
    }
    return kResultOk;
}

// Flushes the encoders of each video stream and then checks that both outputs received the same
// packets. A failure in one stream does not keep the others from being drained.
void Markwelder::drainEncoders(FMResult& result)
{
    FMContext& ctx = *m_context;
    for (int i = 0; i < ctx.streamCount; ++i) {
        // Copied streams have no encoders and nothing to flush.
        if (!ctx.outputs[0].encoders[static_cast<size_t>(i)] ||
            !ctx.outputs[1].encoders[static_cast<size_t>(i)]) {
            continue;
        }
        int pairs = 0;
        bool drained = true;
        // A null frame asks for what the encoders still hold. Calls that deliver 3, 2 and 0 pairs
        // add 5 to flushCount, and the 0 ends the loop.
        while ((drained = encode_write_frame(&ctx, nullptr, i, &pairs)) && pairs > 0) {
            ctx.flushCount += pairs;
        }
        if (!drained) {
            fprintf(stderr, "%s write video stream fail\n", kErrorMarker);
            if (result == kResultOk) {
                result = kResultVideo;
            }
        }
        // Packets are left here when one encoder delivered some the other never matched, so the
        // two outputs would no longer be interchangeable.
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

// Numbers the output streams anew: an input with audio first and video second goes from the map 0,
// 1 to -1, 0. Attached pictures have no decoder and are dropped as well.
FMResult Markwelder::keepVideoOnly()
{
    FMContext& ctx = *m_context;
    int video = 0;
    for (int i = 0; i < ctx.streamCount; ++i) {
        const bool marked = ctx.decoders[static_cast<size_t>(i)] != nullptr;
        ctx.streamMap[static_cast<size_t>(i)] = marked ? video++ : -1;
    }
    ctx.mappedCount = video;
    // Frame numbers are those of one video stream; the embedders follow one.
    if (video != 1) {
        fprintf(stderr, "%s --range needs exactly one video stream to mark, the input has %d\n", kErrorMarker,
                video);
        return kResultBadLayout;
    }
    return kResultOk;
}

// For the range 240 to 360, a film of 300 frames never sets rangeDone and fails. With an open end
// the same film passes, because 300 is past 240, but one of 240 frames fails: its last frame is
// number 239 and nothing of the range was seen.
FMResult Markwelder::checkRangeEnd()
{
    const FMContext& ctx = *m_context;
    if (!ctx.ranged || ctx.rangeDone || (ctx.rangeEnd < 0 && ctx.decodedFrames > ctx.rangeFirst)) {
        return kResultOk;
    }
    // Prints the range as first and count, so 240 to 360 reads 240:120; an open end leaves the
    // count blank.
    fprintf(stderr, "%s the input ends after %lld frames, before the end of the range %lld:%s\n",
            kErrorMarker, static_cast<long long>(ctx.decodedFrames), static_cast<long long>(ctx.rangeFirst),
            ctx.rangeEnd < 0 ? "" : std::to_string(ctx.rangeEnd - ctx.rangeFirst).c_str());
    return kResultVideo;
}

void Markwelder::printProgress()
{
    FMContext& ctx = *m_context;
    // Output 0 stands for both in the progress shown.
    print_progress(ctx.outputs[0].writtenCount, static_cast<int64_t>(time(nullptr)), ctx.elapsedSeconds,
                   ctx.lastProgressTime);
}

// Can be called at any time and more than once. The decoders go before the input they were opened
// on, and the packets and encoders before the output contexts. References to the context are
// dangling afterwards, so callers read what they need first.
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
    ctx.wideLumaBuffers[0] = {};
    ctx.wideLumaBuffers[1] = {};
    ctx.decoders.clear();
    for (OutputFile& output : ctx.outputs) {
        output.pending.clear();
        output.encoders.clear();
    }
    ctx.input.close();
    for (OutputFile& output : ctx.outputs) {
        output.context.reset();
    }
    m_context.reset();
}

}  // namespace quor
