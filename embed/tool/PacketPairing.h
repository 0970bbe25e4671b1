// Pairing of the two outputs' video packets. Each output's encoder leaves
// its packets in the output's pending queue; a packet is written only with
// its partner from the other output, the two made equal in length first, so
// that both files get the same packets, time stamps, key flags and sizes.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "JobContext.h"

namespace quor {

// True when an H.264 packet ends (before any trailing zero bytes) in a filler
// unit: start code, header byte 0x0C, optional 0xFF payload, stop byte 0x80.
// Reads only data[0 .. size-1].
bool ends_with_filler(const unsigned char* data, int size);

// Writes one encoded packet (time stamps in ctx->decoderTimeBase) to the
// output stream mapped from input stream `stream`.
bool write_packet(FMContext* ctx, OutputFile* output, AVPacket* packet, int stream);

// Makes a pair equal in length (the shorter grown with zero bytes), then
// drops the last byte of both packets when both end in a filler unit (of
// neither otherwise), so the two stay equal in length.
bool equalize_pair(AVPacket* packet0, AVPacket* packet1);

// Whether a pair of packets of `stream` is as it must be before the first
// frame whose marked copies differ (ctx->firstDifferingPts): the same bytes.
// Prints why not when not.
bool same_before_first_difference(const FMContext* ctx, const AVPacket* packet0, const AVPacket* packet1,
                                  int stream);

// Writes every complete pair of the two pending queues of `stream`, oldest
// first. A pair whose time stamps or key flags differ fails the job: the two
// outputs would no longer have the same layout; so does a pair of different
// bytes before the first frame whose copies differ (an encoder that does
// not give the same bytes for the same frames). *pairs = the number
// written.
bool write_pending_pairs(FMContext* ctx, int stream, int* pairs);

}  // namespace quor
