// Element-wise arithmetic, conversions and reductions.
#include "primitives/VectorOps.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "primitives/Dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quor::prim {

namespace {

// The conversions, mulCAddC, visibilityAndSum and max share one pattern: the loop is written once
// in a Body function, inlined into a baseline wrapper and an AVX2 wrapper, so both run the same
// steps under different instruction sets. A change to a Body therefore reaches both. The
// __restrict qualifiers promise the compiler that the byte and float arrays do not overlap.
MARKWEL_ALWAYS_INLINE void convert8u32fBody(const uint8_t* __restrict src, float* __restrict dst, int length)
{
    for (int i = 0; i < length; ++i) {
        dst[i] = static_cast<float>(src[i]);
    }
}

void convert8u32fBaseline(const uint8_t* src, float* dst, int length)
{
    convert8u32fBody(src, dst, length);
}

// Reached only through the kernel table, which takes it for InstructionSet::Avx2; a direct call
// would run AVX2 code without that choice having been made.
MARKWEL_TARGET_AVX2 void convert8u32fAvx2(const uint8_t* src, float* dst, int length)
{
    convert8u32fBody(src, dst, length);
}

MARKWEL_ALWAYS_INLINE void convert16u32fBody(const uint16_t* __restrict src, float* __restrict dst,
                                             int length)
{
    for (int i = 0; i < length; ++i) {
        // Exact for every word: a float holds all integers up to 2^24, far above 65535.
        dst[i] = static_cast<float>(src[i]);
    }
}

void convert16u32fBaseline(const uint16_t* src, float* dst, int length)
{
    convert16u32fBody(src, dst, length);
}

MARKWEL_TARGET_AVX2 void convert16u32fAvx2(const uint16_t* src, float* dst, int length)
{
    convert16u32fBody(src, dst, length);
}

// convert32f8uReference's steps with the top at maxValue.
template <typename Sample>
void convert32fToBody(const float* src, Sample* dst, int length, int maxValue)
{
    // Exact, since maxValue is at most 65535, so the comparison with top below is against the true
    // limit.
    const float top = static_cast<float>(maxValue);
    for (int i = 0; i < length; ++i) {
        const float x = src[i];
        // Written as a negated comparison so that a NaN, for which x > 0 is false, lands here with
        // the zeros and negatives.
        if (!(x > 0.0f)) {
            dst[i] = 0;
        } else if (x >= top) {
            dst[i] = static_cast<Sample>(maxValue);
        } else {
            // Here 0 < x < top, so the rounded value lies in 0 .. maxValue and the cast cannot
            // overflow. In the default rounding mode ties go to even: 2.5 gives 2 and 3.5 gives 4.
            dst[i] = static_cast<Sample>(std::nearbyint(x));
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
// convert32f8u's sixteen-at-a-time steps on 32 at a time; the in-lane packs
// leave the eight groups of four in the order 0 2 4 6 1 3 5 7, which the
// final permutation undoes. Returns how many elements it converted.
MARKWEL_TARGET_AVX2 int convert32f8uAvx2Blocks(const float* src, uint8_t* dst, int length)
{
    const __m256 zero = _mm256_setzero_ps();
    const __m256 top = _mm256_set1_ps(255.0f);
    // Output group j takes packed group order[j]: group 1 sits at position 4 after the packs,
    // group 2 at position 1, and so on. Each group is four bytes, hence a permutation of 32-bit
    // units.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 32 <= length; i += 32) {
        __m256i q[4];
        for (int k = 0; k < 4; ++k) {
            __m256 v = _mm256_loadu_ps(src + i + static_cast<ptrdiff_t>(8) * k);
            // The operand order matters: maxps returns its second operand when either is NaN, so
            // zero must come second. Swapped, a NaN would get past this step.
            v = _mm256_min_ps(_mm256_max_ps(v, zero), top);
            q[k] = _mm256_cvtps_epi32(v);
        }
        // The clamped values are 0 .. 255, so neither pack saturates anything; they only narrow 32
        // bits to 16 and then to 8.
        const __m256i lo = _mm256_packs_epi32(q[0], q[1]);
        const __m256i hi = _mm256_packs_epi32(q[2], q[3]);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
    }
    return i;
}
#endif

#if defined(__SSE2__)
// Sixteen at a time: clamp (max with 0 first, so NaN becomes 0), round to
// nearest even with the default rounding mode of cvtps2dq, and pack with
// saturation. Matches convert32f8uReference for every input. Starts at
// element i and returns where it stopped.
int convert32f8uSse2(const float* src, uint8_t* dst, int i, int length)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 top = _mm_set1_ps(255.0f);
    for (; i + 16 <= length; i += 16) {
        __m128i q[4];
        for (int k = 0; k < 4; ++k) {
            __m128 v = _mm_loadu_ps(src + i + static_cast<ptrdiff_t>(4) * k);
            v = _mm_min_ps(_mm_max_ps(v, zero), top);
            q[k] = _mm_cvtps_epi32(v);
        }
        const __m128i lo = _mm_packs_epi32(q[0], q[1]);
        const __m128i hi = _mm_packs_epi32(q[2], q[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
    return i;
}
#else
// Without SSE2 nothing is converted here: returning i unchanged makes the callers hand the
// remaining elements to the reference loop.
int convert32f8uSse2(const float*, uint8_t*, int i, int)
{
    return i;
}
#endif

void convert32f8uBaseline(const float* src, uint8_t* dst, int length)
{
    // The vector loop stops at the last whole sixteen and the reference finishes: for length 37 it
    // converts 32 elements and leaves 5. Both give the same bytes, so where the split falls does
    // not show. A length of 0 or below leaves i at 0 and skips both.
    const int i = convert32f8uSse2(src, dst, 0, length);
    if (i < length) {
        convert32f8uReference(src + i, dst + i, length - i);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Three stages, each taking over at the index where the previous one stopped: for length 50 the
// AVX2 blocks convert 0 .. 31, the SSE2 loop 32 .. 47 and the reference the last 2.
void convert32f8uAvx2(const float* src, uint8_t* dst, int length)
{
    int i = length > 0 ? convert32f8uAvx2Blocks(src, dst, length) : 0;
    i = convert32f8uSse2(src, dst, i, length);
    if (i < length) {
        convert32f8uReference(src + i, dst + i, length - i);
    }
}

// Sixteen at a time: clamp (max with the floor first, so NaN becomes the
// floor), round to nearest even with cvtps2dq's default mode, and pack with
// unsigned saturation; the in-lane pack leaves the quarters in the order
// 0 2 1 3, which the permutation undoes.
MARKWEL_TARGET_AVX2 void convert32f16uAvx2(const float* src, uint16_t* dst, int length, int low, int high)
{
    const __m256 floor = _mm256_set1_ps(static_cast<float>(low));
    const __m256 top = _mm256_set1_ps(static_cast<float>(high));
    int i = 0;
    for (; i + 16 <= length; i += 16) {
        // The floor is the second operand of max, which is what turns a NaN into the floor rather
        // than letting it through.
        const __m256 a = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(src + i), floor), top);
        const __m256 b = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(src + i + 8), floor), top);
        const __m256i words = _mm256_packus_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
        // 0xD8 selects quarters 0, 2, 1, 3. The pack left them as a's low half, b's low half, a's
        // high half, b's high half; swapping the middle two restores source order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(words, 0xD8));
    }
    if (i < length) {
        convert32f16uReference(src + i, dst + i, length - i, low, high);
    }
}
#endif

}  // namespace

// Defines the bytes that the vector versions must reproduce, and also finishes their tails, so its
// rounding and NaN handling have to stay in step with theirs. For example 254.5 gives 254 (a tie,
// to even), 254.6 gives 255, and 300 gives 255 without reaching the cast.
void convert32f8uReference(const float* src, uint8_t* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        const float x = src[i];
        if (!(x > 0.0f)) {
            dst[i] = 0;
        } else if (x >= 255.0f) {
            dst[i] = 255;
        } else {
            dst[i] = static_cast<uint8_t>(std::nearbyint(x));
        }
    }
}

void copy(const float* src, float* dst, int length)
{
    // The length test must precede the cast to size_t, where a negative length would become an
    // enormous byte count. memmove also copes with partly overlapping arrays.
    if (length > 0 && src != dst) {
        std::memmove(dst, src, static_cast<size_t>(length) * sizeof(float));
    }
}

void set(float value, float* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        dst[i] = value;
    }
}

void addInPlace(const float* src, float* srcDst, int length)
{
    for (int i = 0; i < length; ++i) {
        srcDst[i] += src[i];
    }
}

void mulInPlace(const float* src, float* srcDst, int length)
{
    for (int i = 0; i < length; ++i) {
        srcDst[i] *= src[i];
    }
}

void sub(const float* a, const float* b, float* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        dst[i] = a[i] - b[i];
    }
}

void sqr(const float* src, float* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        dst[i] = src[i] * src[i];
    }
}

void mulC(const float* src, float value, float* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        dst[i] = src[i] * value;
    }
}

void addC(const float* src, float value, float* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        dst[i] = src[i] + value;
    }
}

void subCInPlace(float value, float* srcDst, int length)
{
    for (int i = 0; i < length; ++i) {
        srcDst[i] -= value;
    }
}

void divCInPlace(float value, float* srcDst, int length)
{
    for (int i = 0; i < length; ++i) {
        // A true division per element; multiplying by a precomputed 1 / value would round twice
        // and change some results.
        srcDst[i] /= value;
    }
}

void thresholdLTInv(const float* src, float* dst, int length, float level)
{
    for (int i = 0; i < length; ++i) {
        const float x = src[i];
        if (std::fabs(x) >= level) {
            dst[i] = 1.0f / x;
        } else {
            // Small values keep their sign but are held to magnitude 1 / level: with level 0.5,
            // 0.25 gives 2 and -0.25 gives -2. The x != 0 test makes a negative zero count as
            // positive. A NaN fails the comparison above and also ends up here, taking its sign
            // bit's value.
            dst[i] = (std::signbit(x) && x != 0.0f) ? -1.0f / level : 1.0f / level;
        }
    }
}

namespace {

// Four interleaved double partial sums: the order is fixed (so results are
// reproducible) and the dependency chain is a quarter as long.
template <typename Term>
double accumulate(int length, Term term)
{
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    int i = 0;
    for (; i + 4 <= length; i += 4) {
        s0 += term(i);
        s1 += term(i + 1);
        s2 += term(i + 2);
        s3 += term(i + 3);
    }
    // The one to three leftover terms all go to s0: for length 7 it sums terms 0, 4, 5 and 6.
    // visibilityAndSumBody repeats this rule with lane[0], so the two must change together or
    // their sums stop matching bit for bit.
    for (; i < length; ++i) {
        s0 += term(i);
    }
    // The grouping is part of the result, because floating-point addition is not associative;
    // visibilityAndSumBody closes with the same one.
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

namespace {

// Blocks of a multiple of four elements keep every element on the partial
// sum accumulate() gives it (index mod 4), with the same order per lane.
constexpr int kVisibilityBlock = 1024;

// Works block by block: compute the reciprocals, repair any NaN results, then add the block to
// four lanes carried across blocks. Only the last block can have a count that is not a multiple of
// four (length 2050 runs as 1024, 1024 and 2), so leftovers reach lane 0 just once, at the very
// end, as in accumulate().
MARKWEL_ALWAYS_INLINE float visibilityAndSumBody(const float* src, float theta, float* dst, int length)
{
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    while (i < length) {
        const int count = length - i < kVisibilityBlock ? length - i : kVisibilityBlock;
        const float* __restrict s = src + i;
        float* __restrict d = dst + i;
        int unordered = 0;
        for (int k = 0; k < count; ++k) {
            const float scaled = s[k] * theta;
            const float denominator = scaled + 1.0f;
            d[k] = 1.0f / denominator;
            // A value differs from itself only when it is NaN. Collecting this into one flag keeps
            // the main loop free of branches and leaves the repair to a second pass.
            unordered |= denominator != denominator ? 1 : 0;
        }
        if (unordered != 0) {
            // thresholdLTInv with level 0 turns a NaN (which fails
            // |x| >= 0) into the infinity of its sign.
            for (int k = 0; k < count; ++k) {
                // Recomputed from the source, which must therefore be intact after d was written.
                // The repair has to come before the summation below so that the sum includes the
                // infinities.
                const float denominator = s[k] * theta + 1.0f;
                if (std::isnan(denominator)) {
                    d[k] = std::signbit(denominator) ? -std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::infinity();
                }
            }
        }
        int k = 0;
        for (; k + 4 <= count; k += 4) {
            for (int j = 0; j < 4; ++j) {
                lane[j] += static_cast<double>(d[k + j]);
            }
        }
        for (; k < count; ++k) {
            lane[0] += static_cast<double>(d[k]);
        }
        i += count;
    }
    return static_cast<float>((lane[0] + lane[1]) + (lane[2] + lane[3]));
}

float visibilityAndSumBaseline(const float* src, float theta, float* dst, int length)
{
    return visibilityAndSumBody(src, theta, dst, length);
}

MARKWEL_TARGET_AVX2 float visibilityAndSumAvx2(const float* src, float theta, float* dst, int length)
{
    return visibilityAndSumBody(src, theta, dst, length);
}

// Only product is marked __restrict. dst may be src because each src[i] is read before dst[i] is
// written, and the sum uses the local p rather than reading product back.
MARKWEL_ALWAYS_INLINE void mulCAddCBody(const float* src, float scale, float offset,
                                        float* __restrict product, float* dst, int length)
{
    for (int i = 0; i < length; ++i) {
        const float p = src[i] * scale;
        product[i] = p;
        dst[i] = p + offset;
    }
}

void mulCAddCBaseline(const float* src, float scale, float offset, float* product, float* dst, int length)
{
    mulCAddCBody(src, scale, offset, product, dst, length);
}

MARKWEL_TARGET_AVX2 void mulCAddCAvx2(const float* src, float scale, float offset, float* product, float* dst,
                                      int length)
{
    mulCAddCBody(src, scale, offset, product, dst, length);
}

}  // namespace

float dotProduct(const float* a, const float* b, int length)
{
    // The product of two floats needs at most 48 significant bits and so is exact in double; only
    // the additions and the final conversion round.
    return static_cast<float>(
        accumulate(length, [&](int i) { return static_cast<double>(a[i]) * static_cast<double>(b[i]); }));
}

float sum(const float* src, int length)
{
    return static_cast<float>(accumulate(length, [&](int i) { return static_cast<double>(src[i]); }));
}

double sumReference(const float* src, int length)
{
    double s = 0.0;
    for (int i = 0; i < length; ++i) {
        s += static_cast<double>(src[i]);
    }
    return s;
}

float mean(const float* src, int length)
{
    if (length <= 0) {
        return 0.0f;
    }
    // The division is done in double, so the mean is rounded to float only once.
    return static_cast<float>(accumulate(length, [&](int i) { return static_cast<double>(src[i]); }) /
                              length);
}

float stdDev(const float* src, int length)
{
    if (length < 2) {
        return 0.0f;
    }
    // Two passes: the mean is kept in double, then the squared deviations from it are summed. For
    // {1, 3} the mean is 2, the squares sum to 2, and the result is sqrt(2 / 1), about 1.414.
    const double m = accumulate(length, [&](int i) { return static_cast<double>(src[i]); }) / length;
    const double ss = accumulate(length, [&](int i) {
        const double d = static_cast<double>(src[i]) - m;
        return d * d;
    });
    return static_cast<float>(std::sqrt(ss / (length - 1)));
}

namespace {

MARKWEL_ALWAYS_INLINE float maxBody(const float* src, int length)
{
    // Eight independent lanes so that the comparison chain vectorises; the
    // maximum does not depend on the order.
    constexpr int kLanes = 8;
    float lane[kLanes];
    for (float& v : lane) {
        // Starting from -infinity gives the result for an empty vector, and for one holding
        // nothing but NaN.
        v = -std::numeric_limits<float>::infinity();
    }
    int i = 0;
    for (; i + kLanes <= length; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            // A comparison with NaN is false, so the lane keeps its value and never becomes NaN
            // itself; the final merge can then compare lanes freely. Turning the test round to
            // keep the source on false would let NaN in.
            lane[k] = src[i + k] > lane[k] ? src[i + k] : lane[k];
        }
    }
    for (; i < length; ++i) {
        lane[0] = src[i] > lane[0] ? src[i] : lane[0];
    }
    float m = lane[0];
    for (int k = 1; k < kLanes; ++k) {
        m = lane[k] > m ? lane[k] : m;
    }
    return m;
}

float maxBaseline(const float* src, int length)
{
    return maxBody(src, length);
}

MARKWEL_TARGET_AVX2 float maxAvx2(const float* src, int length)
{
    return maxBody(src, length);
}

struct VectorKernels {
    void (*convert8u32f)(const uint8_t*, float*, int);
    void (*convert16u32f)(const uint16_t*, float*, int);
    void (*convert32f8u)(const float*, uint8_t*, int);
    void (*convert32f16u)(const float*, uint16_t*, int, int, int);
    float (*visibilityAndSum)(const float*, float, float*, int);
    void (*mulCAddC)(const float*, float, float, float*, float*, int);
    float (*max)(const float*, int);
};

// Fills every entry with its baseline first and then overrides those that have an AVX2 version. A
// new kernel needs its baseline line here, or its pointer stays unset on the other instruction
// sets. The baseline for convert32f16u is the reference loop itself.
void FillVectorKernels(VectorKernels& k, InstructionSet set)
{
    k.convert8u32f = convert8u32fBaseline;
    k.convert16u32f = convert16u32fBaseline;
    k.convert32f8u = convert32f8uBaseline;
    k.convert32f16u = convert32f16uReference;
    k.visibilityAndSum = visibilityAndSumBaseline;
    k.mulCAddC = mulCAddCBaseline;
    k.max = maxBaseline;
#if defined(__x86_64__) || defined(__i386__)
    if (set == InstructionSet::Avx2) {
        k.convert8u32f = convert8u32fAvx2;
        k.convert16u32f = convert16u32fAvx2;
        k.convert32f8u = convert32f8uAvx2;
        k.convert32f16u = convert32f16uAvx2;
        k.visibilityAndSum = visibilityAndSumAvx2;
        k.mulCAddC = mulCAddCAvx2;
        k.max = maxAvx2;
    }
#else
    (void)set;
#endif
}

const VectorKernels& Kernels()
{
    return KernelTable<VectorKernels, FillVectorKernels>();
}

}  // namespace

void convert8u32f(const uint8_t* src, float* dst, int length)
{
    Kernels().convert8u32f(src, dst, length);
}

void convert32f8u(const float* src, uint8_t* dst, int length)
{
    Kernels().convert32f8u(src, dst, length);
}

void convert16u32f(const uint16_t* src, float* dst, int length)
{
    Kernels().convert16u32f(src, dst, length);
}

void convert32fTo(const float* src, uint8_t* dst, int length, int maxValue)
{
    // Bytes with a chosen maximum run the plain loop on every processor; the table's byte kernels
    // are fixed to a top of 255.
    convert32fToBody(src, dst, length, maxValue);
}

void convert32fTo(const float* src, uint16_t* dst, int length, int maxValue)
{
    Kernels().convert32f16u(src, dst, length, 0, maxValue);
}

void convert32f16u(const float* src, uint16_t* dst, int length, int low, int high)
{
    Kernels().convert32f16u(src, dst, length, low, high);
}

// Serves as the baseline kernel and as the tail of the AVX2 one, so it must agree with the vector
// steps on every input. With low 64 and high 940, 64.5 gives 64, 65.5 gives 66, 1000 gives 940,
// and a NaN fails x > floor and gives 64.
void convert32f16uReference(const float* src, uint16_t* dst, int length, int low, int high)
{
    const float floor = static_cast<float>(low);
    const float top = static_cast<float>(high);
    for (int i = 0; i < length; ++i) {
        const float x = src[i];
        if (!(x > floor)) {
            dst[i] = static_cast<uint16_t>(low);
        } else if (x >= top) {
            dst[i] = static_cast<uint16_t>(high);
        } else {
            dst[i] = static_cast<uint16_t>(std::nearbyint(x));
        }
    }
}

float visibilityAndSum(const float* src, float theta, float* dst, int length)
{
    return Kernels().visibilityAndSum(src, theta, dst, length);
}

void mulCAddC(const float* src, float scale, float offset, float* product, float* dst, int length)
{
    Kernels().mulCAddC(src, scale, offset, product, dst, length);
}

float max(const float* src, int length)
{
    return Kernels().max(src, length);
}

int maxIndex(const float* src, int length)
{
    if (length <= 0) {
        return -1;
    }
    int best = 0;
    for (int i = 1; i < length; ++i) {
        // The strict comparison keeps the first of equal values: {2, 5, 5} gives 1. A NaN later in
        // the vector never replaces best, while one at element 0 is never beaten, so the result is
        // then 0.
        if (src[i] > src[best]) {
            best = i;
        }
    }
    return best;
}

}  // namespace quor::prim
