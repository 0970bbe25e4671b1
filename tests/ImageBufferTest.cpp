// Reusable float buffer: the reuse rule and the allocation count.
#include <gtest/gtest.h>

#include "markwel/ImageBuffer.h"

namespace quor {
namespace {

// Reuse depends on an identical width and height, not on the element count: 4 x 3 and 3 x 4 both
// need 12 floats, yet the second shape raises the count to 2.
TEST(ImageBuffer, SameSizeKeepsTheArrayOtherSizesReallocate)
{
    ImageBuffer buffer;
    EXPECT_EQ(buffer.allocCount(), 0u);
    ASSERT_TRUE(buffer.prepare({4, 3}));
    float* first = buffer.data();
    // Index 11 is the last of the 12 elements, so the marker also proves that a repeated prepare
    // leaves the contents uncleared.
    first[11] = 7.0f;
    ASSERT_TRUE(buffer.prepare({4, 3}));
    EXPECT_EQ(buffer.data(), first);
    EXPECT_EQ(buffer.data()[11], 7.0f);
    EXPECT_EQ(buffer.allocCount(), 1u);

    ASSERT_TRUE(buffer.prepare({3, 4}));  // same area, other shape
    EXPECT_EQ(buffer.allocCount(), 2u);
    EXPECT_EQ(buffer.size(), (Size{3, 4}));
    EXPECT_EQ(buffer.length(), 12);
}

TEST(ImageBuffer, FreeKeepsTheCount)
{
    ImageBuffer buffer;
    ASSERT_TRUE(buffer.prepare({2, 2}));
    // The count covers the object's whole life, so freeing drops the array and the size only.
    buffer.freeBuffer();
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), (Size{0, 0}));
    EXPECT_EQ(buffer.allocCount(), 1u);
    ASSERT_TRUE(buffer.prepare({2, 2}));
    EXPECT_EQ(buffer.allocCount(), 2u);
}

TEST(ImageBuffer, ZeroOrNegativeSizeIsRefused)
{
    for (const Size size : {Size{0, 5}, Size{5, 0}, Size{0, 0}, Size{-1, 5}}) {
        ImageBuffer buffer;
        // Starting from a valid 2 x 2 buffer lets a refusal be told apart from a reset.
        ASSERT_TRUE(buffer.prepare({2, 2}));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(buffer.prepare(size));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!! ERROR !!! ImageBuffer::illegal parameter\n");
        EXPECT_EQ(buffer.size(), (Size{2, 2})) << "a refused size leaves the buffer as it was";
        EXPECT_EQ(buffer.allocCount(), 1u);
    }
}

}  // namespace
}  // namespace quor
