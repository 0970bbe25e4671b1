// The embedding schedule: which part of the symbol cycle each source frame
// carries. The embedder, the reader, the detector and the packager all read
// it from here, so that they cannot drift apart.
#pragma once

#include <cstdint>

#include "markwel/Types.h"

namespace quor::schedule {

// Frames 0 .. kLeadInFrames - 1 are passed unmarked, once per stream. Then
// the cycle of kCycleEntries entries repeats without a second lead-in, each
// entry held for kEntryFrames frames: the sync, the kHeaderBits header
// bits, then kPayloadEntries entries of the output's own symbol.
//
// These are the defaults of the embedder's configuration (its
// frameCountBaseConf starts from kLeadInFrames and kEntryFrames); the
// embedder takes the configured values when it is initialised, the reader
// assumes these.
inline constexpr int32_t kLeadInFrames = 120;
inline constexpr int32_t kEntryFrames = 120;
inline constexpr int kHeaderBits = 8;
inline constexpr PatternSymbol kHeader[kHeaderBits] = {PatternSymbol0, PatternSymbol0, PatternSymbol0,
                                                       PatternSymbol1, PatternSymbol0, PatternSymbol0,
                                                       PatternSymbol0, PatternSymbol0};
inline constexpr int kPayloadEntries = 56;
inline constexpr int kCycleEntries = 1 + kHeaderBits + kPayloadEntries;

// The unit in which the two outputs are interchangeable: markwelder's
// key-frame interval, markpack's segment, the reader's decision unit. The
// lead-in and the entry are whole segments, so every frame of a segment
// lies in the same slot.
inline constexpr int32_t kSegmentFrames = 60;
inline constexpr int64_t kLeadInSegments = kLeadInFrames / kSegmentFrames;
inline constexpr int64_t kEntrySegments = kEntryFrames / kSegmentFrames;
inline constexpr int64_t kCycleFrames = static_cast<int64_t>(kCycleEntries) * kEntryFrames;
inline constexpr int64_t kCycleSegments = kCycleFrames / kSegmentFrames;
// The sync and header segments at the start of each cycle.
inline constexpr int64_t kPreambleSegments = (1 + kHeaderBits) * kEntrySegments;
static_assert(kLeadInFrames % kSegmentFrames == 0 && kEntryFrames % kSegmentFrames == 0);

enum class SlotKind : int32_t {
    LeadIn,     // unmarked
    Sync,       // the sync pattern
    HeaderBit,  // the header bit `headerBit`, symbol `symbol`
    Payload,    // the output's own symbol
};

struct Slot {
    SlotKind kind = SlotKind::LeadIn;
    // The pattern the slot carries: the sync, the header bit's symbol, or
    // kPatternSymbolCount where it depends on the output (payload) or there
    // is none (lead-in).
    int32_t symbol = kPatternSymbolCount;
    int32_t headerBit = -1;  // 0 .. kHeaderBits - 1 for a header bit
    int64_t cycle = -1;      // which repetition of the cycle, from 0
    int32_t entry = -1;      // the entry within the cycle, 0 = sync
};

// The slot of cycle entry `entry` (0 .. kCycleEntries - 1).
constexpr Slot SlotOfEntry(int32_t entry)
{
    Slot slot;
    slot.entry = entry;
    slot.cycle = 0;
    if (entry == 0) {
        slot.kind = SlotKind::Sync;
        slot.symbol = PatternSymbolSync;
    } else if (entry <= kHeaderBits) {
        slot.kind = SlotKind::HeaderBit;
        slot.headerBit = entry - 1;
        slot.symbol = kHeader[entry - 1];
    } else {
        slot.kind = SlotKind::Payload;
    }
    return slot;
}

// The slot of source frame `frame` (from 0) under a schedule of `leadIn`
// unmarked frames and entries of `entryFrames` frames (both > 0).
constexpr Slot SlotOfFrame(int64_t frame, int64_t leadIn = kLeadInFrames, int64_t entryFrames = kEntryFrames)
{
    if (frame < leadIn) {
        return Slot{};
    }
    const int64_t entries = (frame - leadIn) / entryFrames;
    Slot slot = SlotOfEntry(static_cast<int32_t>(entries % kCycleEntries));
    slot.cycle = entries / kCycleEntries;
    return slot;
}

// The slot of source segment `segment` (frames segment x kSegmentFrames
// onwards) under the default schedule.
constexpr Slot SlotOfSegment(int64_t segment)
{
    return SlotOfFrame(segment * kSegmentFrames);
}

}  // namespace quor::schedule
