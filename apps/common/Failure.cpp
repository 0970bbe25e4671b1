// Printing a program's failure.
#include "Failure.h"

#include <cstdio>

#include "markwel/Messages.h"

namespace quor::cli {

int PrintFailure(const Failure& failure)
{
    std::fprintf(stderr, "%s %s\n", kErrorMarker, failure.message.c_str());
    return failure.status;
}

}  // namespace quor::cli
