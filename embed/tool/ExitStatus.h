// The exit statuses of markwelder, as the README lists them.
#pragma once

namespace quor {

enum class ExitStatus : int {
    Success = 0,       // also after the usage text or a rejected --letter_box value
    SetupFailed = 30,  // initialize failed; its message names the cause
    InputUnreadable = 41,
    OutputDirectory = 43,  // the output directory is missing and cannot be made
    InvalidKey = 44,       // a seed out of range or an unusable key file
    WriteFailed = 52,      // a copied (audio or subtitle) packet could not be written
    VideoFailed = 53,      // the video could not be decoded, marked, encoded or paired
};

inline constexpr ExitStatus kExitStatuses[] = {
    ExitStatus::Success,    ExitStatus::SetupFailed, ExitStatus::InputUnreadable, ExitStatus::OutputDirectory,
    ExitStatus::InvalidKey, ExitStatus::WriteFailed, ExitStatus::VideoFailed,
};

}  // namespace quor
