// The low-pass filter.
#include "markwel/IppLowPassFilter.h"

namespace quor {

// The base recorded KernelCross3x3 as prepared, so the first use reports
// the change to the binomial kernel once.
IppLowPassFilter::IppLowPassFilter()
{
    setKernel(KernelBinomial3x3);
}

IppLowPassFilter::~IppLowPassFilter() = default;

}  // namespace quor
