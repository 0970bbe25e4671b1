// Mark and detect through the exported interface: a textured 1080p frame
// imprinted with one symbol's pattern is found again by extraction,
// whitening and correlation, and only for that pattern.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "markwel/markwel.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

// The ffmpeg command in the x264 measurement spells this size out as 1920x1080, so the two must
// change together.
constexpr Size kFrameSize{1920, 1080};

// The seed fixes the picture. The tests all pass 77, so marked and unmarked results come from the
// same content.
std::vector<uint8_t> TexturedLuma(uint32_t seed)
{
    const std::vector<float> values = test::TexturedImage(kFrameSize, seed);
    return std::vector<uint8_t>(values.begin(), values.end());  // already integers in 0 .. 255
}

// Correlation figures of one pattern on one residual.
struct Figures {
    float maxValue;
    float threshold;
    int32_t maxIndex;
    float aligned;  // the largest value within a pixel of the surface centre
    int32_t width;
    int32_t height;
};

class RoundTrip : public testing::Test {
protected:
    // Builds one pattern per configured pair, in the configuration's order, so an index into
    // m_patterns or into the figures names the same symbol everywhere. A fatal failure here keeps
    // the test body from running.
    void SetUp() override
    {
        const std::vector<SymbolPair>& pairs = Configuration::getInstance()->symbolPairs;
        ASSERT_EQ(pairs.size(), 3u);
        for (const SymbolPair& pair : pairs) {
            auto pattern = std::make_unique<BasePattern>();
            ASSERT_TRUE(pattern->make(pair));
            m_patterns.push_back(std::move(pattern));
        }
    }

    // Extracts the default ROI with `pattern`, whitens it and correlates it
    // with every pattern.
    std::vector<Figures> detect(std::vector<uint8_t>& luma)
    {
        // The frame works on the vector's own bytes, which is why a caller can imprint through a
        // Frame and then pass the same vector to this method.
        Frame frame(kFrameSize, luma.data(), false, 0);
        // Region and residual come from pattern 0 alone and are shared by the patterns, so their
        // figures differ only through the correlation.
        const Rectangle roi = m_patterns[0]->getROI(kFrameSize);
        // This type is needed because the correlation below reads the second buffer, which
        // DenoiseWiener leaves unallocated.
        DenoiseResult residual(DenoiseWienerSpomf);
        // Failures are recorded with EXPECT because gtest's ASSERT macros return without a value
        // and cannot be used in a method that returns a vector.
        EXPECT_TRUE(m_patterns[0]->extract(&frame, roi, residual));
        EXPECT_EQ(residual.size, (Size{roi.width, roi.height}));
        std::vector<Figures> figures;
        for (const auto& pattern : m_patterns) {
            CorrResult result;
            // The surface is copied out only on request, and the search around the centre needs
            // it.
            result.copyRawBuffer = true;
            EXPECT_TRUE(pattern->correlation(residual.buffers[1].data(), residual.size, result));
            // Centre and row stride come from the surface's own size, which need not be that of
            // the residual.
            const Size block = result.rawBuffer.size();
            const float* surface = result.rawBuffer.data();
            // A normalised correlation does not go below -1, so this start value cannot hide a
            // real one.
            float aligned = -1.0f;
            // Looks at the nine positions around (width / 2, height / 2). The surface must be at
            // least 3 x 3, or the + 1 steps would leave it.
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int y = block.height / 2 + dy;
                    const int x = block.width / 2 + dx;
                    aligned = std::max(aligned, surface[y * block.width + x]);
                }
            }
            figures.push_back(
                {result.maxValue, result.threshold, result.maxIndex, aligned, block.width, block.height});
        }
        return figures;
    }

    std::vector<std::unique_ptr<BasePattern>> m_patterns;
};

TEST_F(RoundTrip, MarkedSymbolIsFoundAtTheAlignedPosition)
{
    // Patterns 0 and 1 take turns as the mark; the third is never imprinted here but is still
    // compared as one of the others.
    for (size_t marked = 0; marked < 2; ++marked) {
        SCOPED_TRACE(testing::Message() << "marked with pattern " << marked);
        // A fresh picture each round, or the second round would carry both marks.
        std::vector<uint8_t> luma = TexturedLuma(77);
        Frame frame(kFrameSize, luma.data(), false, 0);
        ASSERT_TRUE(m_patterns[marked]->imprint(&frame));

        const std::vector<Figures> figures = detect(luma);
        const Figures& hit = figures[marked];
        EXPECT_GT(hit.maxValue, hit.threshold);
        // The peak lies at the centre of the surface, within a pixel.
        const int x = hit.maxIndex % hit.width;
        // The index is row by row: on a surface 8 wide, index 37 is column 37 % 8 = 5 and row 37 /
        // 8 = 4.
        const int y = hit.maxIndex / hit.width;
        EXPECT_LE(std::abs(x - hit.width / 2), 1) << x;
        EXPECT_LE(std::abs(y - hit.height / 2), 1) << y;
        for (size_t other = 0; other < figures.size(); ++other) {
            if (other != marked) {
                // The others are judged near the centre, where a mark would show, and not by their
                // largest value, which may lie anywhere on the surface.
                EXPECT_GE(hit.maxValue, 3.0f * figures[other].aligned) << "pattern " << other;
            }
        }
    }
}

TEST_F(RoundTrip, UnmarkedFrameShowsNoPattern)
{
    std::vector<uint8_t> luma = TexturedLuma(77);
    const std::vector<Figures> figures = detect(luma);
    for (size_t p = 0; p < figures.size(); ++p) {
        EXPECT_LT(figures[p].aligned, figures[p].threshold) << "pattern " << p;
    }
}

// Measurement, not a pass/fail check: the same figures after one encode and
// decode by libx264 (ffmpeg program, raw 4:2:0 files in a temporary
// directory), for a single marked frame, for one second of that frame, and
// for one second of moving content (2 pixels per frame, each frame marked).
// Run by hand with --gtest_also_run_disabled_tests.
TEST_F(RoundTrip, DISABLED_AfterX264)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // dir is copied from it only afterwards.
    char pattern[] = "/tmp/markwel-roundtrip-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Takes f[0] as the marked pattern, f[1] as symbol 1 and f[2] as sync, so it needs all three
    // figures. Values in brackets after an aligned value are that pattern's threshold.
    const auto print = [](const std::string& label, const std::vector<Figures>& f) {
        printf(
            "%-22s marked %.4f (threshold %.4f) at (%d,%d), aligned %.4f | symbol 1 %.4f (%.4f) | sync %.4f "
            "(%.4f)\n",
            label.c_str(), f[0].maxValue, f[0].threshold, f[0].maxIndex % f[0].width,
            f[0].maxIndex / f[0].width, f[0].aligned, f[1].aligned, f[1].threshold, f[2].aligned,
            f[2].threshold);
    };
    const std::vector<uint8_t> picture = TexturedLuma(77);
    const size_t lumaBytes = picture.size();
    // In 4:2:0 the two chroma planes hold a quarter of the luma samples each: 2073600 luma bytes
    // give 1036800 chroma bytes. The value 128 is neutral grey.
    const std::vector<uint8_t> chroma(lumaBytes / 2, 128);
    {
        std::vector<uint8_t> luma = picture;
        print("unmarked", detect(luma));
        Frame frame(kFrameSize, luma.data(), false, 0);
        ASSERT_TRUE(m_patterns[0]->imprint(&frame));
        print("no encode", detect(luma));
    }
    struct Clip {
        const char* name;
        int frames;
        int motion;  // pixels per frame
    };
    for (const Clip clip : {Clip{"single", 1, 0}, Clip{"static", 25, 0}, Clip{"moving", 25, 2}}) {
        {
            // The enclosing block closes the stream before ffmpeg opens the file; otherwise its
            // last bytes could still sit in the buffer.
            std::ofstream raw(dir + "/in.yuv", std::ios::binary);
            for (int i = 0; i < clip.frames; ++i) {
                std::vector<uint8_t> luma(lumaBytes);
                // Frame 24 of the moving clip is shifted by 48 pixels. Columns wrap round, so x =
                // 1900 reads column (1900 + 48) % 1920 = 28.
                const int shift = i * clip.motion;
                for (int y = 0; y < kFrameSize.height; ++y) {
                    for (int x = 0; x < kFrameSize.width; ++x) {
                        luma[static_cast<size_t>(y * kFrameSize.width + x)] = picture[static_cast<size_t>(
                            y * kFrameSize.width + (x + shift) % kFrameSize.width)];
                    }
                }
                // The mark goes on after the shift, so the pattern stays fixed in the frame while
                // the picture moves beneath it.
                Frame frame(kFrameSize, luma.data(), false, 0);
                ASSERT_TRUE(m_patterns[0]->imprint(&frame));
                raw.write(reinterpret_cast<const char*>(luma.data()),
                          static_cast<std::streamsize>(lumaBytes));
                raw.write(reinterpret_cast<const char*>(chroma.data()),
                          static_cast<std::streamsize>(chroma.size()));
            }
        }
        // Both rates encode the same in.yuv; -y lets the second run overwrite the files of the
        // first.
        for (const char* rate : {"4M", "1M"}) {
            const std::string encode =
                "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 25 -i " + dir +
                "/in.yuv -c:v libx264 -b:v " + rate + " -maxrate " + rate + " -bufsize " + rate + " -bf 0 " +
                dir + "/out.mp4 && ffmpeg -v error -y -i " + dir + "/out.mp4 -f rawvideo -pix_fmt yuv420p " +
                dir + "/dec.yuv";
            ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
            std::ifstream dec(dir + "/dec.yuv", std::ios::binary);
            for (int i = 0; i < clip.frames; ++i) {
                std::vector<uint8_t> decoded(lumaBytes);
                // Reads the luma plane and skips the chroma, which leaves the stream at the next
                // frame, 3110400 bytes on. A file that is too short fails the check below.
                dec.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(lumaBytes));
                dec.ignore(static_cast<std::streamsize>(chroma.size()));
                ASSERT_TRUE(dec.good());
                // Prints the first, middle and last frame: 0, 12 and 24 of 25. With one frame the
                // three conditions coincide and it prints once.
                if (i == 0 || i == clip.frames / 2 || i == clip.frames - 1) {
                    print(std::string(clip.name) + " " + rate + " frame " + std::to_string(i),
                          detect(decoded));
                }
            }
        }
    }
    const int removed = std::system(("rm -rf " + dir).c_str());
    EXPECT_EQ(removed, 0);
}

}  // namespace
}  // namespace quor
