// The pseudo-random generator from which every watermark pattern is drawn.
#pragma once

#include <cstdint>

#include "markwel/Export.h"

namespace quor {

// Park-Miller minimal standard generator (multiplier 48271, modulus
// 2^31 - 1) by Schrage's method, scaled to (0, 32767]. Embedder and detector
// must rebuild the same pattern from the same seed, so every step is integer
// arithmetic and the sequence must stay bit for bit the same.
class MARKWEL_API Random {
public:
    // State 0: seed before use.
    Random();
    explicit Random(long seed);
    virtual ~Random();

    // A seed of 1 or more is taken modulo 2^31 - 1; 0 or below seeds from
    // the calendar clock, so the draws differ from run to run.
    void setSeed(long seed);
    // Advances the state once and returns state / (2^31 - 1) * 32767.
    float generate();

    int64_t state() const { return m_state; }

private:
    int64_t m_state;
};

}  // namespace quor
