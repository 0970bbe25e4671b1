// A reusable single-precision image buffer that counts its allocations.
#pragma once

#include <cstdint>
#include <memory>

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

// Owns width x height floats, row-major with row step = width. Preparing the
// buffer for the size it already has keeps the array (and its contents);
// any other size frees it, allocates anew and adds one to the allocation
// count. Freeing releases the array and sets the size to 0 x 0; the count
// is cumulative and never goes down.
class MARKWEL_API ImageBuffer {
public:
    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    virtual ~ImageBuffer();

    // A width or height of 0 (or below) writes
    // "%s ImageBuffer::illegal parameter\n" and returns false; the buffer is
    // left as it was.
    bool prepare(const Size& size);
    void freeBuffer();

    float* data() { return m_data.get(); }
    const float* data() const { return m_data.get(); }
    const Size& size() const { return m_size; }
    int32_t length() const { return m_size.width * m_size.height; }
    uint32_t allocCount() const { return m_allocCount; }

private:
    uint32_t m_allocCount = 0;
    std::unique_ptr<float[]> m_data;
    Size m_size{0, 0};
};

}  // namespace quor
