// Element-wise spectrum operations of the detection engines.
#include "primitives/DetectPrimitives.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quor::prim {

void unitPhaseReference(const std::complex<float>* spectrum, std::complex<float>* phase, size_t length,
                        float gain)
{
    for (size_t k = 0; k < length; ++k) {
        phase[k] = UnitPhaseOf(spectrum[k], gain);
    }
}

void unitPhase(const std::complex<float>* spectrum, std::complex<float>* phase, size_t length, float gain)
{
    size_t k = 0;
#if defined(__SSE2__)
    // Four values per step: split the interleaved pairs into real and
    // imaginary lanes, compute as the scalar form does, merge back. (The
    // scalar loop does not vectorise by itself: sqrt may set errno.)
    const float* in = reinterpret_cast<const float*>(spectrum);
    float* out = reinterpret_cast<float*>(phase);
    const __m128 signMask = _mm_set1_ps(-0.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 gains = _mm_set1_ps(gain);
    const __m128 zero = _mm_setzero_ps();
    for (; k + 4 <= length; k += 4) {
        const __m128 a = _mm_loadu_ps(in + 2 * k);      // r0 i0 r1 i1
        const __m128 b = _mm_loadu_ps(in + 2 * k + 4);  // r2 i2 r3 i3
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 are = _mm_andnot_ps(signMask, re);
        const __m128 aim = _mm_andnot_ps(signMask, im);
        const __m128 scale = _mm_max_ps(are, aim);  // are > aim ? are : aim
        const __m128 isZero = _mm_cmpeq_ps(scale, zero);
        // Zero lanes divide by 1 and take the square root of 1 instead.
        const __m128 safe = _mm_or_ps(_mm_andnot_ps(isZero, scale), _mm_and_ps(isZero, one));
        const __m128 r = _mm_div_ps(re, safe);
        const __m128 i = _mm_div_ps(im, safe);
        const __m128 squares = _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i));
        const __m128 safeSquares = _mm_or_ps(_mm_andnot_ps(isZero, squares), _mm_and_ps(isZero, one));
        const __m128 inverse = _mm_div_ps(gains, _mm_sqrt_ps(safeSquares));
        const __m128 pr = _mm_or_ps(_mm_andnot_ps(isZero, _mm_mul_ps(r, inverse)), _mm_and_ps(isZero, gains));
        const __m128 pi = _mm_andnot_ps(isZero, _mm_mul_ps(i, inverse));
        _mm_storeu_ps(out + 2 * k, _mm_unpacklo_ps(pr, pi));
        _mm_storeu_ps(out + 2 * k + 4, _mm_unpackhi_ps(pr, pi));
    }
#endif
    for (; k < length; ++k) {
        phase[k] = UnitPhaseOf(spectrum[k], gain);
    }
}

void packedUnitPhase(std::complex<float>* z, int rows, int half, const std::complex<float>* twiddles,
                     float gain)
{
    MapPackedSpectrum(z, rows, half, twiddles,
                      [gain](size_t, std::complex<float>* first, std::complex<float>* second, int count) {
                          unitPhase(first, first, static_cast<size_t>(count), gain);
                          unitPhase(second, second, static_cast<size_t>(count), gain);
                      });
}

}  // namespace quor::prim
