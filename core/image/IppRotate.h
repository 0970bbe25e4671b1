// In-place rotation of a float image about its centre.
#pragma once

#include "markwel/Export.h"
#include "markwel/Types.h"

namespace quor {

// Stateless; made for one call. Bilinear resampling, positions outside the
// source count as 0. Multiples of 90 degrees use exact sine and cosine, so
// 0, 180 and 270 degrees rearrange a square image exactly.
class MARKWEL_API IppRotate {
public:
    IppRotate();
    IppRotate(const IppRotate&) = delete;
    IppRotate& operator=(const IppRotate&) = delete;
    virtual ~IppRotate();

    // A positive angle turns the picture counter-clockwise on screen (rows
    // run downward). False, with the image unchanged, for an empty size.
    bool rotate(float* image, const Size& size, int degree);
};

}  // namespace quor
