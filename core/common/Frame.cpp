// Frame record.
#include "markwel/Frame.h"

namespace quor {

Frame::Frame(Size frameSize, unsigned char* frameData, bool flag, unsigned long value)
    : size(frameSize), data(frameData), auxFlag(flag), auxValue(value)
{
}

Frame::~Frame() = default;

}  // namespace quor
