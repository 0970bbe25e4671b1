// Normalised cross-correlation: the transform path against the direct form,
// peaks of shifted copies, the statistics of the surface, the raw copy, the
// kept template and the refused sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "markwel/CorrResult.h"
#include "markwel/IppCorrelation.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

struct DirectSurface {
    std::vector<float> values;
    std::vector<bool> emptyWindow;
};

// Direct form: the template's centre (w / 2, h / 2) on each data pixel,
// outside data pixels 0, no means removed; 0 where the window holds no
// energy.
DirectSurface DirectCorrNorm(const std::vector<float>& t, const std::vector<float>& x, const Size& size)
{
    const int w = size.width;
    const int h = size.height;
    double tt = 0.0;
    for (const float v : t) {
        tt += static_cast<double>(v) * v;
    }
    DirectSurface out{std::vector<float>(x.size()), std::vector<bool>(x.size())};
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            double sum = 0.0;
            double energy = 0.0;
            for (int j = 0; j < h; ++j) {
                for (int i = 0; i < w; ++i) {
                    const int y = r + j - h / 2;
                    const int xx = c + i - w / 2;
                    if (y < 0 || y >= h || xx < 0 || xx >= w) {
                        continue;
                    }
                    const double xv = x[static_cast<size_t>(y * w + xx)];
                    sum += t[static_cast<size_t>(j * w + i)] * xv;
                    energy += xv * xv;
                }
            }
            const size_t k = static_cast<size_t>(r * w + c);
            out.emptyWindow[k] = energy == 0.0 || tt == 0.0;
            out.values[k] = out.emptyWindow[k] ? 0.0f : static_cast<float>(sum / std::sqrt(tt * energy));
        }
    }
    return out;
}

class CorrelationProbe : public IppCorrelation {
public:
    int32_t bufferSize() const { return m_bufferSize; }
    const Size& preparedSize() const { return m_preparedSize; }
};

TEST(Correlation, MatchesDirectReference)
{
    struct Row {
        std::string name;
        Size size;
        bool sparse;  // data zero but for a few pixels: windows without energy
    };
    const std::vector<Row> rows = {
        {"1x1", {1, 1}, false},         {"2x2", {2, 2}, false},     {"3x1", {3, 1}, false},
        {"1x3", {1, 3}, false},         {"3x3", {3, 3}, false},     {"5x4", {5, 4}, false},
        {"8x8", {8, 8}, false},         {"9x7", {9, 7}, false},     {"16x16", {16, 16}, false},
        {"17x15", {17, 15}, false},     {"24x10", {24, 10}, false}, {"sparse 12x9", {12, 9}, true},
        {"sparse 7x16", {7, 16}, true},
    };
    uint32_t seed = 21;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> t = test::RandomImage(row.size, seed++, -1.0f, 1.0f);
        std::vector<float> x = test::RandomImage(row.size, seed++, -3.0f, 3.0f);
        if (row.sparse) {
            const size_t keep = x.size() - 1;  // only the bottom-right pixel
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] = i == keep ? 2.5f : 0.0f;
            }
        }
        const DirectSurface ref = DirectCorrNorm(t, x, row.size);
        IppCorrelation corr;
        CorrResult result;
        result.copyRawBuffer = true;
        ASSERT_TRUE(corr.calc(t.data(), x.data(), row.size, result));
        const float* surface = corr.surface().data();
        for (size_t i = 0; i < x.size(); ++i) {
            if (ref.emptyWindow[i]) {
                ASSERT_EQ(surface[i], 0.0f) << "no data under the template at " << i;
            } else {
                // |rho| <= 1; single-precision transforms of these lengths
                // keep R to about 1e-6 of sqrt(Rtt * Rxx).
                ASSERT_NEAR(surface[i], ref.values[i], 2e-5) << i;
            }
        }
    }
}

TEST(Correlation, ShiftedCopyPeaksAtTheShift)
{
    // data(y, x) = t(y - dy, x - dx): the peak (value 1 where the whole
    // copy is inside) sits at the centre plus the shift.
    const Size size{48, 36};
    const std::vector<float> t = test::RandomImage(size, 7, -1.0f, 1.0f);
    struct Shift {
        int dx;
        int dy;
    };
    for (const Shift s : {Shift{0, 0}, Shift{3, -2}, Shift{-5, 4}, Shift{7, 7}}) {
        std::vector<float> x(t.size(), 0.0f);
        for (int y = 0; y < size.height; ++y) {
            for (int xx = 0; xx < size.width; ++xx) {
                const int sy = y - s.dy;
                const int sx = xx - s.dx;
                if (sy >= 0 && sy < size.height && sx >= 0 && sx < size.width) {
                    x[static_cast<size_t>(y * size.width + xx)] =
                        t[static_cast<size_t>(sy * size.width + sx)];
                }
            }
        }
        IppCorrelation corr;
        CorrResult result;
        ASSERT_TRUE(corr.calc(t.data(), x.data(), size, result));
        const int expected = (size.height / 2 + s.dy) * size.width + size.width / 2 + s.dx;
        EXPECT_EQ(result.maxIndex, expected) << s.dx << "," << s.dy;
        // The copy loses the rows and columns shifted out, so the peak is the
        // remaining energy share of the template, not 1, unless unshifted.
        if (s.dx == 0 && s.dy == 0) {
            EXPECT_NEAR(result.maxValue, 1.0f, 1e-5);
        }
        EXPECT_GT(result.maxValue, result.threshold);
    }
}

TEST(Correlation, ThresholdIsMeanPlusFactorTimesDeviation)
{
    const float factor = 4.666905f;
    uint32_t bits = 0;
    std::memcpy(&bits, &factor, sizeof bits);
    EXPECT_EQ(bits, 0x40955749u);

    const Size size{30, 22};
    const std::vector<float> t = test::RandomImage(size, 31, -1.0f, 1.0f);
    const std::vector<float> x = test::RandomImage(size, 32, -1.0f, 1.0f);
    IppCorrelation corr;
    CorrResult result;
    result.copyRawBuffer = true;
    ASSERT_TRUE(corr.calc(t.data(), x.data(), size, result));
    const float* s = result.rawBuffer.data();
    const size_t n = static_cast<size_t>(size.width * size.height);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += s[i];
    }
    const double mean = sum / static_cast<double>(n);
    double spread = 0.0;
    for (size_t i = 0; i < n; ++i) {
        spread += (s[i] - mean) * (s[i] - mean);
    }
    const float deviation = static_cast<float>(std::sqrt(spread / static_cast<double>(n - 1)));
    // Same statistics, same single-precision finish: equal to the last bit
    // but for the order of summation (a few ulps).
    EXPECT_NEAR(result.threshold, static_cast<float>(mean) + factor * deviation, 1e-6);
    const float* maxAt = std::max_element(s, s + n);  // first of equal maxima
    EXPECT_EQ(result.maxValue, *maxAt);
    EXPECT_EQ(result.maxIndex, static_cast<int32_t>(maxAt - s));
}

TEST(Correlation, EqualSurfaceValues)
{
    // Zero data: every window is empty, the surface is all 0; so are the
    // mean and spread, the threshold is that value and the first index wins.
    // A 1 x 1 image has a single value and no spread.
    struct Row {
        std::string name;
        Size size;
        float data;
        float expected;
    };
    for (const Row& row : {Row{"zeros", {9, 6}, 0.0f, 0.0f}, Row{"1x1", {1, 1}, -2.0f, -1.0f}}) {
        SCOPED_TRACE(row.name);
        const size_t n = static_cast<size_t>(row.size.width * row.size.height);
        const std::vector<float> t(n, 0.5f);
        const std::vector<float> x(n, row.data);
        IppCorrelation corr;
        CorrResult result;
        result.maxIndex = 77;
        ASSERT_TRUE(corr.calc(t.data(), x.data(), row.size, result));
        EXPECT_EQ(result.maxValue, row.expected);
        EXPECT_EQ(result.threshold, row.expected);
        EXPECT_EQ(result.maxIndex, 0);
    }
}

TEST(Correlation, RawBufferOnlyWhenAsked)
{
    const Size size{10, 8};
    const std::vector<float> t = test::RandomImage(size, 41, -1.0f, 1.0f);
    const std::vector<float> x = test::RandomImage(size, 42, -1.0f, 1.0f);
    IppCorrelation corr;
    CorrResult result;
    ASSERT_TRUE(result.rawBuffer.prepare({3, 3}));
    result.rawBuffer.data()[0] = 5.0f;
    ASSERT_TRUE(corr.calc(t.data(), x.data(), size, result));
    EXPECT_EQ(result.rawBuffer.size(), (Size{3, 3}));
    EXPECT_EQ(result.rawBuffer.data()[0], 5.0f);

    result.copyRawBuffer = true;
    ASSERT_TRUE(corr.calc(t.data(), x.data(), size, result));
    ASSERT_EQ(result.rawBuffer.size(), size);
    EXPECT_EQ(std::memcmp(result.rawBuffer.data(), corr.surface().data(), sizeof(float) * 80), 0);
}

TEST(Correlation, TemplateChangesAreSeen)
{
    // The transformed template is kept while its values stay: a new
    // template, or new values behind the same pointer, must not reuse it.
    const Size size{14, 11};
    std::vector<float> t = test::RandomImage(size, 51, -1.0f, 1.0f);
    const std::vector<float> other = test::RandomImage(size, 52, -1.0f, 1.0f);
    const std::vector<float> x = test::RandomImage(size, 53, -1.0f, 1.0f);
    IppCorrelation kept;
    CorrResult result;
    ASSERT_TRUE(kept.calc(t.data(), x.data(), size, result));
    const std::vector<float> first(kept.surface().data(), kept.surface().data() + t.size());
    ASSERT_TRUE(kept.calc(other.data(), x.data(), size, result));
    const std::vector<float> expected = DirectCorrNorm(other, x, size).values;
    for (size_t i = 0; i < t.size(); ++i) {
        ASSERT_NEAR(kept.surface().data()[i], expected[i], 2e-5) << i;  // as in MatchesDirectReference
    }
    std::copy(other.begin(), other.end(), t.begin());
    t[0] += 0.25f;
    ASSERT_TRUE(kept.calc(t.data(), x.data(), size, result));
    const std::vector<float> kept3(kept.surface().data(), kept.surface().data() + t.size());

    IppCorrelation fresh;
    ASSERT_TRUE(fresh.calc(t.data(), x.data(), size, result));
    const std::vector<float> fresh3(fresh.surface().data(), fresh.surface().data() + t.size());
    EXPECT_EQ(kept3, fresh3);
    EXPECT_NE(kept3, first);
}

TEST(Correlation, BuffersAreKeptPerSize)
{
    CorrelationProbe corr;
    const Size size{18, 12};
    const std::vector<float> t = test::RandomImage(size, 61, -1.0f, 1.0f);
    const std::vector<float> x = test::RandomImage(size, 62, -1.0f, 1.0f);
    CorrResult result;
    ASSERT_TRUE(corr.calc(t.data(), x.data(), size, result));
    EXPECT_GT(corr.bufferSize(), 0);
    ASSERT_TRUE(corr.calc(t.data(), x.data(), size, result));
    EXPECT_EQ(corr.surface().allocCount(), 1u);
    ASSERT_TRUE(corr.calc(t.data(), x.data(), {12, 18}, result));
    EXPECT_EQ(corr.surface().allocCount(), 2u);
    corr.freeBuffer();
    EXPECT_EQ(corr.bufferSize(), 0);
    EXPECT_EQ(corr.preparedSize(), (Size{0, 0}));
    EXPECT_EQ(corr.surface().data(), nullptr);
}

TEST(Correlation, RefusedSizeLeavesTheResult)
{
    for (const Size size : {Size{0, 5}, Size{5, 0}}) {
        CorrelationProbe corr;
        const std::vector<float> t(25, 1.0f);
        CorrResult result;
        result.maxValue = 3.0f;
        result.threshold = 4.0f;
        result.maxIndex = 5;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(corr.calc(t.data(), t.data(), size, result));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! ImageBuffer::illegal parameter\n"
                  "!!! ERROR !!! alloc fold result buffer fail\n"
                  "!!! ERROR !!! alloc fold result buffer fail\n");
        EXPECT_EQ(result.maxValue, 3.0f);
        EXPECT_EQ(result.threshold, 4.0f);
        EXPECT_EQ(result.maxIndex, 5);
        EXPECT_EQ(corr.bufferSize(), 0);
    }
}

}  // namespace
}  // namespace quor
