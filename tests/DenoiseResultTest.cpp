// Denoise result buffers: which buffers each type makes, reuse per size,
// and the refused sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markwel/DenoiseResult.h"

namespace quor {
namespace {

// Pairs each type with the buffers it must own after one prepare. The cast values are accepted
// too: -5 gets no buffer, like DenoiseNone, and 4 gets both, like DenoiseWienerSpomf.
TEST(DenoiseResult, BuffersPerType)
{
    struct Row {
        std::string name;
        DenoiseType type;
        bool first;
        bool second;
    };
    const std::vector<Row> rows = {
        {"none", DenoiseNone, false, false},
        {"below none", static_cast<DenoiseType>(-5), false, false},
        {"wiener", DenoiseWiener, true, false},
        {"wiener spomf", DenoiseWienerSpomf, true, true},
        {"above 1", static_cast<DenoiseType>(4), true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DenoiseResult result(row.type);
        EXPECT_EQ(result.size, (Size{0, 0}));
        ASSERT_TRUE(result.prepareBuffer({6, 4}));
        EXPECT_EQ(result.size, (Size{6, 4}));
        // Comparing presence with the row's flag fails for a needless buffer as well as for a
        // lacking one.
        EXPECT_EQ(result.buffers[0].data() != nullptr, row.first);
        EXPECT_EQ(result.buffers[1].data() != nullptr, row.second);
        if (row.first) {
            EXPECT_EQ(result.buffers[0].size(), (Size{6, 4}));
        }
    }
}

TEST(DenoiseResult, ReuseAndFree)
{
    DenoiseResult result(DenoiseWienerSpomf);
    // A new result records 0 x 0: preparing it for 0 x 0 succeeds, no buffer.
    EXPECT_TRUE(result.prepareBuffer({0, 0}));
    EXPECT_EQ(result.buffers[0].allocCount(), 0u);

    ASSERT_TRUE(result.prepareBuffer({8, 8}));
    ASSERT_TRUE(result.prepareBuffer({8, 8}));
    // The second {8, 8} call must reuse the memory; a fresh allocation would make this count 2.
    EXPECT_EQ(result.buffers[0].allocCount(), 1u);
    EXPECT_EQ(result.buffers[1].allocCount(), 1u);
    // Changes the height alone, so a reuse check that compared widths only would be caught here.
    ASSERT_TRUE(result.prepareBuffer({8, 9}));
    EXPECT_EQ(result.buffers[1].allocCount(), 2u);

    result.freeBuffer();
    EXPECT_EQ(result.size, (Size{0, 0}));
    EXPECT_EQ(result.buffers[0].data(), nullptr);
    EXPECT_EQ(result.buffers[1].data(), nullptr);
    EXPECT_EQ(result.buffers[1].allocCount(), 2u) << "counts are cumulative";
}

TEST(DenoiseResult, ZeroSideEmptiesTheResult)
{
    for (const DenoiseType type : {DenoiseWiener, DenoiseWienerSpomf}) {
        DenoiseResult result(type);
        // Starts from a filled result, so that the refusal below has buffers and a recorded size
        // to clear.
        ASSERT_TRUE(result.prepareBuffer({4, 4}));
        // Capture starts after the successful prepare, so the exact text belongs to the refused
        // call alone: one line from the buffer, one from the result that owns it.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(result.prepareBuffer({0, 4}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "!!! ERROR !!! ImageBuffer::illegal parameter\n"
                  "!!! ERROR !!! DenoiseResult::allocate buffer fail\n");
        EXPECT_EQ(result.size, (Size{0, 0}));
        EXPECT_EQ(result.buffers[0].data(), nullptr);
        EXPECT_EQ(result.buffers[1].data(), nullptr);
    }
    // DenoiseNone makes no buffer, so it records any size.
    DenoiseResult none(DenoiseNone);
    // The same {0, 4} that fails above succeeds here, because no buffer is asked to take that
    // size.
    EXPECT_TRUE(none.prepareBuffer({0, 4}));
    EXPECT_EQ(none.size, (Size{0, 4}));
}

}  // namespace
}  // namespace quor
