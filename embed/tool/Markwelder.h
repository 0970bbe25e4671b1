// The job of one markwelder run: setup, transcode and release.
#pragma once

#include <memory>

#include "JobContext.h"
#include "Options.h"

namespace quor {

// Owns the job context from initialize until transcode (or finalize) ends
// it; holds nothing else. One job per initialize; calling initialize again
// releases the previous job first. Not copyable.
class Markwelder {
public:
    Markwelder();
    Markwelder(const Markwelder&) = delete;
    Markwelder& operator=(const Markwelder&) = delete;
    virtual ~Markwelder();

    // Prepares the job: settings, embedders, input, both outputs. On failure
    // the message is printed and the job released before it returns.
    FMResult initialize(FMOptions& options);
    // Runs the prepared job to its end and releases it: 0, 52, 53 or 150.
    FMResult transcode();
    // Releases the job; does nothing when there is none.
    void finalize();

private:
    FMResult createContext();
    FMResult applySettings(FMOptions& options);
    FMResult openFiles(FMOptions& options);
    FMResult openInputFile();
    // Precondition: k is 0 or 1.
    FMResult openOutputFile(int k);
    // The hardware codec when it was asked for and can be opened here, else
    // FFmpeg's default codec for the stream.
    FMResult openVideoDecoder(int i);
    FMResult openVideoDecoderWith(int i, const AVCodec* decoder, bool hardware);
    FMResult openVideoEncoder(int k, int i, AVStream* outStream);
    FMResult openVideoEncoderWith(int k, int i, AVStream* outStream, const AVCodec* encoder, bool hardware);
    void copyChapters();
    // Ends of the loop: the frames the decoders hold back, then the packets
    // the encoders hold back.
    bool drainDecoders();
    void drainEncoders(FMResult& result);
    bool decodeAndEncode(int i, AVPacket* packet);
    void printProgress();

    std::unique_ptr<FMContext> m_context;
};

}  // namespace quor
