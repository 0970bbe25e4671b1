// The command line of markwelder: the options record, its parser and the
// usage text.
#pragma once

#include <cstdint>
#include <string>

#include "ExitStatus.h"
#include "KeyFile.h"
#include "Seeds.h"
#include "markwel/Schedule.h"

namespace quor {

inline constexpr const char* kMarkwelderVersion = "1.2.2";

// The seed rules and the key file's limit are those of the programs' shared
// layer (Seeds.h, KeyFile.h).
inline constexpr long kMaxSeed = cli::kMaxSeed;
inline constexpr long kMaxSeedFileSize = static_cast<long>(cli::kMaxKeyFileSize);

// Filled by the entry function, read by Markwelder::initialize. Letter-box
// margins of -1 mean "not given"; seeds of 0 mean "library defaults".
struct FMOptions {
    bool useNvenc = false;
    bool useCuvid = false;
    uint32_t gopSize = schedule::kSegmentFrames;
    std::string inputPath;
    std::string outputPath;
    int32_t seed0 = 0;
    int32_t seed1 = 0;
    int32_t skipFrames = -1;
    int32_t framesPerSymbol = -1;
    int32_t letterBoxTop = -1;
    int32_t letterBoxBottom = -1;
    int32_t letterBoxLeft = -1;
    int32_t letterBoxRight = -1;
    // FFmpeg's log level for the job (AV_LOG_VERBOSE, AV_LOG_DEBUG or
    // AV_LOG_TRACE); 0 leaves FFmpeg's own level.
    int ffmpegLogLevel = 0;
    // The frames of the film this job marks (--range): from rangeFirst, a
    // multiple of the key-frame interval, rangeCount frames; a count of -1
    // runs to the end of the input. Without --range, rangeGiven is false and
    // the whole input is the job.
    bool rangeGiven = false;
    int64_t rangeFirst = 0;
    int64_t rangeCount = -1;
};

// What the entry function does after the command line was read: run the job,
// or end at once with `status` (after the usage text, a rejected letter-box
// value or an unusable key).
struct ParseOutcome {
    bool run;
    ExitStatus status;
};

// Reads argv into `options` with getopt_long (the parser is reset first, so
// it may be called more than once), takes the positional names, takes the
// seeds when both are given as whole numbers in 1 .. kMaxSeed (otherwise it
// stops with ExitStatus::InvalidKey), reads the key file of --seed-file,
// completes an output name that ends in '/' and takes FFmpeg's log level from
// the last --ffmpeg_log, or from QUOR_FFMPEG_DEBUG_LEVEL when there is none
// (an empty --ffmpeg_log overrides the variable with "no level"). An option
// getopt_long does not understand stops it with the usage text and
// ExitStatus::BadCommandLine, a --range value ParseRange rejects with its
// complaint and the same status. Prints the
// usage text or the reason for stopping itself.
ParseOutcome ParseCommandLine(int argc, char** argv, FMOptions& options);

// The usage text, to standard error. `program` is argv[0] as invoked.
void PrintUsage(const char* program);

// Parses "top:bottom:left:right" into the four letter-box members. Returns
// false, changing nothing, when the value is rejected (also for a margin
// beyond the range of int32_t).
bool ParseLetterBox(const char* value, FMOptions& options);

// Parses "FIRST:COUNT" or "FIRST" into the range members: FIRST a whole
// decimal number, a multiple of `keyFrameInterval`, COUNT one from 1. Returns
// false, changing nothing, when the value is rejected.
bool ParseRange(const char* value, int64_t keyFrameInterval, FMOptions& options);

// Reads two seeds, decimal integers separated by white space, from a key
// file: a regular file of at most kMaxSeedFileSize bytes (cli::ReadSeedFile).
// Returns false with a message (never showing the file's content) when the
// file cannot be read, is not such a file or its seeds are not two values in
// 1 .. kMaxSeed.
bool ReadSeedFile(const std::string& path, int32_t& seed0, int32_t& seed1);

}  // namespace quor
