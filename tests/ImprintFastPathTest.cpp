// IppImageOp::imprintRegion against the float-window path (byteToFloat,
// addNoise, floatToByte through the ImageOp interface), to the byte; the
// resampler on byte sources and images against float ones; and 16-bit
// samples through the same generic weighting path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "markwel/ImageOp.h"
#include "markwel/IppImageOp.h"
#include "markwel/IppNVF.h"
#include "markwel/Messages.h"
#include "primitives/Dispatch.h"
#include "primitives/ResamplePlan.h"
#include "primitives/VectorOps.h"
#include "support/ConfigurationGuard.h"
#include "support/DetectImages.h"
#include "support/InstructionSets.h"

namespace quor {
namespace {

// Every comparison is exact: the byte path promises the float path's bytes
// and the float path's floats.

enum class Content { Textured, Flat0, Flat255, Flat128, Near0, Near255 };

// One row drives the exact region test and the 16-bit test. The pattern is drawn from
// -patternAmplitude to patternAmplitude, and the 16-bit test multiplies that range by four.
// PlaneBytes reads just plane and content, so rows built only to get bytes can put anything in the
// other fields.
struct ImprintCase {
    const char* name;
    Size plane;
    Rectangle roi;
    Content content;
    bool adaptive;
    float patternAmplitude;
    // Whether any byte changes: in the smallest regions the zeroed outer
    // band of the half-size weights covers everything.
    bool marks;
};

// Each roi must lie inside its plane, since ImprintThroughFloats does no bounds check of its own.
// Several rows end exactly on an edge: in the 190 wide plane, 9 + 181 = 190. The marks column is
// compared with the real outcome for each row, so a change of size, content or amplitude may need
// a new value there.
const std::vector<ImprintCase> kCases = {
    {"2x2 at origin", {4, 3}, {0, 0, 2, 2}, Content::Textured, true, 3.0f, false},
    {"2x2 in the far corner, fixed", {5, 5}, {3, 3, 2, 2}, Content::Near255, false, 8.0f, false},
    {"6x6 inside", {10, 9}, {2, 1, 6, 6}, Content::Textured, false, 3.0f, true},
    {"6x6 flat 0", {6, 6}, {0, 0, 6, 6}, Content::Flat0, true, 4.0f, false},
    {"7x5 odd, near 0", {13, 8}, {5, 2, 7, 5}, Content::Near0, true, 8.0f, false},
    {"7x5 odd, flat 255, fixed", {7, 5}, {0, 0, 7, 5}, Content::Flat255, false, 4.0f, false},
    {"181x123 textured", {200, 130}, {9, 4, 181, 123}, Content::Textured, true, 3.0f, true},
    {"181x123 flat 128, fixed", {181, 140}, {0, 17, 181, 123}, Content::Flat128, false, 3.0f, true},
    {"181x123 near 255", {190, 123}, {9, 0, 181, 123}, Content::Near255, true, 8.0f, true},
    {"720x720 textured", {760, 730}, {31, 7, 720, 720}, Content::Textured, true, 3.0f, true},
    {"720x720 near 0, fixed", {720, 720}, {0, 0, 720, 720}, Content::Near0, false, 8.0f, true},
};

// The seeds are constants, so the same plane size and content give the same bytes on every call.
// The tests rely on this when they build a plane again instead of sharing it.
std::vector<uint8_t> PlaneBytes(const ImprintCase& c)
{
    const size_t n = static_cast<size_t>(c.plane.width) * static_cast<size_t>(c.plane.height);
    std::vector<float> values;
    switch (c.content) {
        case Content::Textured:
            values = test::TexturedImage(c.plane, 11);
            break;
        case Content::Flat0:
            values.assign(n, 0.0f);
            break;
        case Content::Flat255:
            values.assign(n, 255.0f);
            break;
        case Content::Flat128:
            values.assign(n, 128.0f);
            break;
        case Content::Near0:
            values = test::RandomImage(c.plane, 12, 0.0f, 4.0f);
            break;
        case Content::Near255:
            values = test::RandomImage(c.plane, 13, 251.0f, 256.0f);
            break;
    }
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        // Flooring maps the Near255 range of 251 to 256 onto whole bytes, and the clamp turns a
        // value of 256 into 255. It has to come before the cast, because converting a float that
        // does not fit the byte type is undefined in C++.
        bytes[i] = static_cast<uint8_t>(std::clamp(std::floor(values[i]), 0.0f, 255.0f));
    }
    return bytes;
}

// The float-window path, row by row through the interface.
bool ImprintThroughFloats(ImageOp& op, std::vector<uint8_t>& plane, const Size& planeSize,
                          const Rectangle& roi, std::vector<float> pattern)
{
    // The window is packed, with roi.width floats per row, while the plane's rows are
    // planeSize.width bytes apart. The two steps must not be mixed in the loops below.
    const Size size{roi.width, roi.height};
    std::vector<float> window(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    // First byte of the region. For the region at (5, 2) in a plane 13 wide this is 2 * 13 + 5 =
    // 31. The cast makes the product be formed in ptrdiff_t rather than int.
    uint8_t* start = plane.data() + static_cast<ptrdiff_t>(roi.y) * planeSize.width + roi.x;
    // Rows are converted one at a time because the plane has bytes outside the region between the
    // end of one row and the start of the next, and those must stay out of the window.
    for (int y = 0; y < size.height; ++y) {
        op.byteToFloat(start + static_cast<ptrdiff_t>(y) * planeSize.width,
                       window.data() + static_cast<ptrdiff_t>(y) * size.width, size.width);
    }
    // The result is held back so that the window is written to the plane on failure as well. A
    // refused region therefore keeps its bytes only if addNoise left the floats alone and the
    // conversion there and back is exact.
    const bool ok = op.addNoise(window.data(), pattern.data(), size);
    for (int y = 0; y < size.height; ++y) {
        op.floatToByte(window.data() + static_cast<ptrdiff_t>(y) * size.width,
                       start + static_cast<ptrdiff_t>(y) * planeSize.width, size.width);
    }
    return ok;
}

// Three routes start from equal copies of one plane and must end in equal planes: the float
// window, the byte region call on a fresh object, and the base class version of that call. Whole
// planes are compared, so a write outside the region fails as well.
TEST(ImprintFastPath, RegionBytesEqualTheFloatWindowPath)
{
    test::ConfigurationGuard conf;
    for (const ImprintCase& c : kCases) {
        SCOPED_TRACE(c.name);
        conf->adaptiveStrength = c.adaptive;
        const std::vector<uint8_t> original = PlaneBytes(c);
        const Size roiSize{c.roi.width, c.roi.height};
        const std::vector<float> pattern =
            test::RandomImage(roiSize, 14, -c.patternAmplitude, c.patternAmplitude);
        // Original bytes and pattern are made outside the lambda, so each instruction set starts
        // from the same input. An ASSERT that fails in here returns from the lambda only, not from
        // the test.
        ForEachInstructionSet([&] {
            IppImageOp referenceOp;
            std::vector<uint8_t> expected = original;
            ASSERT_TRUE(ImprintThroughFloats(referenceOp, expected, c.plane, c.roi, pattern));
            EXPECT_EQ(expected != original, c.marks);
            IppImageOp op;
            // Twice: the second frame runs on the kept buffers and plans.
            for (int frame = 0; frame < 2; ++frame) {
                // The call writes in place, so each frame needs a fresh copy. Imprinting the first
                // frame's output again would add the pattern twice and could not match expected.
                std::vector<uint8_t> plane = original;
                ASSERT_TRUE(op.imprintRegion(plane.data(), c.plane, c.roi, pattern.data()));
                EXPECT_EQ(plane, expected) << "frame " << frame;
            }
            // The interface's own generic path gives the same bytes.
            std::vector<uint8_t> generic = original;
            // Naming the base class in the call turns off virtual dispatch: the body of
            // ImageOp::imprintRegion runs although the object is an IppImageOp. An ordinary call
            // would run the override once more and compare it with itself.
            ASSERT_TRUE(referenceOp.ImageOp::imprintRegion(generic.data(), c.plane, c.roi, pattern.data()));
            EXPECT_EQ(generic, expected);
            // The context is sized by the region, not by the plane, and one allocation must have
            // served both frames. That count holds because op is created anew for each instruction
            // set.
            EXPECT_EQ(op.nvfContext().size(), roiSize);
            EXPECT_EQ(op.nvfContext().allocCount(), 1u);
        });
    }
}

TEST(ImprintFastPath, RefusedRegionsLeaveTheBytesAndPrintTheSameMessages)
{
    struct Refusal {
        const char* name;
        Size plane;
        Rectangle roi;
    };
    // Too small for the half-size analysis, or empty: addNoise's messages.
    const std::vector<Refusal> refusals = {
        {"1 wide", {6, 6}, {2, 0, 1, 5}},
        {"1 high", {6, 6}, {0, 3, 5, 1}},
        {"empty", {6, 6}, {1, 1, 0, 0}},
    };
    // 36 floats cover a whole 6x6 plane, more than the regions used below need, so one pattern
    // serves them all.
    const std::vector<float> pattern(36, 2.0f);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const ImprintCase c{r.name, r.plane, r.roi, Content::Textured, true, 3.0f, false};
        const std::vector<uint8_t> original = PlaneBytes(c);

        // The float path runs first to record its messages, then the byte path has to print
        // exactly the same text. Each capture is read before the next one starts, since googletest
        // allows a single stderr capture at a time.
        IppImageOp referenceOp;
        std::vector<uint8_t> expected = original;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ImprintThroughFloats(referenceOp, expected, r.plane, r.roi, pattern));
        const std::string expectedMessages = testing::internal::GetCapturedStderr();

        IppImageOp op;
        std::vector<uint8_t> plane = original;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(op.imprintRegion(plane.data(), r.plane, r.roi, pattern.data()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expectedMessages);
        // Two silent paths would also compare equal, so the text must be shown to hold something.
        EXPECT_FALSE(expectedMessages.empty());
        EXPECT_EQ(plane, original);
        EXPECT_EQ(expected, original);
    }

    // A region reaching outside the plane is refused before anything is read.
    IppImageOp op;
    // The region spans x = 3 to 6 in a plane 6 wide, one column too many, while its rows 3 and 4
    // fit. Its last byte would be at 4 * 6 + 6 = 30, still inside the 36 bytes, so a missed check
    // would wrap into the next row without leaving the buffer. The message and the bytes have to
    // show the refusal.
    std::vector<uint8_t> plane(36, 7);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(op.imprintRegion(plane.data(), {6, 6}, {3, 3, 4, 2}, pattern.data()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(kErrorMarker), std::string::npos);
    EXPECT_EQ(plane, std::vector<uint8_t>(36, 7));
}

TEST(ImprintFastPath, ResamplerByteEntryPointsMatchTheFloatOnes)
{
    // Halving and doubling plans, odd sizes included, on a plane with a
    // row step wider than the picture (bytes outside it must not be used).
    struct Pair {
        Size src;
        Size dst;
    };
    // Halving rounds odd sizes down (7x5 to 3x2), and doubling goes to 2n or 2n + 1 (8x4 to 17x9,
    // 1x1 to 2x2), so the plans are tried with both parities.
    const std::vector<Pair> pairs = {{{2, 2}, {1, 1}},     {{7, 5}, {3, 2}},    {{17, 9}, {8, 4}},
                                     {{3, 2}, {7, 5}},     {{8, 4}, {17, 9}},   {{1, 1}, {2, 2}},
                                     {{33, 16}, {66, 32}}, {{64, 36}, {32, 18}}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::to_string(p.src.width) + "x" + std::to_string(p.src.height) + " -> " +
                     std::to_string(p.dst.width) + "x" + std::to_string(p.dst.height));
        ForEachInstructionSet([&] {
            // run() on the bytes against convert8u32f + run() on floats.
            const int step = p.src.width + 3;
            // The picture is only p.src.width wide, but the plane is made step wide, which puts
            // three textured bytes after each row. Using them by mistake would mix real values
            // into the result.
            const ImprintCase c{"", {step, p.src.height}, {0, 0, 1, 1}, Content::Textured, true, 0.0f, false};
            const std::vector<uint8_t> bytes = PlaneBytes(c);
            std::vector<float> floats(bytes.size());
            // The padding is converted too, so bytes and floats have the same layout and one step,
            // counted in elements, fits both calls.
            prim::convert8u32f(bytes.data(), floats.data(), static_cast<int>(bytes.size()));
            prim::ResamplePlan plan(ippLinear, p.src.width, p.src.height, p.dst.width, p.dst.height, 0.0, 0.5,
                                    3);
            const size_t dstCount = static_cast<size_t>(p.dst.width) * static_cast<size_t>(p.dst.height);
            // The two outputs start from different fill values, -1 here and -2 below. An element
            // that neither run writes then differs and fails the comparison instead of passing
            // unnoticed.
            std::vector<float> expected(dstCount, -1.0f);
            plan.run(floats.data(), step, expected.data(), p.dst.width);
            std::vector<float> got(dstCount, -2.0f);
            plan.run(bytes.data(), step, got.data(), p.dst.width);
            EXPECT_EQ(got, expected);

            // runMultiplyAdd on bytes against convert8u32f + runMultiplyAdd +
            // convert32f8u, with weights and factors that saturate.
            const int imageStep = p.dst.width + 2;
            const ImprintCase d{"",   {imageStep, p.dst.height}, {0, 0, 1, 1}, Content::Near255, true, 0.0f,
                                false};
            const std::vector<uint8_t> image = PlaneBytes(d);
            // A weight of 3.4 times a factor of 4 is 13.6, which takes even the lowest image byte,
            // 251, past 255. That is how the upper limit is reached.
            const std::vector<float> weights = test::RandomImage(p.src, 15, 0.0f, 3.4f);
            const std::vector<float> factor = test::RandomImage(p.dst, 16, -4.0f, 4.0f);
            // Starting as a copy of image keeps the two extra bytes of each row in the comparison,
            // so a byte run that writes past p.dst.width is caught.
            std::vector<uint8_t> expectedImage = image;
            std::vector<float> imageFloats(dstCount);
            for (int y = 0; y < p.dst.height; ++y) {
                prim::convert8u32f(image.data() + static_cast<ptrdiff_t>(y) * imageStep,
                                   imageFloats.data() + static_cast<ptrdiff_t>(y) * p.dst.width, p.dst.width);
            }
            // The product is added into imageFloats in place, and rounding to bytes happens only
            // afterwards. The byte overload below has to do all of this within one call.
            plan.runMultiplyAdd(weights.data(), p.src.width, factor.data(), p.dst.width, imageFloats.data(),
                                p.dst.width);
            for (int y = 0; y < p.dst.height; ++y) {
                prim::convert32f8u(imageFloats.data() + static_cast<ptrdiff_t>(y) * p.dst.width,
                                   expectedImage.data() + static_cast<ptrdiff_t>(y) * imageStep, p.dst.width);
            }
            std::vector<uint8_t> gotImage = image;
            plan.runMultiplyAdd(weights.data(), p.src.width, factor.data(), p.dst.width, gotImage.data(),
                                imageStep);
            EXPECT_EQ(gotImage, expectedImage);
        });
    }
}

TEST(ImprintFastPath, SixteenBitSamplesTakeTheSamePath)
{
    // Words holding bytes must give the byte path's half-size weights and,
    // saturated at 255, its bytes; with 10-bit values the words saturate at
    // 1023 and 0 and otherwise equal the float steps of calcReference.
    test::ConfigurationGuard conf;
    for (const ImprintCase& c : kCases) {
        // Leaves out the two 720x720 rows; the widest region that remains is 181.
        if (c.roi.width > 200) {
            continue;
        }
        SCOPED_TRACE(c.name);
        conf->adaptiveStrength = c.adaptive;
        const Size size{c.roi.width, c.roi.height};
        const int step = c.plane.width;
        const ptrdiff_t offset = static_cast<ptrdiff_t>(c.roi.y) * step + c.roi.x;
        const std::vector<uint8_t> bytes = PlaneBytes(c);
        // Four times the byte amplitude suits samples that are about four times as large: an
        // amplitude of 3 becomes -12 to 12. The same pattern also serves the byte comparison.
        const std::vector<float> pattern =
            test::RandomImage(size, 14, -4.0f * c.patternAmplitude, 4.0f * c.patternAmplitude);
        std::vector<uint16_t> tenBit(bytes.size());
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Spreads 0 .. 255 over the full 0 .. 1023 by repeating the top two bits at the
            // bottom: 255 gives 1020 + 3 = 1023, 128 gives 512 + 2 = 514, and 0 stays 0.
            tenBit[i] = static_cast<uint16_t>(bytes[i] * 4 + bytes[i] / 64);
        }
        ForEachInstructionSet([&] {
            IppNVF byteNvf;
            IppNVF wordNvf;
            std::vector<uint8_t> expected = bytes;
            std::vector<uint16_t> words(bytes.begin(), bytes.end());
            // halfWeights reads the region and leaves its result in the object, and
            // addWeightedPattern on the same object is given no weights. The order is therefore
            // fixed: weights first, while the samples are still unmarked, then the pattern.
            const bool ok = byteNvf.halfWeights(expected.data() + offset, step, size, conf->nvfScale,
                                                conf->maxStrength, conf->minStrength);
            ASSERT_EQ(wordNvf.halfWeights(words.data() + offset, step, size, conf->nvfScale,
                                          conf->maxStrength, conf->minStrength),
                      ok);
            if (!ok) {
                return;
            }
            const Size half = byteNvf.halfBuffer().size();
            const size_t halfCount = static_cast<size_t>(half.width) * static_cast<size_t>(half.height);
            // A comparison of the raw bits, stricter than comparing floats: 0.0 and -0.0 would
            // count as different.
            EXPECT_EQ(std::memcmp(byteNvf.halfBuffer().data(), wordNvf.halfBuffer().data(),
                                  halfCount * sizeof(float)),
                      0);
            byteNvf.addWeightedPattern(expected.data() + offset, step, pattern.data(), size);
            // The last argument is the highest sample value. With 255 the words must stop where
            // bytes do; the 10-bit call further down leaves it out and is held to 1023.
            wordNvf.addWeightedPattern(words.data() + offset, step, pattern.data(), size, 255);
            EXPECT_EQ(words, std::vector<uint16_t>(expected.begin(), expected.end()));

            // 10-bit: the float steps, rounded half to even into 0 .. 1023.
            std::vector<float> region(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
            for (int y = 0; y < size.height; ++y) {
                for (int x = 0; x < size.width; ++x) {
                    region[static_cast<size_t>(y * size.width + x)] = tenBit[offset + y * step + x];
                }
            }
            std::vector<float> weight(region.size());
            IppNVF referenceNvf;
            ASSERT_TRUE(referenceNvf.calcReference(region.data(), weight.data(), size, conf->nvfScale,
                                                   conf->maxStrength, conf->minStrength));
            std::vector<uint16_t> expectedWords = tenBit;
            int saturated = 0;
            for (int y = 0; y < size.height; ++y) {
                for (int x = 0; x < size.width; ++x) {
                    const size_t i = static_cast<size_t>(y * size.width + x);
                    // The product is rounded to float before it is added. A fused multiply-add
                    // rounds once, so its sum can differ in the last bit and tip a value near a
                    // half to the other neighbour.
                    const float product = weight[i] * pattern[i];
                    const float value = region[i] + product;
                    // In the default rounding mode nearbyint sends ties to the even neighbour:
                    // 100.5 becomes 100 and 101.5 becomes 102.
                    const float rounded = std::clamp(std::nearbyint(value), 0.0f, 1023.0f);
                    // Counted on the unrounded value, so 1023.3 is a hit although rounding alone
                    // would already give 1023.
                    saturated += value > 1023.0f || value < 0.0f ? 1 : 0;
                    expectedWords[offset + y * step + x] = static_cast<uint16_t>(rounded);
                }
            }
            std::vector<uint16_t> gotWords = tenBit;
            // wordNvf still holds the weights from the byte-valued words. This call has to replace
            // them, or the pattern would be added with the wrong strength.
            ASSERT_TRUE(wordNvf.halfWeights(gotWords.data() + offset, step, size, conf->nvfScale,
                                            conf->maxStrength, conf->minStrength));
            wordNvf.addWeightedPattern(gotWords.data() + offset, step, pattern.data(), size);
            EXPECT_EQ(gotWords, expectedWords);
            // Near255 bytes of 251 to 255 become words of 1007 to 1023, at most 16 below the
            // limit. A count of zero would mean the clamp at 1023 was never put to work.
            if (c.content == Content::Near255 && c.marks) {
                EXPECT_GT(saturated, 0) << "the case reaches the 10-bit maximum";
            }
        });
    }
}

}  // namespace
}  // namespace quor
