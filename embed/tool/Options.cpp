// Command-line parsing of markwelder, following the GNU getopt_long rules.
#include "Options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// strtol with base 10; text that is not a number reads as 0, and a number
// beyond the range of long reads as LONG_MAX or LONG_MIN.
long ReadNumber(const char* text)
{
    return std::strtol(text, nullptr, 10);
}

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

bool IsValidSeed(long seed)
{
    return seed >= 1 && seed <= kMaxSeed;
}

// A seed is the whole text, a decimal number from 1 to kMaxSeed: "1e6",
// " 5" or "7x" are not seeds.
bool ParseSeed(const char* text, int32_t& seed)
{
    if (text == nullptr || text[0] == '\0' || std::isspace(static_cast<unsigned char>(text[0])) != 0) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || !IsValidSeed(value)) {
        return false;
    }
    seed = static_cast<int32_t>(value);
    return true;
}

// Owns a file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The content of a key file: a regular file of at most kMaxSeedFileSize
// bytes. A FIFO, a device or a file that keeps growing is not read to its
// end (opening does not wait for a FIFO's writer either).
bool ReadSmallRegularFile(const std::string& path, std::string& content)
{
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        fprintf(stderr, "%s can't read seed file: %s\n", kErrorMarker, path.c_str());
        return false;
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxSeedFileSize) {
        fprintf(stderr, "%s seed file must be a regular file of at most %ld bytes: %s\n", kErrorMarker,
                kMaxSeedFileSize, path.c_str());
        return false;
    }
    char buffer[kMaxSeedFileSize + 1];
    size_t length = 0;
    while (length < sizeof(buffer)) {
        const ssize_t n = read(file.get(), buffer + length, sizeof(buffer) - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "%s can't read seed file: %s\n", kErrorMarker, path.c_str());
            return false;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    if (length > static_cast<size_t>(kMaxSeedFileSize)) {
        fprintf(stderr, "%s seed file must be a regular file of at most %ld bytes: %s\n", kErrorMarker,
                kMaxSeedFileSize, path.c_str());
        return false;
    }
    content.assign(buffer, length);
    return true;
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
        ++cursor;
        const long margin = ReadNumber(cursor);
        if (margin < 0 || !FitsInt32(margin)) {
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
    std::string text;
    if (!ReadSmallRegularFile(path, text)) {
        return false;
    }
    std::istringstream content(text);
    std::string words[3];
    int count = 0;
    while (count < 3 && content >> words[count]) {
        ++count;
    }
    int32_t values[2] = {0, 0};
    bool valid = count == 2;
    for (int k = 0; valid && k < 2; ++k) {
        valid = ParseSeed(words[k].c_str(), values[k]);
    }
    if (!valid) {
        fprintf(stderr, "%s seed file must hold two seeds from 1 to %ld: %s\n", kErrorMarker, kMaxSeed,
                path.c_str());
        return false;
    }
    seed0 = values[0];
    seed1 = values[1];
    return true;
}

ParseOutcome ParseCommandLine(int argc, char** argv, FMOptions& options)
{
    options = FMOptions{};
    const char* seedText[2] = {nullptr, nullptr};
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

    const int positional = argc - optind;
    if (options.inputPath.empty() && positional >= 1 && argv[optind][0] != '\0') {
        options.inputPath = argv[optind];
    }
    if (options.outputPath.empty() && positional >= 2 && argv[optind + 1][0] != '\0') {
        options.outputPath = argv[optind + 1];
    }

    options.gopSize = schedule::kSegmentFrames;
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

    // Seeds on the command line are read as strictly as those of a key
    // file: both given, each the whole text of a number in range.
    if (seedText[0] != nullptr || seedText[1] != nullptr) {
        if (seedText[0] == nullptr || seedText[1] == nullptr) {
            fprintf(stderr, "%s --seed0 and --seed1 must be given together\n", kErrorMarker);
            return {false, ExitStatus::InvalidKey};
        }
        if (!ParseSeed(seedText[0], options.seed0) || !ParseSeed(seedText[1], options.seed1)) {
            options.seed0 = 0;
            options.seed1 = 0;
            fprintf(stderr, "%s seeds must be from 1 to %ld\n", kErrorMarker, kMaxSeed);
            return {false, ExitStatus::InvalidKey};
        }
    }
    if (!seedFile.empty() && !ReadSeedFile(seedFile, options.seed0, options.seed1)) {
        return {false, ExitStatus::InvalidKey};
    }
    return {true, ExitStatus::Success};
}

}  // namespace quor
