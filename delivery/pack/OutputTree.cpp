// Writing the output directory of markpack.
#include "OutputTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quor {

namespace fs = std::filesystem;

// Settles the final name and creates the private folder beside it; makeDirectory, writeFile and
// readFile then work below that folder until commit() renames it. It has to succeed before those
// are called, because they build their paths from m_work.
bool OutputTree::prepare(const std::string& root, PackFailure& failure)
{
    if (root.empty()) {
        return failure.fail(kPackUsage, "the output directory name is empty");
    }
    std::error_code error;
    // The status is that of the name itself, so a root that is a symbolic link is refused even
    // when it points to an empty directory.
    const fs::file_status status = fs::symlink_status(root, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            return failure.fail(kPackOutputExists, "output exists and is not a directory: " + root);
        }
        // A directory that cannot be listed is refused as well, since nothing shows that it is
        // empty.
        if (!fs::is_empty(root, error) || error) {
            return failure.fail(kPackOutputExists, "output directory exists and is not empty: " + root);
        }
    }
    std::string path = root;
    // filename() of a path that ends in a slash is empty. With the slash removed, "out/film/"
    // gives the name "film", the parent "out" and the folder "out/.film.markpack-XXXXXX".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const fs::path name = fs::path(path).filename();
    const fs::path parent = fs::path(path).parent_path();
    // The folder shares the parent of the final directory because rename() cannot move between
    // file systems. A bare name has an empty parent, which means the current directory.
    std::string work = parent.empty() ? std::string(".") : parent.string();
    work.append("/.").append(name.string()).append(".markpack-XXXXXX");
    // mkdtemp replaces the six X in the string itself, so `work` holds the real name afterwards.
    if (mkdtemp(work.data()) == nullptr) {
        return failure.fail(kPackWriteFailed, "cannot create the output directory's private folder beside " +
                                                  root + ": " + std::strerror(errno));
    }
    // mkdtemp makes the folder private (0700); the title is meant to be read.
    chmod(work.c_str(), 0755);
    // Set only now, so that after a refused prepare() the destructor finds m_work empty and
    // removes nothing.
    m_root = path;
    m_work = work;
    return true;
}

bool OutputTree::commit(PackFailure& failure)
{
    // rename() replaces an empty directory and refuses a non-empty one, so
    // a file someone put into the output directory meanwhile is never lost.
    if (rename(m_work.c_str(), m_root.c_str()) != 0) {
        // Copied at once, because later calls may change errno.
        const int code = errno;
        // These codes say that something other than an empty directory stands at the target; the
        // remaining ones are reported as write failures.
        if (code == ENOTEMPTY || code == EEXIST || code == ENOTDIR || code == EISDIR) {
            return failure.fail(kPackOutputExists,
                                "the output directory was filled or replaced while the job ran: " + m_root);
        }
        return failure.fail(kPackWriteFailed,
                            "cannot rename " + m_work + " to " + m_root + ": " + std::strerror(code));
    }
    // Keeps discard(), which the destructor also calls, from acting on the old folder name after
    // the rename.
    m_committed = true;
    return true;
}

bool OutputTree::makeDirectory(const std::string& relative, PackFailure& failure)
{
    std::error_code error;
    fs::create_directories(fs::path(m_work) / relative, error);
    if (error) {
        return failure.fail(kPackWriteFailed,
                            "cannot create directory " + relative + " in " + m_work + ": " + error.message());
    }
    return true;
}

bool OutputTree::writeFile(const std::string& relative, const std::vector<uint8_t>& bytes,
                           PackFailure& failure)
{
    const std::string path = (fs::path(m_work) / relative).string();
    // O_EXCL turns a name that is already there into an error, so two outputs mapped to one name
    // cannot overwrite each other.
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) {
        return failure.fail(kPackWriteFailed, "cannot create " + path + ": " + std::strerror(errno));
    }
    size_t done = 0;
    // write() may take fewer bytes than offered, so the loop goes on from `done`; an empty vector
    // leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t written = write(file, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // The text is taken before close(), which may change errno.
            const std::string reason = std::strerror(errno);
            close(file);
            return failure.fail(kPackWriteFailed, "cannot write " + path + ": " + reason);
        }
        done += static_cast<size_t>(written);
    }
    // Some file systems report a delayed write error only on close.
    if (close(file) != 0) {
        return failure.fail(kPackWriteFailed, "cannot write " + path + ": " + std::strerror(errno));
    }
    return true;
}

bool OutputTree::writeText(const std::string& relative, const std::string& text, PackFailure& failure)
{
    return writeFile(relative, std::vector<uint8_t>(text.begin(), text.end()), failure);
}

bool OutputTree::readFile(const std::string& relative, std::vector<uint8_t>& bytes,
                          PackFailure& failure) const
{
    const std::string path = (fs::path(m_work) / relative).string();
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0) {
        if (file >= 0) {
            close(file);
        }
        return failure.fail(kPackCheckFailed, "cannot read back " + path);
    }
    // The size from fstat fixes how much must arrive; a read of 0 before that means the file
    // became shorter and counts as a failure.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(file, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close(file);
            return failure.fail(kPackCheckFailed, "cannot read back " + path);
        }
        done += static_cast<size_t>(got);
    }
    close(file);
    return true;
}

void OutputTree::discard()
{
    if (m_work.empty() || m_committed) {
        return;
    }
    // An error of the removal is dropped, so that it does not replace the failure that ended the
    // job.
    std::error_code error;
    fs::remove_all(m_work, error);
}

}  // namespace quor
