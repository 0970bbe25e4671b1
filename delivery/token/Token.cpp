// Session tokens with libcbor (CBOR) and OpenSSL's libcrypto (HMAC, base64).
#include "Token.h"

#include <cbor.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
    ok = ok && map_add(map.get(), kWmVnd, CborPtr(cbor_build_stringn(claims.vendor.data(), claims.vendor.size())));
    if (ok && claims.patternLength) {
        ok = map_add(map.get(), kWmPatLen, shortest_uint(*claims.patternLength));
    }
    if (ok && claims.segmentDuration) {
        const CborPtr duration(cbor_new_definite_array(2));
        ok = duration && array_push(duration.get(), shortest_uint(claims.segmentDuration->first)) &&
             array_push(duration.get(), shortest_uint(claims.segmentDuration->second)) &&
             map_add(map.get(), kWmSegDuration, duration);
    }
    ok = ok && map_add(map.get(), kWmId, CborPtr(cbor_build_stringn(claims.sessionId.data(), claims.sessionId.size())));
    ok = ok && map_add(map.get(), kWmOpId, shortest_uint(claims.operatorId));
    ok = ok && map_add(map.get(), kWmKeyVer, shortest_uint(claims.keyVersion));
    return ok ? serialize(map.get()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> protected_header(uint64_t alg)
{
    const CborPtr map(cbor_new_definite_map(1));
    return map && map_add(map.get(), kHeaderAlg, shortest_uint(alg)) ? serialize(map.get()) : std::vector<uint8_t>{};
}

// HMAC-SHA256 over the MAC_structure ["MAC0", protected, h'', payload].
bool mac0_tag(const std::vector<uint8_t>& protectedBytes, const std::vector<uint8_t>& payload, const TokenKey& key,
              uint8_t (&tag)[kMacSize])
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

// Borrowed views into a decoded item; null when the item is not of the kind.
bool definite_bytes(const cbor_item_t* item, std::vector<uint8_t>& bytes)
{
    if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) {
        return false;
    }
    const unsigned char* data = cbor_bytestring_handle(item);
    bytes.assign(data, data + cbor_bytestring_length(item));
    return true;
}

bool definite_text(const cbor_item_t* item, std::string& text)
{
    if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
    return true;
}

bool unsigned_value(const cbor_item_t* item, uint64_t& value)
{
    if (!cbor_isa_uint(item)) {
        return false;
    }
    value = cbor_get_int(item);
    return true;
}

CborPtr load(const std::vector<uint8_t>& bytes)
{
    cbor_load_result result{};
    CborPtr item(cbor_load(bytes.data(), bytes.size(), &result));
    if (!item || result.error.code != CBOR_ERR_NONE || result.read != bytes.size()) {
        return nullptr;
    }
    return item;
}

// The tag heads in front of the COSE_Mac0 array: the optional CWT tag 61
// (d8 3d) and the COSE_Mac0 tag 17 (d1). libcbor 0.8's decoder refuses the
// one-byte heads of tags 6 to 20 (d1 among them) as malformed, so these two
// fixed heads are matched here and libcbor decodes the array after them.
bool strip_tag_heads(std::vector<uint8_t>& bytes)
{
    static const uint8_t kCwtHead[] = {0xd8, static_cast<uint8_t>(kCwtTag)};
    static const uint8_t kMac0Head = static_cast<uint8_t>(0xc0 | kMac0Tag);
    size_t at = 0;
    if (bytes.size() >= 2 && bytes[0] == kCwtHead[0] && bytes[1] == kCwtHead[1]) {
        at = 2;
    }
    if (bytes.size() <= at || bytes[at] != kMac0Head) {
        return false;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 1));
    return true;
}

// The four parts of the COSE_Mac0 array; false when the layout is anything else.
bool mac0_parts(const cbor_item_t* array, std::vector<uint8_t>& protectedBytes, std::vector<uint8_t>& payload,
                std::vector<uint8_t>& tag)
{
    if (!cbor_isa_array(array) || !cbor_array_is_definite(array) || cbor_array_size(array) != 4) {
        return false;
    }
    cbor_item_t** parts = cbor_array_handle(array);
    return definite_bytes(parts[0], protectedBytes) && cbor_isa_map(parts[1]) &&
           definite_bytes(parts[2], payload) && definite_bytes(parts[3], tag);
}

// The claims map; unknown claims are ignored, known ones must have their type.
TokenCheck parse_claims(const std::vector<uint8_t>& payload, TokenClaims& claims, bool& hasKeyVersion)
{
    const CborPtr map = load(payload);
    if (!map || !cbor_isa_map(map.get()) || !cbor_map_is_definite(map.get())) {
        return TokenCheck::Malformed;
    }
    bool hasExp = false;
    bool hasVersion = false;
    bool hasId = false;
    hasKeyVersion = false;
    const cbor_pair* pairs = cbor_map_handle(map.get());
    for (size_t i = 0; i < cbor_map_size(map.get()); ++i) {
        uint64_t key = 0;
        if (!unsigned_value(pairs[i].key, key)) {
            continue;  // text or negative keys belong to other profiles
        }
        const cbor_item_t* value = pairs[i].value;
        bool ok = true;
        switch (key) {
        case kExp:
            ok = hasExp = unsigned_value(value, claims.expires);
            break;
        case kIat:
            ok = unsigned_value(value, claims.issuedAt);
            break;
        case kWmVer:
            ok = hasVersion = unsigned_value(value, claims.version);
            break;
        case kWmVnd:
            ok = definite_text(value, claims.vendor);
            break;
        case kWmPatLen: {
            uint64_t length = 0;
            ok = unsigned_value(value, length) && length <= 0xFFFF;
            claims.patternLength = length;
            break;
        }
        case kWmSegDuration: {
            uint64_t ticks = 0;
            uint64_t timescale = 0;
            ok = cbor_isa_array(value) && cbor_array_is_definite(value) && cbor_array_size(value) == 2 &&
                 unsigned_value(cbor_array_handle(value)[0], ticks) &&
                 unsigned_value(cbor_array_handle(value)[1], timescale) && timescale > 0;
            claims.segmentDuration = std::make_pair(ticks, timescale);
            break;
        }
        case kWmId:
            ok = hasId = definite_text(value, claims.sessionId);
            break;
        case kWmOpId:
            ok = unsigned_value(value, claims.operatorId);
            break;
        case kWmKeyVer:
            ok = hasKeyVersion = unsigned_value(value, claims.keyVersion);
            break;
        default:
            break;
        }
        if (!ok) {
            return TokenCheck::Malformed;
        }
    }
    if (!hasExp || !hasVersion || !hasId || claims.version != kTokenVersion ||
        !SessionSequence::isValidSessionId(claims.sessionId)) {
        return TokenCheck::BadClaims;
    }
    return TokenCheck::Valid;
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
    std::vector<uint8_t> bytes;
    if (!base64url_decode(token, bytes)) {
        return TokenCheck::Malformed;
    }
    if (!strip_tag_heads(bytes)) {
        return TokenCheck::Malformed;
    }
    const CborPtr top = load(bytes);
    std::vector<uint8_t> protectedBytes;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> tag;
    if (!top || !mac0_parts(top.get(), protectedBytes, payload, tag)) {
        return TokenCheck::Malformed;
    }
    if (protectedBytes != protected_header(kAlgHmac256)) {
        return TokenCheck::WrongAlgorithm;
    }
    TokenClaims parsed;
    bool hasKeyVersion = false;
    const TokenCheck claimsCheck = parse_claims(payload, parsed, hasKeyVersion);
    if (claimsCheck == TokenCheck::Malformed) {
        return claimsCheck;
    }
    // The key version picks the key, so it is read before the MAC is checked.
    if (!hasKeyVersion || parsed.keyVersion != keyVersion) {
        return TokenCheck::UnknownKeyVersion;
    }
    uint8_t expected[kMacSize];
    if (!mac0_tag(protectedBytes, payload, key, expected)) {
        return TokenCheck::Malformed;
    }
    const bool macOk = tag.size() == kMacSize && CRYPTO_memcmp(expected, tag.data(), kMacSize) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    if (!macOk) {
        return TokenCheck::BadMac;
    }
    if (claimsCheck != TokenCheck::Valid) {
        return claimsCheck;
    }
    if (now >= parsed.expires) {
        return TokenCheck::Expired;
    }
    claims = parsed;
    return TokenCheck::Valid;
}

}  // namespace quor
