// The input stage of the programs that read media (markwelder, markdetect,
// markpack): one local media file opened with FFmpeg, its streams probed,
// its packets read in file order.
//
// Decoding is VideoDecoder's (VideoDecoder.h); VideoFrameReader.h puts the
// two together for a program that wants nothing but decoded video frames.
//
// What is refused: any name that is not a local file. The name is a path,
// never a URL ("pipe:x" and "file:x" are files of those names), and only
// FFmpeg's "file" protocol is allowed, also for what a container refers to,
// so a playlist or a reference file under an .mp4 name opens nothing else. Every
// container FFmpeg demuxes is accepted (MP4, Matroska, MPEG-TS, ...), unless
// InputOptions::formats names the only ones a program takes.
//
// Failures: a failing call prints nothing; it hands its failure up (an
// InputFailure: the status and a one-line message) through failure(), and
// the program prints it in its own way. Nothing is printed, except by dump().
#pragma once

#include <string>

#include "FfmpegHandles.h"

namespace quor {

// Outcome of opening an input or one of its decoders.
enum class InputStatus {
    Ok,
    NoMemory,      // an FFmpeg object could not be allocated
    OpenFailed,    // the file cannot be opened as media, or its streams cannot be probed
    NoDecoder,     // FFmpeg has no decoder for a video stream's codec
    DecoderSetup,  // a decoder context could not be made from the stream's parameters
    DecoderOpen,   // the decoder could not be opened
    Refused,       // the caller's VideoDecoderOptions::accept refused the stream
    ReadFailed,    // the input could not be read further, or a packet could not be decoded
};

// The first failure of an input or a decoder: what went wrong and the one
// line that says so (without the error marker). A failure without a message
// is one with nothing to add: no memory, or a refusal whose callback has
// given its own reason.
struct InputFailure {
    InputStatus status = InputStatus::Ok;
    std::string message;
    int error = 0;  // FFmpeg's error code behind it, 0 when there is none

    bool failed() const { return status != InputStatus::Ok; }
    // Keeps the first failure: later ones are consequences of it. Returns
    // `code`.
    InputStatus fail(InputStatus code, const std::string& text, int ffmpegError = 0)
    {
        if (status == InputStatus::Ok) {
            status = code;
            message = text;
            error = ffmpegError;
        }
        return code;
    }
};

struct InputOptions {
    // Polled by every blocking read from then on (FFmpeg's interrupt
    // callback): once it answers non-zero, the open fails or read() gives
    // Interrupted. Null: no interruption.
    const AVIOInterruptCB* interrupt = nullptr;
    // The demuxers allowed, as FFmpeg's format_whitelist ("mov" for MP4 and
    // its kin); empty: every container FFmpeg demuxes.
    std::string formats;
};

// Owns the demuxer (AVFormatContext) of one input file, from a successful
// open() until close() or destruction. Movable, not copyable.
class InputFile {
public:
    InputFile() = default;
    InputFile(InputFile&&) = default;
    InputFile& operator=(InputFile&&) = default;

    // Opens `path` (closing what was open before) and probes its streams.
    // NoMemory (without a message) or OpenFailed (with FFmpeg's reason); an
    // input that opened but could not be probed stays open (isOpen()).
    InputStatus open(const std::string& path, const InputOptions& options);
    InputStatus open(const std::string& path, const AVIOInterruptCB* interrupt = nullptr);
    void close();
    bool isOpen() const { return m_format != nullptr; }
    // The first failure since open(): of the open itself or of read().
    const InputFailure& failure() const { return m_failure; }

    const std::string& path() const { return m_path; }
    // The demuxer, for its streams, metadata and chapters; null when closed.
    // Stays owned by the InputFile.
    AVFormatContext* format() const { return m_format.get(); }
    int streamCount() const;
    // Stream i, 0 <= i < streamCount().
    AVStream* stream(int i) const;

    enum class Read {
        Packet,       // `packet` holds the next packet, time stamps in its stream's time base
        End,          // the whole input has been read
        Failed,       // the input cannot be read further (see failure())
        Interrupted,  // the interrupt callback asked to stop (no message)
    };
    // Reads the next packet of any stream into `packet` (unreferenced by the
    // caller after use). A read error is Failed, never taken for the end.
    Read read(AVPacket* packet);
    // The next packet of stream `stream`, those of the other streams skipped.
    Read read(AVPacket* packet, int stream);

    // FFmpeg's description of the input (av_dump_format), through its log.
    void dump() const;

private:
    InputFormatPtr m_format;
    std::string m_path;
    InputFailure m_failure;
};

// FFmpeg's description of an error code, as av_strerror gives it.
std::string DescribeFfmpegError(int code);

// FFmpeg's name of a pixel format ("yuv420p"); "unknown" for none.
const char* PixelFormatName(int format);

}  // namespace quor
