// The output directory of a packaging job. The job writes into a private
// folder of its own beside the output directory (".NAME.markpack-XXXXXX"),
// which is renamed into place at the end: another job or writer never sees
// a half-written title, and a failure removes only that private folder,
// never anything someone else put into the output directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PackStatus.h"

namespace quor {

class OutputTree {
public:
    OutputTree() = default;
    OutputTree(const OutputTree&) = delete;
    OutputTree& operator=(const OutputTree&) = delete;
    ~OutputTree() { discard(); }

    // Takes `root` as the job's directory: an existing empty directory, or
    // a new one (its parent must exist). Anything else is refused, so that
    // nothing already there is overwritten. Creates the private folder.
    bool prepare(const std::string& root, PackFailure& failure);

    // Renames the private folder to `root`: fails (kPackOutputExists) when
    // `root` has meanwhile become a non-empty directory or anything else.
    bool commit(PackFailure& failure);

    // Creates a directory below the root (and the missing ones above it).
    bool makeDirectory(const std::string& relative, PackFailure& failure);

    // Writes a new plain file below the root; an existing name is an error.
    bool writeFile(const std::string& relative, const std::vector<uint8_t>& bytes, PackFailure& failure);
    bool writeText(const std::string& relative, const std::string& text, PackFailure& failure);

    // Reads a file written by this job back from the disk (before commit).
    bool readFile(const std::string& relative, std::vector<uint8_t>& bytes, PackFailure& failure) const;

    // Removes the private folder and what is in it (before commit).
    void discard();

private:
    std::string m_root;  // the output directory
    std::string m_work;  // the private folder the files are written to
    bool m_committed = false;
};

}  // namespace quor
