// The JSON report and the human summary of markdetect.
#include "Report.h"

#include <cmath>

namespace quor {

namespace {

// JSON has no notation for NaN or infinity, so these become null. Doubles that may be non-finite
// should enter the report through here or through seconds().
nlohmann::ordered_json number(double value)
{
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

// Times to the microsecond: a copy's time stamps are no finer, and the
// report then shows 52.8 rather than 52.800000000000004.
nlohmann::ordered_json seconds(double value)
{
    // NaN and infinity pass through the rounding unchanged and then become null in number(), so
    // callers need no check of their own.
    return number(std::round(value * 1e6) / 1e6);
}

// Used for both the accused and the best lists, so an entry has the same keys in either. The
// ordered JSON type keeps the keys in the order written here.
nlohmann::ordered_json candidate_json(const CandidateScore& candidate)
{
    // clang-format off
    return {{"session", candidate.session},
            {"score", number(candidate.score)},
            {"pValue", number(candidate.pValue)},
            {"log10PValue", number(candidate.log10PValue)},
            {"placement", candidate.placement},
            {"firstSegment", candidate.firstSegment},
            {"threshold", number(candidate.threshold)}};
    // clang-format on
}

// The placement that named the first accused session: its cycle, the
// first segment's absolute index and the offset it means.
nlohmann::ordered_json placement_json(const DetectReport& report)
{
    const IdentificationResult& id = report.identification;
    // With nobody accused there is no placement to report, and front() on the empty list would be
    // undefined.
    if (id.accused.empty()) {
        return nullptr;
    }
    const CandidateScore& named = id.accused.front();
    const double rate = report.reading.sourceFrameRate;
    // The placement is turned into segments by the step, then into frames, then into source
    // seconds. If a segment had 48 frames, placement 3 with step 2 at 24 fps would be 6 segments,
    // 288 frames or 12 s. An unknown rate of 0 leaves the shift at 0, so that the offset reported
    // is the reading's own.
    const double shift =
        rate > 0 ? static_cast<double>(named.placement * report.placements.step) * kReaderSegmentFrames / rate
                 : 0;
    if (report.reading.relativeIndices) {
        // Placed by the identification: the copy's first segment is segment
        // `firstSegment` of the film.
        return {{"shift", named.placement},
                {"firstSegment", named.firstSegment},
                {"offsetSeconds", seconds(report.reading.offsetSeconds + shift)}};
    }
    // Here the indices came from the alignment, so the placement is written as "cycle" rather than
    // "shift". The offset is worked out the same way in both cases: the reading's own plus the
    // shift.
    return {{"cycle", named.placement},
            {"firstSegment", named.firstSegment},
            {"offsetSeconds", seconds(report.reading.offsetSeconds + shift)}};
}

// Each segment falls into exactly one of these, so the four add up to the number of segments read.
struct Counts {
    size_t zeros = 0;
    size_t ones = 0;
    size_t undecided = 0;
    size_t mixtures = 0;
};

// The last branch takes whatever is not 0, 1 or kSymbolBoth, so a new symbol value would be
// counted as undecided until it is given a branch here. symbol_json and the symbol line of
// print_summary sort the values in the same way and must change together with this.
Counts count_symbols(const ReadResult& reading)
{
    Counts counts;
    for (const SegmentReading& segment : reading.segments) {
        if (segment.symbol == 0) {
            ++counts.zeros;
        } else if (segment.symbol == 1) {
            ++counts.ones;
        } else if (segment.symbol == kSymbolBoth) {
            ++counts.mixtures;
        } else {
            ++counts.undecided;
        }
    }
    return counts;
}

// The JSON value has one of three types: a number for a decided segment, the string "both" for a
// mixture, and null for anything else. Readers of the report must not expect a number in every
// segment.
nlohmann::ordered_json symbol_json(int symbol)
{
    if (symbol == 0 || symbol == 1) {
        return symbol;
    }
    return symbol == kSymbolBoth ? nlohmann::ordered_json("both") : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Builds the tree from the top down, and the keys appear in the order they are assigned here. At
// the top level only "geometryChanges" may be absent; "identification" is there even when no
// identification was made, as null. Within "alignment" the keys depend on how the copy was read.
nlohmann::ordered_json report_json(const DetectReport& report)
{
    const ReadResult& reading = report.reading;
    nlohmann::ordered_json json;
    json["suspect"] = report.suspect;
    json["video"] = {{"width", report.video.width},
                     {"height", report.video.height},
                     {"codec", report.video.codec},
                     {"pixelFormat", report.video.pixelFormat},
                     {"frameRate", number(report.video.frameRate)},
                     {"frames", report.frames},
                     {"firstPts", seconds(report.firstPts)},
                     {"lastPts", seconds(report.lastPts)},
                     {"framesRead", reading.framesRead}};
    // scale and scaleX are the same (scale is the older name).
    json["geometry"] = {{"found", reading.geometry.found},
                        {"scale", number(reading.geometry.scale)},
                        {"dx", number(reading.geometry.dx)},
                        {"dy", number(reading.geometry.dy)},
                        {"scaleY", number(reading.geometry.scaleY)},
                        {"score", number(reading.geometry.score)},
                        {"scaleX", number(reading.geometry.scale)},
                        {"rotation", number(reading.geometry.rotation)},
                        {"perspectiveX", number(reading.geometry.perspectiveX)},
                        {"perspectiveY", number(reading.geometry.perspectiveY)}};
    // Only a copy whose geometry changes on the way (a re-cut) has them.
    if (!reading.geometryChanges.empty()) {
        // Each entry holds the geometry together with the copy time it belongs to. The width scale
        // appears only as "scale" here, without the second name "scaleX" that the main geometry
        // has.
        nlohmann::ordered_json changes = nlohmann::ordered_json::array();
        for (const GeometryChange& c : reading.geometryChanges) {
            changes.push_back({{"copyTime", seconds(c.copyTime)},
                               {"found", c.geometry.found},
                               {"scale", number(c.geometry.scale)},
                               {"dx", number(c.geometry.dx)},
                               {"dy", number(c.geometry.dy)},
                               {"scaleY", number(c.geometry.scaleY)},
                               {"score", number(c.geometry.score)},
                               {"rotation", number(c.geometry.rotation)},
                               {"perspectiveX", number(c.geometry.perspectiveX)},
                               {"perspectiveY", number(c.geometry.perspectiveY)}});
        }
        json["geometryChanges"] = changes;
    }
    // The doubled braces matter: a list holding one name-value pair becomes an object, while
    // {"aligned", value} alone would become an array of two elements and the assignments by key
    // below would throw.
    nlohmann::ordered_json alignment = {{"aligned", reading.aligned}};
    if (reading.aligned) {
        alignment["sourceFrameRate"] = number(reading.sourceFrameRate);
        alignment["offsetSeconds"] = seconds(reading.offsetSeconds);
        // Source seconds per copy second (1 unless the copy was retimed).
        alignment["speed"] = number(std::round(reading.speed * 1e6) / 1e6);
        // More than one cycle into the source, the absolute indices may be
        // off by whole cycles of 130 segments.
        alignment["cycleAmbiguous"] = reading.cycleAmbiguous;
    } else {
        // Written for every copy that is not aligned, including one that could still be read with
        // relative indices. A reader should therefore look at "placedBy", and not at the mere
        // presence of a reason, to see whether the indices count from the copy's start.
        alignment["reason"] = reading.reason;
        if (reading.relativeIndices) {
            // Read at its segment phase, without the sync: the segments'
            // indices count from the copy's first one, and the scoring
            // tries every place in the film (identification.placement).
            alignment["placedBy"] = "identification";
            alignment["sourceFrameRate"] = number(reading.sourceFrameRate);
            alignment["offsetSeconds"] = seconds(reading.offsetSeconds);
        }
    }
    // Outside both branches, so the preamble counts are reported for an unaligned copy too.
    alignment["preambleSegments"] = reading.preambleSegments;
    alignment["preambleMatched"] = reading.preambleMatched;
    json["alignment"] = alignment;

    // Made an array explicitly, so that a reading without segments gives [] and not the null of a
    // default-constructed value. The accused and best lists below are started this way for the
    // same reason.
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (const SegmentReading& segment : reading.segments) {
        segments.push_back({{"index", segment.index},
                            {"symbol", symbol_json(segment.symbol)},
                            {"start", seconds(segment.copyStart)},
                            {"end", seconds(segment.copyEnd)},
                            {"frames", segment.frames},
                            {"confidence", number(segment.confidence)},
                            {"z", number(segment.z)},
                            {"z0", number(segment.z0)},
                            {"z1", number(segment.z1)},
                            {"llr", number(segment.llr)},
                            {"weight", number(segment.weight)}});
    }
    json["segments"] = segments;
    const Counts counts = count_symbols(reading);
    // "segments" is the sum of the other four. With 60 zeros, 55 ones, 5 undecided and 10 mixtures
    // it is 130.
    json["counts"] = {{"segments", reading.segments.size()},
                      {"symbol0", counts.zeros},
                      {"symbol1", counts.ones},
                      {"undecided", counts.undecided},
                      {"mixtures", counts.mixtures}};

    // Null means that no identification was made, which differs from an identification that
    // accused nobody: that one gives an object with an empty "accused" list and a null
    // "placement".
    if (report.identified) {
        const IdentificationResult& id = report.identification;
        nlohmann::ordered_json accused = nlohmann::ordered_json::array();
        for (const CandidateScore& candidate : id.accused) {
            accused.push_back(candidate_json(candidate));
        }
        nlohmann::ordered_json best = nlohmann::ordered_json::array();
        for (const CandidateScore& candidate : id.best) {
            best.push_back(candidate_json(candidate));
        }
        // "placement" describes only the first accused session. The others may have been placed
        // elsewhere, and carry their own placement and first segment in their entries.
        json["identification"] = {{"sessionFunction", id.sessionFunction},
                                  {"candidates", id.candidates},
                                  {"eps", number(id.eps)},
                                  {"segments", id.segments},
                                  {"sumSquares", number(id.sumSquares)},
                                  {"threshold", number(id.threshold)},
                                  {"lowestThreshold", number(id.lowestThreshold)},
                                  {"highestThreshold", number(id.highestThreshold)},
                                  {"placements", id.placements},
                                  {"placement", placement_json(report)},
                                  {"accused", accused},
                                  {"best", best}};
    } else {
        json["identification"] = nullptr;
    }
    return json;
}

// Prints the same data as report_json in a shorter form, in the order suspect, alignment,
// segments, symbols and names. The part on names has two early returns, so a line meant for every
// report has to be printed before them.
void print_summary(const DetectReport& report, FILE* out)
{
    const ReadResult& reading = report.reading;
    fprintf(out, "suspect: %s: %dx%d %s %s, %lld frames, %.3f s to %.3f s\n", report.suspect.c_str(),
            report.video.width, report.video.height, report.video.codec.c_str(),
            report.video.pixelFormat.c_str(), static_cast<long long>(report.frames), report.firstPts,
            report.lastPts);
    if (reading.aligned) {
        char speed[48] = "";
        // The buffer stays an empty string for a speed of exactly 1, so the %s below adds nothing
        // to the line. A speed of 1.0427 adds ", speed 1.0427".
        if (reading.speed != 1.0) {
            snprintf(speed, sizeof speed, ", speed %.4f", reading.speed);
        }
        fprintf(
            out,
            "aligned: source %.3f fps, offset %.3f s%s; geometry %s: scale %.3f, dx %.1f, dy %.1f, scale y "
            "%.3f, rotation %.2f deg\n",
            reading.sourceFrameRate, reading.offsetSeconds, speed,
            reading.geometry.found ? "found" : "not found", reading.geometry.scale, reading.geometry.dx,
            reading.geometry.dy, reading.geometry.scaleY, reading.geometry.rotation);
        // Printed only for an aligned copy, whereas the JSON report lists the changes whether or
        // not the copy was aligned.
        for (const GeometryChange& c : reading.geometryChanges) {
            fprintf(out,
                    "geometry from %.3f s: scale %.3f, dx %.1f, dy %.1f, scale y %.3f, rotation %.2f deg\n",
                    c.copyTime, c.geometry.scale, c.geometry.dx, c.geometry.dy, c.geometry.scaleY,
                    c.geometry.rotation);
        }
    } else {
        // The reason is printed as data through %s, never as the format itself, so a percent sign
        // in it does no harm. An empty reason falls back to a fixed text, so the line is not left
        // blank.
        fprintf(out, "%s\n", reading.reason.empty() ? "not aligned" : reading.reason.c_str());
        if (reading.relativeIndices) {
            fprintf(out,
                    "read without the sync: source %.3f fps, segments counted from the copy's first, "
                    "placed by the identification\n",
                    reading.sourceFrameRate);
        }
    }
    const Counts counts = count_symbols(reading);
    // Mixtures are not among the three counts printed here. When there are some, these three fall
    // short of the total by that number, and the addition below accounts for the rest.
    fprintf(out, "segments: %zu payload: %zu symbol 0, %zu symbol 1, %zu undecided", reading.segments.size(),
            counts.zeros, counts.ones, counts.undecided);
    if (counts.mixtures > 0) {
        // Both patterns at once: what a frame-by-frame average of copies
        // that differ in those segments leaves.
        fprintf(out, ", %zu mixture%s of both symbols; the copy looks averaged", counts.mixtures,
                counts.mixtures == 1 ? "" : "s");
    }
    fprintf(out, "\n");
    if (!reading.segments.empty()) {
        // The symbols in index order, '?' for undecided, 'B' for both, a
        // space at a gap.
        std::string symbols;
        // Starting from the first segment's own index keeps a copy that begins in the middle of
        // the film from showing a gap at the front.
        int64_t expected = reading.segments.front().index;
        constexpr size_t kShown = 100;
        for (const SegmentReading& segment : reading.segments) {
            // Tested before a segment is added, so exactly 100 characters with nothing left to
            // show get no "...". The spaces at gaps count towards the limit, and since a gap adds
            // a space and a symbol at once, the text may reach 101 characters before the dots.
            if (symbols.size() >= kShown) {
                symbols += "...";
                break;
            }
            // One space stands for a gap of any length. Segments 4, 5 and 7 with symbols 0, 1 and
            // undecided print as "01 ?".
            if (segment.index != expected) {
                symbols += ' ';
            }
            expected = segment.index + 1;
            symbols += segment.symbol == 0             ? '0'
                       : segment.symbol == 1           ? '1'
                       : segment.symbol == kSymbolBoth ? 'B'
                                                       : '?';
        }
        fprintf(out, "symbols from segment %lld: %s\n",
                static_cast<long long>(reading.segments.front().index), symbols.c_str());
    }
    // Nothing is printed when no identification was made, so a missing "named:" line is not the
    // same as "named: nobody".
    if (!report.identified) {
        return;
    }
    const IdentificationResult& id = report.identification;
    if (id.accused.empty()) {
        // Each placement has a threshold of its own under the biased code.
        if (id.lowestThreshold != id.highestThreshold) {
            fprintf(out, "named: nobody among %llu candidates (thresholds %.2f to %.2f over the placements",
                    static_cast<unsigned long long>(id.candidates), id.lowestThreshold, id.highestThreshold);
        } else {
            fprintf(out, "named: nobody among %llu candidates (threshold %.2f",
                    static_cast<unsigned long long>(id.candidates), id.threshold);
        }
        // The list may be empty, and front() would then be undefined. The line then ends after the
        // threshold.
        if (!id.best.empty()) {
            const CandidateScore& best = id.best.front();
            // With thresholds that vary, the score is set against the candidate's own threshold,
            // as the range printed before does not tell which limit applied to it. With a single
            // threshold that figure is already on the line and is not repeated.
            if (id.lowestThreshold != id.highestThreshold) {
                fprintf(out, "; best %s: score %.2f against %.2f there, p <= %.3g", best.session.c_str(),
                        best.score, best.threshold, best.pValue);
            } else {
                fprintf(out, "; best %s: score %.2f, p <= %.3g", best.session.c_str(), best.score,
                        best.pValue);
            }
        }
        fprintf(out, ")\n");
        return;
    }
    // One line for each accused session, each with its own threshold and p-value. The number of
    // candidates is printed with them because it says how many sessions the search chose from.
    for (const CandidateScore& candidate : id.accused) {
        fprintf(out, "named: %s: score %.2f (threshold %.2f), p <= %.3g (log10 %.1f) among %llu candidates",
                candidate.session.c_str(), candidate.score, candidate.threshold, candidate.pValue,
                candidate.log10PValue, static_cast<unsigned long long>(id.candidates));
        // With a single placement there was no choice of position to mention, so neither text is
        // added. Otherwise the wording follows the "shift" and "cycle" cases of placement_json:
        // offsets for indices counted from the copy's start, placements for absolute ones. The
        // first segment is the candidate's own, so it may differ from line to line.
        if (id.placements > 1 && reading.relativeIndices) {
            fprintf(out, " at %llu segment offsets, first segment %llu",
                    static_cast<unsigned long long>(id.placements),
                    static_cast<unsigned long long>(candidate.firstSegment));
        } else if (id.placements > 1) {
            fprintf(out, " at %llu placements, first segment %llu",
                    static_cast<unsigned long long>(id.placements),
                    static_cast<unsigned long long>(candidate.firstSegment));
        }
        fprintf(out, "\n");
    }
}

}  // namespace quor
