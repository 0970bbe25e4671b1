// What one payload segment's evidence says: its two correlations, each
// against one symbol's pattern, weighed under the four states a segment of
// a copy can be in. A segment holds symbol 0, symbol 1, both (a copy that
// averages outputs of different symbols frame by frame holds each pattern
// at about half strength) or neither (the mark is gone). The last two are
// nuisance states: they explain evidence without favouring either symbol,
// so that a segment that fits neither symbol carries little weight.
#pragma once

#include <vector>

namespace quor::reader {

// The copy's signal strength: the z a segment of `frames` frames that holds
// one symbol shows on that symbol's pattern, the share of it that shows on
// the other symbol's pattern (the two patterns are not quite orthogonal
// in a re-encoded copy: from 0 to about -0.2 in the copies tried), and the
// relative spread of that z from segment to segment beyond the unit noise.
struct SymbolStrength {
    double z = 0;
    double crossTalk = 0;
    double spread = 0;
    double frames = 0;
};

// Estimates the strength from segments known (or taken) to hold one symbol:
// `own` is each one's correlation on that symbol's pattern, `other` on the
// other symbol's, `frames` its frame count. Medians and the median absolute
// deviation, so that a few odd segments do not move it; z = 0 without
// samples.
SymbolStrength EstimateStrength(const std::vector<double>& own, const std::vector<double>& other,
                                const std::vector<double>& frames);

// The state a segment reads as and the weight of its evidence.
struct SegmentState {
    int symbol = -1;  // 0, 1, kSymbolBoth, or -1 = undecided
    // log P(evidence | symbol 1) / P(evidence | symbol 0) with the two
    // nuisance states in both.
    double llr = 0;
    // tanh(llr / 2): P(symbol 1 | evidence) - P(symbol 0 | evidence) under
    // even odds, in [-1, 1]: what a session's bit is expected to agree with.
    double vote = 0;
    // The most likely of the four states: 0, 1, kSymbolBoth, or -1 (none).
    int likeliest = -1;
};

// z0, z1: the segment's correlations with the symbol 0 and 1 patterns over
// their noise (each about N(0, 1) where the pattern is absent); `frames`:
// copy frames in it. Symbols 0 and 1 are decided as by the margin
// (z1 - z0) / sqrt 2 against `threshold`; a segment reads as both when each
// correlation passes the threshold on its own and both symbols together
// explain it better than either alone.
SegmentState ReadSegmentState(double z0, double z1, double frames, const SymbolStrength& strength,
                              double threshold);

}  // namespace quor::reader
