// A packaging job: the marked variants of every rendition cut into
// interchangeable CMAF segments, the audio once, pace information and
// neutral manifests, written into a fresh output directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PackStatus.h"
#include "markwel/Schedule.h"
#include "markwel/SessionSequence.h"

namespace quor {

// Frames of one segment: markwelder's fixed key-frame interval. Segment N
// is frames 60N .. 60N+59 counted from the title's first frame, as
// markwelder's schedule, the edge and markdetect count them.
inline constexpr int64_t kSegmentFrames = schedule::kSegmentFrames;
// markwelder's first 1200 frames (the unmarked lead-in, the sync and the
// header) are the same in both outputs: segments 0 .. 19 of a pair are
// byte-identical; the segments from 20 on carry the symbols.
inline constexpr uint64_t kLeadInSegments = schedule::kLeadInSegments + schedule::kPreambleSegments;

struct RenditionNames {
    std::string variantA;  // NAME_0.mp4, symbol 0
    std::string variantB;  // NAME_1.mp4, symbol 1
};

struct PackOptions {
    std::string outputDir;
    std::vector<RenditionNames> renditions;
    bool inBandPaceInfo = false;  // also write the wmpi box into every video segment
    // Version 2 is written to session-function.json for the edge and markdetect.
    SessionFunction sessionFunction;
};

// Whether `second` is `first` with its "_0" before the extension turned into
// "_1", the pair of names markwelder writes.
bool is_variant_pair(const std::string& first, const std::string& second);

// Whether the A and B files of one segment pair up: the same size, equal
// bytes outside the payloads of their mdat boxes, and with the in-band box
// (`inBand`) a wmpi variant byte of 0 in A and 1 in B as the one other
// difference. Otherwise `reason` says where they differ.
bool segments_pair_up(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool inBand,
                      std::string& reason);

// With the in-band box, segment `number` must fit its 15-bit position;
// otherwise `failure` gets kPackPositionTooLarge.
bool check_box_position(uint64_t number, PackFailure& failure);

// Runs the job. On failure nothing of it stays in the output directory and
// `failure` holds the status and the one-line message.
bool pack_title(const PackOptions& options, PackFailure& failure);

}  // namespace quor
