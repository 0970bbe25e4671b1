// The output stage of a job: the two muxers, one output stream per mapped
// input stream, a video encoder per video stream with the settings that keep
// both outputs cut-compatible (fixed key-frame interval, no scene cuts, no
// B-frames, closed GOPs), copied metadata and chapters.
#pragma once

#include <string>

#include "JobContext.h"

namespace quor {

// The x264 and x265 parameter texts for a key frame every `gop` frames,
// no scene-cut key frames, closed GOPs and no B-frames.
void make_encoder_params(int gop, std::string& x264Params, std::string& x265Params);

// Creates output k (0 or 1) of the job: muxer from its file name, streams,
// encoders, metadata, creation time, file and header. Needs the input and
// its decoders open. 0, or 1, 51 or 200 after printing the reason; what was
// made so far stays in ctx.outputs[k] for finalize.
FMResult open_output_file(FMContext& ctx, int k);

// Gives both outputs a copy of the input's chapters (written with the
// trailer). An allocation failure is reported and ends the copying.
void copy_chapters(FMContext& ctx);

}  // namespace quor
