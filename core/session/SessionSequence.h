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

// The second version of the session function: a biased code, chosen per
// title, whose sequences are scored by the symmetric accusation score
// (Identification) so that colluders who combine their copies by majority,
// minority, interleaving or averaging are still named.
//
// Each segment N has a secret bias p_N, the same for every session, drawn
// from the arcsine density 1 / (pi sqrt(p (1 - p))) truncated to [t, 1 - t]
// with the cutoff t = 1 / (300 c) for a title built against c colluders.
// Exactly, with the same session key:
//   for attempt a = 0, 1, ... 63:
//     E = HMAC-SHA256(key, "markwel-bias-v2" 0x00 uint64_be(N) uint32_be(a))
//     for j = 0 .. 3:
//       x = uint32_be(E[8j .. 8j+3]) / 2^32, y = uint32_be(E[8j+4 .. 8j+7]) / 2^32
//       r = x * x + y * y
//       if 0 < r < 1: p = x * x / r; if t <= p <= 1 - t: stop
//   (no attempt left: p = 1/2; it never happens in practice)
//   P_N = min(65535, max(1, floor(p * 65536 + 0.5))), p_N = P_N / 65536
// (a point uniform in the quarter disc has a uniform angle, and cos^2 of a
// uniform angle is arcsine-distributed). Every step is one IEEE-754 double
// operation, correctly rounded, so any implementation in double precision
// (C++, JavaScript, Python) gets the same P_N. A session's bit:
//   block  = N >> 4, q = N & 15
//   digest = HMAC-SHA256(key, "markwel-ab-v2" 0x00 uint64_be(block) sessionId)
//   v      = digest[2q] * 256 + digest[2q + 1]
//   bit    = v < P_N ? 1 : 0
// so it is 1 with probability exactly p_N. One digest serves 16 segments.
//
// Bit 0 is again the symbol 0 output (variant a), bit 1 the symbol 1
// output (b). Const members may be called from several threads at once.
class MARKWEL_API BiasedSessionSequence {
public:
    static constexpr uint64_t kSegmentsPerBlock = 16;
    static constexpr int kDefaultColluders = 4;
    static constexpr int kMaxColluders = 64;
    using Block = SessionSequence::Block;

    // Precondition: 1 <= colluders <= kMaxColluders.
    BiasedSessionSequence(const SessionSequence::Key& key, int colluders);
    ~BiasedSessionSequence();
    BiasedSessionSequence(const BiasedSessionSequence&) = delete;
    BiasedSessionSequence& operator=(const BiasedSessionSequence&) = delete;

    int colluders() const { return m_colluders; }
    // t = 1 / (300 c).
    static double cutoff(int colluders) { return 1.0 / (300.0 * colluders); }

    // P_N, from 1 to 65535; the bias is P_N / 65536.
    uint32_t biasLevel(uint64_t segmentIndex) const;
    double bias(uint64_t segmentIndex) const { return biasLevel(segmentIndex) / 65536.0; }

    // The digest of segments 16 * blockIndex .. 16 * blockIndex + 15 and the
    // 16-bit value v of segment N in it. Precondition: a valid session id.
    Block block(std::string_view sessionId, uint64_t blockIndex) const;
    static uint32_t valueOfBlock(const Block& block, uint64_t segmentIndex)
    {
        const unsigned q = static_cast<unsigned>(segmentIndex & 15u);
        return static_cast<uint32_t>(block[2 * q]) << 8 | block[2 * q + 1];
    }

    // 0 or 1. Precondition: isValidSessionId(sessionId).
    int bit(std::string_view sessionId, uint64_t segmentIndex) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    int m_colluders;
};

// A packaged title's choice of session function: the file
// kSessionFunctionFile at the top of the title folder, written by markpack
// and read by the edge and markdetect, holding exactly one of
//   {"sessionFunction": 1}
//   {"sessionFunction": 2, "colluders": C}      (C from 1 to 64, decimal)
// and a newline. A title without the file uses version 1.
struct SessionFunction {
    int version = 1;
    int colluders = 0;  // version 2: the c its biases are built for
};

constexpr char kSessionFunctionFile[] = "session-function.json";

// The file's text for `function` (version 1, or 2 with 1..64 colluders).
MARKWEL_API std::string SessionFunctionText(const SessionFunction& function);

// Reads the text back: only the exact forms above (the trailing newline
// may be missing). On failure returns false with a one-line reason.
MARKWEL_API bool ParseSessionFunction(std::string_view text, SessionFunction& function, std::string& error);

}  // namespace quor
