// The candidate sessions of markdetect: a file of session ids, and the
// places in the film a copy may come from.
#pragma once

#include <string>
#include <vector>

#include "markwel/Identification.h"
#include "markwel/MarkReader.h"

namespace quor {

// Reads a regular file of session ids, one a line. Blank lines are skipped,
// and so is everything from a '#' to the end of its line; white space
// around an id is ignored; an id given twice counts once. A line that is
// not a valid session id (SessionSequence::isValidSessionId) refuses the
// file with its line number. Returns false with a one-line reason (which
// never shows the file's content) in `error`.
bool read_candidates_file(const std::string& path, std::vector<std::string>& ids, std::string& error);

// The schedule repeats every cycle of 130 segments, so a copy placed by its
// sync fits as well whole cycles later (ReadResult::cycleAmbiguous). The
// placements are then every cycle k >= 0 at which the copy's last frame
// (copy time `lastCopyTime`) still falls inside a film of
// `sourceDurationSeconds`, stepping the indices by 130; one placement for
// a copy that is not ambiguous, not aligned, or already reaches past the
// film's end at the first.
Placements cycle_placements(const ReadResult& reading, double lastCopyTime, double sourceDurationSeconds);

// A copy read without the sync (ReadResult::relativeIndices) may sit at any
// whole number of segments into the film: the placements are every shift
// s >= 0 at which its last frame (copy time `lastCopyTime`), moved by s
// segments, still falls inside a film of `sourceDurationSeconds`, stepping
// the indices by 1; one placement (as read) for any other copy or one that
// reaches past the film's end as read.
Placements segment_placements(const ReadResult& reading, double lastCopyTime, double sourceDurationSeconds);

}  // namespace quor
