// Frame record.
#include "markwel/Frame.h"

namespace quor {

// Keeps the caller's pointers without copying samples, and derives the limits of deeper luma from
// its bit depth. The depth is stored unchecked, so isValidBitDepth() is a separate step for the
// caller.
Frame::Frame(Size frameSize, unsigned char* frameData, bool flag, unsigned long value)
    : size(frameSize), data(frameData), auxFlag(flag), auxValue(value)
{
}

Frame::~Frame() = default;

HighBitDepthFrame::HighBitDepthFrame(Size frameSize, uint16_t* frameSamples, int depth, bool limited,
                                     bool flag, unsigned long value)
    : Frame(frameSize, nullptr, flag, value), samples(frameSamples), bitDepth(depth), limitedRange(limited)
{
}

HighBitDepthFrame::~HighBitDepthFrame() = default;

bool HighBitDepthFrame::isValidBitDepth(int depth)
{
    return depth >= 9 && depth <= 16;
}

int HighBitDepthFrame::lowest() const
{
    return limitedRange ? 16 << (bitDepth - 8) : 0;
}

int HighBitDepthFrame::highest() const
{
    // At 10 bits: 235 << 2 = 940 limited, 1024 - 1 = 1023 full.
    return limitedRange ? 235 << (bitDepth - 8) : (1 << bitDepth) - 1;
}

}  // namespace quor
