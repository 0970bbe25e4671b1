// The output directory of a packaging job: created fresh or taken empty,
// written with new files only, and emptied again when the job fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PackStatus.h"

namespace quor {

class OutputTree {
public:
    // Takes `root` as the job's directory: an existing empty directory, or
    // a new one (its parent must exist). Anything else is refused, so that
    // nothing already there is overwritten.
    bool prepare(const std::string& root, PackFailure& failure);

    // Creates a directory below the root (and the missing ones above it).
    bool makeDirectory(const std::string& relative, PackFailure& failure);

    // Writes a new plain file below the root; an existing name is an error.
    bool writeFile(const std::string& relative, const std::vector<uint8_t>& bytes, PackFailure& failure);
    bool writeText(const std::string& relative, const std::string& text, PackFailure& failure);

    // Reads a file written by this job back from the disk.
    bool readFile(const std::string& relative, std::vector<uint8_t>& bytes, PackFailure& failure) const;

    // Removes everything this job wrote, and the root when the job made it.
    void discard();

private:
    std::string m_root;
    bool m_created = false;
    bool m_prepared = false;
};

}  // namespace quor
