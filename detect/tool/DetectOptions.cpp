// Command-line parsing of markdetect, following the GNU getopt_long rules.
#include "DetectOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Options.h"
#include "markwel/Messages.h"

namespace quor {

namespace {

enum DetectOption : int {
    OptSeed0 = 256,
    OptSeed1,
    OptSeedFile,
    OptSessionKey,
    OptCandidates,
    OptCandidateRange,
    OptSourceFps,
    OptOffset,
    OptThreads,
    OptEps,
    OptJson,
    OptProgress,
    OptReport,
    OptFullDecode,
};

const option kLongOptions[] = {
    {"seed0", required_argument, nullptr, OptSeed0},
    {"seed1", required_argument, nullptr, OptSeed1},
    {"seed-file", required_argument, nullptr, OptSeedFile},
    {"session-key", required_argument, nullptr, OptSessionKey},
    {"candidates", required_argument, nullptr, OptCandidates},
    {"candidate-range", required_argument, nullptr, OptCandidateRange},
    {"source-fps", required_argument, nullptr, OptSourceFps},
    {"offset", required_argument, nullptr, OptOffset},
    {"threads", required_argument, nullptr, OptThreads},
    {"eps", required_argument, nullptr, OptEps},
    {"json", no_argument, nullptr, OptJson},
    {"progress", no_argument, nullptr, OptProgress},
    {"report", required_argument, nullptr, OptReport},
    {"full-decode", no_argument, nullptr, OptFullDecode},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A whole-word decimal number; false for empty text, trailing characters,
// overflow or a value that is not finite.
bool parse_double(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

bool parse_unsigned(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (parsed > (UINT64_MAX - digit) / 10) {
            return false;
        }
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return true;
}

DetectOutcome usage_error(const char* program, const std::string& message)
{
    fprintf(stderr, "%s %s (see %s --help)\n", kErrorMarker, message.c_str(), program);
    return {false, DetectStatus::Usage};
}

}  // namespace

void print_detect_usage(const char* program, FILE* out)
{
    fprintf(out,
            "Usage: %s [OPTION] SUSPECT\n"
            "Reads the A/B mark of a copy segment by segment and, given a session key and\n"
            "candidates, names the viewing sessions whose sequence the copy holds.\n"
            "\n"
            "  --seed0 N, --seed1 N       the embedding key (both from 1 to 2147483646; otherwise the built-in key)\n"
            "  --seed-file FILE           the embedding key from a file of two seeds (replaces --seed0/--seed1)\n"
            "  --session-key FILE         the session key: 64 hexadecimal digits\n"
            "  --candidates FILE          candidate session ids, one a line (# comments and blank lines skipped)\n"
            "  --candidate-range A-B      the decimal candidate ids A to B\n"
            "  --source-fps R             the source's frame rate (found from the copy when not given)\n"
            "  --offset SECONDS           source time minus copy time, when known (no sync search)\n"
            "  --eps E                    bound on the chance of naming an innocent session (default 1e-6)\n"
            "  --threads N                worker threads (default: all cores)\n"
            "  --json                     the report as JSON on standard output\n"
            "  --progress                 a progress line on standard error\n"
            "  --report FILE              the investigator's report as one HTML page, FILE created new\n"
            "  --full-decode              decode and read every frame (no fast read of part of the frames first)\n"
            "  -h, --help                 this text\n",
            program);
}

bool parse_candidate_range(const std::string& text, uint64_t& first, uint64_t& last)
{
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    uint64_t a = 0;
    uint64_t b = 0;
    if (!parse_unsigned(text.substr(0, dash), a) || !parse_unsigned(text.substr(dash + 1), b) || a > b) {
        return false;
    }
    first = a;
    last = b;
    return true;
}

bool parse_frame_rate(const std::string& text, double& rate)
{
    double value = 0;
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        if (!parse_double(text.c_str(), value)) {
            return false;
        }
    } else {
        double num = 0;
        double den = 0;
        if (!parse_double(text.substr(0, slash).c_str(), num) || !parse_double(text.substr(slash + 1).c_str(), den) ||
            !(den > 0)) {
            return false;
        }
        value = num / den;
    }
    if (!(value > 0) || value > 1000) {
        return false;
    }
    rate = value;
    return true;
}

DetectOutcome parse_detect_command_line(int argc, char** argv, DetectOptions& options)
{
    options = DetectOptions{};
    const char* program = argv[0];
    long seed0 = 0;
    long seed1 = 0;
    std::string seedFile;
    std::string range;

    optind = 0;
    opterr = 0;  // one line of our own instead of getopt's
    for (;;) {
        const int opt = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
            case OptSeed0:
                seed0 = std::strtol(optarg, nullptr, 10);
                break;
            case OptSeed1:
                seed1 = std::strtol(optarg, nullptr, 10);
                break;
            case OptSeedFile:
                seedFile = optarg;
                break;
            case OptSessionKey:
                options.sessionKeyPath = optarg;
                break;
            case OptCandidates:
                options.candidatesPath = optarg;
                break;
            case OptCandidateRange:
                range = optarg;
                break;
            case OptSourceFps:
                if (!parse_frame_rate(optarg, options.sourceFrameRate)) {
                    return usage_error(program, std::string("--source-fps wants a frame rate above 0, not '") + optarg + "'");
                }
                break;
            case OptOffset:
                if (!parse_double(optarg, options.offsetSeconds)) {
                    return usage_error(program, std::string("--offset wants a number of seconds, not '") + optarg + "'");
                }
                options.offsetKnown = true;
                break;
            case OptThreads: {
                double threads = 0;
                if (!parse_double(optarg, threads) || threads < 0 || threads > 1024 ||
                    threads != std::floor(threads)) {
                    return usage_error(program, std::string("--threads wants a whole number from 0 to 1024, not '") + optarg + "'");
                }
                options.threads = static_cast<int>(threads);
                break;
            }
            case OptEps:
                if (!parse_double(optarg, options.eps) || !(options.eps > 0) || !(options.eps < 1)) {
                    return usage_error(program, std::string("--eps wants a probability between 0 and 1, not '") + optarg + "'");
                }
                break;
            case OptJson:
                options.json = true;
                break;
            case OptProgress:
                options.progress = true;
                break;
            case OptReport:
                if (*optarg == '\0') {
                    return usage_error(program, "--report wants a file name");
                }
                options.reportPath = optarg;
                break;
            case OptFullDecode:
                options.fullDecode = true;
                break;
            case 'h':
                print_detect_usage(program, stdout);
                return {false, DetectStatus::Ok};
            case ':':
                return usage_error(program, std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                return usage_error(program, std::string("unknown option '") +
                                                (optopt > 0 && optopt < 128 ? std::string("-") + static_cast<char>(optopt)
                                                             : std::string(argv[optind - 1])) +
                                                "'");
        }
    }

    const int positional = argc - optind;
    if (positional != 1 || argv[optind][0] == '\0') {
        return usage_error(program, positional < 1 ? "a suspect file is needed" : "one suspect file only");
    }
    options.suspectPath = argv[optind];

    if (!range.empty()) {
        if (!options.candidatesPath.empty()) {
            return usage_error(program, "--candidates and --candidate-range exclude each other");
        }
        if (!parse_candidate_range(range, options.rangeFirst, options.rangeLast)) {
            fprintf(stderr, "%s --candidate-range wants A-B, decimal ids with A <= B, not '%s'\n", kErrorMarker,
                    range.c_str());
            return {false, DetectStatus::BadCandidates};
        }
        options.candidateRange = true;
    }
    const bool haveCandidates = options.candidateRange || !options.candidatesPath.empty();
    if (haveCandidates != !options.sessionKeyPath.empty()) {
        return usage_error(program, "naming sessions needs both --session-key and candidates");
    }

    // The embedding key, as markwelder takes it.
    if (seed0 > 0 && seed1 > 0) {
        if (seed0 > kMaxSeed || seed1 > kMaxSeed) {
            fprintf(stderr, "%s seeds must be from 1 to %ld\n", kErrorMarker, kMaxSeed);
            return {false, DetectStatus::BadKey};
        }
        options.seed0 = static_cast<int32_t>(seed0);
        options.seed1 = static_cast<int32_t>(seed1);
    }
    if (!seedFile.empty() && !ReadSeedFile(seedFile, options.seed0, options.seed1)) {
        return {false, DetectStatus::BadKey};
    }
    return {true, DetectStatus::Ok};
}

}  // namespace quor
