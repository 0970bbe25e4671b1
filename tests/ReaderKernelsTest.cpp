// The mark reader's numeric kernels against their plain references, the
// shift conventions shared by the geometry search and the per-frame
// correlations, and the schedule as the reader sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "detect/internal/ReaderKernels.h"
#include "detect/internal/ReaderSchedule.h"
#include "primitives/Dispatch.h"

namespace quor::reader {
namespace {

std::vector<float> Noise(size_t n, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = value(generator);
    }
    return v;
}

// Three random "base patterns" of 480 x 480 (any multiple of the grid works).
std::unique_ptr<References> RandomReferences()
{
    constexpr int kBase = 480;
    std::vector<std::vector<float>> bases;
    const float* pointers[kPatterns];
    for (int p = 0; p < kPatterns; ++p) {
        bases.push_back(Noise(static_cast<size_t>(kBase) * kBase, 100 + p));
        pointers[p] = bases.back().data();
    }
    return References::make(pointers, kBase);
}

TEST(ReaderKernelsTest, AreaResampleAveragesBoxes)
{
    struct Row {
        int inLength;
        int outLength;
        double start;
        double pitch;
    };
    const Row rows[] = {{40, 40, 0.0, 1.0}, {300, 80, 0.0, 3.75}, {300, 37, 11.3, 7.5}, {50, 30, -4.5, 2.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.inLength << " -> " << row.outLength << " pitch " << row.pitch);
        const AreaAxis axis = MakeAreaAxis(row.inLength, row.outLength, row.start, row.pitch);
        // A ramp in x and a constant in y: each output is the ramp's mean
        // over its box (clipped to the input).
        const int h = 8;
        std::vector<uint8_t> image(static_cast<size_t>(row.inLength) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < row.inLength; ++x) {
                image[static_cast<size_t>(y) * row.inLength + x] = static_cast<uint8_t>(x % 200);
            }
        }
        const AreaAxis yAxis = MakeAreaAxis(h, 2, 0.0, 4.0);
        std::vector<float> out(static_cast<size_t>(row.outLength) * 2);
        std::vector<float> scratch;
        AreaResample(image.data(), row.inLength, h, row.inLength, axis, yAxis, out.data(), scratch);
        for (int o = 0; o < row.outLength; ++o) {
            const double lo = std::max(0.0, row.start + o * row.pitch);
            const double hi = std::min<double>(row.inLength, row.start + (o + 1) * row.pitch);
            double expected = 0.0;
            if (hi > lo) {
                double sum = 0.0;
                for (int x = static_cast<int>(std::floor(lo)); x < static_cast<int>(std::ceil(hi)); ++x) {
                    sum += (std::min(hi, x + 1.0) - std::max(lo, static_cast<double>(x))) * (x % 200);
                }
                expected = sum / (hi - lo);
            }
            EXPECT_NEAR(out[static_cast<size_t>(o)], expected, 1e-3) << o;
            EXPECT_NEAR(out[static_cast<size_t>(row.outLength + o)], expected, 1e-3) << o;
        }
    }
}

TEST(ReaderKernelsTest, AreaResampleIsTheSameOnEveryInstructionSet)
{
    // The AVX2 row loop (where the processor has it) performs the baseline
    // one's roundings: equal results, not merely close. Widths that leave a
    // tail after whole vectors, a row step wider than the rows, boxes that
    // overlap input pixels partly, and a frame's own size and pitch.
    struct Row {
        int inW, inH, stride, outW, outH;
        double startX, startY, pitch;
    };
    const Row rows[] = {{37, 29, 37, 9, 7, 0.6, 0.2, 3.75},
                        {301, 45, 320, 80, 12, 0.0, 0.0, 3.75},
                        {65, 33, 70, 12, 5, 1.7, 2.3, 5.3},
                        {1920, 1080, 1920, 512, 288, 0.0, 0.0, 3.75}};
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.inW << "x" << row.inH << " -> " << row.outW << "x" << row.outH);
        const AreaAxis xAxis = MakeAreaAxis(row.inW, row.outW, row.startX, row.pitch);
        const AreaAxis yAxis = MakeAreaAxis(row.inH, row.outH, row.startY, row.pitch);
        std::vector<uint8_t> bytes(static_cast<size_t>(row.stride) * row.inH);
        std::vector<float> floats(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(byte(generator));
            floats[i] = static_cast<float>(bytes[i]) * 0.37f - 20.0f;
        }
        const size_t outSize = static_cast<size_t>(row.outW) * row.outH;
        std::vector<float> scratch;
        std::vector<float> dispatched(outSize);
        std::vector<float> baseline(outSize);
        AreaResample(bytes.data(), row.inW, row.inH, row.stride, xAxis, yAxis, dispatched.data(), scratch);
        prim::ForceBaseline(true);
        AreaResample(bytes.data(), row.inW, row.inH, row.stride, xAxis, yAxis, baseline.data(), scratch);
        prim::ForceBaseline(false);
        EXPECT_EQ(dispatched, baseline) << "bytes";
        AreaResample(floats.data(), row.inW, row.inH, row.stride, xAxis, yAxis, dispatched.data(), scratch);
        prim::ForceBaseline(true);
        AreaResample(floats.data(), row.inW, row.inH, row.stride, xAxis, yAxis, baseline.data(), scratch);
        prim::ForceBaseline(false);
        EXPECT_EQ(dispatched, baseline) << "floats";
    }
}

TEST(ReaderKernelsTest, FastPathsMatchTheirReferences)
{
    const std::unique_ptr<References> refs = RandomReferences();
    ASSERT_NE(refs, nullptr);
    std::unique_ptr<SurfaceCorrelator> correlator = SurfaceCorrelator::make(*refs);
    ASSERT_NE(correlator, nullptr);
    struct Row {
        int width, height;
        double element, shiftX, shiftY;
    };
    // Grids inside the source, partly outside it, and far off it.
    const Row rows[] = {{200, 200, 48.0, 0.0, 0.0},
                        {180, 150, 53.7, 3.3, -7.9},
                        {120, 90, 40.0, 70.0, 20.0},
                        {64, 64, 48.0, 5000.0, 0.0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " element " << row.element);
        const std::vector<float> src = Noise(static_cast<size_t>(row.width) * row.height, 7);
        const WarpAxis x = MakeWarpAxis(row.width, 0.0, 1.0, row.width / 2.0, row.shiftX, row.element);
        const WarpAxis y = MakeWarpAxis(row.height, 0.0, 1.0, row.height / 2.0, row.shiftY, row.element);
        std::vector<float> fast(kFoldLength);
        std::vector<float> plain(kFoldLength);
        std::vector<float> scratch;
        WarpFold(src.data(), row.width, row.height, x, y, fast.data(), scratch);
        WarpFoldDirect(src.data(), row.width, row.height, x, y, plain.data());
        EXPECT_EQ(fast, plain);

        // The affine warp without rotation samples where the separable one
        // does; turned, its table gives what the per-pixel reference does,
        // for the region's grid and for one tiling period off the centre.
        AffineMap map;
        map.centreX = row.width / 2.0 + row.shiftX;
        map.centreY = row.height / 2.0 + row.shiftY;
        map.ex = row.element;
        map.ey = row.element;
        std::vector<float> affine(kFoldLength);
        WarpFoldAffineDirect(src.data(), row.width, row.height, map, affine.data());
        EXPECT_EQ(affine, plain);
        WarpTable(map, row.width, row.height).fold(src.data(), fast.data());
        EXPECT_EQ(fast, plain);
        if (row.element == kElement && row.shiftX == 0.0 && row.shiftY == 0.0) {
            // On whole source pixels the cubic warp reads them as they are.
            WarpFoldAffineCubicDirect(src.data(), row.width, row.height, map, fast.data());
            EXPECT_EQ(fast, plain);
        }
        AffineFolder folder;
        folder.fold(src.data(), row.width, row.height, map, fast.data());
        EXPECT_EQ(fast, plain);
        // Unevenly scaled on a coarser grid, a period off the centre and
        // partly off the source: the folder's separable path.
        AffineMap period = map;
        period.ey = row.element * 1.2;
        period.startX = 3.2;
        period.startY = -1.7;
        period.pitch = 1.6;
        period.side = kPeriod;
        period.a0 = -2.5 * kPeriod;
        period.b0 = 0.5 * kPeriod;
        WarpFoldAffineDirect(src.data(), row.width, row.height, period, plain.data());
        folder.fold(src.data(), row.width, row.height, period, fast.data());
        EXPECT_EQ(fast, plain);
        for (const double degrees : {2.0, -5.0, 30.0}) {
            SCOPED_TRACE(degrees);
            map.cosine = std::cos(degrees * 3.14159265358979323846 / 180.0);
            map.sine = std::sin(degrees * 3.14159265358979323846 / 180.0);
            map.ey = row.element * 0.8;
            for (const int side : {kRegion, kPeriod}) {
                map.side = side;
                map.a0 = side == kRegion ? -kRegion / 2.0 : 1.0 * kPeriod;
                WarpFoldAffineDirect(src.data(), row.width, row.height, map, plain.data());
                WarpTable(map, row.width, row.height).fold(src.data(), fast.data());
                EXPECT_EQ(fast, plain);
                folder.fold(src.data(), row.width, row.height, map, fast.data());
                EXPECT_EQ(fast, plain);
                WarpFoldAffineCubicDirect(src.data(), row.width, row.height, map, plain.data());
                CubicWarpTable(map, row.width, row.height).fold(src.data(), fast.data());
                EXPECT_EQ(fast, plain);
            }
            map.side = kRegion;
            map.a0 = -kRegion / 2.0;
            // In perspective: the table and the folder still give what the
            // reference does, and the terms move the samples.
            std::vector<float> flat(kFoldLength);
            WarpFoldAffineDirect(src.data(), row.width, row.height, map, flat.data());
            map.px = 0.06;
            map.py = -0.09;
            WarpFoldAffineDirect(src.data(), row.width, row.height, map, plain.data());
            WarpTable(map, row.width, row.height).fold(src.data(), fast.data());
            EXPECT_EQ(fast, plain);
            folder.fold(src.data(), row.width, row.height, map, fast.data());
            EXPECT_EQ(fast, plain);
            if (row.shiftX < 1000.0) {
                EXPECT_NE(plain, flat);
            }
            // The cubic table reads the same positions.
            std::vector<float> cubicFlat(kFoldLength);
            std::vector<float> cubic(kFoldLength);
            map.px = 0.0;
            map.py = 0.0;
            WarpFoldAffineCubicDirect(src.data(), row.width, row.height, map, cubicFlat.data());
            map.px = 0.06;
            map.py = -0.09;
            WarpFoldAffineCubicDirect(src.data(), row.width, row.height, map, cubic.data());
            CubicWarpTable(map, row.width, row.height).fold(src.data(), fast.data());
            EXPECT_EQ(fast, cubic);
            if (row.shiftX < 1000.0) {
                EXPECT_NE(cubic, cubicFlat);
            }
            map.px = 0.0;
            map.py = 0.0;
        }

        std::vector<float> features(kFeatures);
        std::vector<float> reference(kFeatures);
        Correlate(fast.data(), *refs, features.data());
        CorrelateDirect(fast.data(), *refs, reference.data());
        for (int i = 0; i < kFeatures; ++i) {
            EXPECT_NEAR(features[static_cast<size_t>(i)], reference[static_cast<size_t>(i)],
                        1e-4 * (1.0 + std::fabs(reference[static_cast<size_t>(i)])));
        }
    }
    // The surfaces by transforms against direct sums, and the per-frame
    // features at their shifts against the surfaces (the geometry search
    // and the readings must mean the same shift).
    const std::vector<float> fold = Noise(kFoldLength, 9);
    std::vector<float> surfaces(static_cast<size_t>(kPatterns) * kFoldLength);
    correlator->surfaces(fold.data(), surfaces.data());
    std::mt19937 generator(3);
    for (int i = 0; i < 60; ++i) {
        const int p = i % kPatterns;
        const int row = static_cast<int>(generator() % kPeriod);
        const int column = static_cast<int>(generator() % kPeriod);
        EXPECT_NEAR(surfaces[static_cast<size_t>(p * kFoldLength + row * kPeriod + column)],
                    SurfaceValueDirect(fold.data(), *refs, p, row, column), 2e-2);
    }
    std::vector<float> features(kFeatures);
    std::vector<float> byTransform(kFeatures);
    CorrelateDirect(fold.data(), *refs, features.data());
    correlator->features(fold.data(), byTransform.data());
    for (int i = 0; i < kFeatures; ++i) {
        EXPECT_NEAR(byTransform[static_cast<size_t>(i)], features[static_cast<size_t>(i)], 2e-2);
    }
    // The search's statistic over those surfaces, onto a sum already
    // holding one, and over a flat surface (no spread: adds nothing).
    std::vector<double> acc(kFoldLength, 0.0);
    std::vector<double> plain(kFoldLength, 0.0);
    std::vector<float> flat = surfaces;
    std::fill(flat.begin() + kFoldLength, flat.begin() + 2 * kFoldLength, 1.5f);
    for (const std::vector<float>* s : {&surfaces, &flat}) {
        AddPositiveZ(s->data(), acc.data());
        AddPositiveZDirect(s->data(), plain.data());
    }
    for (int i = 0; i < kFoldLength; ++i) {
        EXPECT_NEAR(acc[static_cast<size_t>(i)], plain[static_cast<size_t>(i)],
                    1e-9 * (1.0 + plain[static_cast<size_t>(i)]));
    }
    const std::vector<Shift>& shifts = CorrelationShifts();
    ASSERT_EQ(shifts.size(), static_cast<size_t>(kShifts));
    for (int p = 0; p < kPatterns; ++p) {
        for (int k = 0; k < kShifts; ++k) {
            const Shift s = shifts[static_cast<size_t>(k)];
            const int row = (s.dy + kPeriod) % kPeriod;
            const int column = (s.dx + kPeriod) % kPeriod;
            EXPECT_NEAR(features[static_cast<size_t>(p * kShifts + k)],
                        surfaces[static_cast<size_t>(p * kFoldLength + row * kPeriod + column)], 2e-2);
        }
    }
}

// The high-frequency weight by its definition: a fold of one frequency k
// (cycles per period) correlates 1 + a (|k| / kElement)^2 times as strongly
// as unweighted, at every shift; frequencies on the axes, across the
// vertical half, at the horizontal Nyquist frequency and the constant.
TEST(ReaderKernelsTest, HighFrequencyWeightScalesEachFrequency)
{
    const std::unique_ptr<References> refs = RandomReferences();
    ASSERT_NE(refs, nullptr);
    constexpr double kWeight = 5.0;
    std::unique_ptr<SurfaceCorrelator> plain = SurfaceCorrelator::make(*refs);
    std::unique_ptr<SurfaceCorrelator> weighted = SurfaceCorrelator::make(*refs, kWeight);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(weighted, nullptr);
    struct Frequency {
        int kx, ky;
    };
    const Frequency frequencies[] = {{0, 0}, {5, 0}, {0, 7}, {13, -21}, {30, 40}, {kPeriod / 2, 3}, {1, -47}};
    std::vector<float> fold(kFoldLength);
    std::vector<float> a(static_cast<size_t>(kPatterns) * kFoldLength);
    std::vector<float> b(a.size());
    for (const Frequency& f : frequencies) {
        SCOPED_TRACE(testing::Message() << "k = (" << f.kx << ", " << f.ky << ")");
        for (int y = 0; y < kPeriod; ++y) {
            for (int x = 0; x < kPeriod; ++x) {
                const double phase = 2.0 * 3.14159265358979323846 * (f.kx * x + f.ky * y) / kPeriod + 0.3;
                fold[static_cast<size_t>(y) * kPeriod + x] = static_cast<float>(std::cos(phase));
            }
        }
        plain->surfaces(fold.data(), a.data());
        weighted->surfaces(fold.data(), b.data());
        const double w = 1.0 + kWeight * (f.kx * f.kx + f.ky * f.ky) / (kElement * kElement);
        double peak = 0.0;
        for (const float v : a) {
            peak = std::max(peak, std::fabs(static_cast<double>(v)));
        }
        ASSERT_GT(peak, 0.0);
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_NEAR(b[i], w * a[i], 1e-4 * w * peak) << i;
        }
    }
}

TEST(ReaderKernelsTest, ScheduleAsTheReaderSeesIt)
{
    struct Row {
        int64_t segment;
        int pattern;  // -1 lead-in, 0 / 1 / 2 preamble, 3 payload
    };
    const Row rows[] = {{0, -1}, {1, -1}, {2, 2},  {3, 2},   {4, 0},   {9, 0},   {10, 1},  {11, 1},
                        {12, 0}, {19, 0}, {20, 3}, {131, 3}, {132, 2}, {133, 2}, {140, 1}, {150, 3}};
    for (const Row& row : rows) {
        EXPECT_EQ(ScheduledPattern(row.segment), row.pattern) << row.segment;
        EXPECT_EQ(IsPayloadSegment(row.segment), row.pattern == 3) << row.segment;
    }
}

}  // namespace
}  // namespace quor::reader
