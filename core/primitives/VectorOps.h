// Element-wise arithmetic, conversions and reductions on float and byte
// vectors, written as plain loops that the compiler vectorises.
#pragma once

#include <cstdint>

namespace quor::prim {

// Every function takes element counts; a count of 0 or below touches nothing
// (reductions then return 0). Unless stated, source and destination may be
// the same array but must not overlap otherwise.

void convert8u32f(const uint8_t* src, float* dst, int length);
// Round to nearest, ties to even, then saturate to 0 .. 255 (NaN gives 0).
void convert32f8u(const float* src, uint8_t* dst, int length);
// The same conversion one element at a time with std::nearbyint.
void convert32f8uReference(const float* src, uint8_t* dst, int length);
// Samples of more than 8 bits in 16-bit words.
void convert16u32f(const uint16_t* src, float* dst, int length);
// Round to nearest, ties to even, then saturate to 0 .. maxValue (NaN gives
// 0); maxValue is at most the type's largest value. With maxValue 255 the
// byte version gives convert32f8u's bytes.
void convert32fTo(const float* src, uint8_t* dst, int length, int maxValue);
void convert32fTo(const float* src, uint16_t* dst, int length, int maxValue);
// Words kept to low .. high (0 <= low <= high <= 65535): round to nearest,
// ties to even, then saturate (NaN gives low); low 0 gives convert32fTo's
// words. The reference does it one element at a time with std::nearbyint.
void convert32f16u(const float* src, uint16_t* dst, int length, int low, int high);
void convert32f16uReference(const float* src, uint16_t* dst, int length, int low, int high);

void copy(const float* src, float* dst, int length);
void set(float value, float* dst, int length);
void addInPlace(const float* src, float* srcDst, int length);
void mulInPlace(const float* src, float* srcDst, int length);
// dst = a - b
void sub(const float* a, const float* b, float* dst, int length);
void sqr(const float* src, float* dst, int length);
void mulC(const float* src, float value, float* dst, int length);
void addC(const float* src, float value, float* dst, int length);
void subCInPlace(float value, float* srcDst, int length);
void divCInPlace(float value, float* srcDst, int length);
// dst = 1 / src where |src| >= level, else sign(src) / level (0 counts as
// positive); level 0 is the plain reciprocal, 1 / 0 = +infinity.
void thresholdLTInv(const float* src, float* dst, int length, float level);

// The noise visibility of a variance map in one pass: dst = 1 / (src x theta
// + 1), each step rounded as mulC, addC and thresholdLTInv (level 0) round
// it, so the bits equal those three calls. Returns sum(dst), with sum()'s
// order of accumulation. dst and src must not overlap.
float visibilityAndSum(const float* src, float theta, float* dst, int length);
// product = src x scale, then dst = product + offset: mulC followed by addC,
// in one pass. The three arrays may not overlap, except dst with src.
void mulCAddC(const float* src, float scale, float offset, float* product, float* dst, int length);

// Reductions accumulate in double; the result is rounded to float once.
float dotProduct(const float* a, const float* b, int length);
float sum(const float* src, int length);
float mean(const float* src, int length);
// Divisor length - 1; 0 for fewer than two elements.
float stdDev(const float* src, int length);
// Serial double sum in index order, the reference of sum().
double sumReference(const float* src, int length);
// Largest value, NaN elements skipped; -infinity for an empty vector.
float max(const float* src, int length);
// Index of the first largest value (NaN never wins over element 0's value
// unless element 0 is itself NaN); -1 for an empty vector.
int maxIndex(const float* src, int length);

}  // namespace quor::prim
