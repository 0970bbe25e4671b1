// Entry function of markpack: reads the command line, runs one packaging
// job and turns its result into the exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "FfmpegLogLevel.h"
#include "Packager.h"
#include "markwel/Messages.h"
#include "markwel/SessionSequence.h"

namespace {

// The text serves the help output and two command-line errors, a wrong number of names and an
// unknown option.
constexpr const char* kUsage =
    "usage: markpack [--wmpi] [--session-function 1|2 [--colluders C]] OUT_DIR NAME_0.mp4 NAME_1.mp4 "
    "[MORE_0.mp4 MORE_1.mp4 ...]";

void print_help()
{
    std::fprintf(stderr,
                 "%s\n"
                 "Packages the two marked variants of each rendition (markwelder's outputs) into CMAF\n"
                 "segments video/a/seg_N.m4s and video/b/seg_N.m4s, the audio once, the pace information\n"
                 "and neutral HLS and DASH manifests, in OUT_DIR (new or empty).\n"
                 "  --wmpi      also write the in-band wmpi box into every video segment\n"
                 "  --session-function 2 [--colluders C]\n"
                 "              serve the title with the biased (collusion-resistant) session function,\n"
                 "              built for C colluders (1 to 64, default 4): session-function.json\n"
                 "  -h, --help  this text\n",
                 kUsage);
}

// FFmpeg's messages stay quiet unless QUOR_FFMPEG_DEBUG_LEVEL asks for them:
// the program's own errors are one line each.
void set_ffmpeg_log_level()
{
    // A level of 0 counts as not asked for and becomes AV_LOG_QUIET, so FFmpeg's own level 0,
    // AV_LOG_PANIC, cannot be selected here.
    const int level = quor::cli::FfmpegLogLevel(std::getenv(quor::cli::kFfmpegLogLevelVariable));
    av_log_set_level(level != 0 ? level : AV_LOG_QUIET);
}

// Sends command-line errors through the same printer as the packaging job's failures; callers
// return its result as the exit status.
int fail(int status, const std::string& message)
{
    return quor::cli::PrintFailure({status, message});
}

}  // namespace

int main(int argc, char** argv)
{
    // The level is global to libavutil, so it is set before the packaging job runs.
    set_ffmpeg_log_level();
    quor::PackOptions options;
    std::vector<std::string> names;
    bool optionsEnd = false;
    int functionVersion = 1;
    // 0 means that --colluders was not given; the option itself cannot store 0.
    int colluders = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // After the first "--" every argument is a name, even one that starts with a dash.
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && (arg == "-h" || arg == "--help")) {
            print_help();
            // Help ends the run at once, so arguments after it are not checked.
            return quor::kPackOk;
        } else if (!optionsEnd && arg == "--wmpi") {
            options.inBandPaceInfo = true;
        } else if (!optionsEnd && (arg == "--session-function" || arg == "--colluders")) {
            // Takes the next argument as the value, whatever it looks like; at the end of the line
            // the value is empty and fails the check below.
            const std::string value = k + 1 < argc ? argv[++k] : "";
            const bool isFunction = arg == "--session-function";
            // A colluder count has one or two digits and no leading zero: "7" and "64" pass, "0",
            // "07" and "100" do not.
            const bool valid = isFunction ? (value == "1" || value == "2")
                                          : (value.size() <= 2 && !value.empty() && value[0] != '0' &&
                                             value.find_first_not_of("0123456789") == std::string::npos);
            // std::stoi runs only on text that passed the form check, so it cannot throw; the
            // upper limit is tested here.
            if (!valid || (!isFunction && std::stoi(value) > quor::BiasedSessionSequence::kMaxColluders)) {
                return fail(quor::kPackUsage, arg + (isFunction ? " wants 1 or 2" : " wants 1 to 64") +
                                                  ", not '" + value + "'");
            }
            (isFunction ? functionVersion : colluders) = std::stoi(value);
        } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to be an option and is kept as a name.
            return fail(quor::kPackUsage, "unknown option " + arg + "; " + kUsage);
        } else {
            names.push_back(arg);
        }
    }
    // One directory plus two files per rendition makes an odd count of at least 3: 5 names give
    // two renditions, 4 are refused.
    if (names.size() < 3 || names.size() % 2 != 1) {
        return fail(quor::kPackUsage, kUsage);
    }
    // Tested after the loop, so the two options may come in either order.
    if (colluders != 0 && functionVersion != 2) {
        return fail(quor::kPackUsage, "--colluders goes with --session-function 2");
    }
    options.sessionFunction.version = functionVersion;
    // Version 2 without --colluders gets the default; version 1 carries 0.
    options.sessionFunction.colluders =
        functionVersion == 2 ? (colluders != 0 ? colluders : quor::BiasedSessionSequence::kDefaultColluders)
                             : 0;
    options.outputDir = names[0];
    // Names pair up in order after the directory: with 5 names, k is 1 and then 3, giving (1, 2)
    // and (3, 4).
    for (size_t k = 1; k + 1 < names.size(); k += 2) {
        options.renditions.push_back({names[k], names[k + 1]});
    }
    quor::PackFailure failure;
    if (!quor::pack_title(options, failure)) {
        return quor::cli::PrintFailure(failure);
    }
    std::fprintf(stderr, "packaged %zu rendition(s) into %s\n", options.renditions.size(),
                 options.outputDir.c_str());
    return quor::kPackOk;
}
