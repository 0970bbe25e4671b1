// Tiling an element into a pattern and folding an image back into a block.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "markwel/IppImageOp.h"
#include "markwel/IppTilePattern.h"

namespace quor {
namespace {

// The same size and seed give the same row-major image within a run, and the tests compare only
// images made in that run. Values stay within 64 in magnitude, so a sum of sixteen of them is at
// most 1024, far inside what a float holds exactly.
std::vector<float> randomImage(const Size& size, unsigned seed)
{
    std::mt19937 gen(seed);
    // Small integers keep every sum exact, so folds compare bit for bit.
    std::uniform_int_distribution<int> dist(-64, 64);
    std::vector<float> v(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    for (float& x : v) {
        x = static_cast<float>(dist(gen));
    }
    return v;
}

// The width is the row stride of the image passed in, so each call must give that image's own
// width. Nothing checks the range of x or y.
float at(const std::vector<float>& image, int width, int x, int y)
{
    return image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

// The destination is 4 x 4 blocks of the source, so even and odd blocks occur in both directions,
// and the even counts are ones a mirror tiling accepts.
TEST(TilePattern, TilesFollowTheirFormulas)
{
    const Size s{36, 30};
    const Size d{144, 120};
    const auto src = randomImage(s, 1);
    IppTilePattern tiler;
    std::vector<float> repeat(static_cast<size_t>(d.width * d.height));
    std::vector<float> mirror(repeat.size());
    ASSERT_TRUE(tiler.tile(src.data(), s, repeat.data(), d, PatternTileRepeat));
    ASSERT_TRUE(tiler.tile(src.data(), s, mirror.data(), d, PatternTileMirror));
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            const int u = x % s.width;
            const int v = y % s.height;
            ASSERT_EQ(at(repeat, d.width, x, y), at(src, s.width, u, v));
            // Odd blocks run backwards, each axis by itself. At x = 40, u is 4 in block 1, so um =
            // 35 - 4 = 31; at y = 65, v is 5 in block 2, which is even, so vm stays 5.
            const int um = (x / s.width) % 2 ? s.width - 1 - u : u;
            const int vm = (y / s.height) % 2 ? s.height - 1 - v : v;
            ASSERT_EQ(at(mirror, d.width, x, y), at(src, s.width, um, vm)) << x << "," << y;
        }
    }
    // Any type other than mirror repeats.
    std::vector<float> other(repeat.size());
    ASSERT_TRUE(tiler.tile(src.data(), s, other.data(), d, static_cast<PatternTileType>(5)));
    EXPECT_EQ(other, repeat);
    EXPECT_EQ(tiler.accumulator().allocCount(), 0u);  // tiling allocates nothing
}

TEST(TilePattern, BaseElementToBasePatternBlocks)
{
    // 360 x 360 into 1440 x 1440: block (3, 3) is the element turned by
    // 180 degrees, block (2, 0) the element itself.
    const Size s{360, 360};
    const Size d{1440, 1440};
    const auto src = randomImage(s, 2);
    IppImageOp op;
    std::vector<float> dst(static_cast<size_t>(d.width) * static_cast<size_t>(d.height));
    ASSERT_TRUE(op.tile(src.data(), s, dst.data(), d, PatternTileMirror));
    // Sampling every 13th row, 28 in all, keeps the number of assertions down, while each sampled
    // row is checked across its full width.
    for (int v = 0; v < 360; v += 13) {
        for (int u = 0; u < 360; ++u) {
            // 1080 is 3 x 360, an odd block on both axes, so both source indexes count down from
            // 359. The next check starts at column 720, which is block 2, and in block row 0,
            // where neither axis is flipped.
            ASSERT_EQ(at(dst, 1440, 1080 + u, 1080 + v), at(src, 360, 359 - u, 359 - v));
            ASSERT_EQ(at(dst, 1440, 720 + u, v), at(src, 360, u, v));
        }
    }
}

// Two separate rules are covered. The destination must be a multiple of a non-empty source (1000
// leaves 280 over 360), and a mirror tiling is also refused for the odd or zero block counts
// listed. Zero width passes the first rule, since 0 is a multiple of 4, and fails on the second.
TEST(TilePattern, InvalidTilingsAreRefused)
{
    const struct {
        std::string name;
        Size src;
        Size dst;
        PatternTileType type;
        std::string message;
    } rows[] = {
        {"width not a multiple",
         {360, 360},
         {1000, 1440},
         PatternTileRepeat,
         "!!! ERROR !!! invalid dstSize(1000,1440), srcSize(360, 360)\n"},
        {"mirror, three columns",
         {360, 360},
         {1080, 1440},
         PatternTileMirror,
         "!!! ERROR !!! invalid rowCount(4), colCount(3)\n"},
        {"mirror, one block",
         {4, 4},
         {4, 4},
         PatternTileMirror,
         "!!! ERROR !!! invalid rowCount(1), colCount(1)\n"},
        {"mirror, zero width",
         {4, 4},
         {0, 8},
         PatternTileMirror,
         "!!! ERROR !!! invalid rowCount(2), colCount(0)\n"},
        {"empty source",
         {0, 4},
         {8, 8},
         PatternTileRepeat,
         "!!! ERROR !!! invalid dstSize(8,8), srcSize(0, 4)\n"},
    };
    IppTilePattern tiler;
    for (const auto& row : rows) {
        const std::vector<float> src(static_cast<size_t>(row.src.width * row.src.height), 1.0f);
        // The fill of 7 is a marker: a refused call must leave the destination as it was.
        std::vector<float> dst(static_cast<size_t>(row.dst.width * row.dst.height), 7.0f);
        // Each capture has to be read back before the next one starts. The whole text is compared,
        // so an extra message would fail the row as well.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tiler.tile(src.data(), row.src, dst.data(), row.dst, row.type)) << row.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message) << row.name;
        EXPECT_EQ(dst, std::vector<float>(dst.size(), 7.0f)) << row.name;
    }
    // A repeat tiling into width 0 has zero blocks: nothing to do, true.
    const std::vector<float> src(16, 1.0f);
    float untouched = 3.0f;
    // The same sizes are refused above with the mirror type; only repeat accepts zero columns. The
    // pointer is real, so a stray write would show in the marker value.
    EXPECT_TRUE(tiler.tile(src.data(), {4, 4}, &untouched, {0, 8}, PatternTileRepeat));
    EXPECT_EQ(untouched, 3.0f);
}

TEST(TilePattern, FoldingUndoesTiling)
{
    // Exact: integer-valued floats.
    const Size s{30, 24};
    const Size d{120, 96};
    const auto element = randomImage(s, 3);
    IppTilePattern engine;
    for (const PatternTileType type : {PatternTileRepeat, PatternTileMirror}) {
        std::vector<float> tiled(static_cast<size_t>(d.width * d.height));
        ASSERT_TRUE(engine.tile(element.data(), s, tiled.data(), d, type));
        std::vector<float> folded(element.size(), 0.0f);
        ASSERT_TRUE(engine.fold(tiled.data(), d, folded.data(), s, type));
        for (size_t i = 0; i < folded.size(); ++i) {
            // Sixteen blocks each return the same element value to the same place, so the sum is
            // 16 times it. In the mirror case this holds only if fold flips exactly the blocks
            // that tile flipped.
            ASSERT_EQ(folded[i], 16.0f * element[i]) << static_cast<int>(type) << " at " << i;
        }
    }
    // A mirrored tiling folded without the mirroring is not 16 x element.
    std::vector<float> tiled(static_cast<size_t>(d.width * d.height));
    // Folded this way, each pixel sums four copies each of the element value and its horizontal,
    // vertical and double reflections. That can equal 16 times the value by chance, hence a limit
    // of half the pixels instead of none.
    engine.tile(element.data(), s, tiled.data(), d, PatternTileMirror);
    std::vector<float> folded(element.size());
    engine.fold(tiled.data(), d, folded.data(), s, PatternTileRepeat);
    int equal = 0;
    for (size_t i = 0; i < folded.size(); ++i) {
        equal += folded[i] == 16.0f * element[i];
    }
    EXPECT_LT(equal, static_cast<int>(folded.size()) / 2);
}

// An independent model of fold, summing block by block. It needs positive sizes and a destination
// no larger than the source, otherwise a block count is 0 and the divisions below fail.
std::vector<float> foldByFormula(const std::vector<float>& src, const Size& s, const Size& d, bool mirror)
{
    const int rows = s.height / d.height;
    const int cols = s.width / d.width;
    // The block size comes from the source and can exceed the destination. For a height of 11
    // folded to 4 there are 2 blocks of 5; mirrored, v = 0 in block 1 reads row 5 + 4 = 9, so the
    // flip must use the block height, not the destination's.
    const int bH = s.height / rows;
    const int bW = s.width / cols;
    std::vector<float> out(static_cast<size_t>(d.width * d.height), 0.0f);
    for (int v = 0; v < d.height; ++v) {
        for (int u = 0; u < d.width; ++u) {
            float acc = 0.0f;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    const int vv = mirror && r % 2 ? bH - 1 - v : v;
                    const int uu = mirror && c % 2 ? bW - 1 - u : u;
                    acc += at(src, s.width, c * bW + uu, r * bH + vv);
                }
            }
            out[static_cast<size_t>(v * d.width + u)] = acc;
        }
    }
    return out;
}

TEST(TilePattern, FoldSumsWholeBlocksOnly)
{
    // 722 -> 180 in both directions: four blocks of 180, rows and columns
    // 720 and 721 are left out. 23 x 17 -> 5 x 4: blocks 5 x 4 (and 4 x 4
    // bands, so a taller block than the destination). Exact.
    const struct {
        std::string name;
        Size src;
        Size dst;
    } rows[] = {{"722 to 180", {722, 722}, {180, 180}},
                {"23x17 to 5x4", {23, 17}, {5, 4}},
                {"23x17 to 7x3", {23, 17}, {7, 3}},
                {"same size", {9, 6}, {9, 6}},
                {"to one pixel", {5, 3}, {1, 1}}};
    // One engine serves all rows, so buffers left from an earlier size or type must not affect the
    // next result.
    IppTilePattern engine;
    for (const auto& row : rows) {
        auto src = randomImage(row.src, 4);
        for (const bool mirror : {false, true}) {
            // Starting from -1 shows that fold overwrites the destination and does not add to it.
            // Odd block counts are valid here even when mirrored, unlike in tile: 5 x 3 into one
            // pixel sums all fifteen values.
            std::vector<float> dst(static_cast<size_t>(row.dst.width * row.dst.height), -1.0f);
            ASSERT_TRUE(engine.fold(src.data(), row.src, dst.data(), row.dst,
                                    mirror ? PatternTileMirror : PatternTileRepeat));
            EXPECT_EQ(dst, foldByFormula(src, row.src, row.dst, mirror)) << row.name << " mirror " << mirror;
        }
    }
    // The left-out rows and columns do not matter.
    const Size s{722, 722};
    auto a = randomImage(s, 5);
    auto b = a;
    for (int i = 0; i < 722; ++i) {
        // Row 720 is the first past the four blocks of 180, and column 721 is the last in the
        // image. One of these values leaking in would swamp a true sum, which is at most 1024.
        b[static_cast<size_t>(720 * 722 + i)] = 1e6f;
        b[static_cast<size_t>(i * 722 + 721)] = -1e6f;
    }
    std::vector<float> fa(180 * 180);
    std::vector<float> fb(180 * 180);
    engine.fold(a.data(), s, fa.data(), {180, 180}, PatternTileMirror);
    engine.fold(b.data(), s, fb.data(), {180, 180}, PatternTileMirror);
    EXPECT_EQ(fa, fb);
}

TEST(TilePattern, FoldReusesItsBuffers)
{
    IppTilePattern engine;
    const Size s{40, 40};
    const auto src = randomImage(s, 6);
    std::vector<float> first(100);
    std::vector<float> second(100);
    ASSERT_TRUE(engine.foldMirror(src.data(), s, first.data(), {10, 10}));
    ASSERT_TRUE(engine.foldMirror(src.data(), s, second.data(), {10, 10}));
    EXPECT_EQ(first, second);
    // A count of 1 after two folds of equal size means the second ran on the kept buffers. The
    // repeat fold below must share the accumulator too.
    EXPECT_EQ(engine.accumulator().allocCount(), 1u);
    EXPECT_EQ(engine.scratch().allocCount(), 1u);
    ASSERT_TRUE(engine.foldRepeat(src.data(), s, second.data(), {10, 10}));
    EXPECT_EQ(engine.accumulator().allocCount(), 1u);
    engine.freeBuffer();
    EXPECT_EQ(engine.accumulator().size(), (Size{0, 0}));
    EXPECT_EQ(engine.scratch().size(), (Size{0, 0}));
}

TEST(TilePattern, ImpossibleFoldsAreRefused)
{
    const struct {
        std::string name;
        Size src;
        Size dst;
    } rows[] = {
        {"destination wider", {8, 8}, {9, 4}}, {"destination taller", {8, 8}, {4, 9}},
        {"zero width", {8, 8}, {0, 4}},        {"zero height", {8, 8}, {4, 0}},
        {"empty source", {0, 8}, {4, 4}},      {"negative destination", {8, 8}, {-4, 4}},
    };
    IppTilePattern engine;
    const std::vector<float> src(64, 1.0f);
    // One buffer serves every row, so it is larger than any listed destination; fold learns the
    // sizes from its arguments alone.
    std::vector<float> dst(128, 5.0f);
    for (const auto& row : rows) {
        for (const PatternTileType type : {PatternTileRepeat, PatternTileMirror}) {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(engine.fold(src.data(), row.src, dst.data(), row.dst, type)) << row.name;
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "!!! ERROR !!! ImageBuffer::illegal parameter\n!!! ERROR !!! init buffer fail\n")
                << row.name;
        }
    }
    // Checked once after the loop, since a write by any of the refused calls would still be there.
    // The zero allocation count shows that refusal comes before any accumulator memory is taken.
    EXPECT_EQ(dst, std::vector<float>(128, 5.0f));
    EXPECT_EQ(engine.accumulator().allocCount(), 0u);
}

}  // namespace
}  // namespace quor
