// The A/B sequence of a viewing session: which variant it receives for each
// segment, derived from a secret session key. The edge that serves segments
// and the detector that names a session both use this one definition.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "markwel/Export.h"

namespace quor {

// For the absolute segment index N (60-frame segments from frame 0):
//   block  = N >> 8, p = N & 255
//   digest = HMAC-SHA256(key, "markwel-ab-v1" 0x00 uint64_be(block) sessionId)
//   bit    = (digest[p >> 3] >> (7 - (p & 7))) & 1
// Bit 0 is the symbol 0 output (variant a), bit 1 the symbol 1 output (b).
// One digest gives 256 consecutive segments, so scoring many candidates over
// a film costs one HMAC per candidate and 256 segments.
//
// An object holds a copy of the key in an HMAC context made once; bit() and
// block() are const and may be called from several threads at once.
class MARKWEL_API SessionSequence {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kMaxSessionIdLength = 64;
    static constexpr uint64_t kSegmentsPerBlock = 256;
    using Key = std::array<uint8_t, kKeySize>;
    using Block = std::array<uint8_t, 32>;

    explicit SessionSequence(const Key& key);
    ~SessionSequence();
    SessionSequence(const SessionSequence&) = delete;
    SessionSequence& operator=(const SessionSequence&) = delete;

    // 0 or 1. Precondition: isValidSessionId(sessionId).
    int bit(std::string_view sessionId, uint64_t segmentIndex) const;

    // The 256 bits of segments 256 * blockIndex .. 256 * blockIndex + 255,
    // big-endian within each byte. Precondition: isValidSessionId(sessionId).
    Block block(std::string_view sessionId, uint64_t blockIndex) const;

    // The bit of segment N inside its block.
    static int bitOfBlock(const Block& block, uint64_t segmentIndex)
    {
        const unsigned p = static_cast<unsigned>(segmentIndex & 255u);
        return (block[p >> 3] >> (7 - (p & 7))) & 1;
    }

    // 1 to 64 characters from A-Z a-z 0-9 . _ ~ - (safe in a URL path and a
    // line of a candidates file).
    static bool isValidSessionId(std::string_view sessionId);

    // Reads a session key file: a regular file of at most 4096 bytes holding
    // exactly 64 hexadecimal digits, optionally surrounded by white space.
    // On failure returns false and puts a one-line reason (never key bytes)
    // into `error`.
    static bool loadKeyFile(const std::string& path, Key& key, std::string& error);

    // Parses 64 hexadecimal digits with optional surrounding white space.
    static bool parseKey(std::string_view text, Key& key);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace quor
