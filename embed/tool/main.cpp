// Entry function of markwelder: reads the command line, checks the names,
// runs one job and turns its result into the exit status.
#include <libgen.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Markwelder.h"
#include "Options.h"
#include "markwel/Messages.h"
#include "markwel/Profiler.h"

namespace {

using quor::ExitStatus;

int Exit(ExitStatus status)
{
    return static_cast<int>(status);
}

// transcode's failures are its two exit statuses: a copied packet that could
// not be written, or anything that went wrong with the video.
ExitStatus StatusOfTranscode(quor::FMResult result)
{
    if (result == quor::kResultOk) {
        return ExitStatus::Success;
    }
    return result == quor::kResultWrite ? ExitStatus::WriteFailed : ExitStatus::VideoFailed;
}

// dirname() of a copy, since dirname may change its argument.
std::string DirectoryOf(const std::string& path)
{
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return dirname(copy.data());
}

}  // namespace

int main(int argc, char** argv)
{
    // Every frame brings two full copies and their packets. Keep freed blocks
    // of that size in the heap for the next frame instead of returning them
    // to the system and faulting fresh pages in again.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    quor::Markwelder markwelder;
    quor::FMOptions options;
    const quor::ParseOutcome outcome = quor::ParseCommandLine(argc, argv, options);
    if (!outcome.run) {
        return Exit(outcome.status);
    }

    const std::string directory = DirectoryOf(options.outputPath);
    struct stat dirStat {};
    if (stat(directory.c_str(), &dirStat) != 0 && mkdir(directory.c_str(), 0776) != 0 && errno != EEXIST) {
        fprintf(stderr, "%s can't access output dir: %s, %s\n", quor::kErrorMarker, directory.c_str(),
                options.outputPath.c_str());
        return Exit(ExitStatus::OutputDirectory);
    }
    if (access(options.inputPath.c_str(), R_OK) != 0) {
        fprintf(stderr, "can't access, %s\n", options.inputPath.c_str());
        return Exit(ExitStatus::InputUnreadable);
    }
    if (markwelder.initialize(options) != quor::kResultOk) {
        return Exit(ExitStatus::SetupFailed);
    }

    quor::GetGlobalProfiler()->startLap(quor::PID_total, "PID_total");
    const quor::FMResult result = markwelder.transcode();
    if (result != quor::kResultOk) {
        fprintf(stderr, "forensic mark embedding fail, %d\n", result);
    } else {
        fprintf(stderr, "forensic mark embedding success\n");
    }
    quor::GetGlobalProfiler()->finishLap(quor::PID_total, 0);
    return Exit(StatusOfTranscode(result));
}
