// Factory of image-operation objects.
#include "markwel/ImageOpBuilder.h"

#include <cstdio>

#include "markwel/IppImageOp.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

// Hands out image-operation objects through one shared factory. getInstance() makes the factory on
// its first call and returns the same pointer afterwards, and newInstance() turns a type value
// into a new object.
ImageOpBuilder* ImageOpBuilder::m_me = nullptr;

ImageOpBuilder::ImageOpBuilder() = default;

ImageOpBuilder::~ImageOpBuilder() = default;

ImageOpBuilder* ImageOpBuilder::getInstance()
{
    if (m_me == nullptr) {
        m_me = new ImageOpBuilder();
    }
    return m_me;
}

ImageOp* ImageOpBuilder::newInstance(ImageOpType type)
{
    const int value = static_cast<int>(type);
    // Both refusals return null and differ only in the message: 2 is logged as out of index, while
    // a value up to 1 other than ImageOpIpp is logged as not implemented.
    if (value > 1) {
        Log(LogLevel::Error, "%s out of index: type=%d, max=%d\n", kErrorMarker, value, kImageOpTypeCount);
        return nullptr;
    }
    if (value != ImageOpIpp) {
        Log(LogLevel::Error, "%s not implemented yet, type=%d\n", kErrorMarker, value);
        return nullptr;
    }
    return new IppImageOp();
}

}  // namespace quor
