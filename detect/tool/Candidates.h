// The candidate sessions of markdetect: a file of session ids.
#pragma once

#include <string>
#include <vector>

namespace quor {

// Reads a regular file of session ids, one a line. Blank lines are skipped,
// and so is everything from a '#' to the end of its line; white space
// around an id is ignored; an id given twice counts once. A line that is
// not a valid session id (SessionSequence::isValidSessionId) refuses the
// file with its line number. Returns false with a one-line reason (which
// never shows the file's content) in `error`.
bool read_candidates_file(const std::string& path, std::vector<std::string>& ids, std::string& error);

}  // namespace quor
