// Key files: small regular files read safely. A FIFO, a device or a file
// that keeps growing is never read to its end, and opening does not wait for
// a FIFO's writer. What was read is wiped from memory when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quor::cli {

// Largest key file read: two seeds or 64 hexadecimal digits and white space
// fit many times over.
inline constexpr size_t kMaxKeyFileSize = 4096;

enum class KeyFileError {
    None,
    CannotOpen,  // open() failed; errno in `errorNumber`
    NotRegular,  // not a regular file (a directory, a FIFO, a device), or fstat() failed
    TooLarge,    // more than kMaxKeyFileSize bytes
    CannotRead,  // read() failed; errno in `errorNumber`
};

// The text of a key file, in a buffer of fixed place (never reallocated, so
// never copied behind the caller's back), wiped on destruction.
class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    std::string_view view() const { return {m_bytes.data(), m_length}; }

private:
    friend KeyFileError ReadKeyFile(const std::string&, SecretText&, int&);
    std::array<char, kMaxKeyFileSize + 1> m_bytes{};
    size_t m_length = 0;
};

// Reads the key file `path` into `text`. On CannotOpen and CannotRead,
// `errorNumber` holds errno; the messages are the caller's, as each kind of
// key names its file in its own words.
KeyFileError ReadKeyFile(const std::string& path, SecretText& text, int& errorNumber);

}  // namespace quor::cli
