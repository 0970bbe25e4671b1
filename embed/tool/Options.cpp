// Command-line parsing of markwelder, following the GNU getopt_long rules.
#include "Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/log.h>
}

#include "markwel/Messages.h"

namespace quor {

namespace {

enum LongOnlyOption : int {
    OptSeed0 = 256,
    OptSeed1,
    OptFfmpegLog,
    OptSeedFile,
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
    {nullptr, 0, nullptr, 0},
};

const char* const kShortOptions = "i:o:tg:s:r:nchl:";

// strtol with base 10; text that is not a number reads as 0.
long ReadNumber(const char* text)
{
    return std::strtol(text, nullptr, 10);
}

void RejectLetterBox()
{
    fprintf(stderr, "\ninvalid '--%s'\n", "letter_box");
    fprintf(stderr, "    you must input top:bottom:left:rigth in pixel for %s.", "letter_box");
    fprintf(stderr, "    format is <int>:<int>:<int>:<int> such as 200:200:100:100.\n");
}

bool IsValidSeed(long seed)
{
    return seed >= 1 && seed <= kMaxSeed;
}

}  // namespace

int ffmpeg_log_level(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    if (std::strcmp(name, "VERBOSE") == 0) {
        return AV_LOG_VERBOSE;
    }
    if (std::strcmp(name, "DEBUG") == 0) {
        return AV_LOG_DEBUG;
    }
    if (std::strcmp(name, "TRACE") == 0) {
        return AV_LOG_TRACE;
    }
    return 0;
}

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
    char text[64] = {};
    std::strncpy(text, value, sizeof(text) - 1);
    if (std::strlen(text) <= 6) {
        return false;
    }
    int32_t margins[4] = {-1, -1, -1, -1};
    margins[0] = static_cast<int32_t>(ReadNumber(text));
    const char* cursor = text;
    for (int k = 1; k < 4; ++k) {
        cursor = std::strchr(cursor, ':');
        if (cursor == nullptr) {
            break;
        }
        ++cursor;
        const long margin = ReadNumber(cursor);
        if (margin < 0) {
            return false;
        }
        margins[k] = static_cast<int32_t>(margin);
    }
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

bool ReadSeedFile(const std::string& path, int32_t& seed0, int32_t& seed1)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "%s can't read seed file: %s\n", kErrorMarker, path.c_str());
        return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    std::string words[3];
    int count = 0;
    while (count < 3 && content >> words[count]) {
        ++count;
    }
    long values[2] = {0, 0};
    bool valid = count == 2;
    for (int k = 0; valid && k < 2; ++k) {
        char* end = nullptr;
        errno = 0;
        values[k] = std::strtol(words[k].c_str(), &end, 10);
        valid = errno == 0 && *end == '\0' && IsValidSeed(values[k]);
    }
    if (!valid) {
        fprintf(stderr, "%s seed file must hold two seeds from 1 to %ld: %s\n", kErrorMarker, kMaxSeed,
                path.c_str());
        return false;
    }
    seed0 = static_cast<int32_t>(values[0]);
    seed1 = static_cast<int32_t>(values[1]);
    return true;
}

ParseOutcome ParseCommandLine(int argc, char** argv, FMOptions& options)
{
    options = FMOptions{};
    long seed0 = 0;
    long seed1 = 0;
    bool useNvenc = false;
    bool useCuvid = false;
    std::string seedFile;
    bool logLevelGiven = false;
    std::string logLevel;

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
                seed0 = ReadNumber(optarg);
                break;
            case OptSeed1:
                seed1 = ReadNumber(optarg);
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
            case 'h':
                PrintUsage(argv[0]);
                return {false, ExitStatus::Success};
            default:
                // -t, -g, -s, -r are accepted and ignored; getopt_long has
                // already complained about anything it does not know.
                break;
        }
    }

    const int positional = argc - optind;
    if (options.inputPath.empty() && positional >= 1 && argv[optind][0] != '\0') {
        options.inputPath = argv[optind];
    }
    if (options.outputPath.empty() && positional >= 2 && argv[optind + 1][0] != '\0') {
        options.outputPath = argv[optind + 1];
    }

    options.gopSize = 60;
    options.skipFrames = -1;
    options.framesPerSymbol = -1;
    options.useNvenc = useNvenc;
    options.useCuvid = useCuvid;
    options.ffmpegLogLevel =
        ffmpeg_log_level(logLevelGiven ? logLevel.c_str() : getenv("QUOR_FFMPEG_DEBUG_LEVEL"));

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
    if (options.outputPath.back() == '/') {
        const auto slash = options.inputPath.rfind('/');
        options.outputPath +=
            slash == std::string::npos ? options.inputPath : options.inputPath.substr(slash + 1);
    }

    if (seed0 > 0 && seed1 > 0) {
        if (!IsValidSeed(seed0) || !IsValidSeed(seed1)) {
            fprintf(stderr, "%s seeds must be from 1 to %ld\n", kErrorMarker, kMaxSeed);
            return {false, ExitStatus::InvalidKey};
        }
        options.seed0 = static_cast<int32_t>(seed0);
        options.seed1 = static_cast<int32_t>(seed1);
    }
    if (!seedFile.empty() && !ReadSeedFile(seedFile, options.seed0, options.seed1)) {
        return {false, ExitStatus::InvalidKey};
    }
    return {true, ExitStatus::Success};
}

}  // namespace quor
