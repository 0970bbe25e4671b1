// The per-frame work of the transcode loop: copying, marking, encoding and
// writing the video of both outputs as equal-length packet pairs.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "JobContext.h"
#include "markwel/IEmbedder.h"

namespace quor {

// True when an H.264 packet ends (before any trailing zero bytes) in a filler
// unit: start code, header byte 0x0C, optional 0xFF payload, stop byte 0x80.
// Reads only data[0 .. size-1].
bool ends_with_filler(const unsigned char* data, int size);

// Gives `dst` (freshly allocated) the layout of `src`, its own buffers, a copy
// of the data and all other properties. Neither may be null.
bool avframe_deep_copy(AVFrame* dst, const AVFrame* src);

// Marks the first plane of `frame` (8-bit luma, width x height, rows
// lineSize bytes apart; lineSize >= width) with `embedder`. `buffer` holds
// width x height bytes; the rows are packed into it unless the plane's rows
// are already back to back. The plane changes only when the embedder
// succeeds.
bool embed_luma(int width, int height, AVFrame* frame, int lineSize, IEmbedder* embedder,
                unsigned char* buffer);

// Sends `frame` (null to drain) to the output's encoder of input stream
// `stream` and moves every packet it delivers into the output's pending
// queue; *gotPacket = the number of packets taken. gotPacket must not be
// null.
bool encode_frame(FMContext* ctx, OutputFile* output, AVFrame* frame, int stream, int* gotPacket);

// Writes one encoded packet (time stamps in ctx->decoderTimeBase) to the
// output stream mapped from input stream `stream`.
bool write_packet(FMContext* ctx, OutputFile* output, AVPacket* packet, int stream);

// Makes a pair equal in length (the shorter grown with zero bytes), then
// drops the last byte of each packet that ends in a filler unit.
bool equalize_pair(AVPacket* packet0, AVPacket* packet1);

// Writes every complete pair of the two pending queues of `stream`, oldest
// first. A pair whose time stamps or key flags differ fails the job: the two
// outputs would no longer have the same layout. *pairs = the number written.
bool write_pending_pairs(FMContext* ctx, int stream, int* pairs);

// Copies `frame` twice, marks copy 0 with embedder 0 and copy 1 with
// embedder 1, encodes each for its output and writes the complete pairs.
// A null frame drains both encoders. When given, *gotPacket = the number of
// pairs written.
bool encode_write_frame(FMContext* ctx, AVFrame* frame, int stream, int* gotPacket);

}  // namespace quor
