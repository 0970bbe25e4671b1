// Strict decimal numbers.
#include "Decimal.h"

namespace quor::cli {

// Builds the number digit by digit and hands it over only once every character has passed.
bool ParseDecimal(std::string_view text, uint64_t limit, uint64_t& value, LeadingZeros zeros)
{
    if (text.empty() || (zeros == LeadingZeros::Refused && text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Testing before multiplying avoids overflow: with limit 25 and digit 6, parsed may be at
        // most 1.
        if (digit > limit || parsed > (limit - digit) / 10) {
            return false;
        }
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return true;
}

}  // namespace quor::cli
