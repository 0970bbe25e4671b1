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

}  // namespace quor
