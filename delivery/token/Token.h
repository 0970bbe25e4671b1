// Session tokens: a CBOR web token (CWT) with the watermarking claims,
// authenticated with HMAC 256/256 in a COSE_Mac0 structure and carried in a
// URL path as base64url without padding.
//
//   token   = base64url( 61( 17( [ protected, unprotected, payload, tag ] ) ) )
//   protected   = bstr .cbor { 1: 5 }            alg: HMAC 256/256
//   unprotected = {}
//   payload     = bstr .cbor claims               deterministic, integer keys
//   tag         = HMAC-SHA256(token key, ["MAC0", protected, h'', payload]), 32 bytes
//
//   claims = { 4: exp, ? 6: iat, 300: wmver (1), ? 301: wmvnd (1-64 of A-Z a-z 0-9 . _ ~ -),
//              ? 302: wmpatlen (<= 65535), ? 303: [ticks, timescale] (wmsegduration, each 1 .. 2^32-1),
//              305: wmid (session id, text), ? 306: wmopid (<= 2^32-1), 307: wmkeyver (<= 2^32-1) }
//
// One token has one text: verification accepts only this canonical encoding
// (d8 3d d1 84 43 a1 01 05 a0, the payload's byte string, 58 20 and the tag),
// every CBOR head in its shortest form, claim keys strictly ascending, every
// integer below 2^53 and no claim outside the table. The edge's script
// (delivery/edge/edge.js) applies the same rules in the same order.
//
// The token key is its own 32-byte key, kept apart from the session key that
// derives the A/B sequence; a token never carries the sequence itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markwel/SessionSequence.h"

namespace quor {

using TokenKey = SessionSequence::Key;

inline constexpr uint64_t kTokenVersion = 1;
inline constexpr char kTokenVendor[] = "markwel";

struct TokenClaims {
    uint64_t version = kTokenVersion;                              // 300 wmver
    std::string vendor = kTokenVendor;                             // 301 wmvnd
    std::optional<uint64_t> patternLength;                         // 302 wmpatlen, at most 65535
    std::optional<std::pair<uint64_t, uint64_t>> segmentDuration;  // 303 wmsegduration
    std::string sessionId;                                         // 305 wmid
    uint64_t operatorId = 0;                                       // 306 wmopid
    uint64_t keyVersion = 1;                                       // 307 wmkeyver
    uint64_t issuedAt = 0;                                         // 6 iat, seconds since the epoch
    uint64_t expires = 0;                                          // 4 exp
};

// Why a token was refused.
enum class TokenCheck {
    Valid,
    Malformed,  // not canonical base64url, not the canonical COSE_Mac0 layout, or claims not deterministic
                // CBOR
    WrongAlgorithm,  // protected header other than { 1: 5 }
    BadMac,
    Expired,
    UnknownKeyVersion,
    BadClaims,  // a claim missing, of the wrong type, out of range or unknown
};

const char* token_check_text(TokenCheck check);

// Precondition: SessionSequence::isValidSessionId(claims.sessionId), a
// pattern length of at most 65535 and a non-zero timescale. Returns an empty
// string only when libcbor cannot allocate.
std::string issue_token(const TokenClaims& claims, const TokenKey& key);

// Checks the MAC (constant time), the layout, the algorithm, the claims, the
// key version and that `now` is before the expiry; fills `claims` when valid.
TokenCheck verify_token(std::string_view token, const TokenKey& key, uint64_t keyVersion, uint64_t now,
                        TokenClaims& claims);

// base64url without padding, through OpenSSL's base64 coder.
std::string base64url_encode(const std::vector<uint8_t>& bytes);
// Refuses any character outside the alphabet, padding, and impossible lengths.
bool base64url_decode(std::string_view text, std::vector<uint8_t>& bytes);

}  // namespace quor
