// The collusion simulation: attacks on the colluders' real sequences,
// readings with a copy's error rates, and the identification's own terms,
// bound and scoring.
#include "support/CollusionSimulation.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "markwel/Identification.h"
#include "markwel/SessionSequence.h"

namespace quor::test {

namespace {

constexpr double kClampLlr = 40;  // a clear reading's |LLR|

// splitmix64: small, fast and good enough for draws that only need to be
// independent of the session function.
class Draws {
public:
    // The same seed replays the same sequence, which makes a whole simulation repeatable.
    explicit Draws(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        // The state advances by an odd constant, so it runs through all 2^64 values before it
        // repeats; the shifts and multiplications below only scramble the returned copy and leave
        // the state alone.
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so the result lies in
    // [0, 1) and never reaches 1. A share of 0 compared with `<` therefore never triggers, and a
    // share of 1 triggers every time.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool coin() { return (next() >> 63) != 0; }

private:
    uint64_t m_state;
};

// The first `count` payload segments of the schedule: 130-segment cycles
// after 2 unmarked lead-in segments, each cycle starting with 2 sync and 16
// header segments.
std::vector<uint64_t> PayloadSegments(size_t count)
{
    std::vector<uint64_t> indices;
    for (uint64_t n = 2; indices.size() < count; ++n) {
        // With n = 2 as the start of the first cycle, 2 to 19 are skipped, 20 to 131 are kept, and
        // 132 opens the next cycle. Each full cycle gives 130 - 18 = 112 payload segments.
        if ((n - 2) % 130 >= 18) {
            indices.push_back(n);
        }
    }
    return indices;
}

// The copy's symbol of one segment from the colluders' bits: 0, 1, or 2
// for a mixture of both.
int Attacked(Attack attack, const std::vector<int>& bits, size_t segment, Draws& draws)
{
    // Signed, so that the comparisons with 2 * ones below stay within int.
    const int c = static_cast<int>(bits.size());
    int ones = 0;
    for (const int bit : bits) {
        ones += bit;
    }
    // The colluders cannot produce a symbol none of them holds. Without this exit Minority would
    // do so: with all c bits 1, 2 * ones < c is false and gives 0. An empty list also leaves here,
    // before the remainder by its size.
    if (ones == 0 || ones == c) {
        return ones == 0 ? 0 : 1;  // nothing to choose between
    }
    switch (attack) {
        case Attack::Interleaving:
            // `segment` is the position in the payload list, not the schedule's segment number, so
            // the turns stay even across the skipped headers.
            return bits[segment % bits.size()];
        case Attack::Majority:
            // Doubling avoids a fraction: 2 of 3 ones gives 4 > 3, so 1, and 2 of 4 gives 4 == 4,
            // a tie for the coin.
            return 2 * ones == c ? (draws.coin() ? 1 : 0) : (2 * ones > c ? 1 : 0);
        case Attack::Minority:
            return 2 * ones == c ? (draws.coin() ? 1 : 0) : (2 * ones < c ? 1 : 0);
        case Attack::Random:
            return draws.coin() ? 1 : 0;
        case Attack::Averaging:
            return 2;
    }
    return 0;
}

}  // namespace

const char* AttackName(Attack attack)
{
    switch (attack) {
        case Attack::Interleaving:
            return "interleaving";
        case Attack::Majority:
            return "majority";
        case Attack::Minority:
            return "minority";
        case Attack::Random:
            return "random";
        case Attack::Averaging:
            return "averaging";
    }
    return "?";
}

// Builds a key and the colluders' copy, turns the copy into evidence, takes the threshold from the
// evidence's own terms, then scores colluders and innocents against that one threshold.
CollusionOutcome SimulateCollusion(const CollusionSettings& settings)
{
    // One stream feeds the key, the attack's coins, the reading errors and the innocents' seed in
    // turn, so an added or moved draw changes everything after it.
    Draws draws(settings.seed);
    SessionSequence::Key key{};
    // Each draw fills 8 bytes, lowest byte first, so the key's size must be a multiple of 8.
    for (size_t k = 0; k < key.size(); k += 8) {
        const uint64_t word = draws.next();
        for (size_t b = 0; b < 8; ++b) {
            key[k + b] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
    const BiasedSessionSequence sequence(key, settings.titleColluders);

    std::vector<std::string> colluders;
    for (int j = 0; j < settings.colluders; ++j) {
        colluders.push_back("colluder-" + std::to_string(j));
    }
    CollusionOutcome outcome;
    std::vector<SegmentEvidence> evidence;
    std::vector<int> bits(colluders.size());
    const auto indices = PayloadSegments(settings.segments);
    for (size_t i = 0; i < indices.size(); ++i) {
        for (size_t j = 0; j < colluders.size(); ++j) {
            bits[j] = sequence.bit(colluders[j], indices[i]);
        }
        int symbol = Attacked(settings.attack, bits, i, draws);
        if (symbol == 2) {
            ++outcome.mixtures;  // read as a mixture: no term
            continue;
        }
        // One draw decides between three outcomes. With undecided 0.1 and wrong 0.02, u below 0.1
        // drops the segment, u from 0.1 up to 0.12 flips the symbol, and the rest reads it
        // correctly. The two shares together must not exceed 1.
        const double u = draws.uniform();
        if (u < settings.undecided) {
            continue;
        }
        if (u < settings.undecided + settings.wrong) {
            symbol = 1 - symbol;
        }
        evidence.push_back({indices[i], symbol == 1 ? kClampLlr : -kClampLlr});
    }

    IdentificationSettings identifying;
    identifying.eps = settings.eps;
    identifying.threads = settings.threads;
    // Room for every colluder in the best list, so that each one's score is reported and not just
    // the highest.
    identifying.top = colluders.size();
    const Identification identification(sequence, identifying);
    const std::vector<ScoringTerm> terms = identification.terms(evidence);
    const ScoreTail tail = Identification::tailOf(terms);
    outcome.terms = terms.size();
    outcome.threshold = tail.threshold(settings.sessions, settings.eps);

    // The colluders' scores, by the real scoring.
    const auto scored = identification.identify(evidence, CandidateSet::fromIds(colluders));
    for (const auto& candidate : scored.best) {
        outcome.colluderScores.push_back(candidate.score);
        outcome.colludersNamed += candidate.score > outcome.threshold ? 1 : 0;
    }
    // The subtraction is unsigned, so `sessions` must not be smaller than the number of colluders.
    const uint64_t innocents = settings.sessions - colluders.size();

    if (settings.realInnocents) {
        std::vector<std::string> ids;
        for (uint64_t k = 0; k < innocents; ++k) {
            ids.push_back("viewer-" + std::to_string(k));
        }
        // The colluders are scored already; of the innocents only the single best score is
        // reported.
        identifying.top = 1;
        const auto result =
            Identification(sequence, identifying).identify(evidence, CandidateSet::fromIds(ids));
        outcome.innocentsNamed = result.accused.size();
        outcome.bestInnocent = result.best.empty() ? 0 : result.best.front().score;
        return outcome;
    }

    // Innocent sessions drawn from the biases: bit 1 when a 16-bit uniform
    // is below the level, as the session function decides it.
    outcome.checkLevels = {1e-2, 1e-3, 1e-4};
    std::vector<double> checkThresholds;
    for (const double level : outcome.checkLevels) {
        // One candidate makes the level itself the bound, so each measured share can be compared
        // directly with its level.
        checkThresholds.push_back(tail.threshold(1, level));
    }
    struct Part {
        uint64_t named = 0;
        // Lies below any realistic score, so the first session replaces it, and a part that got no
        // session does not affect the maximum.
        double best = -1e300;
        std::vector<uint64_t> above;
    };
    const unsigned threads = static_cast<unsigned>(std::max(1, settings.threads));
    std::vector<Part> parts(threads);
    const uint64_t seed = draws.next();
    auto work = [&](unsigned t) {
        Part& part = parts[t];
        part.above.assign(checkThresholds.size(), 0);
        // Each thread has a stream of its own and needs no lock. The sessions drawn therefore
        // depend on the number of threads as well as on the seed.
        Draws own(seed + 0x632be59bd9b4e019ull * (t + 1));
        // Sessions are dealt out in strides: 10 innocents on 4 threads give thread 1 the sessions
        // 1, 5 and 9.
        for (uint64_t k = t; k < innocents; k += threads) {
            double score = 0;
            uint64_t word = 0;
            for (size_t i = 0; i < terms.size(); ++i) {
                // One 64-bit draw serves four terms, 16 bits each; term 5 takes bits 16 to 31 of
                // the second word.
                if (i % 4 == 0) {
                    word = own.next();
                }
                const uint32_t value = static_cast<uint32_t>(word >> (16 * (i % 4))) & 0xffffu;
                score += value < terms[i].level ? terms[i].ifOne : terms[i].ifZero;
            }
            part.named += score > outcome.threshold ? 1 : 0;
            part.best = std::max(part.best, score);
            for (size_t c = 0; c < checkThresholds.size(); ++c) {
                part.above[c] += score > checkThresholds[c] ? 1 : 0;
            }
        }
    };
    std::vector<std::thread> pool;
    // The calling thread does part 0 itself. The parts are read only after every join, when no
    // thread writes to them any more.
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back(work, t);
    }
    work(0);
    for (std::thread& thread : pool) {
        thread.join();
    }
    // Replaces the default 0, which would hide a best score that is negative.
    outcome.bestInnocent = -1e300;
    outcome.checkShares.assign(checkThresholds.size(), 0);
    for (const Part& part : parts) {
        outcome.innocentsNamed += part.named;
        outcome.bestInnocent = std::max(outcome.bestInnocent, part.best);
        for (size_t c = 0; c < checkThresholds.size(); ++c) {
            outcome.checkShares[c] += static_cast<double>(part.above[c]) / static_cast<double>(innocents);
        }
    }
    return outcome;
}

}  // namespace quor::test
