// The local mean: 3 x 3 cross kernel (a pixel and its four edge neighbours).
#pragma once

#include "markwel/Export.h"
#include "markwel/IppCustomKernelFilter.h"

namespace quor {

class MARKWEL_API IppLocalMeanFilter : public IppCustomKernelFilter {
public:
    IppLocalMeanFilter();
    ~IppLocalMeanFilter() override;
};

}  // namespace quor
