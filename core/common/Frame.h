// The library's view of one frame's luma plane.
#pragma once

#include <cstdint>

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

// Borrows the plane: width x height bytes, row step = width. Never owns it.
class MARKWEL_API Frame {
public:
    Frame(Size size, unsigned char* data, bool auxFlag, unsigned long auxValue);
    virtual ~Frame();

    Size size;
    unsigned char* data;
    bool auxFlag;
    uint64_t auxValue;
};

// A luma plane of 16-bit words (width x height, row step = width) holding
// bitDepth significant bits, 9 to 16. Patterns mark it at its own scale: the
// weighting sees the samples at 8-bit scale and the weighted pattern is
// added times 2^(bitDepth - 8), so the picture shifted to 8 bits carries the
// mark the 8-bit path gives. Results are kept to lowest() .. highest(). The
// base's byte pointer is null, so code that knows only 8-bit frames refuses
// it instead of reading the words as bytes. Borrows the plane.
class MARKWEL_API HighBitDepthFrame : public Frame {
public:
    HighBitDepthFrame(Size size, uint16_t* samples, int bitDepth, bool limitedRange, bool auxFlag,
                      unsigned long auxValue);
    ~HighBitDepthFrame() override;

    // True for a bit depth of 9 to 16.
    static bool isValidBitDepth(int bitDepth);
    // 0 .. 2^bitDepth - 1; with limitedRange the luma video range,
    // 16 x 2^(bitDepth - 8) .. 235 x 2^(bitDepth - 8).
    int lowest() const;
    int highest() const;

    uint16_t* samples;
    int bitDepth;
    bool limitedRange;
};

}  // namespace quor
