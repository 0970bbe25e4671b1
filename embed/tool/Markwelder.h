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
    // JobInput.cpp: the input, its stream mapping and a decoder per video
    // stream, refusing video the marking cannot handle.
    FMResult openInputFile();
    FMResult openVideoDecoder(int i);
    // The HDR10 static metadata of a deeper job, into ctx.hdr and the
    // encoder parameters.
    void takeHdrMetadata();
    // One packet of video stream i (null: the end of the stream) decoded,
    // each frame marked and encoded for both outputs. 0 or 53.
    FMResult decodeAndEncode(int i, AVPacket* packet);
    // Ends of the loop: the frames the decoders hold back, then the packets
    // the encoders hold back.
    FMResult drainDecoders();
    // --range: only the video goes to the outputs (one stream), and the
    // input must reach the range's end (or, without a count, its start).
    FMResult keepVideoOnly();
    FMResult checkRangeEnd();
    void drainEncoders(FMResult& result);
    void printProgress();
    // The input stage's failure, as one error line where it has a message.
    static void printInputFailure(const InputFailure& failure);

    std::unique_ptr<FMContext> m_context;
};

}  // namespace quor
