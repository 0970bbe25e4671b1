// Which instruction set the specialised kernels run with, and the tables of
// function pointers through which every kernel family is called.
#pragma once

#include <functional>

// Marks the AVX2 twin of a row loop; its body is an always-inline template
// shared with the baseline twin.
#if defined(__x86_64__) || defined(__i386__)
#define MARKWEL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define MARKWEL_TARGET_AVX2
#endif
#define MARKWEL_ALWAYS_INLINE inline __attribute__((always_inline))

namespace quor::prim {

// Every AVX2 loop performs the same roundings as its baseline twin (no fused
// multiply-add; the build also forbids the compiler to contract), so the
// choice changes speed only.
enum class InstructionSet { Baseline, Avx2 };

// The instruction set the tables are filled for: the best one the processor
// has, unless ForceBaseline said otherwise.
InstructionSet ActiveInstructionSet();

// Tests run the kernels once per instruction set with this: every table
// already in use is filled again, and tables used later are filled for the
// chosen set.
void ForceBaseline(bool baseline);

namespace detail {
void RegisterTable(std::function<void(InstructionSet)> refill);
}  // namespace detail

// One kernel family's table: `Table` is a struct of function pointers and
// `fill` sets the baseline entries first, then overrides those the given
// instruction set has faster builds of (as dav1d's *_dsp_init functions do).
// Filled once, on the first use of the family; callers keep a reference for
// the duration of one operation and call through it.
template <typename Table, void (*Fill)(Table&, InstructionSet)>
const Table& KernelTable()
{
    struct Holder {
        Table table{};
        Holder()
        {
            Fill(table, ActiveInstructionSet());
            detail::RegisterTable([this](InstructionSet set) { Fill(table, set); });
        }
    };
    static Holder holder;
    return holder.table;
}

}  // namespace quor::prim
