// The job of one markwelder run: its context, its two outputs and the result
// codes of the job's operations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FfmpegHandles.h"
#include "HdrMetadata.h"
#include "InputFile.h"
#include "VideoDecoder.h"
#include "markwel/IEmbedder.h"

namespace quor {

// Result of the Markwelder operations; 0 is success. Each value names one
// cause; only the entry function turns a result into an exit status
// (ExitStatus.h). The values of initialize's results show in its messages.
using FMResult = int;

inline constexpr FMResult kResultOk = 0;
inline constexpr FMResult kResultGeneric = 1;    // an FFmpeg object could not be set up
inline constexpr FMResult kResultAlloc = 2;      // out of memory
inline constexpr FMResult kResultSameFile = 40;  // an output would be the input
inline constexpr FMResult kResultInputMissing = 41;
inline constexpr FMResult kResultBadOutputName = 42;  // no '.' in the output name
inline constexpr FMResult kResultOpenInput = 50;      // input or decoder cannot be opened
inline constexpr FMResult kResultOpenOutput = 51;     // output or encoder cannot be opened
inline constexpr FMResult kResultWrite = 52;          // a copied packet cannot be written
inline constexpr FMResult kResultVideo = 53;          // video not decoded, marked, encoded, paired, written
inline constexpr FMResult kResultInterrupted = 54;    // SIGINT or SIGTERM stopped the reading
inline constexpr FMResult kResultBadGop = 100;
inline constexpr FMResult kResultNoEmbedder = 150;
inline constexpr FMResult kResultBadSymbol = 151;
inline constexpr FMResult kResultNotInitialized = 152;  // transcode without a prepared job
inline constexpr FMResult kResultNoEncoder = 200;
inline constexpr FMResult kResultNoDecoder = 201;
inline constexpr FMResult kResultBadLayout = 202;     // video the marking cannot handle
inline constexpr FMResult kResultMixedVideo = 203;    // video streams that differ
inline constexpr FMResult kResultNoVideo = 204;       // a stream of no known kind, and no video to mark
inline constexpr FMResult kResultBadCodec = 205;      // video the encoders cannot re-encode alike
inline constexpr FMResult kResultBadLetterBox = 206;  // bars that leave no picture

namespace detail {
inline constexpr FMResult kAllResults[] = {
    kResultOk,           kResultGeneric,        kResultAlloc,       kResultSameFile,
    kResultInputMissing, kResultBadOutputName,  kResultOpenInput,   kResultOpenOutput,
    kResultWrite,        kResultVideo,          kResultBadGop,      kResultNoEmbedder,
    kResultBadSymbol,    kResultNotInitialized, kResultNoEncoder,   kResultNoDecoder,
    kResultBadLayout,    kResultMixedVideo,     kResultInterrupted, kResultNoVideo,
    kResultBadCodec,     kResultBadLetterBox,
};
constexpr bool AllDistinct()
{
    for (const FMResult a : kAllResults) {
        int count = 0;
        for (const FMResult b : kAllResults) {
            count += a == b ? 1 : 0;
        }
        if (count != 1) {
            return false;
        }
    }
    return true;
}
static_assert(AllDistinct(), "every result names one cause");
}  // namespace detail

struct EmbedderDeleter {
    void operator()(IEmbedder* embedder) const { DestroyEmbedderImplement(embedder); }
};
using EmbedderPtr = std::unique_ptr<IEmbedder, EmbedderDeleter>;

// One of the two outputs. `encoders` and `pending` are indexed by the input
// stream: an encoder exists for video streams only; `pending` holds packets
// this output's encoder delivered whose partner from the other output has
// not come yet, in encode order.
struct OutputFile {
    OutputFormatPtr context;
    std::vector<CodecContextPtr> encoders;
    std::vector<std::deque<PacketPtr>> pending;
    std::string fileName;
    uint64_t encodedCount = 0;
    uint64_t writtenCount = 0;
    uint64_t writtenBytes = 0;
};

// The time stamps of the frames handed to one video stream's encoders, in
// the job's time base: strictly rising, so that no frame is lost to a
// muxer that refuses a time stamp at or before the previous one.
struct FrameClock {
    int64_t last = AV_NOPTS_VALUE;  // of the previous frame
    int64_t frameDuration = 1;      // one frame at the stream's frame rate, at least one tick
    // The least step between two frames (frame_step): one tick of 1/90000 s
    // or of the job's time base where that is coarser, in whole ticks of the
    // output stream's, so that rising time stamps still rise once the muxer
    // or a later remux to a 90 kHz container has them.
    int64_t tick = 1;
};

// Owned by the Markwelder from initialize to the end of transcode. All video
// of the job shares one picture size, pixel format, frame rate and time base
// (width, height, pixelFormat, frameRate, decoderTimeBase); setup refuses
// inputs whose video streams differ in these. The luma buffers are width x height bytes, rows
// back to back.
struct FMContext {
    bool initialized = false;
    bool nvenc = false;  // NVIDIA's encoders for H.264 and HEVC, when usable
    bool cuvid = false;  // NVIDIA's decoders for H.264 and HEVC, when usable
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelFormat = -1;  // AVPixelFormat of every decoded frame
    int32_t gopSize = 0;
    std::string x264Params;
    std::string x265Params;
    char errorText[64] = {};
    int logLevel = 0;  // FFmpeg's log level for the job; 0 leaves FFmpeg's own
    uint64_t totalFrames = 0;
    uint64_t elapsedSeconds = 0;
    int64_t lastProgressTime = 0;
    std::vector<int32_t> streamMap;
    int32_t streamCount = 0;
    int32_t mappedCount = 0;
    EmbedderPtr embedders[2];
    std::vector<uint8_t> lumaBuffers[2];
    // Luma bits of the job's pixel format; above 8 the frames are marked in
    // 16-bit words through wideLumaBuffers (width x height words each).
    int32_t lumaBitDepth = 8;
    std::vector<uint16_t> wideLumaBuffers[2];
    // HDR10 static metadata of deeper video, for the encoders and the output
    // streams; empty for 8-bit jobs, whose outputs it must not change.
    HdrStaticMetadata hdr;
    InputFile input;
    std::vector<std::unique_ptr<VideoDecoder>> decoders;  // by input stream; video only
    std::string inputPath;
    uint64_t readCount = 0;
    OutputFile outputs[2];
    // The time base of all video of the job: the video stream's own, so
    // that distinct input time stamps stay distinct through the decoders,
    // the encoders and the muxers.
    AVRational decoderTimeBase{0, 1};
    AVRational frameRate{0, 1};      // FFmpeg's guess of the video's frame rate
    std::vector<FrameClock> clocks;  // by input stream; used for video only
    // By input stream: the time stamp of the first frame whose two marked
    // copies differ (INT64_MAX while none has). The encoders were given the
    // same frames before it, so their packets before it must be the same
    // bytes: the outputs are interchangeable only so.
    std::vector<int64_t> firstDifferingPts;
    char creationTime[32] = {};
    int32_t flushCount = 0;
    // A job of a frame range (--range): the outputs hold video only, frames
    // rangeFirst .. rangeEnd - 1 of the film (rangeEnd -1: to its end), with
    // the film's time stamps; decodedFrames is the number in the film of the
    // next frame the decoder gives (0, or that of the key frame decoding
    // starts at); rangeDone is set once the last frame of the range has been
    // handed to the encoders.
    bool ranged = false;
    int64_t rangeFirst = 0;
    int64_t rangeEnd = -1;
    int64_t decodedFrames = 0;
    bool rangeDone = false;

    // Puts FFmpeg's description of `code` into errorText and returns it.
    const char* describe(int code)
    {
        av_strerror(code, errorText, sizeof(errorText));
        return errorText;
    }
};

}  // namespace quor
