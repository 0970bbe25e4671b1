// Reusable float image buffer.
#include "markwel/ImageBuffer.h"

#include <cstdio>

#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

// Keeps one float array across calls and replaces it only when a different valid size is asked for
// or the array was freed.
ImageBuffer::~ImageBuffer() = default;

bool ImageBuffer::prepare(const Size& size)
{
    if (size.width <= 0 || size.height <= 0) {
        Log(LogLevel::Error, "%s ImageBuffer::illegal parameter\n", kErrorMarker);
        return false;
    }
    if (m_data && size == m_size) {
        return true;
    }
    // Released before allocating, so two arrays never coexist and a throwing new leaves an empty 0
    // x 0 buffer.
    m_data.reset();
    m_size = {0, 0};
    m_data.reset(new float[static_cast<size_t>(size.width) * static_cast<size_t>(size.height)]);
    ++m_allocCount;
    m_size = size;
    return true;
}

void ImageBuffer::freeBuffer()
{
    m_data.reset();
    m_size = {0, 0};
}

}  // namespace quor
