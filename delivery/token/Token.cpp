// Session tokens with libcbor (CBOR) and OpenSSL's libcrypto (HMAC, base64).
#include "Token.h"

#include <cbor.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "CborItem.h"

namespace quor {

namespace {

constexpr uint64_t kCwtTag = 61;
constexpr uint64_t kMac0Tag = 17;
constexpr uint64_t kHeaderAlg = 1;
constexpr uint64_t kAlgHmac256 = 5;  // HMAC 256/256
constexpr size_t kMacSize = 32;
constexpr size_t kMaxTokenText = 4096;

enum Claim : uint64_t {
    kExp = 4,
    kIat = 6,
    kWmVer = 300,
    kWmVnd = 301,
    kWmPatLen = 302,
    kWmSegDuration = 303,
    kWmId = 305,
    kWmOpId = 306,
    kWmKeyVer = 307,
};

std::vector<uint8_t> serialize(const cbor_item_t* item)
{
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    const size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
    std::vector<uint8_t> bytes;
    if (length > 0) {
        bytes.assign(buffer, buffer + length);
    }
    free(buffer);
    return bytes;
}

CborPtr bytes_item(const std::vector<uint8_t>& bytes)
{
    return CborPtr(cbor_build_bytestring(bytes.data(), bytes.size()));
}

bool map_add(cbor_item_t* map, uint64_t key, const CborPtr& value)
{
    const CborPtr keyItem = shortest_uint(key);
    return keyItem && value && cbor_map_add(map, cbor_pair{keyItem.get(), value.get()});
}

bool array_push(cbor_item_t* array, const CborPtr& value)
{
    return value && cbor_array_push(array, value.get());
}

// The deterministic claims map: keys in ascending order of their encoding,
// which for unsigned keys is ascending numeric order.
std::vector<uint8_t> claims_bytes(const TokenClaims& claims)
{
    const size_t count = 7 + (claims.patternLength ? 1 : 0) + (claims.segmentDuration ? 1 : 0);
    const CborPtr map(cbor_new_definite_map(count));
    bool ok = map != nullptr;
    ok = ok && map_add(map.get(), kExp, shortest_uint(claims.expires));
    ok = ok && map_add(map.get(), kIat, shortest_uint(claims.issuedAt));
    ok = ok && map_add(map.get(), kWmVer, shortest_uint(claims.version));
    ok = ok &&
         map_add(map.get(), kWmVnd, CborPtr(cbor_build_stringn(claims.vendor.data(), claims.vendor.size())));
    if (ok && claims.patternLength) {
        ok = map_add(map.get(), kWmPatLen, shortest_uint(*claims.patternLength));
    }
    if (ok && claims.segmentDuration) {
        const CborPtr duration(cbor_new_definite_array(2));
        ok = duration && array_push(duration.get(), shortest_uint(claims.segmentDuration->first)) &&
             array_push(duration.get(), shortest_uint(claims.segmentDuration->second)) &&
             map_add(map.get(), kWmSegDuration, duration);
    }
    ok = ok && map_add(map.get(), kWmId,
                       CborPtr(cbor_build_stringn(claims.sessionId.data(), claims.sessionId.size())));
    ok = ok && map_add(map.get(), kWmOpId, shortest_uint(claims.operatorId));
    ok = ok && map_add(map.get(), kWmKeyVer, shortest_uint(claims.keyVersion));
    return ok ? serialize(map.get()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> protected_header(uint64_t alg)
{
    const CborPtr map(cbor_new_definite_map(1));
    return map && map_add(map.get(), kHeaderAlg, shortest_uint(alg)) ? serialize(map.get())
                                                                     : std::vector<uint8_t>{};
}

// HMAC-SHA256 over the MAC_structure ["MAC0", protected, h'', payload].
bool mac0_tag(const std::vector<uint8_t>& protectedBytes, const std::vector<uint8_t>& payload,
              const TokenKey& key, uint8_t (&tag)[kMacSize])
{
    const CborPtr structure(cbor_new_definite_array(4));
    const bool ok = structure && array_push(structure.get(), CborPtr(cbor_build_string("MAC0"))) &&
                    array_push(structure.get(), bytes_item(protectedBytes)) &&
                    array_push(structure.get(), CborPtr(cbor_build_bytestring(nullptr, 0))) &&
                    array_push(structure.get(), bytes_item(payload));
    if (!ok) {
        return false;
    }
    const std::vector<uint8_t> message = serialize(structure.get());
    unsigned int length = 0;
    return !message.empty() &&
           HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag,
                &length) != nullptr &&
           length == kMacSize;
}

// Every integer of a token is below 2^53, so that the edge's script reads
// the same numbers.
constexpr uint64_t kMaxInteger = (uint64_t{1} << 53) - 1;
constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;
constexpr size_t kMaxVendor = 64;

// An unsigned integer in its shortest head and below 2^53. libcbor keeps the
// width an integer was read with; a value below 24 read from a one-byte
// extension is caught later, when the re-encoded bytes differ.
bool canonical_uint(const cbor_item_t* item, uint64_t& value)
{
    if (!cbor_isa_uint(item)) {
        return false;
    }
    value = cbor_get_int(item);
    const cbor_int_width shortest = value <= 0xFF         ? CBOR_INT_8
                                    : value <= 0xFFFF     ? CBOR_INT_16
                                    : value <= 0xFFFFFFFF ? CBOR_INT_32
                                                          : CBOR_INT_64;
    return cbor_int_get_width(item) == shortest && value <= kMaxInteger;
}

bool definite_bytes(const cbor_item_t* item, std::vector<uint8_t>& bytes)
{
    if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) {
        return false;
    }
    const unsigned char* data = cbor_bytestring_handle(item);
    bytes.assign(data, data + cbor_bytestring_length(item));
    return true;
}

// libcbor allocates a definite array or map for the size its head declares
// before it reads a single element, so a token of a few hundred bytes could
// ask for terabytes. The heads are walked first with the streaming decoder,
// which allocates nothing: every element takes at least a byte, so a
// collection declaring more elements than there are bytes left is malformed.
struct HeadWalk {
    size_t remaining = 0;  // bytes from the current head to the end
    bool fits = true;
};

bool declared_sizes_fit(const std::vector<uint8_t>& bytes)
{
    cbor_callbacks callbacks = cbor_empty_callbacks;
    callbacks.array_start = [](void* context, size_t size) {
        auto* walk = static_cast<HeadWalk*>(context);
        walk->fits = walk->fits && size < walk->remaining;
    };
    callbacks.map_start = [](void* context, size_t size) {
        auto* walk = static_cast<HeadWalk*>(context);
        walk->fits = walk->fits && size < walk->remaining / 2;
    };
    HeadWalk walk;
    size_t offset = 0;
    while (offset < bytes.size() && walk.fits) {
        walk.remaining = bytes.size() - offset;
        const cbor_decoder_result result =
            cbor_stream_decode(bytes.data() + offset, walk.remaining, &callbacks, &walk);
        if (result.status != CBOR_DECODER_FINISHED || result.read == 0) {
            return false;
        }
        offset += result.read;
    }
    return walk.fits;
}

CborPtr load(const std::vector<uint8_t>& bytes)
{
    if (!declared_sizes_fit(bytes)) {
        return nullptr;
    }
    cbor_load_result result{};
    CborPtr item(cbor_load(bytes.data(), bytes.size(), &result));
    if (!item || result.error.code != CBOR_ERR_NONE || result.read != bytes.size()) {
        return nullptr;
    }
    return item;
}

// The tag heads in front of the COSE_Mac0 array, in their only accepted
// form: the CWT tag 61 (d8 3d) and the COSE_Mac0 tag 17 (d1). libcbor 0.8's
// decoder refuses the one-byte heads of tags 6 to 20 (d1 among them) as
// malformed, so these fixed heads are matched here and libcbor decodes the
// array after them.
bool strip_tag_heads(std::vector<uint8_t>& bytes)
{
    static const uint8_t kHeads[] = {0xd8, static_cast<uint8_t>(kCwtTag),
                                     static_cast<uint8_t>(0xc0 | kMac0Tag)};
    if (bytes.size() < sizeof kHeads || !std::equal(kHeads, kHeads + sizeof kHeads, bytes.begin())) {
        return false;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sizeof kHeads));
    return true;
}

// The parts of the COSE_Mac0 array when it is laid out canonically:
// [bstr, {}, bstr, bstr of 32 bytes], every head in its shortest form
// (libcbor writes the shortest heads, so the array must encode back to the
// bytes it was read from).
bool mac0_parts(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& protectedBytes,
                std::vector<uint8_t>& payload, std::vector<uint8_t>& tag)
{
    const CborPtr array = load(bytes);
    if (!array || !cbor_isa_array(array.get()) || !cbor_array_is_definite(array.get()) ||
        cbor_array_size(array.get()) != 4) {
        return false;
    }
    cbor_item_t** parts = cbor_array_handle(array.get());
    return definite_bytes(parts[0], protectedBytes) && cbor_isa_map(parts[1]) &&
           cbor_map_is_definite(parts[1]) && cbor_map_size(parts[1]) == 0 &&
           definite_bytes(parts[2], payload) && definite_bytes(parts[3], tag) && tag.size() == kMacSize &&
           serialize(array.get()) == bytes;
}

// A decoded claim value: an unsigned integer, a text string (its bytes) or
// an array of unsigned integers.
struct ClaimValue {
    enum Kind { kUint, kText, kArray } kind = kUint;
    uint64_t number = 0;
    std::string text;
    std::vector<uint64_t> numbers;
};
using ClaimMap = std::vector<std::pair<uint64_t, ClaimValue>>;  // keys ascending

// The claims map in its deterministic encoding: unsigned keys in strictly
// ascending order, values of the three kinds above, every head shortest.
bool decode_claims(const std::vector<uint8_t>& payload, ClaimMap& claims)
{
    const CborPtr map = load(payload);
    if (!map || !cbor_isa_map(map.get()) || !cbor_map_is_definite(map.get())) {
        return false;
    }
    const cbor_pair* pairs = cbor_map_handle(map.get());
    for (size_t i = 0; i < cbor_map_size(map.get()); ++i) {
        uint64_t key = 0;
        if (!canonical_uint(pairs[i].key, key) || (!claims.empty() && key <= claims.back().first)) {
            return false;
        }
        const cbor_item_t* item = pairs[i].value;
        ClaimValue value;
        if (cbor_isa_uint(item)) {
            if (!canonical_uint(item, value.number)) {
                return false;
            }
        } else if (cbor_isa_string(item) && cbor_string_is_definite(item)) {
            value.kind = ClaimValue::kText;
            value.text.assign(reinterpret_cast<const char*>(cbor_string_handle(item)),
                              cbor_string_length(item));
        } else if (cbor_isa_array(item) && cbor_array_is_definite(item)) {
            value.kind = ClaimValue::kArray;
            for (size_t k = 0; k < cbor_array_size(item); ++k) {
                uint64_t number = 0;
                if (!canonical_uint(cbor_array_handle(item)[k], number)) {
                    return false;
                }
                value.numbers.push_back(number);
            }
        } else {
            return false;
        }
        claims.emplace_back(key, std::move(value));
    }
    return serialize(map.get()) == payload;
}

const ClaimValue* find_claim(const ClaimMap& claims, uint64_t key)
{
    for (const auto& [k, value] : claims) {
        if (k == key) {
            return &value;
        }
    }
    return nullptr;
}

bool plain_name(const std::string& text, size_t limit)
{
    if (text.empty() || text.size() > limit) {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '~' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool uint_at_most(const ClaimValue& value, uint64_t limit)
{
    return value.kind == ClaimValue::kUint && value.number <= limit;
}

// The claims a token may hold, with their types and ranges; any other claim
// makes the claims bad. The edge's script checks the same table.
struct ClaimRule {
    uint64_t key;
    bool required;
    bool (*check)(const ClaimValue&);
};
const ClaimRule kClaimTable[] = {
    {kExp, true, [](const ClaimValue& v) { return uint_at_most(v, kMaxInteger); }},
    {kIat, false, [](const ClaimValue& v) { return uint_at_most(v, kMaxInteger); }},
    {kWmVer, true,
     [](const ClaimValue& v) { return v.kind == ClaimValue::kUint && v.number == kTokenVersion; }},
    {kWmVnd, false,
     [](const ClaimValue& v) { return v.kind == ClaimValue::kText && plain_name(v.text, kMaxVendor); }},
    {kWmPatLen, false, [](const ClaimValue& v) { return uint_at_most(v, 0xFFFF); }},
    {kWmSegDuration, false,
     [](const ClaimValue& v) {
         return v.kind == ClaimValue::kArray && v.numbers.size() == 2 && v.numbers[0] >= 1 &&
                v.numbers[0] <= kMaxU32 && v.numbers[1] >= 1 && v.numbers[1] <= kMaxU32;
     }},
    {kWmId, true,
     [](const ClaimValue& v) {
         return v.kind == ClaimValue::kText && SessionSequence::isValidSessionId(v.text);
     }},
    {kWmOpId, false, [](const ClaimValue& v) { return uint_at_most(v, kMaxU32); }},
    {kWmKeyVer, true, [](const ClaimValue& v) { return uint_at_most(v, kMaxU32); }},
};

const ClaimRule* claim_rule(uint64_t key)
{
    for (const ClaimRule& rule : kClaimTable) {
        if (rule.key == key) {
            return &rule;
        }
    }
    return nullptr;
}

// Whether the claims follow the table; fills `parsed` when they do.
bool claims_follow_table(const ClaimMap& claims, TokenClaims& parsed)
{
    for (const auto& [key, value] : claims) {
        const ClaimRule* rule = claim_rule(key);
        if (rule == nullptr || !rule->check(value)) {
            return false;
        }
    }
    for (const ClaimRule& rule : kClaimTable) {
        if (rule.required && find_claim(claims, rule.key) == nullptr) {
            return false;
        }
    }
    for (const auto& [key, value] : claims) {
        switch (key) {
            case kExp:
                parsed.expires = value.number;
                break;
            case kIat:
                parsed.issuedAt = value.number;
                break;
            case kWmVer:
                parsed.version = value.number;
                break;
            case kWmVnd:
                parsed.vendor = value.text;
                break;
            case kWmPatLen:
                parsed.patternLength = value.number;
                break;
            case kWmSegDuration:
                parsed.segmentDuration = std::make_pair(value.numbers[0], value.numbers[1]);
                break;
            case kWmId:
                parsed.sessionId = value.text;
                break;
            case kWmOpId:
                parsed.operatorId = value.number;
                break;
            case kWmKeyVer:
                parsed.keyVersion = value.number;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

const char* token_check_text(TokenCheck check)
{
    switch (check) {
        case TokenCheck::Valid:
            return "valid";
        case TokenCheck::Malformed:
            return "malformed token";
        case TokenCheck::WrongAlgorithm:
            return "token algorithm is not HMAC 256/256";
        case TokenCheck::BadMac:
            return "token MAC does not match";
        case TokenCheck::Expired:
            return "token has expired";
        case TokenCheck::UnknownKeyVersion:
            return "token names an unknown key version";
        case TokenCheck::BadClaims:
            return "token claims are incomplete or out of range";
    }
    return "unknown";
}

std::string base64url_encode(const std::vector<uint8_t>& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

bool base64url_decode(std::string_view text, std::vector<uint8_t>& bytes)
{
    if (text.empty() || text.size() > kMaxTokenText || text.size() % 4 == 1) {
        return false;
    }
    std::string standard(text);
    for (char& c : standard) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (!alphabet) {
            return false;
        }
    }
    const size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    bytes.assign(standard.size() / 4 * 3, 0);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                       static_cast<int>(standard.size()));
    if (length < 0) {
        return false;
    }
    bytes.resize(static_cast<size_t>(length) - padding);
    // Only the canonical spelling: the unused low bits of the last character
    // must be zero, so one token has one text.
    return base64url_encode(bytes) == text;
}

std::string issue_token(const TokenClaims& claims, const TokenKey& key)
{
    const std::vector<uint8_t> protectedBytes = protected_header(kAlgHmac256);
    const std::vector<uint8_t> payload = claims_bytes(claims);
    uint8_t tag[kMacSize];
    if (protectedBytes.empty() || payload.empty() || !mac0_tag(protectedBytes, payload, key, tag)) {
        return {};
    }
    const CborPtr array(cbor_new_definite_array(4));
    const bool ok = array && array_push(array.get(), bytes_item(protectedBytes)) &&
                    array_push(array.get(), CborPtr(cbor_new_definite_map(0))) &&
                    array_push(array.get(), bytes_item(payload)) &&
                    array_push(array.get(), CborPtr(cbor_build_bytestring(tag, kMacSize)));
    OPENSSL_cleanse(tag, sizeof tag);
    if (!ok) {
        return {};
    }
    const CborPtr mac0(cbor_build_tag(kMac0Tag, array.get()));
    const CborPtr cwt(mac0 ? cbor_build_tag(kCwtTag, mac0.get()) : nullptr);
    if (!cwt) {
        return {};
    }
    const std::vector<uint8_t> bytes = serialize(cwt.get());
    return bytes.empty() ? std::string{} : base64url_encode(bytes);
}

TokenCheck verify_token(std::string_view token, const TokenKey& key, uint64_t keyVersion, uint64_t now,
                        TokenClaims& claims)
{
    // The checks come in one order, the same as the edge's: layout,
    // algorithm, claims encoding, key version, MAC, claims table, expiry.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> protectedBytes;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> tag;
    if (!base64url_decode(token, bytes) || !strip_tag_heads(bytes) ||
        !mac0_parts(bytes, protectedBytes, payload, tag)) {
        return TokenCheck::Malformed;
    }
    if (protectedBytes != protected_header(kAlgHmac256)) {
        return TokenCheck::WrongAlgorithm;
    }
    ClaimMap decoded;
    if (!decode_claims(payload, decoded)) {
        return TokenCheck::Malformed;
    }
    // The key version picks the key, so it is read before the MAC is checked.
    const ClaimValue* version = find_claim(decoded, kWmKeyVer);
    if (version == nullptr || version->kind != ClaimValue::kUint || version->number != keyVersion) {
        return TokenCheck::UnknownKeyVersion;
    }
    uint8_t expected[kMacSize];
    if (!mac0_tag(protectedBytes, payload, key, expected)) {
        return TokenCheck::Malformed;
    }
    const bool macOk = CRYPTO_memcmp(expected, tag.data(), kMacSize) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    if (!macOk) {
        return TokenCheck::BadMac;
    }
    TokenClaims parsed;
    if (!claims_follow_table(decoded, parsed)) {
        return TokenCheck::BadClaims;
    }
    if (now >= parsed.expires) {
        return TokenCheck::Expired;
    }
    claims = parsed;
    return TokenCheck::Valid;
}

}  // namespace quor
