// The edge of A/B delivery (njs): checks a viewing session's token and serves
// each video segment from variant a or b by the session's bit for its
// position, so a viewer never sees a variant's real path: nginx serves the
// file that $edge_video (video) names, and other files of the title through
// an internal redirect from serve.
//
// The keys come from the configuration, which serve.sh writes from the key
// files when it starts or reloads the edge: $edge_token_key and
// $edge_session_key (64 lower-case hexadecimal digits each) and
// $edge_token_key_version. No request reads a file (njs runs every request
// in a fresh copy of this module, so nothing read here would be kept, and
// nothing is cached from one request to the next).
// Results go to variables for the access log: $edge_session, $edge_position,
// $edge_variant, $edge_reason (why a request was refused), and $edge_file /
// $edge_other (the path under the title that `location @title` serves, and
// the other variant's of a video segment, which must exist too).
import crypto from 'crypto';

const kLabel = 'markwel-ab-v1';
const kLabelV2 = 'markwel-ab-v2';
const kBiasLabel = 'markwel-bias-v2';
const kMaxSessionId = 64;
const kMaxVendor = 64;
const kMaxTokenText = 4096;
const kMacSize = 32;
const kTokenVersion = 1;
const kMaxU32 = 4294967295;

// ---- Keys ----------------------------------------------------------------

// A key as serve.sh writes it into the configuration; null when it is not
// exactly 64 hexadecimal digits (serve.sh refuses such key files first).
function configuredKey(hex) {
    if (typeof hex !== 'string' || !/^[0-9a-f]{64}$/.test(hex)) {
        return null;
    }
    return Buffer.from(hex, 'hex');
}

// ---- The session function --------------------------------------------------

// HMAC-SHA256(key, "markwel-ab-v1" 0x00 uint64_be(N >> 8) sessionId), then
// bit p = N & 255 of the digest, big-endian within each byte. N is an integer
// below 2^53, so N >> 8 is split into two 32-bit halves by division.
//
// `fn` is the title's session function as the configuration gives it: "1",
// or "2:C" for the biased code built against C colluders, whose bit is
// v < P_N with v = digest[2q] * 256 + digest[2q + 1], q = N & 15, of
// HMAC-SHA256(key, "markwel-ab-v2" 0x00 uint64_be(N >> 4) sessionId), and
// P_N the segment's bias level (biasLevel). A missing fn is version 1.
function sessionBit(key, sessionId, n, fn) {
    var biased = /^2:([0-9]{1,2})$/.exec(fn || '1');
    if (biased) {
        var q = n % 16;
        var digest2 = crypto.createHmac('sha256', key).update(Buffer.concat([
            Buffer.from(kLabelV2), Buffer.from([0]), uint64Be(Math.floor(n / 16)), Buffer.from(sessionId)])).digest();
        return digest2[2 * q] * 256 + digest2[2 * q + 1] < biasLevel(key, Number(biased[1]), n) ? 1 : 0;
    }
    var block = Math.floor(n / 256);
    var p = n % 256;
    var message = Buffer.concat([Buffer.from(kLabel), Buffer.from([0]), uint64Be(block), Buffer.from(sessionId)]);
    var digest = crypto.createHmac('sha256', key).update(message).digest();
    return (digest[p >> 3] >> (7 - (p & 7))) & 1;
}

// An integer below 2^53 as 8 big-endian bytes (two 32-bit halves by division).
function uint64Be(value) {
    var bytes = Buffer.alloc(8);
    bytes.writeUInt32BE(Math.floor(value / 4294967296), 0);
    bytes.writeUInt32BE(value % 4294967296, 4);
    return bytes;
}

// The bias level P_N (1 .. 65535; the bias is P_N / 65536) of segment N for
// a title built against c colluders: the first point (x, y) of the quarter
// disc, from E = HMAC-SHA256(key, "markwel-bias-v2" 0x00 uint64_be(N)
// uint32_be(attempt)) four 32-bit pairs at a time, whose p = x*x / (x*x + y*y)
// lies in [t, 1 - t], t = 1 / (300 c). Each step is one double operation, as
// in the library, so the two agree exactly.
function biasLevel(key, colluders, n) {
    var t = 1 / (300 * colluders);
    var p = 0.5;
    var found = false;
    for (var attempt = 0; attempt < 64 && !found; attempt++) {
        var counter = Buffer.alloc(4);
        counter.writeUInt32BE(attempt, 0);
        var e = crypto.createHmac('sha256', key).update(Buffer.concat([
            Buffer.from(kBiasLabel), Buffer.from([0]), uint64Be(n), counter])).digest();
        for (var j = 0; j < 4 && !found; j++) {
            var x = (((e[8 * j] * 256 + e[8 * j + 1]) * 256 + e[8 * j + 2]) * 256 + e[8 * j + 3]) / 4294967296;
            var y = (((e[8 * j + 4] * 256 + e[8 * j + 5]) * 256 + e[8 * j + 6]) * 256 + e[8 * j + 7]) / 4294967296;
            var xx = x * x;
            var r = xx + y * y;
            if (r > 0 && r < 1 && xx / r >= t && xx / r <= 1 - t) {
                p = xx / r;
                found = true;
            }
        }
    }
    return Math.min(65535, Math.max(1, Math.floor(p * 65536 + 0.5)));
}

// ---- Tokens ------------------------------------------------------------------
//
// One token has one text: only the canonical encoding is accepted,
//
//   d8 3d d1 84          tag 61 (CWT), tag 17 (COSE_Mac0), array of 4
//   43 a1 01 05          protected: bstr .cbor { 1: 5 } (HMAC 256/256)
//   a0                   unprotected: {}
//   <bstr head> payload  deterministic CBOR claims
//   58 20 <32 bytes>     tag
//
// in base64url without padding, every CBOR head in its shortest form and
// every integer below 2^53. The checks come in one order, the same as
// marktoken's: layout (malformed), algorithm (wrong-alg), claims encoding
// (malformed), key version (unknown-key-version), MAC (bad-mac), the claims
// table (bad-claims), expiry (expired).

const kCwtTag = 61;
const kMac0Tag = 17;
const kProtectedHmac256 = [0xa1, 0x01, 0x05];  // { 1: 5 }

// A strict reader of CBOR heads: definite lengths only, the shortest head
// for every value, integers below 2^53. Throws on anything else.
function CborReader(bytes) {
    this.bytes = bytes;
    this.at = 0;
}

CborReader.prototype.byte = function () {
    if (this.at >= this.bytes.length) {
        throw new Error('truncated');
    }
    return this.bytes[this.at++];
};

CborReader.prototype.head = function () {
    var initial = this.byte();
    var major = initial >> 5;
    var info = initial & 31;
    var value;
    var least;
    if (info < 24) {
        return { major: major, value: info };
    } else if (info === 24) {
        value = this.byte();
        least = 24;
    } else if (info === 25) {
        value = this.byte() * 256 + this.byte();
        least = 256;
    } else if (info === 26) {
        value = ((this.byte() * 256 + this.byte()) * 256 + this.byte()) * 256 + this.byte();
        least = 65536;
    } else if (info === 27) {
        var high = ((this.byte() * 256 + this.byte()) * 256 + this.byte()) * 256 + this.byte();
        var low = ((this.byte() * 256 + this.byte()) * 256 + this.byte()) * 256 + this.byte();
        if (high >= 0x200000) {
            throw new Error('integer beyond 2^53');
        }
        value = high * 4294967296 + low;
        least = 4294967296;
    } else {
        throw new Error('indefinite or reserved head');
    }
    if (value < least) {
        throw new Error('head longer than needed');
    }
    return { major: major, value: value };
};

CborReader.prototype.expect = function (major) {
    var h = this.head();
    if (h.major !== major) {
        throw new Error('unexpected item');
    }
    return h.value;
};

CborReader.prototype.take = function (length) {
    if (length > this.bytes.length - this.at) {
        throw new Error('truncated');
    }
    var part = this.bytes.slice(this.at, this.at + length);
    this.at += length;
    return part;
};

// The first bytes of every token marktoken issues: tags 61 and 17, the
// array of 4, the protected header { 1: 5 } and the empty unprotected map.
const kCanonicalHead = 'd83dd18443a10105a0';

// The parts of a canonically laid out COSE_Mac0 token, or null.
function tokenParts(bytes) {
    // The common case without the reader's objects (njs interprets every
    // call): the canonical head, the payload's byte string in its shortest
    // head, the tag's head and 32 bytes, nothing else. Anything that does
    // not fit this exactly is left to the reader below.
    var n = bytes.length;
    var head = kCanonicalHead.length / 2;
    var between = n - head - 2 - kMacSize;  // the payload's head and bytes
    if (between > 0 && bytes[n - kMacSize - 2] === 0x58 && bytes[n - kMacSize - 1] === kMacSize &&
        bytes.toString('hex', 0, head) === kCanonicalHead) {
        var first = bytes[head];
        var headLength = 0;
        var length = -1;
        if (first >= 0x40 && first < 0x58) {
            headLength = 1;
            length = first - 0x40;
        } else if (first === 0x58 && between >= 2 && bytes[head + 1] >= 24) {
            headLength = 2;
            length = bytes[head + 1];
        } else if (first === 0x59 && between >= 3 && bytes[head + 1] * 256 + bytes[head + 2] >= 256) {
            headLength = 3;
            length = bytes[head + 1] * 256 + bytes[head + 2];
        }
        if (headLength > 0 && headLength + length === between) {
            return {
                protectedBytes: bytes.slice(5, 8),
                payload: bytes.slice(head + headLength, n - kMacSize - 2),
                tag: bytes.slice(n - kMacSize),
            };
        }
    }
    try {
        var reader = new CborReader(bytes);
        if (reader.expect(6) !== kCwtTag || reader.expect(6) !== kMac0Tag || reader.expect(4) !== 4) {
            return null;
        }
        var protectedBytes = reader.take(reader.expect(2));
        if (reader.expect(5) !== 0) {
            return null;
        }
        var payload = reader.take(reader.expect(2));
        if (reader.expect(2) !== kMacSize) {
            return null;
        }
        var tag = reader.take(kMacSize);
        if (reader.at !== bytes.length) {
            return null;
        }
        return { protectedBytes: protectedBytes, payload: payload, tag: tag };
    } catch (e) {
        return null;
    }
}

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as CBOR wants of a text string.
function isUtf8(bytes) {
    var i = 0;
    while (i < bytes.length) {
        var c = bytes[i];
        var more;
        var least;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            least = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            least = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            least = 0x10000;
        } else {
            return false;
        }
        if (i + more >= bytes.length) {
            return false;
        }
        var point = c & (0x3f >> more);
        for (var k = 1; k <= more; k++) {
            var next = bytes[i + k];
            if ((next & 0xc0) !== 0x80) {
                return false;
            }
            point = point * 64 + (next & 0x3f);
        }
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += more + 1;
    }
    return true;
}

// The claims map: unsigned keys in strictly ascending order, each value an
// unsigned integer, a text string (well-formed UTF-8) or an array of
// unsigned integers, every head shortest and every integer below 2^53.
// Returns { claims: { key: { type, value } } (texts as strings), fits:
// whether they follow the claims table }, or null.
//
// Written as one loop over the bytes, without the reader's objects: njs
// interprets every operation, and this runs for every request.
function decodeClaims(p) {
    var n = p.length;
    var at = 0;
    // The value of the head at `at` (its major type in `major`), -1 when it
    // is not a shortest definite head of an integer below 2^53.
    var major = 0;
    function head() {
        if (at >= n) {
            return -1;
        }
        var initial = p[at++];
        major = initial >> 5;
        var info = initial & 31;
        var value;
        if (info < 24) {
            return info;
        }
        if (info === 24) {
            if (at + 1 > n) {
                return -1;
            }
            value = p[at];
            at += 1;
            return value >= 24 ? value : -1;
        }
        if (info === 25) {
            if (at + 2 > n) {
                return -1;
            }
            value = p.readUInt16BE(at);
            at += 2;
            return value >= 256 ? value : -1;
        }
        if (info === 26) {
            if (at + 4 > n) {
                return -1;
            }
            value = p.readUInt32BE(at);
            at += 4;
            return value >= 65536 ? value : -1;
        }
        if (info === 27) {
            if (at + 8 > n) {
                return -1;
            }
            var high = p.readUInt32BE(at);
            value = high * 4294967296 + p.readUInt32BE(at + 4);
            at += 8;
            return high >= 1 && high < 0x200000 ? value : -1;
        }
        return -1;
    }
    var count = head();
    if (count < 0 || major !== 5) {
        return null;
    }
    var claims = {};
    var previous = -1;
    // Whether every claim follows the table (checked after the MAC).
    var fits = true;
    for (var i = 0; i < count; i++) {
        var key = head();
        if (key < 0 || major !== 0 || key <= previous) {
            return null;
        }
        previous = key;
        var value = head();
        if (value < 0) {
            return null;
        }
        if (major === 0) {
            claims[key] = { type: 'uint', value: value };
        } else if (major === 3) {
            if (value > n - at) {
                return null;
            }
            var text = p.toString('utf8', at, at + value);
            // ASCII is well-formed UTF-8; anything else is checked byte by byte.
            if (!/^[\x00-\x7f]*$/.test(text) && !isUtf8(p.slice(at, at + value))) {
                return null;
            }
            at += value;
            claims[key] = { type: 'text', value: text };
        } else if (major === 4) {
            var items = [];
            for (var k = 0; k < value; k++) {
                var item = head();
                if (item < 0 || major !== 0) {
                    return null;
                }
                items.push(item);
            }
            claims[key] = { type: 'array', value: items };
        } else {
            return null;
        }
        fits = fits && claimFits(key, claims[key]);
    }
    if (at !== n) {
        return null;
    }
    return { claims: claims, fits: fits && !!(claims[4] && claims[300] && claims[305] && claims[307]) };
}

function isValidSessionId(id) {
    return typeof id === 'string' && id.length >= 1 && id.length <= kMaxSessionId &&
        /^[A-Za-z0-9._~-]+$/.test(id);
}

// The claims a token may hold, with their types and ranges: whether a claim
// follows its line. Any other claim makes the claims bad, and exp, wmver,
// wmid and wmkeyver are required (decodeClaims). marktoken checks the same
// table.
function claimFits(key, claim) {
    var type = claim.type;
    var value = claim.value;
    switch (key) {
    case 4:  // exp, required
    case 6:  // iat
        return type === 'uint';
    case 300:  // wmver, required
        return type === 'uint' && value === kTokenVersion;
    case 301:  // wmvnd
        return type === 'text' && value.length <= kMaxVendor && /^[A-Za-z0-9._~-]+$/.test(value);
    case 302:  // wmpatlen
        return type === 'uint' && value <= 65535;
    case 303:  // wmsegduration: [ticks, timescale]
        return type === 'array' && value.length === 2 && value[0] >= 1 && value[0] <= kMaxU32 && value[1] >= 1 &&
            value[1] <= kMaxU32;
    case 305:  // wmid, required
        return type === 'text' && isValidSessionId(value);
    case 306:  // wmopid
    case 307:  // wmkeyver, required
        return type === 'uint' && value <= kMaxU32;
    default:
        return false;
    }
}

// A CBOR byte string head (major type 2) for the MAC structure.
function bytesHead(length) {
    if (length < 24) {
        return Buffer.from([0x40 | length]);
    }
    if (length < 256) {
        return Buffer.from([0x58, length]);
    }
    return Buffer.from([0x59, length >> 8, length & 255]);
}

// Compares a MAC with the expected one through their SHA-256 digests: the
// time the comparison takes tells nothing about the expected MAC (njs has
// no constant-time comparison, and a loop over the bytes costs more).
function sameMac(a, b) {
    return crypto.createHash('sha256').update(a).digest('base64') ===
        crypto.createHash('sha256').update(b).digest('base64');
}

function sameBytes(buffer, list) {
    if (buffer.length !== list.length) {
        return false;
    }
    for (var i = 0; i < list.length; i++) {
        if (buffer[i] !== list[i]) {
            return false;
        }
    }
    return true;
}

function decodeBase64url(text) {
    if (text.length === 0 || text.length > kMaxTokenText || text.length % 4 === 1 ||
        !/^[A-Za-z0-9_-]+$/.test(text)) {
        return null;
    }
    var bytes = Buffer.from(text, 'base64url');
    // Only the canonical spelling is accepted, so one token has one text.
    if (bytes.toString('base64url') !== text) {
        return null;
    }
    return bytes;
}

// The session id of a valid token, or { reason } naming why it is refused.
// keys: { version: number, key: Buffer }.
function checkToken(text, keys, now) {
    var bytes = decodeBase64url(text);
    var parts = bytes === null ? null : tokenParts(bytes);
    if (parts === null) {
        return { reason: 'malformed' };
    }
    if (!sameBytes(parts.protectedBytes, kProtectedHmac256)) {
        return { reason: 'wrong-alg' };
    }
    var decoded = decodeClaims(parts.payload);
    if (decoded === null) {
        return { reason: 'malformed' };
    }
    var claims = decoded.claims;
    // The key version picks the key, so it is read before the MAC is checked.
    var keyVersion = claims[307];
    if (!keyVersion || keyVersion.type !== 'uint' || keyVersion.value !== keys.version) {
        return { reason: 'unknown-key-version' };
    }
    var structure = Buffer.concat([Buffer.from([0x84, 0x64]), Buffer.from('MAC0'),
        bytesHead(parts.protectedBytes.length), parts.protectedBytes, Buffer.from([0x40]),
        bytesHead(parts.payload.length), parts.payload]);
    var expected = crypto.createHmac('sha256', keys.key).update(structure).digest();
    if (!sameMac(expected, parts.tag)) {
        return { reason: 'bad-mac' };
    }
    if (!decoded.fits) {
        return { reason: 'bad-claims' };
    }
    if (now >= claims[4].value) {
        return { reason: 'expired' };
    }
    return { sessionId: claims[305].value };
}

// ---- Request handling ----------------------------------------------------------

// One path component of a title: no leading dot (so no "." or ".." either).
const kComponent = /^[A-Za-z0-9_][A-Za-z0-9._-]*$/;
// Folders that only the edge itself may reach.
const kHidden = { a: true, b: true, WMPaceInfo: true };
// A neutral video segment name: video/seg_N.m4s or video/RENDITION/seg_N.m4s.
const kVideoSegment = /^video\/(?:([A-Za-z0-9_][A-Za-z0-9._-]*)\/)?seg_(0|[1-9][0-9]{0,14})\.m4s$/;

// The path after /t/TOKEN/, or null when the request is not a plain path:
// the raw request path must equal the normalised one, so percent-encoding,
// dot segments and repeated slashes never reach the mapping below.
function titlePath(r) {
    var raw = r.variables.request_uri;
    var query = raw.indexOf('?');
    if (query >= 0) {
        raw = raw.slice(0, query);
    }
    if (raw !== r.uri) {
        return null;
    }
    var m = /^\/t\/([^\/]+)\/(.+)$/.exec(raw);
    if (!m) {
        return null;
    }
    var components = m[2].split('/');
    for (var i = 0; i < components.length; i++) {
        if (!kComponent.test(components[i]) || kHidden[components[i]]) {
            return null;
        }
    }
    return { token: m[1], path: m[2] };
}

// How a request is answered: { status, reason } for a refusal or a fault, or
// { file } (the path under the title) for a file other than a video segment,
// or { file, other, position, variant } for a video segment; sessionId once
// the token has been checked. This is the general path, for every request.
function route(r) {
    var target = titlePath(r);
    if (target === null) {
        return { status: 403, reason: 'bad-path' };
    }
    var tokenKey = configuredKey(r.variables.edge_token_key);
    if (tokenKey === null) {
        return { status: 500, reason: 'token-key' };
    }
    var keys = { version: Number(r.variables.edge_token_key_version), key: tokenKey };
    var result = checkToken(target.token, keys, Math.floor(Date.now() / 1000));
    if (!result.sessionId) {
        return { status: 403, reason: result.reason };
    }
    var segment = kVideoSegment.exec(target.path);
    if (!segment) {
        return { sessionId: result.sessionId, file: '/' + target.path };
    }
    var sessionKey = configuredKey(r.variables.edge_session_key);
    if (sessionKey === null) {
        return { sessionId: result.sessionId, status: 500, reason: 'session-key' };
    }
    var n = Number(segment[2]);
    var variant = sessionBit(sessionKey, result.sessionId, n, r.variables.edge_session_function) ? 'b' : 'a';
    var folder = '/video/' + (segment[1] ? segment[1] + '/' : '');
    var name = '/seg_' + segment[2] + '.m4s';
    return {
        sessionId: result.sessionId,
        position: segment[2],
        variant: variant,
        file: folder + variant + name,
        other: folder + (variant === 'a' ? 'b' : 'a') + name,
    };
}

// Requests other than video segments (js_content): the file is served by
// `location @title` through an internal redirect.
function serve(r) {
    try {
        var answer = route(r);
        if (answer.sessionId) {
            r.variables.edge_session = answer.sessionId;
        }
        if (answer.status) {
            r.variables.edge_reason = answer.reason;
            r.return(answer.status);
            return;
        }
        if (answer.position) {
            // The video location takes every video segment name; this one
            // cannot reach here.
            r.variables.edge_reason = 'internal';
            r.return(500);
            return;
        }
        r.variables.edge_file = answer.file;
        r.internalRedirect('@title');
    } catch (e) {
        // Never let nginx print the request line (and the token) for a script error.
        r.variables.edge_reason = 'internal';
        r.return(500);
    }
}

// ---- Video segments --------------------------------------------------------------
//
// Nearly every request is a video segment, so they have a location of their
// own whose file nginx serves itself: $edge_video (js_set, evaluated once per
// request) is the file's path under the video root, or "403" or "500", and
// the other variant's path is left in $edge_other.
//
// njs interprets every operation and each call into it costs about a
// microsecond, while a regular expression costs several. So the common case,
// a token as marktoken issues it with the claims exp, iat, wmver, wmvnd
// "markwel", wmid, wmopid and wmkeyver (no optional claim) on a plain
// video/seg_N.m4s or video/RENDITION/seg_N.m4s, is read by position from the
// token's hexadecimal text with string operations (fastVideo). It takes only
// a token whose bytes are canonical and whose claims follow the claims table
// by construction, and then checks key version, MAC and expiry in the order
// of checkToken, so that its answer is the one route would give; anything
// else (and the biased session function's bit) goes through route.

// The MAC structure ["MAC0", h'A10105', h'', payload] up to the payload's
// byte string head, as hexadecimal digits.
const kMacStructureHead = '84644d41433043a1010540';
// The claims from exp's value to wmvnd: 041a EXP 061a IAT 19012c 01 19012d "markwel".
const kFastVendor = '19012c0119012d676d61726b77656c';
// The session function's label and its 0x00, as hexadecimal digits.
const kLabelHex = '6d61726b77656c2d61622d763100';
const kSessionIdChars = /^[A-Za-z0-9._~-]+$/;

// Where the unsigned integer read last by fastUint ended (in hex digits).
var fastAt = 0;

// The unsigned integer below 2^32 whose shortest CBOR head starts at hex
// digit q of hex, or -1 (fastAt: the digit after it).
function fastUint(hex, q) {
    var first = hex.substr(q, 2);
    var value;
    if (first < '18') {
        fastAt = q + 2;
        return parseInt(first, 16);
    }
    if (first === '18') {
        value = parseInt(hex.substr(q + 2, 2), 16);
        fastAt = q + 4;
        return value >= 24 ? value : -1;
    }
    if (first === '19') {
        value = parseInt(hex.substr(q + 2, 4), 16);
        fastAt = q + 6;
        return value >= 256 ? value : -1;
    }
    if (first === '1a') {
        value = parseInt(hex.substr(q + 2, 8), 16);
        fastAt = q + 10;
        return value >= 65536 ? value : -1;
    }
    return -1;
}

// A key from the configuration as 32 bytes, or null unless it is exactly 64
// lower-case hexadecimal digits (as configuredKey, without its expression).
function fastKey(hex) {
    if (typeof hex !== 'string' || hex.length !== 64) {
        return null;
    }
    var key = Buffer.from(hex, 'hex');
    return key.toString('hex') === hex ? key : null;
}

// The answer for a video segment request of the common case (as route
// gives it), or null for route to answer.
function fastVideo(r) {
    var uri = r.variables.request_uri;
    var slash = uri.indexOf('/', 3);
    if (slash < 0 || uri.substr(0, 3) !== '/t/') {
        return null;
    }
    var rest = uri.slice(slash + 1);
    var folder = '/video/';
    var name;
    if (rest.substr(0, 10) === 'video/seg_') {
        name = rest.slice(10, -4);
    } else if (rest.substr(0, 6) === 'video/') {
        var end = rest.indexOf('/', 6);
        var rendition = rest.slice(6, end);
        if (end < 0 || rest.substr(end, 5) !== '/seg_' || kHidden[rendition] || !kComponent.test(rendition)) {
            return null;
        }
        folder += rendition + '/';
        name = rest.slice(end + 5, -4);
    } else {
        return null;
    }
    var n = Number(name);
    if (rest.slice(-4) !== '.m4s' || !(n >= 0 && n < 1e15) || String(n) !== name) {
        return null;
    }
    var tokenKey = fastKey(r.variables.edge_token_key);
    var sessionKey = fastKey(r.variables.edge_session_key);
    if (tokenKey === null || sessionKey === null) {
        return null;
    }
    // The token: canonical base64url (decoding and encoding again gives the
    // same text only for the alphabet and no spare bits), then its bytes.
    var text = uri.slice(3, slash);
    var bytes = Buffer.from(text, 'base64url');
    if (text.length > kMaxTokenText || bytes.toString('base64url') !== text) {
        return null;
    }
    var hex = bytes.toString('hex');
    // d83dd18443a10105a0, 58 LL (payload of LL >= 24 bytes), a7 (7 claims),
    // 041a EXP and 061a IAT (each 4 bytes, so at least 65536), wmver 1,
    // wmvnd "markwel", 190131 and wmid's text head.
    if (hex.substr(0, 20) !== kCanonicalHead + '58' || hex.substr(22, 6) !== 'a7041a' ||
        hex.substr(36, 4) !== '061a' || hex.substr(48, 36) !== kFastVendor + '190131') {
        return null;
    }
    var exp = parseInt(hex.substr(28, 8), 16);
    if (exp < 65536 || parseInt(hex.substr(40, 8), 16) < 65536) {
        return null;
    }
    var idHead = hex.substr(84, 2);
    var idAt = 86;
    var idLength;
    if (idHead >= '61' && idHead <= '77') {
        idLength = parseInt(idHead, 16) - 0x60;
    } else if (idHead === '78') {
        idLength = parseInt(hex.substr(86, 2), 16);
        idAt = 88;
        if (idLength < 24 || idLength > kMaxSessionId) {
            return null;
        }
    } else {
        return null;
    }
    var q = idAt + 2 * idLength;
    if (hex.substr(q, 6) !== '190132' || fastUint(hex, q + 6) < 0 || hex.substr(fastAt, 6) !== '190133') {
        return null;
    }
    var keyVersion = fastUint(hex, fastAt + 6);
    var payloadLength = parseInt(hex.substr(20, 2), 16);
    if (keyVersion < 0 || fastAt !== hex.length - 68 || hex.substr(fastAt, 4) !== '5820' || payloadLength < 24 ||
        payloadLength * 2 !== fastAt - 22) {
        return null;
    }
    var sessionId = bytes.toString('utf8', idAt / 2, idAt / 2 + idLength);
    if (!kSessionIdChars.test(sessionId)) {
        return null;
    }
    // The token fits the common case: the checks from the key version on.
    if (keyVersion !== Number(r.variables.edge_token_key_version)) {
        return { status: 403, reason: 'unknown-key-version' };
    }
    var expected = crypto.createHmac('sha256', tokenKey).update(Buffer.from(kMacStructureHead + hex.substr(18, 4), 'hex'))
        .update(bytes.slice(11, 11 + payloadLength)).digest();
    if (!sameMac(expected, bytes.slice(bytes.length - kMacSize))) {
        return { status: 403, reason: 'bad-mac' };
    }
    if (Math.floor(Date.now() / 1000) >= exp) {
        return { status: 403, reason: 'expired' };
    }
    var fn = r.variables.edge_session_function;
    var bit;
    if (fn === '1') {
        // sessionBit's version 1 in one buffer: label, 0x00, uint64_be(N >> 8), wmid.
        var block = Math.floor(n / 256);
        var p = n % 256;
        var digest = crypto.createHmac('sha256', sessionKey).update(Buffer.from(kLabelHex +
            ('0000000000000000' + block.toString(16)).slice(-16) + hex.substr(idAt, 2 * idLength), 'hex')).digest();
        bit = (digest[p >> 3] >> (7 - (p & 7))) & 1;
    } else {
        bit = sessionBit(sessionKey, sessionId, n, fn);
    }
    var variant = bit ? 'b' : 'a';
    return {
        sessionId: sessionId,
        position: name,
        variant: variant,
        file: folder + variant + '/seg_' + name + '.m4s',
        other: folder + (variant === 'a' ? 'b' : 'a') + '/seg_' + name + '.m4s',
    };
}

// $edge_video: the video segment's file, or "403" or "500" (the reason in
// $edge_reason).
function video(r) {
    try {
        var answer = fastVideo(r) || route(r);
        if (answer.sessionId) {
            r.variables.edge_session = answer.sessionId;
        }
        if (answer.status) {
            r.variables.edge_reason = answer.reason;
            return String(answer.status);
        }
        if (!answer.position) {
            // The location takes only video segment names; this cannot be.
            r.variables.edge_reason = 'internal';
            return '500';
        }
        r.variables.edge_position = answer.position;
        r.variables.edge_variant = answer.variant;
        r.variables.edge_other = answer.other;
        return answer.file;
    } catch (e) {
        r.variables.edge_reason = 'internal';
        return '500';
    }
}

// Test configuration only: the session bits for a key given in the query,
// so that a test can check the running module against known answers.
// GET /_test/bits?key=HEX&session=ID&segments=N,N,...[&function=2:C]  ->  "0110..."
function testBits(r) {
    try {
        var args = r.args;
        if (!/^[0-9a-f]{64}$/.test(args.key) || !isValidSessionId(args.session) ||
            !/^[0-9]{1,15}(,[0-9]{1,15})*$/.test(args.segments) ||
            !/^(1|2:[0-9]{1,2})?$/.test(args.function || '')) {
            r.return(400);
            return;
        }
        var key = Buffer.from(args.key, 'hex');
        var bits = args.segments.split(',').map(function (n) {
            return String(sessionBit(key, args.session, Number(n), args.function));
        });
        r.return(200, bits.join(''));
    } catch (e) {
        r.return(500);
    }
}

export default { serve, video, testBits };
