// What markdetect tells: the JSON report and the short human summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "VideoInput.h"
#include "markwel/Identification.h"
#include "markwel/MarkReader.h"

namespace quor {

struct DetectReport {
    std::string suspect;
    VideoStreamSummary video;
    int64_t frames = 0;
    double firstPts = 0;
    double lastPts = 0;
    ReadResult reading;
    bool identified = false;  // identification ran (session key and candidates given)
    IdentificationResult identification;
    Placements placements;  // where in the film the copy was scored
};

// The report as JSON (schema in the README). Undecided symbols and numbers
// that are not finite are null.
nlohmann::ordered_json report_json(const DetectReport& report);

// A few lines for a person: the copy, the alignment, the segment counts and
// symbols, and who was named.
void print_summary(const DetectReport& report, FILE* out);

}  // namespace quor
