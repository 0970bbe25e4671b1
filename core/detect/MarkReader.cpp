// First cut: accepts frames and reports that nothing was aligned.
#include "markwel/MarkReader.h"

#include <cmath>

namespace quor {

struct MarkReader::Impl {
    ReaderSettings settings;
    bool ready = false;
    bool finished = false;
};

MarkReader::MarkReader(const ReaderSettings& settings) : m_impl(new Impl())
{
    m_impl->settings = settings;
}

MarkReader::~MarkReader() = default;

bool MarkReader::init()
{
    m_impl->ready = true;
    return true;
}

bool MarkReader::addFrame(const uint8_t* luma, int width, int height, int stride, double ptsSeconds)
{
    if (!m_impl->ready || m_impl->finished || luma == nullptr || width <= 0 || height <= 0 || stride < width ||
        !std::isfinite(ptsSeconds)) {
        return false;
    }
    return true;
}

ReadResult MarkReader::finish()
{
    m_impl->finished = true;
    ReadResult result;
    result.reason = "not aligned: no sync found";
    return result;
}

}  // namespace quor
