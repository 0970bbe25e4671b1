// The 32-byte keys of the delivery side, each in its own file of 64
// hexadecimal digits: the token key (marktoken and the edge check tokens
// with it) and the session key (the edge and markdetect derive each
// session's A/B sequence from it). They are different keys, so they are
// different types: one cannot be passed where the other is wanted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor::cli {

inline constexpr size_t kHexKeySize = 32;

// A key of kind `Kind` (SessionKeyKind or TokenKeyKind), wiped on
// destruction. Not copyable, so that no stray copy outlives its use.
template <class Kind>
class HexKey {
public:
    using Bytes = std::array<uint8_t, kHexKeySize>;

    HexKey() = default;
    HexKey(const HexKey&) = delete;
    HexKey& operator=(const HexKey&) = delete;
    ~HexKey() { Wipe(m_bytes.data(), m_bytes.size()); }

    const Bytes& bytes() const { return m_bytes; }

    // Exactly 64 hexadecimal digits, optionally surrounded by white space.
    // False leaves the key as it was.
    bool parse(std::string_view text);

    // Reads the key file `path`: a key file (KeyFile.h) holding such text.
    // On refusal returns false with a one-line reason in `error` that names
    // the file by its kind ("session key file ...", "token key file ...")
    // and never shows key bytes.
    bool load(const std::string& path, std::string& error);

private:
    static void Wipe(uint8_t* bytes, size_t size);
    Bytes m_bytes{};
};

struct SessionKeyKind {
    static constexpr const char* kFileName = "session key file";
};
struct TokenKeyKind {
    static constexpr const char* kFileName = "token key file";
};

using SessionKey = HexKey<SessionKeyKind>;
using TokenKey = HexKey<TokenKeyKind>;

extern template class HexKey<SessionKeyKind>;
extern template class HexKey<TokenKeyKind>;

}  // namespace quor::cli
