// Phase-only whitening: keeps the phase of the spectrum, sets every
// magnitude to 1.
#pragma once

#include "markwel/Export.h"
#include "markwel/IFilter.h"

namespace quor {

class MARKWEL_API IppSpomfFilter : public IFilter {
public:
    IppSpomfFilter();
    ~IppSpomfFilter() override;

    using IFilter::filter;
    bool filter(const float* src, float* dst, const Size& size) override;
    void freeBuffer() override;
};

}  // namespace quor
