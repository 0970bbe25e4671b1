// Exit statuses of markpack and the failure record that carries one, with its
// one-line message, from where a job fails up to the entry function.
#pragma once

#include <string>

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

// The first failure of a job. status 0 means none so far.
struct PackFailure {
    int status = kPackOk;
    std::string message;  // without the error marker

    bool failed() const { return status != kPackOk; }
    // Keeps the first failure: later ones are consequences of it.
    bool fail(int code, const std::string& text)
    {
        if (status == kPackOk) {
            status = code;
            message = text;
        }
        return false;
    }
};

}  // namespace quor
