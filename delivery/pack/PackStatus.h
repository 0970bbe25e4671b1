// Exit statuses of markpack and the failure record that carries one, with its
// one-line message, from where a job fails up to the entry function.
#pragma once

#include "Failure.h"

namespace quor {

enum PackStatus : int {
    kPackOk = 0,
    kPackUsage = 2,             // wrong arguments or variant names
    kPackOutputExists = 3,      // OUT_DIR exists and is not empty
    kPackInputUnreadable = 4,   // an input is missing, not a regular file or not media
    kPackVariantsDiffer = 5,    // the two variants of a rendition do not pair up
    kPackRenditionsDiffer = 6,  // renditions whose segments do not line up
    kPackWriteFailed = 7,       // an output could not be created, muxed or written
    kPackCheckFailed = 8,       // the a/b segments written fail the final check
    kPackPositionTooLarge = 9,  // --wmpi: a segment number beyond the 15 bits of the wmpi box
};

// The first failure of a job (status kPackOk means none so far), in the
// failure shape every program shares.
using PackFailure = cli::Failure;

}  // namespace quor
