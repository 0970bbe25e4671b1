// The command line of markdetect: the options record, its parser, the usage
// text and the exit statuses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quor {

// Exit statuses of markdetect (documented in the README).
enum class DetectStatus : int {
    Ok = 0,                 // the copy was read, whether or not a session was named; also after --help
    Usage = 2,              // unknown option, missing or extra file name, option value out of range
    NotVideo = 30,          // not media, no usable video stream, or too short for any segment
    Unreadable = 41,        // the suspect file cannot be read
    ReportUnwritable = 43,  // the --report file exists or cannot be created or written
    BadKey = 44,            // a seed, seed file or session key file that cannot be used
    BadCandidates = 45,     // the candidates file or range cannot be used
    DecodeError = 53,       // the video could not be decoded to its end
};

inline int exit_code(DetectStatus status)
{
    return static_cast<int>(status);
}

// The most candidates a --candidate-range may hold: some ten minutes of
// scoring on four cores, where a slip of a few digits would otherwise run
// for years.
constexpr uint64_t kMaxCandidateRange = 1'000'000'000;

struct DetectOptions {
    std::string suspectPath;
    int32_t seed0 = 0;  // 0, 0 = the built-in key
    int32_t seed1 = 0;
    std::string sessionKeyPath;
    std::string sessionFunctionPath;  // the title's choice of session function; empty = version 1
    std::string candidatesPath;
    bool candidateRange = false;
    uint64_t rangeFirst = 0;
    uint64_t rangeLast = 0;
    double sourceFrameRate = 0;  // 0 = found from the copy
    bool offsetKnown = false;
    double offsetSeconds = 0;
    // The length of the film the copy was cut from: a copy that may sit
    // one or more schedule cycles later is scored at every cycle placement
    // that fits inside it. Longer than most films, so that none is missed.
    double sourceDurationSeconds = 4 * 3600.0;
    int threads = 0;  // 0 = hardware concurrency
    double eps = 1e-6;
    bool json = false;
    bool progress = false;
    std::string reportPath;   // --report: the investigator's page, created new
    bool fullDecode = false;  // --full-decode: every frame decoded and read, no fast read first

    bool identifies() const { return !sessionKeyPath.empty(); }
};

// What the entry function does after the command line was read: run, or
// end at once with `status`, printing `message` (one line, without the error
// marker) when there is one.
struct DetectOutcome {
    bool run;
    DetectStatus status;
    std::string message;
};

// Reads argv into `options` with getopt_long (reset first, so it may be
// called more than once). Takes the seeds by markwelder's rules
// (cli::TakeSeeds: both or neither, each a whole decimal number from 1 to
// 2147483646; --seed-file replaces them), checks every value
// and the pairing of the session key with candidates. Prints the usage text
// for --help; the reason for stopping is the outcome's message, which never
// shows a key or a seed.
DetectOutcome parse_detect_command_line(int argc, char** argv, DetectOptions& options);

// The usage text; `out` is stdout for --help, stderr after a usage error.
void print_detect_usage(const char* program, FILE* out);

// "A-B" with decimal A <= B (no sign, no leading zeros except "0").
bool parse_candidate_range(const std::string& text, uint64_t& first, uint64_t& last);

// A duration as seconds ("2700", "95.5") or H:MM:SS ("1:30:00", seconds
// may have a fraction), above 0 and at most 1000 hours.
bool parse_duration(const std::string& text, double& seconds);

// A frame rate as a decimal ("29.97") or a fraction ("30000/1001"), above 0
// and at most 1000.
bool parse_frame_rate(const std::string& text, double& rate);

}  // namespace quor
