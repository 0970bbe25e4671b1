// Minimal standard generator with Schrage's decomposition.
#include "markwel/Random.h"

#include <ctime>

namespace quor {

namespace {

constexpr int64_t kModulus = 2147483647;  // 2^31 - 1
constexpr int64_t kMultiplier = 48271;
constexpr int64_t kQuotient = 44488;  // kModulus / kMultiplier
constexpr int64_t kRemainder = 3399;  // kModulus % kMultiplier

}  // namespace

Random::Random() : m_state(0) {}

Random::Random(long seed) : m_state(0)
{
    setSeed(seed);
}

Random::~Random() = default;

void Random::setSeed(long seed)
{
    if (seed >= 1) {
        m_state = static_cast<int64_t>(seed) % kModulus;
    } else {
        m_state = static_cast<int64_t>(std::time(nullptr)) % kModulus;
    }
}

float Random::generate()
{
    const int64_t hi = m_state / kQuotient;
    const int64_t lo = m_state % kQuotient;
    int64_t t = kMultiplier * lo - kRemainder * hi;
    // "<= 0", not "< 0": a state of 0 (seed 2^31 - 1) becomes 2^31 - 1 and
    // stays there; detectors rely on the same rule.
    if (t <= 0) {
        t += kModulus;
    }
    m_state = t;
    // Divide first, then multiply, in double; narrow once.
    return static_cast<float>(static_cast<double>(t) / 2147483647.0 * 32767.0);
}

}  // namespace quor
