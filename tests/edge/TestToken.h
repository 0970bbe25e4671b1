// Tokens built and taken apart in tests with libcbor and OpenSSL directly,
// apart from the token code under test, so that a test can make the tokens
// marktoken never issues (expired, other algorithms, missing claims) and can
// check the layout of the ones it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::test {

using Bytes = std::vector<uint8_t>;

// The claims to put in a token; a claim left empty is left out.
struct TestClaims {
    std::optional<uint64_t> exp;
    std::optional<uint64_t> iat;
    std::optional<uint64_t> version = 1;
    std::optional<std::string> vendor = std::string("markwel");
    std::optional<std::string> sessionId;
    std::optional<uint64_t> operatorId = 0;
    std::optional<uint64_t> keyVersion = 1;
};

struct TestTokenLayout {
    int64_t alg = 5;     // HMAC 256/256; negative values become CBOR negative integers
    bool cwtTag = true;  // wrap in tag 61
};

// HMAC-SHA256 over the MAC_structure ["MAC0", protected, h'', payload].
Bytes mac0_tag(const Bytes& protectedBytes, const Bytes& payload, const Bytes& key);

Bytes claims_payload(const TestClaims& claims);
// The whole token as bytes (before base64url) and as text.
Bytes build_token_bytes(const TestClaims& claims, const Bytes& key, const TestTokenLayout& layout = {});
std::string build_token(const TestClaims& claims, const Bytes& key, const TestTokenLayout& layout = {});

std::string base64url(const Bytes& bytes);
Bytes from_base64url(const std::string& text);  // empty when not base64url
Bytes key_from_hex(const std::string& hex);

// The parts of a token issued as tag 61 ( tag 17 ( [p, u, payload, tag] ) ).
struct DecodedToken {
    bool ok = false;
    bool cwtTag = false;
    Bytes protectedBytes;
    size_t unprotectedSize = 0;
    Bytes payload;
    Bytes tag;
    std::vector<uint64_t> claimKeys;  // in the order they are encoded
};
DecodedToken decode_token(const std::string& text);

}  // namespace quor::test
