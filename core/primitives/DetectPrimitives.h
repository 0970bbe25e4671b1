// Element-wise spectrum operations of the detection engines.
#pragma once

#include <complex>
#include <cstddef>

namespace quor::prim {

// phase[i] = gain x spectrum[i] / |spectrum[i]|, and (gain, 0) where
// spectrum[i] is exactly (0, 0). The magnitude is taken of the value scaled
// by its larger component, so that no finite value overflows or underflows
// on the way. spectrum and phase may be the same array but must not overlap
// otherwise.
void unitPhase(const std::complex<float>* spectrum, std::complex<float>* phase, size_t length, float gain);
// The same, one value at a time: the reference the vector path is tested
// against (bit for bit).
void unitPhaseReference(const std::complex<float>* spectrum, std::complex<float>* phase, size_t length,
                        float gain);

}  // namespace quor::prim
