// When markdetect reads a copy again from every frame after a fast read,
// and which frames of a fast read its reader takes.
#include "DecodePlan.h"

#include <algorithm>
#include <cmath>

namespace quor {

bool alignment_pinned(const std::vector<double>& pts, double offsetSeconds, double sourceFrameRate,
                      double tolerance, double speed)
{
    if (pts.empty() || !(sourceFrameRate > 0)) {
        return false;
    }
    const double segment = kReaderSegmentFrames / sourceFrameRate;
    // Shifting the offset up by less than `up`, or down by at most `down`,
    // moves no frame across a boundary (a frame on a boundary belongs to the
    // segment that starts there).
    double up = segment;
    double down = segment;
    for (const double t : pts) {
        const double position = (t * speed + offsetSeconds) / segment;
        const double within = (position - std::floor(position)) * segment;
        up = std::min(up, segment - within);
        down = std::min(down, within);
    }
    return up + down <= tolerance;
}

namespace {

// The frames of `copy` that the alignment of `reading` puts into source
// segment `index` (frame n = round((t x speed + offset) x rate)).
int64_t frames_in_segment(const ReadResult& reading, int64_t index, const CopyFrames& copy)
{
    const double rate = reading.sourceFrameRate;
    const double speed = reading.speed;
    const auto copyTime = [&](double n) { return (n / rate - reading.offsetSeconds) / speed; };
    const double from = copyTime(static_cast<double>(index * kReaderSegmentFrames) - 0.5);
    const double to = copyTime(static_cast<double>((index + 1) * kReaderSegmentFrames) - 0.5);
    const auto last = static_cast<int64_t>(std::llround((copy.lastPts - copy.firstPts) * copy.frameRate));
    const auto first =
        std::max<int64_t>(0, static_cast<int64_t>(std::floor((from - copy.firstPts) * copy.frameRate)));
    int64_t count = 0;
    for (int64_t k = first; k <= last; ++k) {
        const double t = copy.firstPts + static_cast<double>(k) / copy.frameRate;
        if (t >= to) {
            break;
        }
        count += t >= from ? 1 : 0;
    }
    return count;
}

// Whether segment i of the reading is undecided at an end of the copy with
// fewer than kReaderMinSegmentFrames frames of the copy in it, even with its
// boundary two frames further in.
bool undecidable_sliver(const ReadResult& reading, size_t i, const CopyFrames& copy)
{
    const SegmentReading& segment = reading.segments[i];
    const bool edge = i == 0 || i + 1 == reading.segments.size();
    const bool known = copy.frameRate > 0 && copy.lastPts >= copy.firstPts && reading.sourceFrameRate > 0 &&
                       reading.speed > 0;
    return segment.symbol == -1 && edge && known && segment.frames < kReaderMinSegmentFrames &&
           frames_in_segment(reading, segment.index, copy) + 2 < kReaderMinSegmentFrames;
}

}  // namespace

bool needs_full_read(const ReadResult& reading, const CopyFrames& copy)
{
    if (!reading.aligned) {
        return true;
    }
    for (size_t i = 0; i < reading.segments.size(); ++i) {
        const int symbol = reading.segments[i].symbol;
        if (symbol != 0 && symbol != 1 && !undecidable_sliver(reading, i, copy)) {
            return true;
        }
    }
    if (reading.segments.empty()) {
        return false;
    }
    int64_t expected = 0;
    for (int64_t n = reading.segments.front().index; n <= reading.segments.back().index; ++n) {
        expected += IsPayloadSegment(n) ? 1 : 0;
    }
    return expected != static_cast<int64_t>(reading.segments.size());
}

void drop_undecidable_slivers(ReadResult& reading, const CopyFrames& copy)
{
    const size_t count = reading.segments.size();
    const bool dropLast = count > 1 && undecidable_sliver(reading, count - 1, copy);
    const bool dropFirst = count > 1 && undecidable_sliver(reading, 0, copy);
    if (dropLast) {
        reading.segments.pop_back();
    }
    if (dropFirst) {
        reading.segments.erase(reading.segments.begin());
    }
}

bool near_rate_disputed(double sourceFrameRate, double speed, double copyFrameRate)
{
    if (!(sourceFrameRate > 0) || !(copyFrameRate > 0) || speed != 1.0) {
        return false;
    }
    // The pairs lie 0.1% apart; a rate written as 29.97 and one as
    // 30000/1001 are the same rate.
    const double apart = std::fabs(std::log(sourceFrameRate / copyFrameRate));
    return apart > 1e-4 && apart < 0.002;
}

bool FrameSpacing::take(double ptsSeconds, bool always)
{
    // A spacing a rounding error short of a whole number of frame periods
    // still takes the frame that far away.
    if (!always && m_spacing > 0 && m_taken && ptsSeconds >= m_last &&
        ptsSeconds - m_last < m_spacing * (1 - 1e-9)) {
        return false;
    }
    m_last = ptsSeconds;
    m_taken = true;
    return true;
}

}  // namespace quor
