// The low-pass filter: 3 x 3 binomial kernel, outside pixels 0.
#pragma once

#include "markwel/Export.h"
#include "markwel/IppCustomKernelFilter.h"

namespace quor {

class MARKWEL_API IppLowPassFilter : public IppCustomKernelFilter {
public:
    IppLowPassFilter();
    ~IppLowPassFilter() override;
};

}  // namespace quor
