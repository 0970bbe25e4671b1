// Base pattern generation: reproducibility, tiling layout, symbol rotation
// and the small operations of the pattern object.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"

namespace quor {
namespace {

constexpr int kBlock = 360;
constexpr int kSide = 1440;
// Test seeds only; the built-in seeds are never shown.
constexpr int32_t kSeed = 20240601;

uint64_t Fnv1a(const float* data, size_t count)
{
    uint64_t hash = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count * sizeof(float); ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

std::unique_ptr<BasePattern> Made(PatternSymbol symbol, int32_t seed)
{
    auto pattern = std::make_unique<BasePattern>();
    EXPECT_TRUE(pattern->make({symbol, seed}));
    return pattern;
}

const float* Raw(BasePattern& pattern)
{
    Size size{0, 0};
    const float* data = pattern.getBasePatternRawData(size);
    EXPECT_EQ(size, kBasePatternSize);
    return data;
}

// Value at (x, y) inside block (bx, by) of the base pattern.
float At(const float* pattern, int bx, int by, int x, int y)
{
    return pattern[static_cast<size_t>(by * kBlock + y) * kSide + static_cast<size_t>(bx * kBlock + x)];
}

TEST(BasePatternTest, SamePairGivesBitIdenticalPatterns)
{
    for (PatternSymbol symbol : {PatternSymbol0, PatternSymbol1, PatternSymbolSync}) {
        SCOPED_TRACE(symbol);
        auto a = Made(symbol, kSeed);
        auto b = Made(symbol, kSeed);
        EXPECT_EQ(0, memcmp(Raw(*a), Raw(*b), sizeof(float) * kSide * kSide));
    }
    // A different seed or symbol gives a different pattern.
    auto base = Made(PatternSymbol0, kSeed);
    auto otherSeed = Made(PatternSymbol0, kSeed + 1);
    auto otherSymbol = Made(PatternSymbol1, kSeed);
    EXPECT_NE(0, memcmp(Raw(*base), Raw(*otherSeed), sizeof(float) * kSide * kSide));
    EXPECT_NE(0, memcmp(Raw(*base), Raw(*otherSymbol), sizeof(float) * kSide * kSide));
}

// Prints the hash that the cross-process test compares against its own.
TEST(BasePatternTest, ReportsHashOfTestPattern)
{
    auto pattern = Made(PatternSymbolSync, kSeed);
    printf("pattern-hash=%016llx\n",
           static_cast<unsigned long long>(Fnv1a(Raw(*pattern), static_cast<size_t>(kSide) * kSide)));
}

TEST(BasePatternTest, PatternIsTheSameInAnotherProcess)
{
    auto pattern = Made(PatternSymbolSync, kSeed);
    char expected[64];
    snprintf(expected, sizeof expected, "pattern-hash=%016llx",
             static_cast<unsigned long long>(Fnv1a(Raw(*pattern), static_cast<size_t>(kSide) * kSide)));

    const std::string command = "/proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=BasePatternTest.ReportsHashOfTestPattern 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, child) != nullptr) {
        output += buffer;
    }
    EXPECT_EQ(pclose(child), 0);
    EXPECT_NE(output.find(expected), std::string::npos) << output;
}

// Recorded from the reference build (Release and the sanitizer Debug build
// agree). Embedders and detectors must agree on every bit of a pattern: a
// change here means that marks made by one build cannot be found by the
// other, so it must be deliberate and announced.
TEST(BasePatternTest, PatternMatchesTheRecordedOne)
{
    auto pattern = Made(PatternSymbolSync, kSeed);
    EXPECT_EQ(Fnv1a(Raw(*pattern), static_cast<size_t>(kSide) * kSide), 0x44e230bc00504623ull);
}

TEST(BasePatternTest, MirrorTilingReflectsNeighbouringBlocks)
{
    auto pattern = Made(PatternSymbol0, kSeed);
    const float* p = Raw(*pattern);
    ASSERT_EQ(pattern->tileType(), PatternTileMirror);
    // Exact: tiling only copies and mirrors values.
    for (int y = 0; y < kBlock; ++y) {
        for (int x = 0; x < kBlock; ++x) {
            const float e = At(p, 0, 0, x, y);
            const int mx = kBlock - 1 - x;
            const int my = kBlock - 1 - y;
            ASSERT_EQ(At(p, 1, 0, mx, y), e) << x << "," << y;   // left-to-right mirror
            ASSERT_EQ(At(p, 0, 1, x, my), e) << x << "," << y;   // top-to-bottom flip
            ASSERT_EQ(At(p, 1, 1, mx, my), e) << x << "," << y;  // turned by 180
            ASSERT_EQ(At(p, 2, 0, x, y), e) << x << "," << y;    // the 720 block repeats
            ASSERT_EQ(At(p, 0, 2, x, y), e) << x << "," << y;
            ASSERT_EQ(At(p, 3, 3, mx, my), e) << x << "," << y;
        }
    }
}

TEST(BasePatternTest, RepeatTilingCopiesTheElement)
{
    test::ConfigurationGuard guard;
    guard->patternTileType = PatternTileRepeat;
    auto pattern = Made(PatternSymbol0, kSeed);
    EXPECT_EQ(pattern->tileType(), PatternTileRepeat);
    const float* p = Raw(*pattern);
    std::unique_ptr<float[]> element = pattern->newBaseElementPattern({PatternSymbol0, kSeed});
    ASSERT_NE(element, nullptr);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            for (int y = 0; y < kBlock; ++y) {
                for (int x = 0; x < kBlock; ++x) {
                    ASSERT_EQ(At(p, bx, by, x, y), element[static_cast<size_t>(y * kBlock + x)]);
                }
            }
        }
    }
}

// A pattern given its own settings (as the reader builds its patterns) is
// the same whatever the process-wide configuration says, and follows its
// settings rather than the configuration's.
TEST(BasePatternTest, OwnSettingsIgnoreTheConfiguration)
{
    const size_t count = static_cast<size_t>(kSide) * kSide;
    for (const PatternTileType tile : {PatternTileMirror, PatternTileRepeat}) {
        SCOPED_TRACE(tile);
        uint64_t expected = 0;
        {
            test::ConfigurationGuard guard;
            guard->patternTileType = tile;
            expected = Fnv1a(Raw(*Made(PatternSymbol1, kSeed)), count);
        }
        test::ConfigurationGuard guard;
        guard->patternTileType = tile == PatternTileMirror ? PatternTileRepeat : PatternTileMirror;
        BasePattern own(PatternSettings{ImageOpIpp, tile});
        ASSERT_TRUE(own.make({PatternSymbol1, kSeed}));
        EXPECT_EQ(own.tileType(), tile);
        EXPECT_EQ(Fnv1a(Raw(own), count), expected);
    }
    test::ConfigurationGuard guard;
    guard->imageOpType = ImageOpReserved;
    BasePattern own(PatternSettings{});
    EXPECT_NE(own.imageOp(), nullptr);
    EXPECT_TRUE(own.make({PatternSymbol0, kSeed}));
}

TEST(BasePatternTest, ElementIsStandardisedAndTurnedBySymbol)
{
    BasePattern pattern;
    auto e0 = pattern.newBaseElementPattern({PatternSymbol0, kSeed});
    auto e1 = pattern.newBaseElementPattern({PatternSymbol1, kSeed});
    auto e2 = pattern.newBaseElementPattern({PatternSymbolSync, kSeed});
    auto eOther = pattern.newBaseElementPattern({static_cast<PatternSymbol>(7), kSeed});
    ASSERT_TRUE(e0 && e1 && e2 && eOther);
    double sum = 0.0;
    double squares = 0.0;
    const int n = kBlock * kBlock;
    for (int i = 0; i < n; ++i) {
        sum += e0[static_cast<size_t>(i)];
        squares += static_cast<double>(e0[static_cast<size_t>(i)]) * e0[static_cast<size_t>(i)];
    }
    // Tolerance: the 3 x 3 smoothing lowers the spread of unit-variance
    // 12 x 12 blocks only a little, and the mean stays near zero.
    EXPECT_NEAR(sum / n, 0.0, 0.1);
    EXPECT_GT(squares / n, 0.5);
    EXPECT_LT(squares / n, 1.2);

    // The symmetric smoothing commutes with the quarter turns, so the
    // symbols' elements are rotations of each other. Tolerance: bilinear
    // warping at 180 and 270 degrees carries sin/cos rounding of ~1e-16 in
    // the coordinates; values stay within a few float ulps.
    for (int y = 0; y < kBlock; ++y) {
        for (int x = 0; x < kBlock; ++x) {
            const float v = e0[static_cast<size_t>(y * kBlock + x)];
            const auto at = [&](const std::unique_ptr<float[]>& e, int ex, int ey) {
                return e[static_cast<size_t>(ey * kBlock + ex)];
            };
            ASSERT_NEAR(at(e1, kBlock - 1 - x, kBlock - 1 - y), v, 1e-4f) << x << "," << y;
            // 270: dst(x, y) = src(y, W - 1 - x), so src(x, y) lands at (W - 1 - y, x).
            ASSERT_NEAR(at(e2, kBlock - 1 - y, x), v, 1e-4f) << x << "," << y;
            ASSERT_EQ(at(eOther, x, y), v);
        }
    }
}

TEST(BasePatternTest, RotateDegreeBySymbol)
{
    BasePattern pattern;
    const struct {
        int symbol;
        int degree;
    } rows[] = {{0, 0}, {1, 180}, {2, 270}, {3, 0}, {-1, 0}, {1000, 0}};
    for (const auto& row : rows) {
        EXPECT_EQ(pattern.getRotateDegree(static_cast<PatternSymbol>(row.symbol)), row.degree) << row.symbol;
    }
}

TEST(BasePatternTest, StateBeforeAndAfterMake)
{
    BasePattern pattern;
    EXPECT_FALSE(pattern.isReady());
    EXPECT_EQ(pattern.imprintCache(), nullptr);

    Size size{7, 9};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pattern.getBasePatternRawData(size), nullptr);
    pattern.dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! Pattern is not ready!!\nSYMBOL:-1\n");
    EXPECT_EQ(size, (Size{7, 9}));

    ASSERT_TRUE(pattern.make({PatternSymbol1, kSeed}));
    EXPECT_TRUE(pattern.isReady());
    ASSERT_NE(pattern.imprintCache(), nullptr);
    ASSERT_NE(pattern.extractCache(), nullptr);
    EXPECT_EQ(pattern.imprintCache()->frameSize, (Size{0, 0}));
    EXPECT_FALSE(pattern.imprintCache()->hasBuffers());
    EXPECT_EQ(pattern.symbolPair(), (SymbolPair{PatternSymbol1, kSeed}));
    // The seed is the watermark's key: dump shows the symbol only.
    testing::internal::CaptureStderr();
    pattern.dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SYMBOL:1\n");

    // A second make replaces the pattern.
    const float* first = Raw(pattern);
    std::vector<float> before(first, first + kSide * kSide);
    ASSERT_TRUE(pattern.make({PatternSymbol0, kSeed}));
    EXPECT_EQ(pattern.symbolPair(), (SymbolPair{PatternSymbol0, kSeed}));
    EXPECT_NE(0, memcmp(before.data(), Raw(pattern), sizeof(float) * kSide * kSide));
}

TEST(BasePatternTest, ImageExportIsNotAvailable)
{
    BasePattern pattern;
    uint8_t pixel = 9;
    Frame frame({1, 1}, &pixel, false, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pattern.save("a", "b"));
    EXPECT_FALSE(pattern.embedAndSave(&frame, "a", "b", "c"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "!!! ERROR !!! opencv is not enabled\n!!! ERROR !!! opencv is not enabled\n");
    EXPECT_EQ(pixel, 9);
}

TEST(BasePatternTest, NoImageOperationsMeansNoPattern)
{
    test::ConfigurationGuard guard;
    for (int type : {1, 2, -1}) {
        SCOPED_TRACE(type);
        guard->imageOpType = static_cast<ImageOpType>(type);
        testing::internal::CaptureStderr();
        BasePattern pattern;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(pattern.imageOp(), nullptr);
        EXPECT_EQ(pattern.newBaseElementPattern({PatternSymbol0, kSeed}), nullptr);
        EXPECT_FALSE(pattern.make({PatternSymbol0, kSeed}));
        EXPECT_FALSE(pattern.isReady());
        EXPECT_EQ(pattern.symbolPair().symbol, static_cast<PatternSymbol>(-1));
        uint8_t pixel = 3;
        Frame frame({1, 1}, &pixel, false, 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(pattern.imprint(&frame));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! not ready\n");
        EXPECT_EQ(pixel, 3);
    }
}

}  // namespace
}  // namespace quor
