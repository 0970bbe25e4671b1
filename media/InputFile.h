// The input stage of the programs that read media (markwelder, markdetect):
// one local media file opened with FFmpeg, its streams probed, its packets
// read in file order.
//
// Decoding is VideoDecoder's (VideoDecoder.h); VideoFrameReader.h puts the
// two together for a program that wants nothing but decoded video frames.
//
// What is refused: any name that is not a local file. Only FFmpeg's "file"
// protocol is allowed, also for what a container refers to, so a playlist
// or a reference file under an .mp4 name opens nothing else. Every
// container FFmpeg demuxes is accepted (MP4, Matroska, MPEG-TS, ...).
//
// Messages: a failing call prints one line to standard error, starting with
// "!!! ERROR !!!", before it returns. Nothing else is printed, except by
// dump().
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
};

// Owns the demuxer (AVFormatContext) of one input file, from a successful
// open() until close() or destruction. Movable, not copyable.
class InputFile {
public:
    InputFile() = default;
    InputFile(InputFile&&) = default;
    InputFile& operator=(InputFile&&) = default;

    // Opens `path` (closing what was open before) and probes its streams.
    // NoMemory (without a message) or OpenFailed (with FFmpeg's reason).
    InputStatus open(const std::string& path);
    void close();
    bool isOpen() const { return m_format != nullptr; }

    const std::string& path() const { return m_path; }
    // The demuxer, for its streams, metadata and chapters; null when closed.
    // Stays owned by the InputFile.
    AVFormatContext* format() const { return m_format.get(); }
    int streamCount() const;
    // Stream i, 0 <= i < streamCount().
    AVStream* stream(int i) const;

    enum class Read {
        Packet,  // `packet` holds the next packet, time stamps in its stream's time base
        End,     // the whole input has been read
        Failed,  // the input cannot be read further (message printed)
    };
    // Reads the next packet of any stream into `packet` (unreferenced by the
    // caller after use). A read error is Failed, never taken for the end.
    Read read(AVPacket* packet);

    // FFmpeg's description of the input (av_dump_format), through its log.
    void dump() const;

private:
    InputFormatPtr m_format;
    std::string m_path;
};

// FFmpeg's description of an error code, as av_strerror gives it.
std::string DescribeFfmpegError(int code);

}  // namespace quor
