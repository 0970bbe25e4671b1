// Reading the candidates file.
#include "Candidates.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <unordered_set>

#include "markwel/SessionSequence.h"

namespace quor {

bool read_candidates_file(const std::string& path, std::vector<std::string>& ids, std::string& error)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes. Testing before opening
    // keeps out pipes, where opening could wait for a writer.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "candidates file is not a readable regular file: " + path;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read candidates file: " + path;
        return false;
    }
    // After a failure further down `ids` may hold the ids read so far, so it is to be used only
    // when true is returned.
    ids.clear();
    std::unordered_set<std::string> seen;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        const auto hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        // The carriage return is in the set so that files with CRLF line ends read the same. "abc
        // # note" has become "abc " by now and is trimmed to "abc".
        const auto begin = line.find_first_not_of(" \t\r\v\f");
        if (begin == std::string::npos) {
            continue;
        }
        const auto end = line.find_last_not_of(" \t\r\v\f");
        const std::string id = line.substr(begin, end - begin + 1);
        if (!SessionSequence::isValidSessionId(id)) {
            error = "candidates file line " + std::to_string(number) +
                    ": not a session id (1 to 64 of A-Z a-z 0-9 . _ ~ -): " + path;
            return false;
        }
        if (seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    // The loop ends alike at the end of the file and on a read error; without this test an error
    // would pass as a shorter list.
    if (in.bad()) {
        error = "cannot read candidates file: " + path;
        return false;
    }
    if (ids.empty()) {
        error = "candidates file holds no session id: " + path;
        return false;
    }
    return true;
}

Placements cycle_placements(const ReadResult& reading, double lastCopyTime, double sourceDurationSeconds)
{
    const double rate = reading.sourceFrameRate;
    if (!reading.aligned || !reading.cycleAmbiguous || !(rate > 0) || !std::isfinite(lastCopyTime) ||
        !(sourceDurationSeconds > 0)) {
        return {};
    }
    const double lastFrame = std::round((lastCopyTime * reading.speed + reading.offsetSeconds) * rate);
    // The small addition keeps a product that rounding left just under a whole number from losing
    // a frame.
    const double filmFrames = std::floor(sourceDurationSeconds * rate + 1e-6);
    if (!(lastFrame >= 0) || !(lastFrame < filmFrames)) {
        return {};
    }
    const double cycleFrames = static_cast<double>(kReaderCycleSegments) * kReaderSegmentFrames;
    // Whole cycles that fit between the copy's last frame and the film's last, filmFrames - 1.
    // With 60-frame segments a cycle is 130 x 60 = 7800 frames: at 24 fps, 4 hours hold 345600
    // frames, and for last frame 24000 this is floor(321599 / 7800) = 41, so 42 placements with
    // the first.
    const double later = std::floor((filmFrames - 1 - lastFrame) / cycleFrames);
    return {static_cast<uint64_t>(later) + 1, static_cast<uint64_t>(kReaderCycleSegments)};
}

Placements segment_placements(const ReadResult& reading, double lastCopyTime, double sourceDurationSeconds)
{
    const double rate = reading.sourceFrameRate;
    if (!reading.relativeIndices || !(rate > 0) || !std::isfinite(lastCopyTime) ||
        !(sourceDurationSeconds > 0)) {
        return {};
    }
    const double lastFrame = std::round((lastCopyTime + reading.offsetSeconds) * rate);
    const double filmFrames = std::floor(sourceDurationSeconds * rate + 1e-6);
    if (!(lastFrame >= 0) || !(lastFrame < filmFrames)) {
        return {};
    }
    // Counted in single segments: with 321599 frames left, 321599 / 60 gives 5359 shifts, so 5360
    // placements.
    const double later = std::floor((filmFrames - 1 - lastFrame) / kReaderSegmentFrames);
    return {static_cast<uint64_t>(later) + 1, 1};
}

}  // namespace quor
