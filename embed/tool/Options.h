// The command line of markwelder: the options record, its parser and the
// usage text.
#pragma once

#include <cstdint>
#include <string>

#include "ExitStatus.h"
#include "markwel/Schedule.h"

namespace quor {

inline constexpr const char* kMarkwelderVersion = "1.2.2";

// Largest seed the pattern generator accepts: 2147483647 is congruent to 0
// modulo its prime and would leave the generator stuck, giving an unmarked
// pattern.
inline constexpr long kMaxSeed = 2147483646;

// Largest key file read: two seeds and white space fit many times over.
inline constexpr long kMaxSeedFileSize = 4096;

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
// ExitStatus::BadCommandLine. Prints the
// usage text or the reason for stopping itself.
ParseOutcome ParseCommandLine(int argc, char** argv, FMOptions& options);

// The usage text, to standard error. `program` is argv[0] as invoked.
void PrintUsage(const char* program);

// FFmpeg's log level named "VERBOSE", "DEBUG" or "TRACE" (case-sensitive);
// 0 for any other text and for null.
int ffmpeg_log_level(const char* name);

// Parses "top:bottom:left:right" into the four letter-box members. Returns
// false, changing nothing, when the value is rejected (also for a margin
// beyond the range of int32_t).
bool ParseLetterBox(const char* value, FMOptions& options);

// Reads two seeds, decimal integers separated by white space, from a key
// file: a regular file of at most kMaxSeedFileSize bytes. Returns false with
// a message (never showing the file's content) when the file cannot be
// read, is not such a file or its seeds are not two values in 1 .. kMaxSeed.
bool ReadSeedFile(const std::string& path, int32_t& seed0, int32_t& seed1);

}  // namespace quor
