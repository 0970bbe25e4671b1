// Which instruction set the specialised kernels run with.
#include "primitives/Dispatch.h"

namespace quor::prim {

namespace {

bool g_forceBaseline = false;

}  // namespace

bool UseAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool hasAvx2 = __builtin_cpu_supports("avx2");
    return hasAvx2 && !g_forceBaseline;
#else
    return false;
#endif
}

void ForceBaseline(bool baseline)
{
    g_forceBaseline = baseline;
}

}  // namespace quor::prim
