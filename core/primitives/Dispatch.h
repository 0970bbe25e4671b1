// Which instruction set the specialised kernels run with.
#pragma once

// Marks the AVX2 twin of a row loop; its body is an always-inline template
// shared with the baseline twin.
#if defined(__x86_64__) || defined(__i386__)
#define MARKWEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define MARKWEL_TARGET_AVX2
#endif
#define MARKWEL_ALWAYS_INLINE inline __attribute__((always_inline))

namespace quor::prim {

// True when the AVX2 builds of the hot row loops are used: the processor
// has AVX2 and no one forced the baseline. Every AVX2 loop performs the same
// roundings as its baseline twin (no fused multiply-add), so the choice
// changes speed only.
bool UseAvx2();
// Tests run the kernels once per instruction set with this.
void ForceBaseline(bool baseline);

}  // namespace quor::prim
