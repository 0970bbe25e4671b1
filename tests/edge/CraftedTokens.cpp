// The crafted tokens: CBOR written head by head, so that a case can hold the
// long heads, odd layouts and out-of-range claims no encoder writes.
#include "CraftedTokens.h"

#include <map>
#include <optional>
#include <utility>

namespace quor::test {

namespace {

// A CBOR head of `major` with `value`, in `extra` following bytes (0 to fit
// the value in the first byte; -1 for the shortest form).
Bytes head(int major, uint64_t value, int extra = -1)
{
    // A negative `extra` picks the smallest width that holds the value: 23 fits in the first byte,
    // 24 takes one more, 600 takes two. A width given by the caller is used as it is, which is how
    // the long heads are made.
    if (extra < 0) {
        extra = value < 24 ? 0 : value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
    }
    // With no byte following, the low five bits hold the value itself, so an explicit `extra` of 0
    // needs a value below 24; a larger one would run into the bits of `major`.
    const uint8_t info = extra == 0   ? static_cast<uint8_t>(value)
                         : extra == 1 ? 24
                         : extra == 2 ? 25
                         : extra == 4 ? 26
                                      : 27;
    // `major` sits in the top three bits: head(5, 7, 1) gives 5 << 5 | 24, which is 0xb8, and then
    // 0x07.
    Bytes bytes{static_cast<uint8_t>(major << 5 | info)};
    // Most significant byte first, as CBOR requires; with `extra` 0 the loop does not run. A width
    // too small for the value would drop its high bytes.
    for (int k = extra - 1; k >= 0; --k) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * k)));
    }
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes uint(uint64_t value, int extra = -1)
{
    return head(0, value, extra);
}

// The length in the head counts bytes, not characters, and the content is not checked as UTF-8, so
// the table can hold ill-formed text too.
Bytes text(const std::string& value, int extra = -1)
{
    return cat({head(3, value.size(), extra), Bytes(value.begin(), value.end())});
}

Bytes bytes(const Bytes& value, int extra = -1)
{
    return cat({head(2, value.size(), extra), value});
}

// Claims as encoded key/value pairs; keys are sorted by number when the map
// is written unless `order` says otherwise.
using Claims = std::map<uint64_t, Bytes>;

// The map yields ascending, distinct keys, so this function cannot write pairs out of order or
// twice; raw_map is there for those cases. Values are copied in as already encoded, odd heads
// included.
Bytes claims_map(const Claims& claims)
{
    Bytes map = head(5, claims.size());
    for (const auto& [key, value] : claims) {
        map = cat({map, uint(key), value});
    }
    return map;
}

// The parts of a token; `build` writes them with the MAC over
// protectedContent and payload unless `tag` is set.
struct Layout {
    // Tag 61 (CWT) in two bytes, tag 17 (COSE_Mac0) in one, then the head of an array of four:
    // protected header, unprotected header, payload and tag.
    Bytes prefix = {0xd8, 0x3d, 0xd1, 0x84};
    // The map {1: 5}, algorithm HMAC 256/256, without the byte string head that `build` puts
    // before it.
    Bytes protectedContent = {0xa1, 0x01, 0x05};
    int protectedExtra = -1;
    Bytes unprotected = {0xa0};
    Bytes payload;
    int payloadExtra = -1;
    // Byte string head for 32 bytes. It is not derived from `tag`, so a case that changes the
    // tag's length has to change both.
    Bytes tagHead = {0x58, 0x20};
    std::optional<Bytes> tag;
    Bytes trailing;
};

// The MAC is computed from the two contents, not from their heads or the unprotected map, so a
// token with an odd head still carries a matching tag and its outcome rests on the layout.
Bytes build(const Layout& layout, const Bytes& key)
{
    // Computed after a case has made its changes, so an altered header or payload gets a tag that
    // fits it.
    Bytes tag = layout.tag ? *layout.tag : mac0_tag(layout.protectedContent, layout.payload, key);
    return cat({layout.prefix, head(2, layout.protectedContent.size(), layout.protectedExtra),
                layout.protectedContent, layout.unprotected,
                head(2, layout.payload.size(), layout.payloadExtra), layout.payload, layout.tagHead, tag,
                layout.trailing});
}

}  // namespace

std::vector<CraftedToken> crafted_tokens(const Bytes& key, uint64_t now)
{
    // The baseline that the cases vary: 4 is exp, 6 iat, 300 wmver, 301 wmvnd, 305 wmid, 306
    // wmopid and 307 the key version.
    const Claims claims = {
        {4, uint(now + 600)},    {6, uint(now)}, {300, uint(1)}, {301, text("markwel")},
        {305, text("viewer-7")}, {306, uint(0)}, {307, uint(1)},
    };
    // Encodes a copy of the baseline with some claims replaced or added and others left out.
    // Removal comes second, so a key in both lists ends up absent. The result is just the payload,
    // which `token` then wraps.
    const auto with = [&](std::initializer_list<std::pair<const uint64_t, Bytes>> changes,
                          std::initializer_list<uint64_t> removed = {}) {
        Claims changed = claims;
        for (const auto& [k, v] : changes) {
            changed[k] = v;
        }
        for (const uint64_t k : removed) {
            changed.erase(k);
        }
        return claims_map(changed);
    };
    const Bytes payload = claims_map(claims);
    const auto token = [&](const Bytes& p) {
        Layout layout;
        layout.payload = p;
        return build(layout, key);
    };
    // The payload is filled in before `change` runs, so a case can compute its own tag from
    // l.payload or replace the payload.
    const auto layout = [&](auto change) {
        Layout l;
        l.payload = payload;
        change(l);
        return build(l, key);
    };
    // Claims in a map whose pairs are written as given, in that order.
    const auto raw_map = [](std::initializer_list<Bytes> pairs, size_t count) {
        // The count is passed in because one part may hold several pairs: {rest, exp} is two parts
        // but 6 + 1 = 7 pairs.
        Bytes map = head(5, count);
        for (const Bytes& p : pairs) {
            map = cat({map, p});
        }
        return map;
    };
    // `exp` and `rest` are the baseline claims split after the first pair. They repeat the values
    // of `claims` by hand and must change with them, or the raw_map cases would differ from the
    // baseline in more than their encoding.
    const Bytes exp = cat({uint(4), uint(now + 600)});
    const Bytes rest = cat({uint(6), uint(now), uint(300), uint(1), uint(301), text("markwel"), uint(305),
                            text("viewer-7"), uint(306), uint(0), uint(307), uint(1)});
    const Bytes good = token(payload);
    const std::string goodText = base64url(good);

    struct Row {
        const char* name;
        Bytes bytes;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"canonical", good, "valid"},
        {"every-optional-claim",
         token(with({{302, uint(512)}, {303, cat({head(4, 2), uint(60), uint(25)})}})), "valid"},
        {"exp-largest", token(with({{4, uint((uint64_t{1} << 53) - 1)}})), "valid"},
        {"only-required-claims", token(with({}, {6, 301, 306})), "valid"},
        // Layout: one token, one text.
        {"no-cwt-tag", layout([](Layout& l) {
             l.prefix = {0xd1, 0x84};
         }),
         "malformed"},
        {"cwt-tag-head-long", layout([](Layout& l) {
             l.prefix = {0xd9, 0x00, 0x3d, 0xd1, 0x84};
         }),
         "malformed"},
        {"mac0-tag-head-long", layout([](Layout& l) {
             // Tag 17 fits in the first byte as 0xd1; here its number takes an extra byte.
             l.prefix = {0xd8, 0x3d, 0xd8, 0x11, 0x84};
         }),
         "malformed"},
        {"no-mac0-tag", layout([](Layout& l) {
             l.prefix = {0xd8, 0x3d, 0x84};
         }),
         "malformed"},
        {"array-head-long", layout([](Layout& l) {
             l.prefix = {0xd8, 0x3d, 0xd1, 0x98, 0x04};
         }),
         "malformed"},
        {"array-indefinite", layout([](Layout& l) {
             l.prefix = {0xd8, 0x3d, 0xd1, 0x9f};
             l.trailing = {0xff};
         }),
         "malformed"},
        {"array-of-five", layout([](Layout& l) {
             // 0xf6 (null) supplies the fifth item that 0x85 declares, so the CBOR is well formed
             // and the item count is what is wrong.
             l.prefix = {0xd8, 0x3d, 0xd1, 0x85};
             l.trailing = {0xf6};
         }),
         "malformed"},
        {"protected-head-long", layout([](Layout& l) { l.protectedExtra = 1; }), "malformed"},
        {"payload-head-long", layout([](Layout& l) { l.payloadExtra = 2; }), "malformed"},
        {"tag-head-long", layout([](Layout& l) {
             l.tagHead = {0x59, 0x00, 0x20};
         }),
         "malformed"},
        {"tag-short", layout([&](Layout& l) {
             // Head and tag agree on 31 bytes (0x1f), so the token still parses as CBOR and the
             // tag's size is what is wrong. `build` would fill in a full tag, so the case makes
             // its own.
             l.tagHead = {0x58, 0x1f};
             l.tag = mac0_tag(l.protectedContent, l.payload, key);
             l.tag->pop_back();
         }),
         "malformed"},
        {"unprotected-kid", layout([](Layout& l) {
             // The unprotected map is outside the MAC, so the tag still matches and the map's
             // content has to be refused for itself.
             l.unprotected = cat({head(5, 1), uint(4), bytes({0})});
         }),
         "malformed"},
        {"unprotected-indefinite", layout([](Layout& l) {
             l.unprotected = {0xbf, 0xff};
         }),
         "malformed"},
        {"unprotected-head-long", layout([](Layout& l) {
             l.unprotected = {0xb8, 0x00};
         }),
         "malformed"},
        {"unprotected-chosen-bytes", layout([](Layout& l) {
             l.unprotected = cat({head(5, 1), uint(4), bytes(Bytes(1000, 0x5a))});
         }),
         "malformed"},
        {"trailing-byte", layout([](Layout& l) { l.trailing = {0x00}; }), "malformed"},
        {"not-cbor", Bytes{0xff, 0xff, 0xff, 0xff}, "malformed"},
        // The algorithm.
        {"alg-hmac-256-64", layout([](Layout& l) {
             // The tag is still 32 bytes long and computed over this header, so the algorithm
             // number 4 is the one thing wrong.
             l.protectedContent = {0xa1, 0x01, 0x04};
         }),
         "wrong-alg"},
        {"alg-es256", layout([](Layout& l) {
             l.protectedContent = {0xa1, 0x01, 0x26};
         }),
         "wrong-alg"},
        {"protected-empty", layout([](Layout& l) { l.protectedContent = {}; }), "wrong-alg"},
        {"alg-head-long", layout([](Layout& l) {
             // Still algorithm 5, but in a two-byte head. Inside the protected header this counts
             // as wrong-alg, whereas long heads in the layout and the claims are malformed.
             l.protectedContent = {0xa1, 0x01, 0x18, 0x05};
         }),
         "wrong-alg"},
        // The claims' encoding.
        {"claims-out-of-order", token(raw_map({rest, exp}, 7)), "malformed"},
        {"claim-repeated", token(raw_map({exp, exp, rest}, 8)), "malformed"},
        {"wmver-head-long", token(with({{300, uint(1, 1)}})), "malformed"},
        {"exp-head-long", token(with({{4, uint(now + 600, 8)}})), "malformed"},
        {"claim-key-head-long", token(raw_map({cat({uint(4, 2), uint(now + 600)}), rest}, 7)), "malformed"},
        {"exp-2-53", token(with({{4, uint(uint64_t{1} << 53)}})), "malformed"},
        {"exp-2-64-minus-1", token(with({{4, uint(~uint64_t{0})}})), "malformed"},
        {"text-claim-key", token(raw_map({exp, text("iss"), text("me"), rest}, 8)), "malformed"},
        {"negative-iat", token(with({{6, head(1, 0)}})), "malformed"},
        {"float-exp", token(with({{4, {0xfb, 0x41, 0xd9, 0, 0, 0, 0, 0, 0}}})), "malformed"},
        {"true-claim", token(with({{306, {0xf5}}})), "malformed"},
        {"session-head-long", token(with({{305, text("viewer-7", 1)}})), "malformed"},
        {"claims-indefinite", token(cat({{0xbf}, exp, rest, {0xff}})), "malformed"},
        {"claims-head-long", token(cat({head(5, 7, 1), exp, rest})), "malformed"},
        {"claims-not-a-map", token(cat({head(4, 1), uint(1)})), "malformed"},
        {"claims-trailing-byte", token(cat({payload, {0x00}})), "malformed"},
        // Heads declaring far more elements than the token has bytes: no
        // decoder may size anything by them.
        {"claims-map-of-2-40-pairs", token(cat({head(5, uint64_t{1} << 40), exp, rest})), "malformed"},
        {"claim-array-of-2-40-items",
         token(with({{303, cat({head(4, uint64_t{1} << 40), uint(60), uint(25)})}})), "malformed"},
        {"mac0-array-of-2-40-items", layout([](Layout& l) {
             l.prefix = cat({{0xd8, 0x3d, 0xd1}, head(4, uint64_t{1} << 40)});
         }),
         "malformed"},
        // Payload heads of one, two and three bytes (the edge reads the
        // common layout on a shorter path than the others).
        {"payload-23-bytes", token(with({}, {6, 300, 301, 306})), "bad-claims"},
        {"payload-over-255-bytes", token(with({{1, text(std::string(250, 'x'))}})), "bad-claims"},
        {"payload-over-255-bytes-head-long", layout([&](Layout& l) {
             // The 250 characters take the payload past 255 bytes, where two length bytes are the
             // shortest form; four make the head too long.
             l.payload = with({{1, text(std::string(250, 'x'))}});
             l.payloadExtra = 4;
         }),
         "malformed"},
        // The key version comes before the MAC.
        {"key-version-2", token(with({{307, uint(2)}})), "unknown-key-version"},
        {"key-version-text", token(with({{307, text("1")}})), "unknown-key-version"},
        {"no-key-version", token(with({}, {307})), "unknown-key-version"},
        // The MAC.
        {"other-key",
         layout([](Layout& l) { l.tag = mac0_tag(l.protectedContent, l.payload, Bytes(32, 7)); }), "bad-mac"},
        {"tag-altered", layout([&](Layout& l) {
             // One bit of the last of the 32 bytes is flipped, so the length is right and the
             // comparison has to reach the end of the tag to notice.
             l.tag = mac0_tag(l.protectedContent, l.payload, key);
             (*l.tag)[31] ^= 1;
         }),
         "bad-mac"},
        // The claims table.
        {"iat-text", token(with({{6, text("now")}})), "bad-claims"},
        {"wmvnd-number", token(with({{301, uint(7)}})), "bad-claims"},
        {"wmvnd-empty", token(with({{301, text("")}})), "bad-claims"},
        {"wmvnd-control-character", token(with({{301, text("mark\nwel")}})), "bad-claims"},
        {"wmopid-text", token(with({{306, text("0")}})), "bad-claims"},
        {"wmopid-2-32", token(with({{306, uint(uint64_t{1} << 32)}})), "bad-claims"},
        {"wmpatlen-70000", token(with({{302, uint(70000)}})), "bad-claims"},
        {"wmsegduration-zero-timescale", token(with({{303, cat({head(4, 2), uint(1), uint(0)})}})),
         "bad-claims"},
        {"wmsegduration-zero-ticks", token(with({{303, cat({head(4, 2), uint(0), uint(25)})}})),
         "bad-claims"},
        {"wmsegduration-one-item", token(with({{303, cat({head(4, 1), uint(60)})}})), "bad-claims"},
        {"wmsegduration-number", token(with({{303, uint(60)}})), "bad-claims"},
        {"wmsegduration-2-32", token(with({{303, cat({head(4, 2), uint(uint64_t{1} << 32), uint(25)})}})),
         "bad-claims"},
        {"unknown-claim", token(with({{1, text("issuer")}})), "bad-claims"},
        {"no-exp", token(with({}, {4})), "bad-claims"},
        {"no-wmver", token(with({}, {300})), "bad-claims"},
        {"no-wmid", token(with({}, {305})), "bad-claims"},
        {"wmver-2", token(with({{300, uint(2)}})), "bad-claims"},
        {"wmid-number", token(with({{305, uint(7)}})), "bad-claims"},
        {"wmid-space", token(with({{305, text("a b")}})), "bad-claims"},
        {"wmid-65", token(with({{305, text(std::string(65, 'x'))}})), "bad-claims"},
        {"wmid-not-utf8", token(with({{305, text("viewer\xff")}})), "malformed"},
        {"wmvnd-overlong-utf8", token(with({{301, text("mark\xc1\xbf")}})), "malformed"},
        {"wmvnd-utf8", token(with({{301, text("mark\xc3\xa9")}})), "bad-claims"},
        // The expiry.
        {"expired", token(with({{4, uint(now - 1)}})), "expired"},
        {"exp-zero", token(with({{4, uint(0)}})), "expired"},
    };
    std::vector<CraftedToken> tokens;
    for (const Row& row : rows) {
        tokens.push_back({row.name, base64url(row.bytes), row.outcome});
    }
    // Texts that are not the canonical base64url of any bytes.
    tokens.push_back({"base64-padding", goodText + "=", "malformed"});
    std::string standard = goodText;
    standard[10] = '+';
    tokens.push_back({"base64-standard-alphabet", standard, "malformed"});
    const char last = goodText.back();
    // Listed in value order, so the position of a character is its six-bit value.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const size_t value = alphabet.find(last);
    // The unused low bits of the last character set: the same bytes, another text.
    const size_t unused = good.size() % 3 == 1 ? 15 : good.size() % 3 == 2 ? 3 : 0;
    // One byte left over after the groups of three leaves four bits of the last character unused
    // (15); two bytes leave two (3). A size divisible by three leaves none, and the row is then
    // omitted.
    if (unused != 0) {
        // Setting the bits changes the character but not the decoded bytes: with two unused bits,
        // 'E' is 4, and 4 | 3 is 7, 'H'.
        tokens.push_back({"base64-unused-bits-set",
                          goodText.substr(0, goodText.size() - 1) + alphabet[value | unused], "malformed"});
    }
    tokens.push_back({"too-long", std::string(4097, 'A'), "malformed"});
    return tokens;
}

}  // namespace quor::test
