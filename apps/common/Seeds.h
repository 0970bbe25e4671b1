// The embedding key of the programs that mark and read marks: the seeds of
// the symbol 0 and symbol 1 patterns, from the command line or a key file.
// markwelder and markdetect take them by these rules and no others.
#pragma once

#include <cstdint>
#include <string>

#include "Failure.h"

namespace quor::cli {

// Largest seed the pattern generator accepts: 2147483647 is congruent to 0
// modulo its prime and would leave the generator stuck, giving an unmarked
// pattern.
inline constexpr long kMaxSeed = 2147483646;

// The exit status of a key that cannot be used, in every program that takes
// seeds.
inline constexpr int kStatusBadKey = 44;

// Seeds of 0, 0 stand for the built-in key.
struct SeedPair {
    int32_t seed0 = 0;
    int32_t seed1 = 0;
};

// A seed is the whole text, a decimal number from 1 to kMaxSeed (an
// optional '+' and leading zeros allowed): "1e6", " 5", "7x" or "-5" are not
// seeds. False leaves `seed` as it was.
bool ParseSeed(const char* text, int32_t& seed);

// Takes the key from --seed0 and --seed1 (null when not given) and then from
// the key file `seedFile` (empty when not given), which replaces them. Both
// seeds or neither must be given, each a seed; the file must be a key file
// (KeyFile.h) holding exactly two seeds separated by white space. On
// refusal, `failure` holds kStatusBadKey and a message that never shows a
// seed, and `seeds` is unchanged.
bool TakeSeeds(const char* seed0Text, const char* seed1Text, const std::string& seedFile, SeedPair& seeds,
               Failure& failure);

// The key file alone: as TakeSeeds with a file and no command-line seeds.
bool ReadSeedFile(const std::string& path, SeedPair& seeds, Failure& failure);

}  // namespace quor::cli
