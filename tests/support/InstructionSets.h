// Runs a test body once per compiled instruction set of the row loops.
#pragma once

#include <gtest/gtest.h>

#include "primitives/Dispatch.h"

namespace quor {

// Runs `body` once with the AVX2 row loops (where the processor has them)
// and once with the baseline ones; both must meet the same references.
template <typename Body>
void ForEachInstructionSet(Body body)
{
    for (const bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "baseline" : "dispatched");
        prim::ForceBaseline(baseline);
        body();
    }
    prim::ForceBaseline(false);
}

}  // namespace quor
