// The work of the transcode loop: copying packets that are not video to both
// outputs, and copying, marking and encoding each decoded frame for both
// outputs, whose packets PacketPairing.h writes as pairs.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "JobContext.h"
#include "PacketPairing.h"
#include "markwel/IEmbedder.h"

namespace quor {

// Makes a packet just read ready for the outputs: false (nothing changed)
// when its stream is not mapped; otherwise its stream index becomes the
// output stream's and it is counted in ctx->readCount.
bool take_packet(FMContext& ctx, AVPacket* packet);

// Writes a packet of input stream `stream` (not video, already taken) to
// both outputs, time stamps rescaled to each output stream. `second` is an
// empty packet used for output 1's reference. 0, or 52 after the message.
FMResult copy_packet(FMContext& ctx, AVPacket* packet, AVPacket* second, int stream);

// Gives one decoded frame of input stream `stream` to both outputs: refuses
// a frame that changed its size or format, lets each encoder choose the
// frame type, then encode_write_frame. False after the message.
bool mark_and_encode(FMContext* ctx, AVFrame* frame, int stream);

// Gives one decoded frame of input stream `stream` to both outputs when it
// is inside the job's frame range (every frame, for a job without one); a
// frame before the range only moves the stream's clock on, as marking it
// would, and a frame after it is dropped and ends the reading. False after
// the message.
bool take_frame(FMContext* ctx, AVFrame* frame, int stream);

// "\nDONE\n" and the line of the job's counters.
void print_counters(const FMContext& ctx);

// The time stamp a frame of `pts` (AV_NOPTS_VALUE when it has none) and
// `duration` (0 when unknown) is encoded with, in the job's time base: its
// own when it is at least clock.tick after the previous frame's; a frame
// closer to the previous one, or before it, is placed clock.tick after it; a
// frame without one follows the previous one by its duration (or one frame
// at the frame rate), the first at 0. Later frames keep their own time
// stamps once these are later again.
int64_t next_frame_time(FrameClock& clock, int64_t pts, int64_t duration);

// The least step between two frames (FrameClock::tick), in ticks of the
// job's time base `jobBase`, for an output stream of time base
// `outputBase`: one tick of 1/90000 s, or one tick of `jobBase` where that
// is coarser, rounded up to whole ticks of `outputBase`. Every usual media
// clock (90 kHz and coarser) can tell two frames this far apart, so a remux
// of the outputs keeps their time stamps rising. Both bases must be
// positive.
int64_t frame_step(AVRational jobBase, AVRational outputBase);

// Writes both outputs' trailers; a failure is reported and does not stop
// the other output's. False when either failed.
bool write_trailers(FMContext& ctx);

// Closes both outputs' files (flushing what is buffered). A failure is
// reported and does not stop the other output's. False when either failed.
bool close_outputs(FMContext& ctx);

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

// embed_luma for luma of bitDepth (9 .. 16) bits in 16-bit words, rows
// lineSize bytes apart; `buffer` holds width x height words. The marked
// samples stay inside the video range when the frame says limited range.
bool embed_luma_high(int width, int height, int bitDepth, AVFrame* frame, int lineSize, IEmbedder* embedder,
                     uint16_t* buffer);

// Records in ctx->firstDifferingPts the time stamp of the first frame of
// `stream` whose two marked copies differ in their luma.
void note_differing_copies(FMContext* ctx, const AVFrame* copy0, const AVFrame* copy1, int stream);

// Sends `frame` (null to drain) to the output's encoder of input stream
// `stream` and moves every packet it delivers into the output's pending
// queue; *gotPacket = the number of packets taken. gotPacket must not be
// null.
bool encode_frame(FMContext* ctx, OutputFile* output, AVFrame* frame, int stream, int* gotPacket);

// Copies `frame` twice, marks copy 0 with embedder 0 and copy 1 with
// embedder 1, encodes each for its output and writes the complete pairs.
// A null frame drains both encoders. When given, *gotPacket = the number of
// pairs written.
bool encode_write_frame(FMContext* ctx, AVFrame* frame, int stream, int* gotPacket);

}  // namespace quor
