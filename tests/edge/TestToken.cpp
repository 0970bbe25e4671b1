// Test tokens with libcbor and OpenSSL.
#include "TestToken.h"

#include <cbor.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <memory>

namespace quor::test {

namespace {

// Builds signed tokens as CBOR items and takes them apart again. Building runs from claims to
// payload bytes, then to a MAC over header and payload, a four-part array, one or two tags and
// finally base64url text; decode_token goes the other way without checking the MAC. Items are held
// in owning pointers that drop one reference at scope end, while maps, arrays and tags take
// references of their own, so a part may be released once it has been added.
struct CborDeleter {
    void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborDeleter>;

// Picks the narrowest width that holds the value, since libcbor encodes an item at the width it
// was built with. 300 is past 0xff, so it becomes a 16-bit item, 19 01 2c; values under 24 fit in
// the head byte itself.
CborPtr uint_item(uint64_t value)
{
    if (value < 0x100) {
        return CborPtr(cbor_build_uint8(static_cast<uint8_t>(value)));
    }
    if (value < 0x10000) {
        return CborPtr(cbor_build_uint16(static_cast<uint16_t>(value)));
    }
    if (value < 0x100000000ull) {
        return CborPtr(cbor_build_uint32(static_cast<uint32_t>(value)));
    }
    return CborPtr(cbor_build_uint64(value));
}

CborPtr int_item(int64_t value)
{
    if (value >= 0) {
        return uint_item(static_cast<uint64_t>(value));
    }
    // CBOR stores a negative integer n as -1 - n, so -7 is built from 6.
    return CborPtr(cbor_build_negint8(static_cast<uint8_t>(-1 - value)));
}

CborPtr text_item(const std::string& text)
{
    return CborPtr(cbor_build_stringn(text.data(), text.size()));
}

CborPtr bytes_item(const Bytes& bytes)
{
    return CborPtr(cbor_build_bytestring(bytes.data(), bytes.size()));
}

// The map takes its own references to key and value, so both pointers can let go on return.
void add(cbor_item_t* map, uint64_t key, CborPtr value)
{
    const CborPtr k = uint_item(key);
    cbor_map_add(map, cbor_pair{k.get(), value.get()});
}

void push(cbor_item_t* array, CborPtr value)
{
    cbor_array_push(array, value.get());
}

Bytes serialize(const cbor_item_t* item)
{
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    const size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
    Bytes bytes(buffer, buffer + length);
    // libcbor allocated the buffer and leaves it to the caller, so it is freed once copied.
    free(buffer);
    return bytes;
}

}  // namespace

Bytes mac0_tag(const Bytes& protectedBytes, const Bytes& payload, const Bytes& key)
{
    const CborPtr structure(cbor_new_definite_array(4));
    push(structure.get(), CborPtr(cbor_build_string("MAC0")));
    push(structure.get(), bytes_item(protectedBytes));
    // The empty byte string still takes its place in the array, because the MAC covers the
    // encoding of all four elements.
    push(structure.get(), bytes_item({}));
    push(structure.get(), bytes_item(payload));
    const Bytes message = serialize(structure.get());
    Bytes tag(32);
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), tag.data(),
         &length);
    return tag;
}

Bytes claims_payload(const TestClaims& claims)
{
    // 8 is room, not a count: the encoded head gives the number of pairs added. Pairs are written
    // in the order of the calls below, which is the order decode_token reports in claimKeys.
    const CborPtr map(cbor_new_definite_map(8));
    if (claims.exp) {
        add(map.get(), 4, uint_item(*claims.exp));
    }
    if (claims.iat) {
        add(map.get(), 6, uint_item(*claims.iat));
    }
    if (claims.version) {
        add(map.get(), 300, uint_item(*claims.version));
    }
    if (claims.vendor) {
        add(map.get(), 301, text_item(*claims.vendor));
    }
    if (claims.sessionId) {
        add(map.get(), 305, text_item(*claims.sessionId));
    }
    if (claims.operatorId) {
        add(map.get(), 306, uint_item(*claims.operatorId));
    }
    if (claims.keyVersion) {
        add(map.get(), 307, uint_item(*claims.keyVersion));
    }
    return serialize(map.get());
}

Bytes build_token_bytes(const TestClaims& claims, const Bytes& key, const TestTokenLayout& layout)
{
    const CborPtr header(cbor_new_definite_map(1));
    add(header.get(), 1, int_item(layout.alg));
    // The header is serialized once, and these same bytes go into both the token and the MAC
    // input, so the two cannot differ.
    const Bytes protectedBytes = serialize(header.get());
    const Bytes payload = claims_payload(claims);
    const CborPtr array(cbor_new_definite_array(4));
    push(array.get(), bytes_item(protectedBytes));
    push(array.get(), CborPtr(cbor_new_definite_map(0)));
    push(array.get(), bytes_item(payload));
    push(array.get(), bytes_item(mac0_tag(protectedBytes, payload, key)));
    const CborPtr mac0(cbor_build_tag(17, array.get()));
    if (!layout.cwtTag) {
        return serialize(mac0.get());
    }
    const CborPtr cwt(cbor_build_tag(61, mac0.get()));
    return serialize(cwt.get());
}

std::string build_token(const TestClaims& claims, const Bytes& key, const TestTokenLayout& layout)
{
    return base64url(build_token_bytes(claims, key, layout));
}

std::string base64url(const Bytes& bytes)
{
    // EVP_EncodeBlock writes whole groups of four and a closing NUL, hence the extra byte. Four
    // input bytes need 9: 8 characters, of which two are '=' and are stripped below, leaving 6.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

Bytes from_base64url(const std::string& text)
{
    std::string standard = text;
    for (char& c : standard) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Restores the stripped '=': 6 characters need 2, and a multiple of four needs none.
    const size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    Bytes bytes(standard.size() / 4 * 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so 8 characters with 2 of padding give
    // 6, cut to 4.
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}

Bytes key_from_hex(const std::string& hex)
{
    Bytes key;
    // Stops before an unpaired last digit, which is ignored; an empty string gives an empty key.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return key;
}

// Fields are filled as far as the token parses, and ok is set only at the end, so an early return
// can leave cwtTag or the parts set with ok false.
DecodedToken decode_token(const std::string& text)
{
    DecodedToken decoded;
    Bytes bytes = from_base64url(text);
    // libcbor 0.8 cannot decode the one-byte head of tag 17, so the two tag
    // heads are checked as bytes.
    if (bytes.size() < 3 || bytes[0] != 0xd8 || bytes[1] != 61 || bytes[2] != 0xd1) {
        return decoded;
    }
    decoded.cwtTag = true;
    cbor_load_result result{};
    const CborPtr array(cbor_load(bytes.data() + 3, bytes.size() - 3, &result));
    // The array must use up all the remaining bytes, so trailing data is rejected.
    if (!array || result.read != bytes.size() - 3 || !cbor_isa_array(array.get()) ||
        cbor_array_size(array.get()) != 4) {
        return decoded;
    }
    // The handles belong to the array, so the parts are copied out while it lives.
    cbor_item_t** parts = cbor_array_handle(array.get());
    if (!cbor_isa_bytestring(parts[0]) || !cbor_isa_map(parts[1]) || !cbor_isa_bytestring(parts[2]) ||
        !cbor_isa_bytestring(parts[3])) {
        return decoded;
    }
    const auto bytesOf = [](const cbor_item_t* item) {
        return Bytes(cbor_bytestring_handle(item),
                     cbor_bytestring_handle(item) + cbor_bytestring_length(item));
    };
    decoded.protectedBytes = bytesOf(parts[0]);
    decoded.unprotectedSize = cbor_map_size(parts[1]);
    decoded.payload = bytesOf(parts[2]);
    decoded.tag = bytesOf(parts[3]);
    const CborPtr claims(cbor_load(decoded.payload.data(), decoded.payload.size(), &result));
    if (!claims || !cbor_isa_map(claims.get())) {
        return decoded;
    }
    const cbor_pair* pairs = cbor_map_handle(claims.get());
    for (size_t i = 0; i < cbor_map_size(claims.get()); ++i) {
        // A key that is not an unsigned integer is recorded as the largest 64-bit value, keeping
        // one entry per pair.
        decoded.claimKeys.push_back(cbor_isa_uint(pairs[i].key) ? cbor_get_int(pairs[i].key) : ~0ull);
    }
    decoded.ok = true;
    return decoded;
}

}  // namespace quor::test
