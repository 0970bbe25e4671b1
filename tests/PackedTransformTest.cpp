// The packed transform layout: its spectrum against the half spectrum, the
// mirror-pair map (identity and time reversal back through the inverse),
// rows taken as 0, and the refused layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "primitives/DetectPrimitives.h"
#include "primitives/FourierPlan.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

using Complex = std::complex<float>;

// Even widths: 2 (one packed column), widths whose half is odd and even
// (column half / 2 is its own mirror only for an even half), odd and even
// heights (row height / 2 likewise), single rows.
const std::vector<Size> kSizes = {{2, 1},  {2, 2},  {2, 5},  {4, 4},   {6, 5},   {8, 8},
                                  {10, 1}, {16, 9}, {18, 7}, {30, 16}, {24, 10}, {34, 33}};

std::string Name(const Size& size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Sum of |x|: bounds every spectrum value of x.
double AbsoluteSum(const std::vector<float>& x)
{
    double sum = 0.0;
    for (const float v : x) {
        sum += std::fabs(v);
    }
    return sum;
}

TEST(PackedTransform, SpectrumMatchesTheHalfSpectrum)
{
    uint32_t seed = 3;
    for (const Size& size : kSizes) {
        SCOPED_TRACE(Name(size));
        const std::vector<float> image = test::RandomImage(size, seed++, -50.0f, 50.0f);
        std::unique_ptr<FourierPlan> half = FourierPlan::create(size);
        std::unique_ptr<FourierPlan> packed = FourierPlan::create(size, FourierPlan::Layout::Packed);
        ASSERT_TRUE(half && packed);
        AlignedComplex spectrum(AlignedAllocateComplex(half->spectrumLength()));
        AlignedComplex z(AlignedAllocateComplex(packed->packedLength()));
        half->forward(image.data(), spectrum.get());
        packed->forwardPacked(image.data(), z.get());

        const int w = size.width;
        const int h = size.height;
        const int sw = half->spectrumWidth();
        // X at any frequency from the half spectrum by conjugate symmetry.
        const auto reference = [&](int v, int u) {
            if (u < sw) {
                return spectrum[static_cast<size_t>(v * sw + u)];
            }
            return std::conj(spectrum[static_cast<size_t>(((h - v) % h) * sw + (w - u))]);
        };
        // Both are single-precision transforms of the same data: they agree
        // to a few ulps of the largest possible value, sum |x|.
        const double tolerance = 2e-6 * AbsoluteSum(image);
        std::vector<int> seen(static_cast<size_t>(w * h), 0);
        const int m = packed->packedWidth();
        prim::ForEachPackedPair(
            z.get(), h, m, packed->twiddles(), [&](size_t index, Complex first, Complex second) {
                const int v = static_cast<int>(index) / m;
                const int u = static_cast<int>(index) % m;
                const Complex expectedFirst = reference(v, u);
                const Complex expectedSecond = reference(v, u + m);
                EXPECT_NEAR(first.real(), expectedFirst.real(), tolerance) << v << "," << u;
                EXPECT_NEAR(first.imag(), expectedFirst.imag(), tolerance) << v << "," << u;
                EXPECT_NEAR(second.real(), expectedSecond.real(), tolerance) << v << "," << u + m;
                EXPECT_NEAR(second.imag(), expectedSecond.imag(), tolerance) << v << "," << u + m;
                ++seen[static_cast<size_t>(v * w + u)];
                ++seen[static_cast<size_t>(v * w + u + m)];
                // The mirror's frequencies, which the pair stands for.
                const int mv = (h - v) % h;
                ++seen[static_cast<size_t>(mv * w + (w - u) % w)];
                ++seen[static_cast<size_t>(mv * w + (w - u - m + w) % w)];
            });
        // Every frequency is covered: by its pair, or by its pair's mirror
        // (twice where a pair is its own mirror).
        for (size_t i = 0; i < seen.size(); ++i) {
            ASSERT_GE(seen[i], 1) << "frequency " << i << " never reached";
        }
    }
}

TEST(PackedTransform, MapThroughTheInverse)
{
    // f = identity gives the image back; f = conj gives it reversed,
    // y(r, c) = x(-r, -c), which exercises the mirror stores and the
    // twiddles of the packed form.
    struct Row {
        std::string name;
        bool reverse;
    };
    for (const Row& row : {Row{"identity", false}, Row{"reversal", true}}) {
        uint32_t seed = 40;
        for (const Size& size : kSizes) {
            SCOPED_TRACE(row.name + " " + Name(size));
            const std::vector<float> image = test::RandomImage(size, seed++, -50.0f, 50.0f);
            std::unique_ptr<FourierPlan> plan = FourierPlan::create(size, FourierPlan::Layout::Packed);
            ASSERT_TRUE(plan);
            AlignedComplex z(AlignedAllocateComplex(plan->packedLength()));
            plan->forwardPacked(image.data(), z.get());
            const bool reverse = row.reverse;
            prim::MapPackedSpectrum(z.get(), size.height, plan->packedWidth(), plan->twiddles(),
                                    [reverse](size_t, Complex* first, Complex* second, int count) {
                                        for (int k = 0; k < count && reverse; ++k) {
                                            first[k] = std::conj(first[k]);
                                            second[k] = std::conj(second[k]);
                                        }
                                    });
            std::vector<float> out(image.size());
            plan->inversePacked(z.get(), out.data());
            const float scale = 1.0f / static_cast<float>(plan->packedLength());
            // Values up to 50 through a forward and an inverse single-
            // precision transform of these lengths: well within 1e-4.
            for (int r = 0; r < size.height; ++r) {
                for (int c = 0; c < size.width; ++c) {
                    const int sr = reverse ? (size.height - r) % size.height : r;
                    const int sc = reverse ? (size.width - c) % size.width : c;
                    ASSERT_NEAR(out[static_cast<size_t>(r * size.width + c)] * scale,
                                image[static_cast<size_t>(sr * size.width + sc)], 1e-4)
                        << r << "," << c;
                }
            }
        }
    }
}

TEST(PackedTransform, RowsFromInputRowsAreZero)
{
    // Rows at and below inputRows are never read: garbage there gives the
    // transform of the image with those rows cleared.
    const Size size{20, 12};
    const int inputRows = 7;
    std::vector<float> image = test::RandomImage(size, 77, -1.0f, 1.0f);
    std::vector<float> cleared = image;
    for (size_t i = static_cast<size_t>(inputRows * size.width); i < image.size(); ++i) {
        image[i] = 1e30f;
        cleared[i] = 0.0f;
    }
    std::unique_ptr<FourierPlan> partial = FourierPlan::create(size, FourierPlan::Layout::Packed, inputRows);
    std::unique_ptr<FourierPlan> whole = FourierPlan::create(size, FourierPlan::Layout::Packed);
    ASSERT_TRUE(partial && whole);
    AlignedComplex a(AlignedAllocateComplex(partial->packedLength()));
    AlignedComplex b(AlignedAllocateComplex(whole->packedLength()));
    partial->forwardPacked(image.data(), a.get());
    whole->forwardPacked(cleared.data(), b.get());
    for (size_t i = 0; i < partial->packedLength(); ++i) {
        // The same row and column transforms of the same values.
        ASSERT_EQ(a[i], b[i]) << i;
    }
}

TEST(PackedTransform, RefusedLayouts)
{
    struct Row {
        std::string name;
        Size size;
        int inputRows;
    };
    const std::vector<Row> rows = {
        {"odd width", {7, 4}, 0},
        {"too many input rows", {8, 4}, 5},
        {"negative input rows", {8, 4}, -1},
        {"empty", {0, 4}, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FourierPlan::create(row.size, FourierPlan::Layout::Packed, row.inputRows), nullptr)
            << row.name;
    }
    // The half spectrum takes odd widths.
    EXPECT_NE(FourierPlan::create({7, 4}), nullptr);
}

// Plans made and destroyed on several threads at once (as each worker of
// the mark reader makes its own): the planner's global state is locked, so
// nothing breaks and every plan transforms as one made alone does.
TEST(PackedTransform, PlansMadeAndDestroyedOnManyThreadsAgree)
{
    const Size size{48, 48};
    std::vector<float> image(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    }
    const std::unique_ptr<FourierPlan> alone = FourierPlan::create(size);
    ASSERT_NE(alone, nullptr);
    AlignedComplex expected(AlignedAllocateComplex(alone->spectrumLength()));
    alone->forward(image.data(), expected.get());

    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t]() {
            for (int r = 0; r < kRounds; ++r) {
                // Sizes that differ from thread to thread, so that the
                // planner works on new problems while others destroy theirs.
                const std::unique_ptr<FourierPlan> other = FourierPlan::create({32 + 2 * t, 16 + r % 7});
                const std::unique_ptr<FourierPlan> plan = FourierPlan::create(size);
                if (!plan || !other) {
                    ++mismatches[static_cast<size_t>(t)];
                    continue;
                }
                AlignedComplex spectrum(AlignedAllocateComplex(plan->spectrumLength()));
                plan->forward(image.data(), spectrum.get());
                for (size_t i = 0; i < plan->spectrumLength(); ++i) {
                    if (spectrum[i] != expected[i]) {
                        ++mismatches[static_cast<size_t>(t)];
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace quor
