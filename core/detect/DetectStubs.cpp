// Placeholders until the weighting and detection engines land.
#include "markwel/DenoiseResult.h"
#include "markwel/IppCorrelation.h"
#include "markwel/IppNVF.h"
#include "markwel/IppSpomfFilter.h"
#include "markwel/IppWienerFilter.h"

namespace quor {

DenoiseResult::DenoiseResult(DenoiseType denoiseType) : type(denoiseType), size{0, 0} {}
DenoiseResult::~DenoiseResult() = default;
bool DenoiseResult::prepareBuffer(const Size&) { return false; }
void DenoiseResult::freeBuffer() {}

IppWienerFilter::IppWienerFilter() = default;
IppWienerFilter::~IppWienerFilter() = default;
bool IppWienerFilter::prepareBuffer(const Size&) { return false; }
bool IppWienerFilter::filter(const float*, float*, const Size&) { return false; }
void IppWienerFilter::freeBuffer() {}

IppSpomfFilter::IppSpomfFilter() = default;
IppSpomfFilter::~IppSpomfFilter() = default;
bool IppSpomfFilter::filter(const float*, float*, const Size&) { return false; }
void IppSpomfFilter::freeBuffer() {}

IppCorrelation::IppCorrelation() = default;
IppCorrelation::~IppCorrelation() = default;
bool IppCorrelation::prepareBuffer(const Size&) { return false; }
bool IppCorrelation::calc(const float*, const float*, const Size&, CorrResult&) { return false; }
void IppCorrelation::freeBuffer() {}

IppNVF::IppNVF() = default;
IppNVF::~IppNVF() = default;
bool IppNVF::calc(const float*, float*, const Size&, float, float, float) { return false; }
void IppNVF::freeBuffer() {}

}  // namespace quor
