// Tokens crafted byte by byte, each with the answer every verifier must give:
// the table that marktoken verify (MarktokenTest) and the edge (edge_checks.py,
// through edge_helper crafted) both run, so that the two cannot disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestToken.h"

namespace quor::test {

struct CraftedToken {
    std::string name;
    std::string token;
    // valid, malformed, wrong-alg, unknown-key-version, bad-mac, bad-claims
    // or expired: the edge's reason words.
    std::string outcome;
};

// Tokens for key version 1 under `key`, built at time `now` (a valid one
// lives for ten minutes). Names are single words joined by dashes.
std::vector<CraftedToken> crafted_tokens(const Bytes& key, uint64_t now);

}  // namespace quor::test
