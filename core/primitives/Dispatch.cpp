// Which instruction set the specialised kernels run with.
#include "primitives/Dispatch.h"

#include <mutex>
#include <utility>
#include <vector>

namespace quor::prim {

namespace {

// Picks AVX2 or baseline and keeps the filled kernel tables in step with that choice. Each table
// registers a callback that can refill it; changing the override sets this flag, then runs the
// registered callbacks under one lock.
bool g_forceBaseline = false;

InstructionSet HostInstructionSet()
{
#if defined(__x86_64__) || defined(__i386__)
    static const InstructionSet host =
        __builtin_cpu_supports("avx2") ? InstructionSet::Avx2 : InstructionSet::Baseline;
    return host;
#else
    return InstructionSet::Baseline;
#endif
}

std::mutex g_tablesLock;

std::vector<std::function<void(InstructionSet)>>& Tables()
{
    // Built on first call, so a table registered during another file's static initialisation still
    // finds a constructed list.
    static std::vector<std::function<void(InstructionSet)>> tables;
    return tables;
}

}  // namespace

InstructionSet ActiveInstructionSet()
{
    return g_forceBaseline ? InstructionSet::Baseline : HostInstructionSet();
}

void ForceBaseline(bool baseline)
{
    // Set before the loop, because ActiveInstructionSet() reads it for each refill; false brings
    // back the host's set.
    g_forceBaseline = baseline;
    std::lock_guard<std::mutex> lock(g_tablesLock);
    // The mutex is not recursive and is held here, so a refill must not register a table.
    for (const auto& refill : Tables()) {
        refill(ActiveInstructionSet());
    }
}

namespace detail {

void RegisterTable(std::function<void(InstructionSet)> refill)
{
    std::lock_guard<std::mutex> lock(g_tablesLock);
    Tables().push_back(std::move(refill));
}

}  // namespace detail

}  // namespace quor::prim
