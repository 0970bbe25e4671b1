// A segment-level simulation of colluders against the biased code: the
// colluders' real sequences, a copy built from them by an attack, readings
// drawn from a copy's error rates, and the identification's real scoring
// and threshold. Shared by the collusion benchmark and its test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::test {

enum class Attack {
    Interleaving,  // segment i from colluder i mod c
    Majority,      // the symbol most colluders hold (a tie: a coin)
    Minority,      // the symbol fewest of them hold, when they differ (a tie: a coin)
    Random,        // a coin between the symbols they hold
    Averaging,     // frames averaged: both symbols where they differ, read as a mixture
};

const char* AttackName(Attack attack);

struct CollusionSettings {
    size_t segments = 2400;     // payload segments read
    uint64_t sessions = 10000;  // candidates, the colluders among them
    int colluders = 2;
    Attack attack = Attack::Interleaving;
    int titleColluders = 4;  // the c the title's code is built for
    double undecided = 0;    // share of segments read as undecided
    double wrong = 0;        // share read as the other symbol
    double eps = 1e-6;
    uint64_t seed = 1;  // the session key and every draw come from it
    int threads = 4;
    // Innocent sessions scored by the real session function (every
    // candidate's sequence from HMAC, as markdetect does), or drawn from
    // their biases (a bit is 1 with probability p_N, independently of the
    // copy: what the real function gives, at a cost that lets 10^6
    // sessions be scored many times).
    bool realInnocents = true;
};

struct CollusionOutcome {
    size_t terms = 0;      // segments that carry a term (decided, not mixtures)
    size_t mixtures = 0;   // segments read as mixtures
    double threshold = 0;  // for `sessions` candidates at eps
    std::vector<double> colluderScores;
    int colludersNamed = 0;
    uint64_t innocentsNamed = 0;
    double bestInnocent = 0;
    // The false-positive check: the share of innocent sessions above the
    // threshold for one candidate at each level (so the bound is the level
    // itself). Only when innocents are drawn.
    std::vector<double> checkLevels;
    std::vector<double> checkShares;
};

CollusionOutcome SimulateCollusion(const CollusionSettings& settings);

}  // namespace quor::test
