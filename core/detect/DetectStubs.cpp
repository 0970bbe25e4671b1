// Placeholder until the weighting engine lands.
#include "markwel/IppNVF.h"

namespace quor {

IppNVF::IppNVF() = default;
IppNVF::~IppNVF() = default;
bool IppNVF::calc(const float*, float*, const Size&, float, float, float) { return false; }
void IppNVF::freeBuffer() {}

}  // namespace quor
