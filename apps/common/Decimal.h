// Strict decimal numbers of the command lines: the whole text is the number.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor::cli {

enum class LeadingZeros { Refused, Allowed };

// Digits only (no sign, no white space, no exponent), at most `limit`. With
// LeadingZeros::Refused a number other than "0" must not start with '0'.
// False, leaving `value` as it was, for empty text, any other character or
// a number above `limit`.
bool ParseDecimal(std::string_view text, uint64_t limit, uint64_t& value,
                  LeadingZeros zeros = LeadingZeros::Refused);

}  // namespace quor::cli
