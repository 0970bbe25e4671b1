// The job of one markwelder run: its context, its two outputs and the result
// codes of the job's operations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FfmpegHandles.h"
#include "markwel/IEmbedder.h"

namespace quor {

// Result of the Markwelder operations; 0 is success. Only the entry function
// turns one into an exit status.
using FMResult = int;

inline constexpr FMResult kResultOk = 0;
inline constexpr FMResult kResultGeneric = 1;
inline constexpr FMResult kResultAlloc = 2;
inline constexpr FMResult kResultSameFile = 40;
inline constexpr FMResult kResultInputMissing = 41;
inline constexpr FMResult kResultBadOutputName = 42;
inline constexpr FMResult kResultOpenInput = 50;
inline constexpr FMResult kResultOpenOutput = 51;
inline constexpr FMResult kResultWrite = 52;
inline constexpr FMResult kResultVideo = 53;
inline constexpr FMResult kResultBadGop = 100;
inline constexpr FMResult kResultNoEmbedder = 150;
inline constexpr FMResult kResultBadSymbol = 151;
inline constexpr FMResult kResultNotInitialized = 150;
inline constexpr FMResult kResultNoEncoder = 200;
inline constexpr FMResult kResultNoDecoder = 201;
inline constexpr FMResult kResultBadLayout = 202;
inline constexpr FMResult kResultMixedVideo = 203;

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

// Owned by the Markwelder from initialize to the end of transcode. All video
// of the job shares one picture size, pixel format and frame rate (width,
// height, pixelFormat, decoderTimeBase); setup refuses inputs whose video
// streams differ in these. The luma buffers are width x height bytes, rows
// back to back.
struct FMContext {
    bool initialized = false;
    bool nvencH264 = false;
    bool cuvidH264 = false;
    bool nvencHevc = false;
    bool cuvidHevc = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelFormat = -1;  // AVPixelFormat of every decoded frame
    int32_t gopSize = 0;
    std::string x264Params;
    std::string x265Params;
    char errorText[64] = {};
    uint32_t logLevel = 0;
    uint64_t totalFrames = 0;
    uint64_t elapsedSeconds = 0;
    int64_t lastProgressTime = 0;
    std::vector<int32_t> streamMap;
    int32_t streamCount = 0;
    int32_t mappedCount = 0;
    EmbedderPtr embedders[2];
    std::vector<uint8_t> lumaBuffers[2];
    InputFormatPtr input;
    std::vector<CodecContextPtr> decoders;
    std::string inputPath;
    uint64_t readCount = 0;
    OutputFile outputs[2];
    AVRational decoderTimeBase{0, 1};
    char creationTime[32] = {};
    int32_t flushCount = 0;

    // Puts FFmpeg's description of `code` into errorText and returns it.
    const char* describe(int code)
    {
        av_strerror(code, errorText, sizeof(errorText));
        return errorText;
    }
};

}  // namespace quor
