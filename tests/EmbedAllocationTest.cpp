// Once the first frame of a size has been marked, marking further frames of
// that size allocates nothing on the heap. This program replaces the global
// allocation functions to count every allocation, so it holds only this test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "markwel/markwel.h"
#include "support/ConfigurationGuard.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

void* CountedAllocate(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* CountedAllocateAligned(std::size_t size, std::align_val_t align)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto alignment = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size)
{
    return CountedAllocate(size);
}
void* operator new[](std::size_t size)
{
    return CountedAllocate(size);
}
void* operator new(std::size_t size, std::align_val_t align)
{
    return CountedAllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align)
{
    return CountedAllocateAligned(size, align);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

namespace quor {
namespace {

std::vector<uint8_t> Textured(int width, int height)
{
    std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            plane[static_cast<size_t>(y) * width + x] =
                static_cast<uint8_t>((x * 7 + y * 13 + (x ^ y)) & 0xff);
        }
    }
    return plane;
}

TEST(EmbedAllocationTest, WarmFramesAllocateNothing)
{
    test::ConfigurationGuard guard;
    // Every frame marked, one frame per cycle entry, so that all three
    // patterns (each with its own cache) are visited within 65 frames.
    guard->frameCountBaseConf = {0, 1};
    testing::internal::CaptureStderr();
    IEmbedder* embedder = CreateEmbedderImplement(MarkSymbol1);
    ASSERT_EQ(embedder->init(), 0);
    testing::internal::GetCapturedStderr();

    for (Size size : {Size{960, 540}, Size{320, 180}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        std::vector<uint8_t> plane = Textured(size.width, size.height);
        EmbedFrame frame{plane.data(), size.width, size.height, 0, false};
        for (int i = 0; i < 65; ++i) {
            ASSERT_TRUE(embedder->embed(&frame));
        }
        const uint64_t before = g_allocations.load();
        for (int i = 0; i < 65; ++i) {
            ASSERT_TRUE(embedder->embed(&frame));
        }
        // Exact: not one allocation in a whole cycle of warm frames.
        EXPECT_EQ(g_allocations.load() - before, 0u);

        // The same for 10-bit frames of that size, after a first cycle of
        // them (and in a video range, whose floor is a pass of its own).
        std::vector<uint16_t> wide(plane.size());
        for (size_t i = 0; i < plane.size(); ++i) {
            wide[i] = static_cast<uint16_t>(plane[i] << 2);
        }
        EmbedFrame16 frame16{wide.data(), size.width, size.height, 10, true, 0, false};
        for (int i = 0; i < 65; ++i) {
            ASSERT_TRUE(EmbedHighBitDepthFrame(embedder, &frame16));
        }
        const uint64_t before16 = g_allocations.load();
        for (int i = 0; i < 65; ++i) {
            ASSERT_TRUE(EmbedHighBitDepthFrame(embedder, &frame16));
        }
        EXPECT_EQ(g_allocations.load() - before16, 0u);
    }
    DestroyEmbedderImplement(embedder);
}

}  // namespace
}  // namespace quor
