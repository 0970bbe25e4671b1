// The seed rules of markwelder and markdetect.
#include "Seeds.h"

#include <string_view>

#include "Decimal.h"
#include "KeyFile.h"

namespace quor::cli {

namespace {

// Turns seed text from the command line or a key file into a pair of 32-bit seeds. Both sources
// end in the same number parser, so they accept the same forms. Results are gathered in a local
// pair and copied out only when everything has passed. Messages name the path or the allowed
// range, but not the text that was refused.
bool IsSpace(char c)
{
    // A fixed set, so that the locale cannot change how a seed file is split.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ParseSeedText(std::string_view text, int32_t& seed)
{
    // Only one sign is dropped: "+7" gives 7, while "++7" and a lone "+" are refused by
    // ParseDecimal.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    uint64_t value = 0;
    // The limit makes the narrowing cast below lossless. Zero needs its own test, as ParseDecimal
    // accepts it.
    if (!ParseDecimal(text, static_cast<uint64_t>(kMaxSeed), value, LeadingZeros::Allowed) || value < 1) {
        return false;
    }
    seed = static_cast<int32_t>(value);
    return true;
}

std::string SeedRangeText()
{
    return "from 1 to " + std::to_string(kMaxSeed);
}

}  // namespace

bool ParseSeed(const char* text, int32_t& seed)
{
    return text != nullptr && ParseSeedText(text, seed);
}

bool ReadSeedFile(const std::string& path, SeedPair& seeds, Failure& failure)
{
    SecretText text;
    int errorNumber = 0;
    switch (ReadKeyFile(path, text, errorNumber)) {
        case KeyFileError::None:
            break;
        case KeyFileError::CannotOpen:
        case KeyFileError::CannotRead:
            return failure.fail(kStatusBadKey, "can't read seed file: " + path);
        case KeyFileError::NotRegular:
        case KeyFileError::TooLarge:
            return failure.fail(kStatusBadKey, "seed file must be a regular file of at most " +
                                                   std::to_string(kMaxKeyFileSize) + " bytes: " + path);
    }
    // Exactly two words separated by white space, each a seed.
    std::string_view rest = text.view();
    // The third place is there to notice surplus text: "5 6 7 8" stops at a count of 3 and is
    // refused.
    std::string_view words[3];
    int count = 0;
    while (count < 3) {
        while (!rest.empty() && IsSpace(rest.front())) {
            rest.remove_prefix(1);
        }
        if (rest.empty()) {
            break;
        }
        size_t length = 0;
        while (length < rest.size() && !IsSpace(rest[length])) {
            ++length;
        }
        words[count++] = rest.substr(0, length);
        rest.remove_prefix(length);
    }
    SeedPair read;
    if (count != 2 || !ParseSeedText(words[0], read.seed0) || !ParseSeedText(words[1], read.seed1)) {
        return failure.fail(kStatusBadKey, "seed file must hold two seeds " + SeedRangeText() + ": " + path);
    }
    seeds = read;
    return true;
}

bool TakeSeeds(const char* seed0Text, const char* seed1Text, const std::string& seedFile, SeedPair& seeds,
               Failure& failure)
{
    // Starts from the caller's seeds, which therefore stay when neither options nor a file are
    // given.
    SeedPair taken = seeds;
    if (seed0Text != nullptr || seed1Text != nullptr) {
        if (seed0Text == nullptr || seed1Text == nullptr) {
            return failure.fail(kStatusBadKey, "--seed0 and --seed1 must be given together");
        }
        if (!ParseSeed(seed0Text, taken.seed0) || !ParseSeed(seed1Text, taken.seed1)) {
            return failure.fail(kStatusBadKey, "seeds must be " + SeedRangeText());
        }
    }
    // Bad options fail before the file is opened; after good ones, its pair replaces theirs.
    if (!seedFile.empty() && !ReadSeedFile(seedFile, taken, failure)) {
        return false;
    }
    seeds = taken;
    return true;
}

}  // namespace quor::cli
