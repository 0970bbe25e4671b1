// Reading a small regular file without waiting or reading without end.
#include "KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/crypto.h>

namespace quor::cli {

namespace {

// Owns a file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

SecretText::~SecretText()
{
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

KeyFileError ReadKeyFile(const std::string& path, SecretText& text, int& errorNumber)
{
    errorNumber = 0;
    text.m_length = 0;
    // O_NONBLOCK: opening a FIFO does not wait for a writer; only a regular
    // file is read at all.
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        errorNumber = errno;
        return KeyFileError::CannotOpen;
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return KeyFileError::NotRegular;
    }
    if (info.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
        return KeyFileError::TooLarge;
    }
    // One byte more than allowed is asked for, so that a file that grew
    // since fstat() is still seen as too large.
    size_t length = 0;
    while (length < text.m_bytes.size()) {
        const ssize_t n = read(file.get(), text.m_bytes.data() + length, text.m_bytes.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            errorNumber = errno;
            OPENSSL_cleanse(text.m_bytes.data(), text.m_bytes.size());
            return KeyFileError::CannotRead;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    if (length > kMaxKeyFileSize) {
        OPENSSL_cleanse(text.m_bytes.data(), text.m_bytes.size());
        return KeyFileError::TooLarge;
    }
    text.m_length = length;
    return KeyFileError::None;
}

}  // namespace quor::cli
