// Command-line parsing of markdetect, following the GNU getopt_long rules.
#include "DetectOptions.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Decimal.h"
#include "Seeds.h"

namespace quor {

static_assert(static_cast<int>(DetectStatus::BadKey) == cli::kStatusBadKey, "one status for an unusable key");

namespace {

// The codes start at 256 to stay clear of the characters that getopt_long also returns: 'h', ':'
// and '?'.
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
    OptSessionFunction,
    OptSourceDuration,
    OptReport,
    OptFullDecode,
};

// Null flags make getopt_long return the last column. --help returns 'h' like the short option, so
// one case serves both. The row of zeros ends the table and must stay last.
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
    {"session-function", required_argument, nullptr, OptSessionFunction},
    {"source-duration", required_argument, nullptr, OptSourceDuration},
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
    // strtod sets errno only on an error, so an old value has to be cleared first.
    errno = 0;
    const double parsed = std::strtod(text, &end);
    // end == text means that no number was found, and a character left at end means trailing text,
    // as in 24fps. isfinite is needed because strtod also accepts words such as inf and nan.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

DetectOutcome usage_error(const char* program, const std::string& message)
{
    return {false, DetectStatus::Usage, message + " (see " + program + " --help)"};
}

}  // namespace

// The text is a printf format whose single %s is the program name, so a percent sign added to it
// has to be doubled.
void print_detect_usage(const char* program, FILE* out)
{
    fprintf(
        out,
        "Usage: %s [OPTION] SUSPECT\n"
        "Reads the A/B mark of a copy segment by segment and, given a session key and\n"
        "candidates, names the viewing sessions whose sequence the copy holds.\n"
        "\n"
        "  --seed0 N, --seed1 N       the embedding key (both from 1 to 2147483646; otherwise the built-in "
        "key)\n"
        "  --seed-file FILE           the embedding key from a file of two seeds (replaces --seed0/--seed1)\n"
        "  --session-key FILE         the session key: 64 hexadecimal digits\n"
        "  --session-function FILE    the title's session-function.json (without it: version 1)\n"
        "  --candidates FILE          candidate session ids, one a line (# comments and blank lines "
        "skipped)\n"
        "  --candidate-range A-B      the decimal candidate ids A to B (at most 1000000000)\n"
        "  --source-fps R             the source's frame rate (found from the copy when not given)\n"
        "  --offset SECONDS           source time minus copy time, when known (no sync search)\n"
        "  --source-duration T        the film's length, seconds or H:MM:SS (default 4:00:00): a cut is\n"
        "                             scored at every schedule cycle it may come from within it\n"
        "  --eps E                    bound on the chance of naming an innocent session (default 1e-6)\n"
        "  --threads N                worker threads (default: all cores)\n"
        "  --json                     the report as JSON on standard output\n"
        "  --progress                 a progress line on standard error (reading, then scoring)\n"
        "  --report FILE              the investigator's report as one HTML page, FILE created new\n"
        "  --full-decode              decode and read every frame (no fast read of part of the frames "
        "first)\n"
        "  -h, --help                 this text\n",
        program);
}

// Splits at the first dash, so 5-9 gives first 5 and last 9, and 7-7 is a range of one id. The
// outputs are written only on success. How many ids the range may hold is checked by the caller.
bool parse_candidate_range(const std::string& text, uint64_t& first, uint64_t& last)
{
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        return false;
    }
    uint64_t a = 0;
    uint64_t b = 0;
    if (!cli::ParseDecimal(text.substr(0, dash), UINT64_MAX, a) ||
        !cli::ParseDecimal(text.substr(dash + 1), UINT64_MAX, b) || a > b) {
        return false;
    }
    first = a;
    last = b;
    return true;
}

// Takes plain seconds or H:MM:SS with an optional fraction: 90.5 stays 90.5, and 1:30:05.5 gives
// 3600 + 1800 + 5.5 = 5405.5. `seconds` keeps its value when the text is refused.
bool parse_duration(const std::string& text, double& seconds)
{
    double value = 0;
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        if (!parse_double(text.c_str(), value)) {
            return false;
        }
    } else {
        // H:MM:SS: whole hours, two-digit minutes and seconds below 60.
        const auto second = text.find(':', colon + 1);
        // A second colon three places after the first leaves exactly two characters for the
        // minutes, so 1:5:00 is refused.
        if (second == std::string::npos || second != colon + 3) {
            return false;
        }
        uint64_t hours = 0;
        uint64_t minutes = 0;
        uint64_t wholeSeconds = 0;
        const std::string secondText = text.substr(second + 1);
        // More than three characters means that something follows the point: 05.5 counts as a
        // fraction, while 05. does not and is refused by the size test below.
        const bool fraction = secondText.size() > 3 && secondText[2] == '.' &&
                              secondText.find_first_not_of("0123456789", 3) == std::string::npos;
        if (!cli::ParseDecimal(text.substr(0, colon), 1000, hours) ||
            !cli::ParseDecimal(text.substr(colon + 1, 2), 59, minutes, cli::LeadingZeros::Allowed) ||
            !(secondText.size() == 2 || fraction) ||
            !cli::ParseDecimal(secondText.substr(0, 2), 59, wholeSeconds, cli::LeadingZeros::Allowed)) {
            return false;
        }
        // Reading from position 2 starts at the point itself, so 05.5 adds .5 to the 5 whole
        // seconds.
        const double secs = static_cast<double>(wholeSeconds) +
                            (fraction ? std::strtod(secondText.c_str() + 2, nullptr) : 0.0);
        value = static_cast<double>(hours) * 3600 + static_cast<double>(minutes) * 60 + secs;
    }
    // Holds for both forms. The hours alone may reach 1000, so 1000:00:01 gets this far and is
    // refused here, at 3600001 against 3600000. Zero is refused too.
    if (!(value > 0) || value > 1000 * 3600.0) {
        return false;
    }
    seconds = value;
    return true;
}

// Takes a decimal rate or a fraction, so that 24000/1001 can be given exactly instead of as
// 23.976. `rate` is written only on success.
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
        if (!parse_double(text.substr(0, slash).c_str(), num) ||
            !parse_double(text.substr(slash + 1).c_str(), den) || !(den > 0)) {
            return false;
        }
        value = num / den;
    }
    // Also catches a negative numerator and a quotient that overflowed to infinity, which the
    // parsing of the two parts lets through.
    if (!(value > 0) || value > 1000) {
        return false;
    }
    rate = value;
    return true;
}

// Reads the options first and checks the rules that join several of them afterwards, so their
// order on the command line does not matter there. The outcome's first value tells the caller
// whether to go on: help gives false with status Ok, a refusal gives false with an error status.
// After false, `options` may be partly filled.
DetectOutcome parse_detect_command_line(int argc, char** argv, DetectOptions& options)
{
    options = DetectOptions{};
    const char* program = argv[0];
    // Kept as text until the loop is done, because TakeSeeds takes the two seeds and the seed file
    // in one call. Null means not given; an option given again replaces the earlier value.
    const char* seedText[2] = {nullptr, nullptr};
    std::string seedFile;
    std::string range;

    // 0, not 1, makes GNU getopt start afresh, so this can be called more than once in a process.
    optind = 0;
    opterr = 0;  // one line of our own instead of getopt's
    for (;;) {
        // The leading colon makes getopt_long return ':' for a missing value and '?' for an
        // unknown option, which get separate messages below.
        const int opt = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
            case OptSeed0:
                seedText[0] = optarg;
                break;
            case OptSeed1:
                seedText[1] = optarg;
                break;
            case OptSeedFile:
                seedFile = optarg;
                break;
            case OptSessionKey:
                options.sessionKeyPath = optarg;
                break;
            case OptSessionFunction:
                options.sessionFunctionPath = optarg;
                break;
            case OptCandidates:
                options.candidatesPath = optarg;
                break;
            case OptCandidateRange:
                range = optarg;
                break;
            case OptSourceFps:
                if (!parse_frame_rate(optarg, options.sourceFrameRate)) {
                    return usage_error(
                        program,
                        std::string("--source-fps wants a frame rate above 0, not '") + optarg + "'");
                }
                break;
            case OptOffset:
                if (!parse_double(optarg, options.offsetSeconds)) {
                    return usage_error(
                        program, std::string("--offset wants a number of seconds, not '") + optarg + "'");
                }
                // A separate flag, since 0 is a valid offset and cannot stand for "not given".
                options.offsetKnown = true;
                break;
            case OptSourceDuration:
                if (!parse_duration(optarg, options.sourceDurationSeconds)) {
                    return usage_error(
                        program, std::string("--source-duration wants seconds or H:MM:SS above 0, not '") +
                                     optarg + "'");
                }
                break;
            case OptThreads: {
                double threads = 0;
                // Read as a double and then tested, so 4.5 is refused while 4.0 passes. The range
                // test comes before the cast to int, which is undefined for a value that does not
                // fit.
                if (!parse_double(optarg, threads) || threads < 0 || threads > 1024 ||
                    threads != std::floor(threads)) {
                    return usage_error(
                        program,
                        std::string("--threads wants a whole number from 0 to 1024, not '") + optarg + "'");
                }
                options.threads = static_cast<int>(threads);
                break;
            }
            case OptEps:
                if (!parse_double(optarg, options.eps) || !(options.eps > 0) || !(options.eps < 1)) {
                    return usage_error(
                        program,
                        std::string("--eps wants a probability between 0 and 1, not '") + optarg + "'");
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
                return {false, DetectStatus::Ok, {}};
            case ':':
                return usage_error(program, std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                // optopt holds the letter of an unknown short option. For an unknown long one it
                // is 0, and for --json=1 it is that option's code, above 127, so in both cases the
                // whole word is shown.
                return usage_error(
                    program, std::string("unknown option '") +
                                 (optopt > 0 && optopt < 128 ? std::string("-") + static_cast<char>(optopt)
                                                             : std::string(argv[optind - 1])) +
                                 "'");
        }
    }

    const int positional = argc - optind;
    // getopt_long has moved the operands behind the options, so they run from optind to the end.
    // argv[optind] is looked at only when exactly one is there.
    if (positional != 1 || argv[optind][0] == '\0') {
        return usage_error(program, positional < 1 ? "a suspect file is needed" : "one suspect file only");
    }
    options.suspectPath = argv[optind];

    if (!range.empty()) {
        if (!options.candidatesPath.empty()) {
            return usage_error(program, "--candidates and --candidate-range exclude each other");
        }
        if (!parse_candidate_range(range, options.rangeFirst, options.rangeLast)) {
            return {false, DetectStatus::BadCandidates,
                    "--candidate-range wants A-B, decimal ids with A <= B, not '" + range + "'"};
        }
        // The difference is one less than the number of ids, hence >=. Comparing it avoids an
        // overflow: 0 to UINT64_MAX holds 2^64 ids, a count that would wrap to 0. With a limit of
        // 1000000000, 1-1000000000 passes and 0-1000000000 is refused.
        if (options.rangeLast - options.rangeFirst >= kMaxCandidateRange) {
            return {false, DetectStatus::BadCandidates,
                    "--candidate-range holds more than " + std::to_string(kMaxCandidateRange) +
                        " candidates, the most one run scores"};
        }
        options.candidateRange = true;
    }
    const bool haveCandidates = options.candidateRange || !options.candidatesPath.empty();
    // True when just one of the two is there. Having neither is accepted: no session is named
    // then.
    if (haveCandidates != !options.sessionKeyPath.empty()) {
        return usage_error(program, "naming sessions needs both --session-key and candidates");
    }
    if (!options.sessionFunctionPath.empty() && options.sessionKeyPath.empty()) {
        return usage_error(program, "--session-function needs --session-key and candidates");
    }

    // The embedding key, by markwelder's rules and code.
    cli::SeedPair seeds;
    cli::Failure failure;
    // Comes last, so that a command line refused above is reported before any trouble with the
    // seeds.
    if (!cli::TakeSeeds(seedText[0], seedText[1], seedFile, seeds, failure)) {
        return {false, DetectStatus::BadKey, failure.message};
    }
    options.seed0 = seeds.seed0;
    options.seed1 = seeds.seed1;
    return {true, DetectStatus::Ok, {}};
}

}  // namespace quor
