// The numeric primitives: each faster path against its plain reference over
// sizes that break vector code, plus the formulas the callers rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "primitives/BorderFilter.h"
#include "primitives/Dispatch.h"
#include "primitives/ResamplePlan.h"
#include "primitives/VectorOps.h"
#include "support/InstructionSets.h"

namespace quor::prim {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Lengths around the vector widths (4, 8, 16 floats) and a long odd one.
const std::vector<int> kLengths = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 1001};

// The same arguments give the same numbers on each run, so a failure can be repeated. The standard
// does not fix how the distribution turns generator output into floats, so another library may
// give other values; do not write expected results that depend on them.
std::vector<float> randomFloats(int n, float lo, float hi, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) {
        x = dist(gen);
    }
    return v;
}

TEST(VectorOps, FloatToByteMatchesReferenceOnHalvesAndExtremes)
{
    // Every half step from -3 to 258 (the ties), plus saturating and
    // non-finite inputs; the conversion is integer work, so exact.
    std::vector<float> values;
    for (int i = -6; i <= 516; ++i) {
        values.push_back(0.5f * static_cast<float>(i));
    }
    // Several of these sit right beside a tie. 0.49999997 is the largest float below 0.5: adding
    // 0.5 in float rounds up to 1.0, so a conversion that adds a half and truncates would return 1
    // instead of 0. 2.5000002 must go to 3, although the tie 2.5 itself goes to 2.
    const float extremes[] = {-0.4f, -7.0f,       254.49998f, 255.49998f,
                              1e9f,  -1e9f,       kInf,       -kInf,
                              kNaN,  0.49999997f, 2.5000002f, std::numeric_limits<float>::denorm_min(),
                              -0.0f};
    values.insert(values.end(), std::begin(extremes), std::end(extremes));
    for (int n : kLengths) {
        std::vector<float> src(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // Steps through the table by 7 from a start that depends on the length, so special
            // values fall on different vector lanes. For n = 4 the indices are 4, 11, 18 and 25,
            // which hold -1, 2.5, 6 and 9.5. The table has 536 entries and 7 shares no factor with
            // it, so the length 1001 reaches them all.
            src[static_cast<size_t>(i)] = values[static_cast<size_t>(i * 7 + n) % values.size()];
        }
        // The two buffers start with different values, so an element that one or both functions
        // fail to write shows up as a mismatch.
        std::vector<uint8_t> fast(src.size(), 77);
        std::vector<uint8_t> ref(src.size(), 99);
        convert32f8u(src.data(), fast.data(), n);
        convert32f8uReference(src.data(), ref.data(), n);
        EXPECT_EQ(fast, ref) << "length " << n;
    }
    std::vector<uint8_t> all(values.size());
    std::vector<uint8_t> allRef(values.size());
    convert32f8u(values.data(), all.data(), static_cast<int>(values.size()));
    convert32f8uReference(values.data(), allRef.data(), static_cast<int>(values.size()));
    EXPECT_EQ(all, allRef);
}

TEST(VectorOps, FloatToByteRoundsTiesToEven)
{
    // Ties go to the even neighbour: 1.5 and 2.5 both give 2. Rounding comes before the limit
    // matters, as 255.5 would become 256 and is held at 255. NaN is defined to give 0.
    const struct {
        float in;
        uint8_t out;
    } rows[] = {{0.5f, 0},     {1.5f, 2},     {2.5f, 2},      {-0.5f, 0},    {254.5f, 254},
                {255.5f, 255}, {300.0f, 255}, {-0.4f, 0},     {-7.0f, 0},    {kNaN, 0},
                {kInf, 255},   {-kInf, 0},    {127.49f, 127}, {127.51f, 128}};
    for (const auto& row : rows) {
        // 42 is not an expected result of any row, so a call that writes nothing cannot pass.
        uint8_t out = 42;
        convert32f8u(&row.in, &out, 1);
        EXPECT_EQ(out, row.out) << row.in;
    }
}

TEST(VectorOps, SumsAgreeWithSerialDoubleSum)
{
    // Reordered double accumulation: the float results may differ from the
    // serial sum by at most the final rounding to float (relative 2^-23
    // of the magnitude sum, doubled for the mean and dot product).
    for (int n : kLengths) {
        const auto v = randomFloats(n, -1000.0f, 1000.0f, static_cast<unsigned>(n));
        double magnitude = 0.0;
        for (float x : v) {
            magnitude += std::fabs(x);
        }
        // Scaled by the sum of magnitudes and not by the sum itself, which can cancel to nearly
        // zero and would leave no room for rounding. Magnitudes adding up to 2000 allow 2 * 2000 *
        // 2^-23, about 0.0005. The tiny constant keeps the bound above zero.
        const double tol = 2.0 * magnitude * std::ldexp(1.0, -23) + 1e-30;
        const double serial = sumReference(v.data(), n);
        EXPECT_NEAR(sum(v.data(), n), serial, tol) << n;
        EXPECT_NEAR(mean(v.data(), n), serial / n, tol / n) << n;
        double dot = 0.0;
        for (float x : v) {
            // The product of two floats fits a double exactly, so only the additions round here.
            dot += static_cast<double>(x) * x;
        }
        // The vector is multiplied by itself, so no term is negative and the sum serves as its own
        // magnitude.
        EXPECT_NEAR(dotProduct(v.data(), v.data(), n), dot, dot * 2.0 * std::ldexp(1.0, -23)) << n;
    }
}

TEST(VectorOps, StdDevUsesDivisorNMinusOne)
{
    const float v[] = {1.0f, 2.0f, 3.0f};
    // The mean is 2 and the squared deviations add up to 2; divided by 3 - 1 that gives 1. A
    // divisor of 3 would give about 0.816.
    EXPECT_FLOAT_EQ(stdDev(v, 3), 1.0f);
    // One value would mean 0 / 0 with this divisor, so the result is defined as 0. The mean of no
    // values is likewise 0.
    EXPECT_EQ(stdDev(v, 1), 0.0f);
    EXPECT_EQ(mean(v, 0), 0.0f);
}

TEST(VectorOps, MaxAndFirstIndexOfMax)
{
    for (int n : kLengths) {
        auto v = randomFloats(n, -5.0f, 5.0f, 17u + static_cast<unsigned>(n));
        // Two equal maxima: the first index wins.
        const int first = n / 3;
        // The last element, where a loop over whole vectors leaves its remainder. For n = 33 the
        // maxima are at 11 and 32; for n = 1 both positions are 0. The planted 9 lies above the
        // random range, which ends at 5.
        const int second = n - 1;
        v[static_cast<size_t>(first)] = 9.0f;
        v[static_cast<size_t>(second)] = 9.0f;
        EXPECT_EQ(max(v.data(), n), 9.0f) << n;
        EXPECT_EQ(maxIndex(v.data(), n), first) << n;
    }
    // With negative input alone, a maximum that starts from 0 would be wrong.
    const float negatives[] = {-3.0f, -1.0f, -2.0f};
    EXPECT_EQ(max(negatives, 3), -1.0f);
    // An empty input has no maximum, which is reported as index -1.
    EXPECT_EQ(maxIndex(negatives, 0), -1);
}

TEST(VectorOps, ReciprocalWithThreshold)
{
    const float src[] = {2.0f, -4.0f, 0.0f, 0.25f, -0.1f};
    float dst[5];
    // A level of 0 limits nothing, so a zero input gives plain division by zero: positive
    // infinity.
    thresholdLTInv(src, dst, 5, 0.0f);
    EXPECT_EQ(dst[0], 0.5f);
    EXPECT_EQ(dst[1], -0.25f);
    EXPECT_EQ(dst[2], kInf);
    EXPECT_EQ(dst[3], 4.0f);
    // Inputs closer to zero than the level are moved out to it before the division, which bounds
    // the result to 1 / 0.5 = 2 in magnitude: 0.25 becomes 0.5 and gives 2, -0.1 becomes -0.5 and
    // gives -2.
    thresholdLTInv(src, dst, 5, 0.5f);
    EXPECT_EQ(dst[2], 2.0f);   // 0 counts as positive
    EXPECT_EQ(dst[3], 2.0f);   // limited to the level
    EXPECT_EQ(dst[4], -2.0f);  // keeps its sign
}

// A named filter kernel with its values stored row by row, width * height of them.
struct KernelCase {
    std::string name;
    int width;
    int height;
    std::vector<float> kernel;
};

// Built on the first call and shared by the tests. The third entry is used by index in the kernel
// order test, so add new kernels at the end. Symmetric kernels cannot reveal a flipped or
// transposed kernel; the asymmetric one can, and the 5 x 3 one also shows swapped dimensions.
const std::vector<KernelCase>& kernels()
{
    static const std::vector<KernelCase> cases = {
        {"cross3", 3, 3, {0, 0.2f, 0, 0.2f, 0.2f, 0.2f, 0, 0.2f, 0}},
        {"binomial3", 3, 3, {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f}},
        {"asymmetric3", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"cross5", 5, 5, {0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}},
        {"wide5x3", 5, 3, {1, -2, 3, -4, 5, 6, 7, 8, 9, 10, -1, -1, -1, -1, -1}},
    };
    return cases;
}

// Sizes that leave no interior, a one-pixel interior, and odd widths around
// the vector widths.
const std::vector<std::pair<int, int>> kImageSizes = {{1, 1},  {2, 1},  {1, 3},  {3, 3},  {4, 2},
                                                      {5, 5},  {6, 7},  {7, 8},  {8, 9},  {9, 4},
                                                      {15, 5}, {16, 6}, {17, 3}, {33, 11}};

TEST(BorderFilter, ConvolveIsBitIdenticalToReference)
{
    ForEachInstructionSet([&] {
        // Same taps summed in the same order: exact.
        for (const auto& kc : kernels()) {
            for (const Border border : {Border::Zero, Border::Replicate}) {
                for (const auto& [w, h] : kImageSizes) {
                    const auto src = randomFloats(w * h, -100.0f, 100.0f, static_cast<unsigned>(w * 31 + h));
                    // Opposite fill values: a pixel that either function leaves unwritten cannot
                    // compare equal by chance.
                    std::vector<float> fast(src.size(), 1e30f);
                    std::vector<float> ref(src.size(), -1e30f);
                    convolve(src.data(), fast.data(), w, h, kc.kernel.data(), kc.width, kc.height, border);
                    convolveReference(src.data(), ref.data(), w, h, kc.kernel.data(), kc.width, kc.height,
                                      border);
                    EXPECT_EQ(fast, ref)
                        << kc.name << " " << w << "x" << h << " border " << static_cast<int>(border);
                }
            }
        }
    });
}

TEST(BorderFilter, ConvolveAppliesKernelInDirectOrder)
{
    // An impulse shows the kernel itself: correlation, not a flipped copy.
    const auto& kc = kernels()[2];
    std::vector<float> src(25, 0.0f);
    // Index 12 is 2 * 5 + 2, the centre of the 5 x 5 image, so the 3 x 3 results around it touch
    // no border.
    src[12] = 1.0f;
    std::vector<float> dst(25);
    convolve(src.data(), dst.data(), 5, 5, kc.kernel.data(), 3, 3, Border::Zero);
    // dst(x, y) = sum k(j, i) src(x + i - 1, y + j - 1): the impulse at
    // (2, 2) reaches dst(1, 1) through k(2, 2) = 9.
    EXPECT_EQ(dst[1 * 5 + 1], 9.0f);
    // Here the impulse is reached through k(0, 0) = 1. A flipped kernel would swap this value with
    // the 9 above.
    EXPECT_EQ(dst[3 * 5 + 3], 1.0f);
    // At x = 3, y = 1 the impulse lies one column left and one row down, which selects k(2, 0) =
    // 7. This position is off the main diagonal, so it also catches exchanged rows and columns,
    // which would give 3.
    EXPECT_EQ(dst[1 * 5 + 3], 7.0f);
}

TEST(BorderFilter, FusedLocalVarianceIsBitIdenticalToTheSteps)
{
    ForEachInstructionSet([&] {
        // Same operations in the same order: exact.
        for (const auto& kc : kernels()) {
            // The fused function takes no kernel size and works for 3 x 3, so the 5 x 5 and 5 x 3
            // kernels are passed over.
            if (kc.width != 3 || kc.height != 3) {
                continue;
            }
            for (const Border border : {Border::Zero, Border::Replicate}) {
                for (const auto& [w, h] : kImageSizes) {
                    const auto src = randomFloats(w * h, -300.0f, 300.0f, static_cast<unsigned>(w * 13 + h));
                    std::vector<float> fast(src.size(), 1e30f);
                    std::vector<float> ref(src.size(), -1e30f);
                    // Working planes for the reference, which computes the variance in separate
                    // steps; the fused version needs none from its caller.
                    std::vector<float> a(src.size());
                    std::vector<float> b(src.size());
                    localVariance3x3(src.data(), fast.data(), w, h, kc.kernel.data(), border);
                    localVarianceReference(src.data(), ref.data(), w, h, kc.kernel.data(), border, a.data(),
                                           b.data());
                    EXPECT_EQ(fast, ref) << kc.name << " " << w << "x" << h;
                }
            }
        }
    });
}

TEST(BorderFilter, DilateIsIdenticalToReference)
{
    for (const Border border : {Border::Zero, Border::Replicate}) {
        for (const auto& [w, h] : kImageSizes) {
            auto src = randomFloats(w * h, -1e6f, 1e6f, static_cast<unsigned>(w + 100 * h));
            // Minus infinity must lose against a finite neighbour, yet must come through where
            // nothing else is in reach, as in the 1 x 1 image with a replicated border. A maximum
            // that starts from the lowest finite float would fail there.
            src[0] = -kInf;
            std::vector<float> fast(src.size());
            std::vector<float> ref(src.size());
            dilateCross(src.data(), fast.data(), w, h, border);
            dilateCrossReference(src.data(), ref.data(), w, h, border);
            EXPECT_EQ(fast, ref) << w << "x" << h;
        }
    }
}

// One resampling setup: the filter kind, the source size sw x sh and the destination size dw x dh.
struct ResampleCase {
    std::string name;
    IppiInterpolationType kind;
    int sw, sh, dw, dh;
};

TEST(ResamplePlan, MatchesDirectTwoDimensionalSum)
{
    ForEachInstructionSet([&] {
        // The plan sums rows first in float; the reference sums the 2-D window
        // in double. Tolerance: a few float roundings of the weighted sum,
        // relative to the largest source magnitude (100).
        const std::vector<ResampleCase> cases = {
            {"nearest up", ippNearest, 3, 5, 17, 9},   {"nearest down", ippNearest, 17, 16, 3, 5},
            {"linear half", ippLinear, 32, 18, 16, 9}, {"linear double", ippLinear, 9, 8, 18, 16},
            {"linear odd", ippLinear, 7, 5, 15, 3},    {"linear 1 wide", ippLinear, 1, 4, 5, 2},
            {"linear to 1", ippLinear, 9, 9, 1, 1},    {"cubic same", ippCubic, 17, 9, 17, 9},
            {"cubic up", ippCubic, 5, 3, 16, 8},       {"cubic mixed", ippCubic, 16, 5, 7, 11},
            {"lanczos up", ippLanczos, 6, 7, 15, 16},  {"lanczos down", ippLanczos, 33, 9, 8, 4},
            {"super half", ippSuper, 32, 16, 16, 8},   {"super odd", ippSuper, 17, 15, 5, 4},
            {"super to 1", ippSuper, 9, 3, 1, 1},      {"super 2 to 1", ippSuper, 2, 2, 1, 1},
        };
        for (const auto& c : cases) {
            // The source is a block inside a wider image, so the row step differs
            // from the width.
            const int step = c.sw + 3;
            const auto src =
                randomFloats(step * c.sh, -100.0f, 100.0f, static_cast<unsigned>(c.sw * 7 + c.dh));
            // Filled with NaN because a comparison with NaN fails, so a destination pixel left
            // unwritten is caught by the check below.
            std::vector<float> fast(static_cast<size_t>(c.dw * c.dh), kNaN);
            std::vector<float> ref(fast.size(), kNaN);
            // The last three arguments must match those given to the reference; with different
            // ones the two would compute different weights.
            ResamplePlan plan(c.kind, c.sw, c.sh, c.dw, c.dh, 1.0, 0.0, 3);
            plan.run(src.data(), step, fast.data(), c.dw);
            ResampleReference(c.kind, src.data(), c.sw, c.sh, step, ref.data(), c.dw, c.dh, c.dw, 1.0, 0.0,
                              3);
            for (size_t i = 0; i < fast.size(); ++i) {
                // For a result of magnitude 100 the bound is 0.0001 + 0.0001 = 0.0002. A failing
                // ASSERT returns from the lambda, so the remaining cases are skipped for that
                // instruction set.
                ASSERT_NEAR(fast[i], ref[i], 1e-4f + 1e-6f * std::fabs(ref[i])) << c.name << " at " << i;
            }
            // Reuse: a second run of the same plan gives the same bits.
            std::vector<float> again(fast.size());
            plan.run(src.data(), step, again.data(), c.dw);
            // Exact comparison works here because the loop above has already ruled out NaN, which
            // would not equal itself.
            EXPECT_EQ(again, fast) << c.name;
        }
    });
}

TEST(ResamplePlan, EverySampleTypeTakesTheFloatPath)
{
    // Bytes, words and floats holding the same values give the same rows,
    // and multiply-adding into words saturated at 255 gives the bytes.
    const std::vector<ResampleCase> cases = {
        {"halving", ippLinear, 16, 10, 8, 5},      {"halving odd", ippLinear, 15, 9, 7, 4},
        {"doubling", ippLinear, 7, 5, 14, 10},     {"cubic up", ippCubic, 5, 3, 16, 8},
        {"lanczos down", ippLanczos, 33, 9, 8, 4}, {"super odd", ippSuper, 17, 15, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int step = c.sw + 2;
        const auto values = randomFloats(step * c.sh, 0.0f, 255.0f, static_cast<unsigned>(c.sw + c.dw));
        std::vector<uint8_t> bytes(values.size());
        std::vector<uint16_t> words(values.size());
        std::vector<float> floats(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            // Cuts the fraction off, so the three arrays hold the same whole numbers: 17.8 becomes
            // 17 in each. The words and floats are filled from the byte and not from the random
            // value, or the inputs would differ.
            bytes[i] = static_cast<uint8_t>(values[i]);
            words[i] = bytes[i];
            floats[i] = bytes[i];
        }
        const size_t n = static_cast<size_t>(c.dw * c.dh);
        const auto factor = randomFloats(static_cast<int>(n), -40.0f, 40.0f, 3);
        const auto image = randomFloats(static_cast<int>(n), 0.0f, 255.0f, 4);
        ForEachInstructionSet([&] {
            ResamplePlan plan(c.kind, c.sw, c.sh, c.dw, c.dh, 1.0, 0.0, 3);
            std::vector<float> fromFloats(n, kNaN);
            std::vector<float> fromBytes(n, kNaN);
            std::vector<float> fromWords(n, kNaN);
            plan.run(floats.data(), step, fromFloats.data(), c.dw);
            plan.run(bytes.data(), step, fromBytes.data(), c.dw);
            plan.run(words.data(), step, fromWords.data(), c.dw);
            // Bytes and words convert to float without rounding, so the sample type may not change
            // a single bit of the result.
            EXPECT_EQ(fromBytes, fromFloats);
            EXPECT_EQ(fromWords, fromFloats);

            // The destination is updated in place, so it is made afresh for each instruction set;
            // a second round on the same buffer would start from changed pixels.
            std::vector<uint8_t> imageBytes(n);
            for (size_t i = 0; i < n; ++i) {
                imageBytes[i] = static_cast<uint8_t>(image[i]);
            }
            std::vector<uint16_t> imageWords(imageBytes.begin(), imageBytes.end());
            plan.runMultiplyAdd(floats.data(), step, factor.data(), c.dw, imageBytes.data(), c.dw);
            // The last argument is the upper limit for words. Factors reach 40 in magnitude and
            // samples 255, so products can run into the thousands, which a byte cuts at 255 but a
            // word could hold: 200 + 10 * 20 = 400 has to become 255 in both.
            plan.runMultiplyAdd(floats.data(), step, factor.data(), c.dw, imageWords.data(), c.dw, 255);
            // Widens the bytes so that both sides have the same element type.
            EXPECT_EQ(imageWords, std::vector<uint16_t>(imageBytes.begin(), imageBytes.end()));
        });
    }
}

TEST(ResamplePlan, InstructionSetsAgreeBitForBit)
{
    // The AVX2 loops do the same roundings as the baseline ones: exact.
    const std::vector<ResampleCase> cases = {
        {"halving", ippLinear, 64, 40, 32, 20},     {"doubling", ippLinear, 31, 20, 62, 40},
        {"cubic same", ippCubic, 45, 9, 45, 9},     {"super half", ippSuper, 50, 34, 25, 17},
        {"lanczos odd", ippLanczos, 23, 19, 40, 7},
    };
    for (const auto& c : cases) {
        const auto src = randomFloats(c.sw * c.sh, -100.0f, 100.0f, static_cast<unsigned>(c.sw + c.dh));
        std::vector<float> dispatched(static_cast<size_t>(c.dw * c.dh));
        std::vector<float> baseline(dispatched.size());
        // One plan serves both runs, so the weights are identical and a difference can come only
        // from the loops that apply them.
        ResamplePlan plan(c.kind, c.sw, c.sh, c.dw, c.dh, 1.0, 0.0, 3);
        plan.run(src.data(), c.sw, dispatched.data(), c.dw);
        // This setting outlasts the call, so it is switched back right after the run. Keep
        // statements that can return early, such as ASSERT, out from between the two calls, or
        // later tests would run on the baseline loops.
        ForceBaseline(true);
        plan.run(src.data(), c.sw, baseline.data(), c.dw);
        ForceBaseline(false);
        EXPECT_EQ(dispatched, baseline) << c.name;
    }
}

TEST(ResamplePlan, AxisWeightsFollowPixelCentreAlignment)
{
    // Linear x2 down: xs = 2d + 0.5, two taps of 1/2.
    const AxisTaps half = BuildAxisTaps(ippLinear, 8, 4, 1.0, 0.0, 3);
    ASSERT_EQ(half.taps, 2);
    // The tables are laid out per destination index, taps entries apiece, so entries 2 and 3
    // belong to d = 1. Its position is 2 * 1 + 0.5 = 2.5, halfway between source pixels 2 and 3.
    EXPECT_EQ(half.index[2], 2);
    EXPECT_EQ(half.index[3], 3);
    EXPECT_EQ(half.weight[2], 0.5f);
    // Linear x2 up: xs = d / 2 - 0.25; d = 0 clamps onto pixel 0.
    const AxisTaps up = BuildAxisTaps(ippLinear, 4, 8, 1.0, 0.0, 3);
    // The position -0.25 lies between pixels -1 and 0. The outside tap is moved to pixel 0, so
    // both taps read the same pixel and the tap count stays the same.
    EXPECT_EQ(up.index[0], 0);
    EXPECT_EQ(up.index[1], 0);
    EXPECT_FLOAT_EQ(up.weight[2], 0.75f);  // d = 1: xs = 0.25
    EXPECT_FLOAT_EQ(up.weight[3], 0.25f);
    // Every table sums to 1 per destination index.
    for (const IppiInterpolationType kind : {ippNearest, ippLinear, ippCubic, ippLanczos, ippSuper}) {
        // 13 to 7 is not a whole ratio, so the positions fall differently between the source
        // pixels from one index to the next.
        const AxisTaps t = BuildAxisTaps(kind, 13, 7, 1.0, 0.0, 3);
        for (int d = 0; d < 7; ++d) {
            double s = 0.0;
            for (int k = 0; k < t.taps; ++k) {
                s += t.weight[static_cast<size_t>(d * t.taps + k)];
                // Indices are already clamped in the table, so a loop that reads through them
                // stays inside the source row.
                EXPECT_GE(t.index[static_cast<size_t>(d * t.taps + k)], 0);
                EXPECT_LT(t.index[static_cast<size_t>(d * t.taps + k)], 13);
            }
            // Weights that add up to 1 keep a flat area at its own level; a larger or smaller sum
            // would change the brightness.
            EXPECT_NEAR(s, 1.0, 1e-6) << static_cast<int>(kind) << " d=" << d;
        }
    }
}

}  // namespace
}  // namespace quor::prim
