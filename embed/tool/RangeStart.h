// Where a --range job starts decoding: at a key frame shortly before its
// first frame when the input can tell exactly which frame that is, from the
// start of the input otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "JobContext.h"

namespace quor {

// One video packet of the input, in decode order.
struct PacketTimes {
    int64_t pts;  // AV_NOPTS_VALUE when the packet has none
    int64_t dts;
    bool key;
};

// The decode-order index of the packet decoding may start at so that the
// frames it gives are frames index, index + 1, ... of the whole input in
// presentation order, for a range whose first frame is `first`: the last
// key packet at or before `first` that starts a clean cut (every packet
// before it is presented before it, none after it is presented before it).
// 0 when there is none, when a packet lacks a presentation time, or when the
// input does not start with such a cut itself. `packets` must hold the
// input's first packets, from packet 0, reaching well beyond `first` (or to
// the end of the input): frames presented before `first` can be decoded
// late.
int64_t range_start_packet(const std::vector<PacketTimes>& packets, int64_t first);

// Moves the input of a --range job (ctx.rangeFirst > 0, one video stream,
// `stream`) to the key frame range_start_packet names, reading its packet
// times first (the input must be seekable; otherwise nothing is done), and
// sets ctx.decodedFrames to that frame's number. The seek may land on an
// earlier key frame that is a clean start too; when it lands anywhere else,
// the input goes back to its start. False, after the message, only when the
// input cannot be put back at its start.
bool seek_towards_range(FMContext& ctx, int stream);

}  // namespace quor
