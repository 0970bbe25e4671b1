// Marking pictures of 9 to 16 bits: the same mark as the 8-bit path at the
// picture's own scale, the fast path against its plain reference, the range
// the results are kept to, and the frames that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "markwel/markwel.h"
#include "primitives/VectorOps.h"
#include "support/ConfigurationGuard.h"
#include "support/InstructionSets.h"

namespace quor {
namespace {

struct EmbedderDeleter {
    void operator()(IEmbedder* embedder) const { DestroyEmbedderImplement(embedder); }
};
using EmbedderPtr = std::unique_ptr<IEmbedder, EmbedderDeleter>;

EmbedderPtr Ready(EmbedMarkSymbol symbol)
{
    testing::internal::CaptureStderr();
    EmbedderPtr embedder(CreateEmbedderImplement(symbol));
    EXPECT_EQ(embedder->init(), 0);
    testing::internal::GetCapturedStderr();
    return embedder;
}

std::vector<uint8_t> Textured(int width, int height, int phase)
{
    std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Mostly mid-grey texture, with a few rows near both ends so
            // that saturation is met too.
            const int v =
                y % 23 == 0 ? (x & 1) * 255 : 40 + (x * 29 + y * 53 + ((x + phase) * y) % 17 * 9) % 170;
            plane[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
        }
    }
    return plane;
}

std::vector<uint16_t> Widened(const std::vector<uint8_t>& plane, int shift)
{
    std::vector<uint16_t> wide(plane.size());
    for (size_t i = 0; i < plane.size(); ++i) {
        wide[i] = static_cast<uint16_t>(plane[i] << shift);
    }
    return wide;
}

// A picture of `depth` bits marked through the high-bit-depth entry is the
// 8-bit picture marked through the 8-bit entry, at 2^(depth - 8) times the
// scale: the weights are the same, only the roundings differ, so a sample
// is at most half a scale step from the 8-bit result widened, wherever the
// 8-bit result did not saturate. 8-bit and wide frames alternate on one
// embedder, which must keep one schedule for both: every frame is marked
// and the frames go through sync, header and payload patterns.
TEST(HighBitDepthEmbedTest, MarksLikeTheEightBitPathAtEveryDepth)
{
    test::ConfigurationGuard guard;
    guard->frameCountBaseConf = {0, 1};
    constexpr int kW = 320;
    constexpr int kH = 180;
    for (const int depth : {9, 10, 12, 16}) {
        SCOPED_TRACE(testing::Message() << depth << " bits");
        const int shift = depth - 8;
        const int scale = 1 << shift;
        EmbedderPtr reference = Ready(MarkSymbol1);
        EmbedderPtr mixed = Ready(MarkSymbol1);
        for (int n = 0; n < 14; ++n) {
            SCOPED_TRACE(testing::Message() << "frame " << n);
            const std::vector<uint8_t> source = Textured(kW, kH, n);
            std::vector<uint8_t> narrow = source;
            EmbedFrame frame8{narrow.data(), kW, kH, 0, false};
            ASSERT_TRUE(reference->embed(&frame8));
            if (n % 2 == 1) {
                std::vector<uint8_t> other = source;
                EmbedFrame same8{other.data(), kW, kH, 0, false};
                ASSERT_TRUE(mixed->embed(&same8));
                ASSERT_EQ(other, narrow);
                continue;
            }
            const std::vector<uint16_t> wideSource = Widened(source, shift);
            std::vector<uint16_t> wide = wideSource;
            EmbedFrame16 frame16{wide.data(), kW, kH, depth, false, 0, false};
            ASSERT_TRUE(EmbedHighBitDepthFrame(mixed.get(), &frame16));

            int64_t change8 = 0;
            int64_t change16 = 0;
            int worst = 0;
            for (size_t i = 0; i < wide.size(); ++i) {
                ASSERT_LE(wide[i], (1 << depth) - 1);
                change8 += std::abs(narrow[i] - source[i]);
                change16 += std::abs(wide[i] - wideSource[i]);
                if (narrow[i] == source[i] && wide[i] == wideSource[i]) {
                    continue;
                }
                if (narrow[i] > 0 && narrow[i] < 255) {
                    worst = std::max(worst, std::abs(wide[i] - (narrow[i] << shift)));
                } else if (narrow[i] == 255) {
                    ASSERT_GE(wide[i], (255 << shift) - scale / 2) << i;
                } else {
                    ASSERT_LE(wide[i], scale / 2) << i;
                }
            }
            EXPECT_LE(worst, scale / 2);
            ASSERT_GT(change8, 1000);
            // The same mark in size: within a sample step per changed pixel.
            EXPECT_NEAR(static_cast<double>(change16) / scale, static_cast<double>(change8),
                        static_cast<double>(change8) * 0.05);
        }
    }
}

std::vector<uint16_t> WideTextured(int width, int height, int low, int high)
{
    std::vector<uint16_t> plane(static_cast<size_t>(width) * height);
    const int span = high - low;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Hard edges between both ends of the range and a fine
            // texture in between.
            const int band = (x / 16 + y / 12) % 3;
            const int v = band == 0 ? low : band == 1 ? high : low + (x * 37 + y * 91) % (span + 1);
            plane[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(v);
        }
    }
    return plane;
}

std::unique_ptr<ImageOp> NewImageOp()
{
    testing::internal::CaptureStderr();
    std::unique_ptr<ImageOp> op(ImageOpBuilder::getInstance()->newInstance(ImageOpIpp));
    testing::internal::GetCapturedStderr();
    return op;
}

// The in-place path gives the samples of the plain one (the region copied
// to float at 8-bit scale, addNoise, scaled back, rounded and clamped), for
// full and video ranges, on a region that does not start at the plane's
// origin; and the results never leave the range asked for, while both
// ends are reached.
TEST(HighBitDepthEmbedTest, FastPathMatchesItsReferenceAndKeepsTheRange)
{
    test::ConfigurationGuard guard;
    struct Case {
        int depth;
        bool limited;
    };
    constexpr Size kPlane{200, 120};
    constexpr Rectangle kRoi{17, 9, 150, 96};
    std::vector<float> pattern(static_cast<size_t>(kRoi.width) * kRoi.height);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<float>(static_cast<int>((i * 2654435761u) % 2001) - 1000) / 250.0f;
    }
    for (const Case c : {Case{10, false}, Case{10, true}, Case{12, true}, Case{9, false}, Case{16, false}}) {
        SCOPED_TRACE(testing::Message()
                     << c.depth << " bits, " << (c.limited ? "video" : "full") << " range");
        const int s = 1 << (c.depth - 8);
        const int low = c.limited ? 16 * s : 0;
        const int high = c.limited ? 235 * s : (1 << c.depth) - 1;
        // Samples outside the video range too: they are brought into it
        // where marked, and left alone elsewhere.
        const std::vector<uint16_t> source =
            WideTextured(kPlane.width, kPlane.height, c.limited ? 4 * s : 0, c.limited ? 250 * s : high);
        std::vector<uint16_t> fast = source;
        std::vector<uint16_t> plain = source;
        std::unique_ptr<ImageOp> op = NewImageOp();
        ASSERT_TRUE(
            op->imprintRegionHighBitDepth(fast.data(), kPlane, kRoi, pattern.data(), c.depth, low, high));
        ASSERT_TRUE(op->ImageOp::imprintRegionHighBitDepth(plain.data(), kPlane, kRoi, pattern.data(),
                                                           c.depth, low, high));
        ASSERT_EQ(fast, plain);
        int atLow = 0;
        int atHigh = 0;
        int changed = 0;
        for (int y = 0; y < kPlane.height; ++y) {
            for (int x = 0; x < kPlane.width; ++x) {
                const size_t i = static_cast<size_t>(y) * kPlane.width + x;
                const bool inside =
                    x >= kRoi.x && x < kRoi.x + kRoi.width && y >= kRoi.y && y < kRoi.y + kRoi.height;
                if (!inside) {
                    ASSERT_EQ(fast[i], source[i]) << x << "," << y;
                    continue;
                }
                ASSERT_GE(fast[i], low) << x << "," << y;
                ASSERT_LE(fast[i], high) << x << "," << y;
                atLow += fast[i] == low;
                atHigh += fast[i] == high;
                changed += fast[i] != source[i];
            }
        }
        EXPECT_GT(atLow, 0);
        EXPECT_GT(atHigh, 0);
        EXPECT_GT(changed, kRoi.width * kRoi.height / 4);
    }
}

// The conversion back to words, per instruction set, against its one-at-a-
// time reference: specials (NaN, infinities, halves, the bounds and just
// beside them) and lengths around the vector width, for full and video
// ranges.
TEST(HighBitDepthEmbedTest, WordConversionMatchesItsReference)
{
    struct Range {
        int low;
        int high;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Range r : {Range{0, 1023}, Range{64, 940}, Range{256, 3760}, Range{0, 65535}, Range{7, 7}}) {
        SCOPED_TRACE(testing::Message() << r.low << " .. " << r.high);
        const float low = static_cast<float>(r.low);
        const float high = static_cast<float>(r.high);
        std::vector<float> src = {nan,         -nan,        inf,         -inf,        0.0f,       -0.0f,
                                  low,         low - 0.5f,  low + 0.5f,  low - 0.4f,  low + 1.5f, high,
                                  high + 0.5f, high - 0.5f, high - 1.5f, high + 1.0f, 70000.0f,   -3.0f};
        for (int i = 0; i < 300; ++i) {
            src.push_back(low - 20.0f + static_cast<float>(i) * (high - low + 40.0f) / 299.0f +
                          0.25f * (i % 4));
        }
        for (const int n : {0, 1, 15, 16, 17, 31, 32, 33, static_cast<int>(src.size())}) {
            std::vector<uint16_t> expected(static_cast<size_t>(n));
            prim::convert32f16uReference(src.data(), expected.data(), n, r.low, r.high);
            ForEachInstructionSet([&] {
                std::vector<uint16_t> out(static_cast<size_t>(n), 0xBEEF);
                prim::convert32f16u(src.data(), out.data(), n, r.low, r.high);
                ASSERT_EQ(out, expected) << "length " << n;
            });
        }
        // NaN gives the floor, halves go to even.
        uint16_t words[3];
        const float probe[3] = {nan, low + 2.5f, low + 3.5f};
        prim::convert32f16uReference(probe, words, 3, r.low, r.high);
        EXPECT_EQ(words[0], r.low);
        if (r.high - r.low > 4) {
            EXPECT_EQ(words[1], r.low + 2);
            EXPECT_EQ(words[2], r.low + 4);
        }
    }
}

// What cannot be marked is refused and left as it was.
TEST(HighBitDepthEmbedTest, RefusedFramesAreLeftUntouched)
{
    test::ConfigurationGuard guard;
    guard->frameCountBaseConf = {0, 1};
    EmbedderPtr embedder = Ready(MarkSymbol0);
    constexpr int kW = 64;
    constexpr int kH = 48;
    const std::vector<uint16_t> source = Widened(Textured(kW, kH, 0), 2);
    struct Case {
        const char* what;
        int depth;
        int width;
        bool nullData;
    };
    for (const Case c :
         {Case{"8 bits", 8, kW, false}, Case{"17 bits", 17, kW, false}, Case{"0 bits", 0, kW, false},
          Case{"no plane", 10, kW, true}, Case{"no width", 10, 0, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> plane = source;
        EmbedFrame16 frame{c.nullData ? nullptr : plane.data(), c.width, kH, c.depth, false, 0, false};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(EmbedHighBitDepthFrame(embedder.get(), &frame));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid frame"), std::string::npos);
        EXPECT_EQ(plane, source);
    }
    std::vector<uint16_t> plane = source;
    EmbedFrame16 frame{plane.data(), kW, kH, 10, false, 0, false};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EmbedHighBitDepthFrame(nullptr, &frame));
    EXPECT_FALSE(EmbedHighBitDepthFrame(embedder.get(), nullptr));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plane, source);
    // The refusals did not move the schedule: the first frame marked is
    // the first entry's, as on a fresh embedder.
    EmbedderPtr fresh = Ready(MarkSymbol0);
    std::vector<uint16_t> expected = source;
    EmbedFrame16 first{expected.data(), kW, kH, 10, false, 0, false};
    ASSERT_TRUE(EmbedHighBitDepthFrame(fresh.get(), &first));
    ASSERT_TRUE(EmbedHighBitDepthFrame(embedder.get(), &frame));
    EXPECT_EQ(plane, expected);
    EXPECT_NE(plane, source);
}

}  // namespace
}  // namespace quor
