// Wiener residual: the fast running-sum filter against a direct 25-tap
// reference, the band, flat images, the refused sizes and buffer reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "markwel/IppWienerFilter.h"
#include "primitives/Dispatch.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

struct Reference {
    std::vector<float> residual;
    double noise;
};

// Direct form: every 5 x 5 window summed tap by tap in double, the noise the
// mean of the local variances over the filtered area.
Reference DirectWienerResidual(const std::vector<float>& src, const Size& size)
{
    const int w = size.width;
    const int rw = w - 4;
    const int rh = size.height - 4;
    std::vector<double> mean(static_cast<size_t>(rw * rh));
    std::vector<double> variance(mean.size());
    double total = 0.0;
    for (int r = 0; r < rh; ++r) {
        for (int c = 0; c < rw; ++c) {
            double s = 0.0;
            double q = 0.0;
            for (int j = 0; j < 5; ++j) {
                for (int i = 0; i < 5; ++i) {
                    const double v = src[static_cast<size_t>((r + j) * w + c + i)];
                    s += v;
                    q += v * v;
                }
            }
            const double mu = s / 25.0;
            const double s2 = q / 25.0 - mu * mu;
            mean[static_cast<size_t>(r * rw + c)] = mu;
            variance[static_cast<size_t>(r * rw + c)] = s2;
            total += s2;
        }
    }
    Reference ref{std::vector<float>(src.size(), 0.0f), total / (rw * rh)};
    if (ref.noise < FLT_EPSILON) {
        return ref;
    }
    for (int r = 0; r < rh; ++r) {
        for (int c = 0; c < rw; ++c) {
            const double x = src[static_cast<size_t>((r + 2) * w + c + 2)];
            const double mu = mean[static_cast<size_t>(r * rw + c)];
            const double s2 = variance[static_cast<size_t>(r * rw + c)];
            const double y = mu + std::max(0.0, s2 - ref.noise) / std::max(s2, ref.noise) * (x - mu);
            ref.residual[static_cast<size_t>((r + 2) * w + c + 2)] = static_cast<float>(x - y);
        }
    }
    return ref;
}

// Exposes the prepared state for the reuse checks.
class WienerProbe : public IppWienerFilter {
public:
    const ImageBuffer& copyBuffer() const { return m_copyBuffer; }
    const Size& dstRoiSize() const { return m_dstRoiSize; }
    const float* workBuffer() const { return m_workBuffer.get(); }
};

struct Case {
    std::string name;
    Size size;
    float low;
    float high;
};

TEST(WienerFilter, MatchesDirectReference)
{
    // Widths and heights from the smallest filterable size past the vector
    // widths; values of luma range, a large offset (cancellation in
    // E[x^2] - mu^2), and signed residual-like data.
    const std::vector<Case> cases = {
        {"5x5", {5, 5}, 0, 255},
        {"6x5", {6, 5}, 0, 255},
        {"5x7", {5, 7}, 0, 255},
        {"7x9", {7, 9}, 0, 255},
        {"12x8", {12, 8}, 0, 255},
        {"13x16", {13, 16}, 0, 255},
        {"20x21", {20, 21}, 0, 255},
        {"37x19", {37, 19}, 0, 255},
        {"offset", {23, 17}, 1.0e5f, 1.0e5f + 4},
        {"signed", {31, 11}, -3.0f, 3.0f},
        {"tiny", {9, 9}, 0.0f, 1.0e-2f},
    };
    for (const bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "baseline" : "dispatched");
        prim::ForceBaseline(baseline);
        uint32_t seed = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<float> src = test::RandomImage(c.size, seed++, c.low, c.high);
            const Reference ref = DirectWienerResidual(src, c.size);
            IppWienerFilter filter;
            std::vector<float> dst(src.size(), -7.0f);
            ASSERT_TRUE(filter.filter(src.data(), dst.data(), c.size));
            // The fast path stores mean and variance in float and forms the
            // gain in float: a few float ulps of the largest magnitude.
            const double magnitude = std::max(std::fabs(c.low), std::fabs(c.high));
            const double tolerance = 8.0 * FLT_EPSILON * magnitude + 1e-6;
            EXPECT_NEAR(filter.noise(), ref.noise, 1e-5 * ref.noise + 1e-6)
                << "noise is the mean local variance";
            for (size_t i = 0; i < dst.size(); ++i) {
                ASSERT_NEAR(dst[i], ref.residual[i], tolerance) << "pixel " << i;
            }
        }
    }
    prim::ForceBaseline(false);
}

TEST(WienerFilter, InstructionSetsAgreeToTheBit)
{
    // The AVX2 row loops (where the processor has them) and the baseline
    // ones perform the same roundings: equal results, not merely close.
    for (const Size size : {Size{5, 5}, Size{6, 9}, Size{12, 7}, Size{13, 13}, Size{20, 11}, Size{37, 24}}) {
        const std::vector<float> src = test::RandomImage(size, 70, 0.0f, 255.0f);
        std::vector<float> dispatched(src.size());
        std::vector<float> baseline(src.size());
        IppWienerFilter filter;
        ASSERT_TRUE(filter.filter(src.data(), dispatched.data(), size));
        prim::ForceBaseline(true);
        ASSERT_TRUE(filter.filter(src.data(), baseline.data(), size));
        prim::ForceBaseline(false);
        EXPECT_EQ(dispatched, baseline) << size.width << "x" << size.height;
    }
}

TEST(WienerFilter, FiveByFiveFiltersOnlyTheCentre)
{
    const Size size{5, 5};
    std::vector<float> src = test::RandomImage(size, 9, 0, 255);
    IppWienerFilter filter;
    std::vector<float> dst(25, -1.0f);
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
    // One window: its variance is the noise level itself, so the estimate
    // is the mean and the residual is x - mean.
    double mean = 0.0;
    for (const float v : src) {
        mean += v;
    }
    mean /= 25.0;
    for (int i = 0; i < 25; ++i) {
        if (i == 12) {
            EXPECT_NEAR(dst[i], src[12] - mean, 1e-3);
        } else {
            EXPECT_EQ(dst[i], 0.0f) << "band pixel " << i;
        }
    }
}

TEST(WienerFilter, FlatImagesGiveZeroResidual)
{
    // A constant image has no variance at all (estimate below FLT_EPSILON):
    // the estimate is the input, the residual 0 everywhere, band included.
    for (const float value : {0.0f, 100.0f, 255.0f}) {
        const Size size{19, 11};
        std::vector<float> src(static_cast<size_t>(size.width * size.height), value);
        IppWienerFilter filter;
        std::vector<float> dst(src.size(), -1.0f);
        ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == 0.0f; })) << value;
    }
}

TEST(WienerFilter, FlatAreasTakeTheLocalMeanTexturedAreasKeepDetail)
{
    // Left half flat 50, right half alternating 0 / 200 columns: the noise
    // level lies between the two areas' variances, so flat windows return
    // their mean (residual 0) and the textured ones keep most of x - mu.
    const Size size{40, 12};
    std::vector<float> src(static_cast<size_t>(size.width * size.height));
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            src[static_cast<size_t>(y * size.width + x)] = x < 20 ? 50.0f : (x % 2 == 0 ? 0.0f : 200.0f);
        }
    }
    IppWienerFilter filter;
    std::vector<float> dst(src.size());
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
    const int y = 6;
    EXPECT_EQ(dst[static_cast<size_t>(y * size.width + 8)], 0.0f);
    // Column 30 (value 0) in a window of columns 28..32: mean 80,
    // variance 9600, noise level from the reference.
    const Reference ref = DirectWienerResidual(src, size);
    ASSERT_GT(9600.0, ref.noise);
    const double gain = (9600.0 - ref.noise) / 9600.0;
    EXPECT_NEAR(dst[static_cast<size_t>(y * size.width + 30)], 0.0 - (80.0 + gain * (0.0 - 80.0)), 1e-3);
}

TEST(WienerFilter, RefusedSizes)
{
    struct Refused {
        std::string name;
        Size size;
        std::string messages;
    };
    const std::string prepareFail = "!!! ERROR !!! prepare filter buffer fail\n";
    const std::vector<Refused> cases = {
        {"zero width", {0, 8}, "!!! ERROR !!! illegal argument\n" + prepareFail},
        {"zero height", {8, 0}, "!!! ERROR !!! illegal argument\n" + prepareFail},
        // No whole 5 x 5 window: nothing to filter, refused without a message
        // of its own.
        {"4 wide", {4, 9}, prepareFail},
        {"4 high", {9, 4}, prepareFail},
        {"1x1", {1, 1}, prepareFail},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        WienerProbe filter;
        std::vector<float> src(81, 1.0f);
        std::vector<float> dst(81, -1.0f);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(filter.filter(src.data(), dst.data(), c.size));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == -1.0f; }))
            << "dst untouched";
        EXPECT_EQ(filter.copyBuffer().data(), nullptr);
    }
}

TEST(WienerFilter, BuffersAreKeptPerSize)
{
    WienerProbe filter;
    const Size size{24, 16};
    std::vector<float> src = test::TexturedImage(size, 3);
    std::vector<float> dst(src.size());
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
    const float* work = filter.workBuffer();
    EXPECT_EQ(filter.dstRoiSize(), (Size{20, 12}));
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
    EXPECT_EQ(filter.copyBuffer().allocCount(), 1u);
    EXPECT_EQ(filter.workBuffer(), work);

    ASSERT_TRUE(filter.filter(src.data(), dst.data(), {16, 24}));
    EXPECT_EQ(filter.copyBuffer().allocCount(), 2u);
    EXPECT_EQ(filter.dstRoiSize(), (Size{12, 20}));

    filter.freeBuffer();
    EXPECT_EQ(filter.copyBuffer().data(), nullptr);
    EXPECT_EQ(filter.workBuffer(), nullptr);
    EXPECT_EQ(filter.dstRoiSize(), (Size{0, 0}));
    // The copy buffer holds the estimate: source in the band, filtered inside.
    ASSERT_TRUE(filter.filter(src.data(), dst.data(), size));
    const float* estimate = filter.copyBuffer().data();
    for (size_t i = 0; i < src.size(); ++i) {
        ASSERT_FLOAT_EQ(estimate[i] + dst[i], src[i]) << i;
    }
}

}  // namespace
}  // namespace quor
