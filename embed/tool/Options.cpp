// Command-line parsing of markwelder, following the GNU getopt_long rules.
#include "Options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FfmpegLogLevel.h"
#include "markwel/Messages.h"

namespace quor {

// Turns argv into a filled options record plus a verdict: run the job, or stop at once with an
// exit status. Option values are first gathered in a getopt loop, mostly as raw text. After the
// loop come the positional names, the log level, the frame range, the completed output name and
// last the seeds. Letter-box values are the exception, being parsed inside the loop. Each stop
// prints its own message, so a caller only has to pass the status on. The parser uses getopt's
// global state, so two parses must not run at the same time.
static_assert(static_cast<int>(ExitStatus::InvalidKey) == cli::kStatusBadKey,
              "one status for an unusable key");

namespace {

// Values start at 256, above any character code, so getopt_long's return value for these cannot be
// mistaken for a short option's letter in the switch.
enum LongOnlyOption : int {
    OptSeed0 = 256,
    OptSeed1,
    OptFfmpegLog,
    OptSeedFile,
    OptRange,
};

// Order matters only for the abbreviations getopt_long accepts.
const option kLongOptions[] = {
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"seed0", required_argument, nullptr, OptSeed0},
    {"seed1", required_argument, nullptr, OptSeed1},
    {"nvenc", no_argument, nullptr, 'n'},
    {"cuvid", no_argument, nullptr, 'c'},
    {"ffmpeg_log", required_argument, nullptr, OptFfmpegLog},
    {"help", no_argument, nullptr, 'h'},
    {"letter_box", required_argument, nullptr, 'l'},
    {"seed-file", required_argument, nullptr, OptSeedFile},
    {"range", required_argument, nullptr, OptRange},
    {nullptr, 0, nullptr, 0},
};

// A colon marks a letter that takes a value. The ignored g, s and r keep theirs so that getopt
// consumes the value with the option; otherwise it would be left over as a positional file name.
const char* const kShortOptions = "i:o:tg:s:r:nchl:";

// strtol with base 10; text that is not a number reads as 0, and a number
// beyond the range of long reads as LONG_MAX or LONG_MIN.
long ReadNumber(const char* text)
{
    // Reading stops at the first character that is no digit, so a call on "200:100:50:50" gives
    // 200. ParseLetterBox relies on this to read a field without cutting the text up.
    return std::strtol(text, nullptr, 10);
}

// Where long has 64 bits, this also turns away the LONG_MAX or LONG_MIN that ReadNumber gives for
// an overflowing number, before a cast could cut it to a plausible margin.
bool FitsInt32(long value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

void RejectLetterBox()
{
    fprintf(stderr, "\ninvalid '--%s'\n", "letter_box");
    fprintf(stderr, "    you must input top:bottom:left:rigth in pixel for %s.", "letter_box");
    fprintf(stderr, "    format is <int>:<int>:<int>:<int> such as 200:200:100:100.\n");
}

}  // namespace

void PrintUsage(const char* program)
{
    fprintf(stderr, "Markwelder Version=%s\n", kMarkwelderVersion);
    fprintf(stderr, "Usage : %s [OPTION] input output\n", program);
    fprintf(stderr, "\n");
    fprintf(stderr, " -i, --input <string>         input filename(mandatory)\n");
    fprintf(stderr, " -o, --output <string>        output filename(mandatory)\n");
    fprintf(stderr, " -n  --nvenc                  enable nvidia hw encoder\n");
    fprintf(stderr, " -c  --cuvid                  enable nvidia hw decoder\n");
    fprintf(stderr, "     --ffmpeg_log             ffmpeg debug log(VERBOSE|DEBUG|TRACE)\n");
    fprintf(stderr, " -h  --help                   display this help and exit\n");
    fprintf(stderr, "\n");
}

bool ParseLetterBox(const char* value, FMOptions& options)
{
    // The buffer starts zeroed and at most 63 characters are copied, so the text stays terminated
    // even when strncpy fills its whole allowance.
    char text[64] = {};
    std::strncpy(text, value, sizeof(text) - 1);
    // The shortest complete value, "0:0:0:0", has 7 characters.
    if (std::strlen(text) <= 6) {
        return false;
    }
    // -1 stands for a margin not read yet. With "200:200:100" the loop below finds no third colon,
    // margins[3] stays -1 and the last check rejects the value.
    int32_t margins[4] = {-1, -1, -1, -1};
    const long top = ReadNumber(text);
    if (!FitsInt32(top)) {
        return false;
    }
    margins[0] = static_cast<int32_t>(top);
    const char* cursor = text;
    for (int k = 1; k < 4; ++k) {
        cursor = std::strchr(cursor, ':');
        if (cursor == nullptr) {
            break;
        }
        // Steps past the colon just found; without this the next strchr would find the same one
        // again.
        ++cursor;
        const long margin = ReadNumber(cursor);
        if (margin < 0 || !FitsInt32(margin)) {
            return false;
        }
        margins[k] = static_cast<int32_t>(margin);
    }
    // Catches missing fields and also a negative top, which was checked above only for its range.
    for (const int32_t margin : margins) {
        if (margin < 0) {
            return false;
        }
    }
    options.letterBoxTop = margins[0];
    options.letterBoxBottom = margins[1];
    options.letterBoxLeft = margins[2];
    options.letterBoxRight = margins[3];
    return true;
}

bool ParseRange(const char* value, int64_t keyFrameInterval, FMOptions& options)
{
    // Each number is its whole text: no sign, no blank, no exponent.
    const auto whole = [](const std::string& text, int64_t& number) {
        // Eighteen digits always fit in int64_t, whose maximum has nineteen, so std::stoll cannot
        // throw here. The empty test matters too, since all_of is true for empty text.
        if (text.empty() || text.size() > 18 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        number = std::stoll(text);
        return true;
    };
    const std::string text = value != nullptr ? value : "";
    const size_t colon = text.find(':');
    int64_t first = 0;
    int64_t count = -1;
    // Without a colon, substr(0, npos) is the whole text. The interval is tested before the
    // remainder is taken, which avoids a division by zero. With an interval of 48, "96:10" gives
    // first 96 and count 10, while "100" is rejected because 100 % 48 is 4.
    if (!whole(text.substr(0, colon), first) || keyFrameInterval <= 0 || first % keyFrameInterval != 0) {
        return false;
    }
    // A colon demands a count, so "96:" and "96:0" are rejected, while plain "96" leaves count at
    // -1.
    if (colon != std::string::npos && (!whole(text.substr(colon + 1), count) || count < 1)) {
        return false;
    }
    options.rangeGiven = true;
    options.rangeFirst = first;
    options.rangeCount = count;
    return true;
}

bool ReadSeedFile(const std::string& path, int32_t& seed0, int32_t& seed1)
{
    cli::SeedPair seeds{seed0, seed1};
    cli::Failure failure;
    if (!cli::ReadSeedFile(path, seeds, failure)) {
        cli::PrintFailure(failure);
        return false;
    }
    // Assigned only after success, so the caller's seeds are untouched when the file is refused.
    seed0 = seeds.seed0;
    seed1 = seeds.seed1;
    return true;
}

ParseOutcome ParseCommandLine(int argc, char** argv, FMOptions& options)
{
    // Clears whatever an earlier parse left in the record.
    options = FMOptions{};
    // These point into argv; null means the option was not given, which is distinct from an empty
    // value.
    const char* seedText[2] = {nullptr, nullptr};
    bool useNvenc = false;
    bool useCuvid = false;
    std::string seedFile;
    bool logLevelGiven = false;
    std::string logLevel;
    const char* rangeText = nullptr;

    optind = 0;  // a full reset of getopt's state, so tests can parse again
    for (;;) {
        const int opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (opt == -1) {
            break;
        }
        switch (opt) {
            case 'i':
                options.inputPath = optarg;
                break;
            case 'o':
                options.outputPath = optarg;
                break;
            case OptSeed0:
                seedText[0] = optarg;
                break;
            case OptSeed1:
                seedText[1] = optarg;
                break;
            case 'n':
                useNvenc = true;
                break;
            case 'c':
                useCuvid = true;
                break;
            case OptFfmpegLog:
                logLevelGiven = true;
                logLevel = optarg;
                break;
            case 'l':
                if (!ParseLetterBox(optarg, options)) {
                    RejectLetterBox();
                    return {false, ExitStatus::Success};
                }
                break;
            case OptSeedFile:
                seedFile = optarg;
                break;
            case OptRange:
                rangeText = optarg;
                break;
            case 'h':
                PrintUsage(argv[0]);
                return {false, ExitStatus::Success};
            case '?':
                // An unknown or ambiguous option, or one without its value:
                // getopt_long has named it. A job whose command line was
                // not understood must not run with guessed settings.
                PrintUsage(argv[0]);
                return {false, ExitStatus::BadCommandLine};
            default:
                // -t, -g, -s, -r are accepted and ignored.
                break;
        }
    }

    // getopt_long by default moves the non-option arguments to the end of argv, so optind is the
    // index of the first one once the loop is done.
    const int positional = argc - optind;
    if (options.inputPath.empty() && positional >= 1 && argv[optind][0] != '\0') {
        options.inputPath = argv[optind];
    }
    // Positions are fixed: the output is the second name even when -i gave the input. For "-i
    // a.mp4 b.mp4" there is one positional name, so the output stays empty and the parse stops
    // below.
    if (options.outputPath.empty() && positional >= 2 && argv[optind + 1][0] != '\0') {
        options.outputPath = argv[optind + 1];
    }

    options.gopSize = schedule::kSegmentFrames;
    options.skipFrames = -1;
    options.framesPerSymbol = -1;
    options.useNvenc = useNvenc;
    options.useCuvid = useCuvid;
    options.ffmpegLogLevel =
        cli::FfmpegLogLevel(logLevelGiven ? logLevel.c_str() : getenv(cli::kFfmpegLogLevelVariable));

    if (options.inputPath.empty()) {
        fprintf(stderr, "you must enter input file name \n\n");
        PrintUsage(argv[0]);
        return {false, ExitStatus::Success};
    }
    if (options.outputPath.empty()) {
        fprintf(stderr, "you must enter output file name \n\n");
        PrintUsage(argv[0]);
        return {false, ExitStatus::Success};
    }
    // Needs gopSize, set above, as the interval that FIRST must be a multiple of.
    if (rangeText != nullptr && !ParseRange(rangeText, options.gopSize, options)) {
        fprintf(stderr,
                "%s --range must be FIRST:COUNT or FIRST, FIRST a multiple of %u and COUNT at least 1: %s\n",
                kErrorMarker, options.gopSize, rangeText);
        return {false, ExitStatus::BadCommandLine};
    }
    // back() requires a non-empty string, which the check above ensures. Input "in/film.mp4" with
    // output "out/" gives "out/film.mp4".
    if (options.outputPath.back() == '/') {
        const auto slash = options.inputPath.rfind('/');
        options.outputPath +=
            slash == std::string::npos ? options.inputPath : options.inputPath.substr(slash + 1);
    }

    // Seeds on the command line are read as strictly as those of a key
    // file: both given, each the whole text of a number in range.
    cli::SeedPair seeds;
    cli::Failure failure;
    // Seeds come last, so a command line refused for its names or range stops before any key is
    // looked at.
    if (!cli::TakeSeeds(seedText[0], seedText[1], seedFile, seeds, failure)) {
        cli::PrintFailure(failure);
        return {false, ExitStatus::InvalidKey};
    }
    options.seed0 = seeds.seed0;
    options.seed1 = seeds.seed1;
    return {true, ExitStatus::Success};
}

}  // namespace quor
