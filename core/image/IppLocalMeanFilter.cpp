// The local mean filter.
#include "markwel/IppLocalMeanFilter.h"

namespace quor {

IppLocalMeanFilter::IppLocalMeanFilter()
{
    setKernel(KernelCross3x3);
}

IppLocalMeanFilter::~IppLocalMeanFilter() = default;

}  // namespace quor
