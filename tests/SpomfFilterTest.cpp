// Phase-only whitening: against a direct transform reference, the transform
// choice by size, the zero spectrum, and the refused sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "markwel/IppSpomfFilter.h"
#include "primitives/DetectPrimitives.h"
#include "primitives/FourierPlan.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

// Direct form in double: full two-dimensional DFT, unit magnitudes (exact
// zeros become 1), inverse divided by n, real part.
std::vector<float> DirectPhaseOnly(const std::vector<float>& src, const Size& size)
{
    const int w = size.width;
    const int h = size.height;
    const double pi = std::acos(-1.0);
    std::vector<std::complex<double>> spectrum(src.size());
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            std::complex<double> s = 0.0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const double angle =
                        -2.0 * pi * (static_cast<double>(u * x) / w + static_cast<double>(v * y) / h);
                    s += static_cast<double>(src[static_cast<size_t>(y * w + x)]) * std::polar(1.0, angle);
                }
            }
            spectrum[static_cast<size_t>(v * w + u)] = s == 0.0 ? 1.0 : s / std::abs(s);
        }
    }
    std::vector<float> out(src.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::complex<double> s = 0.0;
            for (int v = 0; v < h; ++v) {
                for (int u = 0; u < w; ++u) {
                    const double angle =
                        2.0 * pi * (static_cast<double>(u * x) / w + static_cast<double>(v * y) / h);
                    s += spectrum[static_cast<size_t>(v * w + u)] * std::polar(1.0, angle);
                }
            }
            out[static_cast<size_t>(y * w + x)] = static_cast<float>(s.real() / (w * h));
        }
    }
    return out;
}

class SpomfProbe : public IppSpomfFilter {
public:
    const FourierPlan* plan() const { return m_fftSpec ? m_fftSpec.get() : m_dftSpec.get(); }
    const Size& preparedSize() const { return m_preparedSize; }
    int32_t step() const { return m_step; }
};

TEST(SpomfFilter, MatchesDirectReference)
{
    // Odd, even and power-of-two sides, single rows and columns.
    const std::vector<Size> sizes = {{1, 1}, {2, 1},  {1, 3},  {2, 3},  {5, 7},
                                     {8, 8}, {7, 16}, {16, 9}, {17, 6}, {12, 10}};
    uint32_t seed = 11;
    for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const std::vector<float> src = test::RandomImage(size, seed++, -20.0f, 20.0f);
        const std::vector<float> ref = DirectPhaseOnly(src, size);
        IppSpomfFilter filter;
        std::vector<float> dst(src.size());
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
        // Output values are at most 1 in magnitude; single-precision
        // transforms of these lengths agree to well below 1e-5.
        for (size_t i = 0; i < dst.size(); ++i) {
            ASSERT_NEAR(dst[i], ref[i], 1e-5) << i;
        }
    }
}

TEST(SpomfFilter, ZeroInputBecomesAnImpulse)
{
    // Every frequency of a zero image is exactly 0 and becomes 1: the
    // output is 1 at index 0 and 0 elsewhere, for both transform paths.
    for (const Size size : {Size{16, 8}, Size{15, 6}}) {
        IppSpomfFilter filter;
        std::vector<float> src(static_cast<size_t>(size.width * size.height), 0.0f);
        std::vector<float> dst(src.size(), -1.0f);
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
        EXPECT_NEAR(dst[0], 1.0f, 1e-6);
        for (size_t i = 1; i < dst.size(); ++i) {
            ASSERT_NEAR(dst[i], 0.0f, 1e-6) << i;
        }
    }
}

TEST(SpomfFilter, AScaledImpulseStaysInPlaceWithUnitHeight)
{
    // A delta has a flat magnitude: whitening only removes its height.
    // Catches swapped axes and a missing division by n.
    const Size size{12, 7};
    for (const float height : {3.0f, 250.0f}) {
        std::vector<float> src(static_cast<size_t>(size.width * size.height), 0.0f);
        src[static_cast<size_t>(5 * size.width + 9)] = height;
        IppSpomfFilter filter;
        std::vector<float> dst(src.size());
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
        for (size_t i = 0; i < dst.size(); ++i) {
            ASSERT_NEAR(dst[i], i == static_cast<size_t>(5 * size.width + 9) ? 1.0f : 0.0f, 1e-6) << i;
        }
    }
}

TEST(SpomfFilter, InPlaceGivesTheSameResult)
{
    const Size size{20, 14};
    std::vector<float> src = test::TexturedImage(size, 4);
    IppSpomfFilter filter;
    std::vector<float> dst(src.size());
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
    ASSERT_TRUE(filter.filter(src.data(), src.data(), size));
    EXPECT_EQ(src, dst);
}

TEST(SpomfFilter, UnitPhaseFastPathMatchesReference)
{
    // Lengths around the four-value vector steps, and values that break a
    // naive magnitude: exact zeros (also -0), subnormals, values whose
    // squares overflow, mixed magnitudes in one value.
    const std::vector<std::complex<float>> special = {
        {0.0f, 0.0f},       {-0.0f, 0.0f},    {0.0f, -0.0f},    {1e-45f, 0.0f},      {0.0f, -3e-42f},
        {FLT_MAX, FLT_MAX}, {-FLT_MAX, 1.0f}, {1e30f, -1e-30f}, {3.0f, 4.0f},        {-5.0f, 12.0f},
        {1e-38f, 1e-38f},   {0.0f, 2.5f},     {-7.0f, 0.0f},    {FLT_MIN, -FLT_MIN}, {123.25f, -0.5f},
    };
    const std::vector<float> random = test::RandomImage({40, 2}, 99, -1000.0f, 1000.0f);
    // Gains: 1, and the 1 / n of a large image that the filter passes.
    for (const float gain : {1.0f, 1.0f / 518400.0f}) {
        for (const size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 40u}) {
            SCOPED_TRACE(testing::Message() << "gain " << gain);
            std::vector<std::complex<float>> in(length);
            for (size_t i = 0; i < length; ++i) {
                in[i] = i < special.size() ? special[(i * 7) % special.size()]
                                           : std::complex<float>(random[2 * i], random[2 * i + 1]);
            }
            std::vector<std::complex<float>> fast(length + 1,
                                                  {-9.0f, -9.0f});  // one guard value past the end
            std::vector<std::complex<float>> ref(length);
            prim::unitPhase(in.data(), fast.data(), length, gain);
            prim::unitPhaseReference(in.data(), ref.data(), length, gain);
            for (size_t i = 0; i < length; ++i) {
                // Bit for bit: the vector lanes perform the scalar operations.
                EXPECT_EQ(std::memcmp(&fast[i], &ref[i], sizeof(fast[i])), 0)
                    << length << " @" << i << ": " << fast[i] << " vs " << ref[i];
                if (in[i] != std::complex<float>(0.0f, 0.0f)) {
                    EXPECT_NEAR(std::abs(ref[i]), gain, 1e-6f * gain) << in[i];
                    // The phase keeps the direction: same signs as the input.
                    EXPECT_EQ(std::signbit(ref[i].real()), std::signbit(in[i].real())) << in[i];
                } else {
                    EXPECT_EQ(ref[i], std::complex<float>(gain, 0.0f));
                }
            }
            EXPECT_EQ(fast[length], std::complex<float>(-9.0f, -9.0f)) << "wrote past the end";
        }
    }
}

TEST(SpomfFilter, UnalignedImagesGiveTheSameResult)
{
    // Images off the transforms' alignment go through the plan's
    // work image, in both directions; the result must not change.
    const Size size{18, 10};
    const std::vector<float> src = test::TexturedImage(size, 12);
    const size_t n = src.size();
    IppSpomfFilter filter;
    std::vector<float> aligned(n);
    ASSERT_TRUE(filter.filter(src.data(), aligned.data(), size));
    std::vector<float> shiftedSrc(n + 1, 0.0f);
    std::vector<float> shiftedDst(n + 2, -5.0f);
    std::copy(src.begin(), src.end(), shiftedSrc.begin() + 1);
    ASSERT_TRUE(filter.filter(shiftedSrc.data() + 1, shiftedDst.data() + 1, size));
    EXPECT_EQ(std::vector<float>(shiftedDst.begin() + 1, shiftedDst.end() - 1), aligned);
    EXPECT_EQ(shiftedDst.front(), -5.0f);
    EXPECT_EQ(shiftedDst.back(), -5.0f);
}

TEST(SpomfFilter, Order2)
{
    IppSpomfFilter filter;
    for (int k = 0; k <= 30; ++k) {
        int order = -1;
        EXPECT_TRUE(filter.getOrder2(1 << k, order)) << k;
        EXPECT_EQ(order, k);
    }
    struct Row {
        int x;
        int order;
    };
    for (const Row row :
         {Row{3, 1}, Row{6, 2}, Row{100, 6}, Row{250, 7}, Row{1023, 9}, Row{1025, 10}, Row{1080, 10}}) {
        int order = -1;
        EXPECT_FALSE(filter.getOrder2(row.x, order)) << row.x;
        EXPECT_EQ(order, row.order) << row.x;
    }
    for (const int x : {0, -4}) {
        int order = -1;
        EXPECT_FALSE(filter.getOrder2(x, order)) << x;
    }
}

TEST(SpomfFilter, TransformChoiceAndReuse)
{
    struct Row {
        std::string name;
        Size size;
        bool fast;
    };
    const std::vector<Row> rows = {
        {"256x128", {256, 128}, true}, {"250x128", {250, 128}, false}, {"256x100", {256, 100}, false},
        {"1x1", {1, 1}, true},         {"1x3", {1, 3}, false},
    };
    SpomfProbe filter;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<float> src = test::RandomImage(row.size, 5, 0.0f, 1.0f);
        std::vector<float> dst(src.size());
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), row.size));
        EXPECT_EQ(filter.usesFastTransform(), row.fast);
        EXPECT_EQ(filter.usesGeneralTransform(), !row.fast);
        EXPECT_EQ(filter.preparedSize(), row.size);
        EXPECT_EQ(filter.step(), (row.size.width / 2 + 1) * 8);
        const FourierPlan* plan = filter.plan();
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), row.size));
        EXPECT_EQ(filter.plan(), plan) << "same size keeps the plan";
    }
    filter.freeBuffer();
    EXPECT_EQ(filter.plan(), nullptr);
    EXPECT_EQ(filter.preparedSize(), (Size{0, 0}));
    EXPECT_EQ(filter.step(), 0);
}

TEST(SpomfFilter, RefusedSizes)
{
    for (const Size size : {Size{0, 4}, Size{4, 0}, Size{-2, 4}}) {
        SpomfProbe filter;
        std::vector<float> src(16, 1.0f);
        std::vector<float> dst(16, -1.0f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(filter.filter(src.data(), dst.data(), size));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! invalid argument\n!!! ERROR !!! prepare filter spec fail\n");
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == -1.0f; }));
        EXPECT_EQ(filter.plan(), nullptr);
    }
    // The fast entry takes powers of two only.
    IppSpomfFilter filter;
    testing::internal::CaptureStderr();
    EXPECT_EQ(filter.allocFFTSpec({12, 8}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! alloc spec fail, sizeSpec=0\n");
}

}  // namespace
}  // namespace quor
