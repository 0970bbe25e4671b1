// The one shape of a program's failure: the exit status and the one-line
// message that goes with it, carried from where a job fails up to the entry
// function, which prints it once.
#pragma once

#include <string>

namespace quor::cli {

// The first failure of a job. status 0 means none so far.
struct Failure {
    int status = 0;
    std::string message;  // without the error marker; never a key or a seed

    bool failed() const { return status != 0; }
    // Keeps the first failure: later ones are consequences of it. Returns
    // false, so that a caller can `return failure.fail(...)`.
    bool fail(int code, const std::string& text)
    {
        if (status == 0) {
            status = code;
            message = text;
        }
        return false;
    }
};

// Prints "!!! ERROR !!! MESSAGE" as one line on standard error and returns
// the failure's status.
int PrintFailure(const Failure& failure);

}  // namespace quor::cli
