// The edge of A/B delivery (njs): checks a viewing session's token and serves
// each video segment from variant a or b by the session's bit for its
// position, through an internal redirect, so a viewer never sees a variant's
// real path.
//
// The generated configuration names the key files in variables:
//   $edge_token_key_file, $edge_token_key_version, $edge_session_key_file.
// Results go to variables for the access log: $edge_session, $edge_position,
// $edge_variant, $edge_reason (why a request was refused), and $edge_file
// (the path under the title that the named locations serve).
import fs from 'fs';
import crypto from 'crypto';

const kLabel = 'markwel-ab-v1';
const kLabelV2 = 'markwel-ab-v2';
const kBiasLabel = 'markwel-bias-v2';
const kMaxSessionId = 64;
const kMaxTokenText = 4096;
const kMacSize = 32;
const kTokenVersion = 1;
const kCwtTag = 61;
const kMac0Tag = 17;
const kProtectedHmac256 = [0xa1, 0x01, 0x05];  // { 1: 5 }
const kMaxDepth = 4;
const kMaxItems = 64;

// ---- Keys ----------------------------------------------------------------

// A key file holds exactly 64 hexadecimal digits, optionally surrounded by
// white space, in at most 4096 bytes. Returns a Buffer or null.
function readKey(path) {
    var text;
    try {
        text = fs.readFileSync(path);
    } catch (e) {
        return null;
    }
    if (text.length > 4096) {
        return null;
    }
    var hex = text.toString().trim();
    if (!/^[0-9A-Fa-f]{64}$/.test(hex)) {
        return null;
    }
    return Buffer.from(hex, 'hex');
}

// ---- The session function --------------------------------------------------

function isValidSessionId(id) {
    return typeof id === 'string' && id.length >= 1 && id.length <= kMaxSessionId &&
        /^[A-Za-z0-9._~-]+$/.test(id);
}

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

// ---- A CBOR decoder for the token's fixed schema ---------------------------
//
// Definite lengths only; unsigned and negative integers up to 2^53, byte and
// text strings, arrays, maps, tags, false/true/null. Floats, indefinite
// lengths and reserved heads are refused. Throws on anything else.

function CborReader(bytes) {
    this.bytes = bytes;
    this.at = 0;
    this.items = 0;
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
    if (info < 24) {
        value = info;
    } else if (info === 24) {
        value = this.byte();
    } else if (info === 25) {
        value = this.byte() * 256 + this.byte();
    } else if (info === 26) {
        value = ((this.byte() * 256 + this.byte()) * 256 + this.byte()) * 256 + this.byte();
    } else if (info === 27) {
        var high = ((this.byte() * 256 + this.byte()) * 256 + this.byte()) * 256 + this.byte();
        var low = ((this.byte() * 256 + this.byte()) * 256 + this.byte()) * 256 + this.byte();
        if (high >= 0x200000) {
            throw new Error('integer beyond 2^53');
        }
        value = high * 4294967296 + low;
    } else {
        throw new Error('indefinite or reserved head');
    }
    return { major: major, value: value };
};

CborReader.prototype.take = function (length) {
    if (length > this.bytes.length - this.at) {
        throw new Error('truncated');
    }
    var part = this.bytes.slice(this.at, this.at + length);
    this.at += length;
    return part;
};

// Items come back as { type, value }: 'uint', 'nint', 'bytes' (Buffer),
// 'text' (string), 'array' (items), 'map' (array of [key, value] items),
// 'tag' ({ tag, item }), 'simple' (false, true or null).
CborReader.prototype.item = function (depth) {
    if (depth > kMaxDepth || ++this.items > kMaxItems) {
        throw new Error('too deep or too many items');
    }
    var h = this.head();
    var i;
    switch (h.major) {
    case 0:
        return { type: 'uint', value: h.value };
    case 1:
        return { type: 'nint', value: -1 - h.value };
    case 2:
        return { type: 'bytes', value: this.take(h.value) };
    case 3:
        return { type: 'text', value: this.take(h.value).toString() };
    case 4: {
        var items = [];
        for (i = 0; i < h.value; i++) {
            items.push(this.item(depth + 1));
        }
        return { type: 'array', value: items };
    }
    case 5: {
        var pairs = [];
        for (i = 0; i < h.value; i++) {
            var key = this.item(depth + 1);
            pairs.push([key, this.item(depth + 1)]);
        }
        return { type: 'map', value: pairs };
    }
    case 6:
        return { type: 'tag', value: { tag: h.value, item: this.item(depth + 1) } };
    default:
        if (h.value === 20 || h.value === 21) {
            return { type: 'simple', value: h.value === 21 };
        }
        if (h.value === 22) {
            return { type: 'simple', value: null };
        }
        throw new Error('float or unknown simple value');
    }
};

function decodeCbor(bytes) {
    var reader = new CborReader(bytes);
    var item = reader.item(0);
    if (reader.at !== bytes.length) {
        throw new Error('trailing bytes');
    }
    return item;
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

function equalConstantTime(a, b) {
    if (a.length !== b.length) {
        return false;
    }
    var difference = 0;
    for (var i = 0; i < a.length; i++) {
        difference |= a[i] ^ b[i];
    }
    return difference === 0;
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

// ---- Tokens ------------------------------------------------------------------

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

// The claims of a valid token, or { reason } naming why it is refused.
// keys: { version: number, key: Buffer }.
function checkToken(text, keys, now) {
    var bytes = decodeBase64url(text);
    if (bytes === null) {
        return { reason: 'malformed' };
    }
    var top;
    try {
        top = decodeCbor(bytes);
    } catch (e) {
        return { reason: 'malformed' };
    }
    if (top.type === 'tag' && top.value.tag === kCwtTag) {
        top = top.value.item;
    }
    if (top.type !== 'tag' || top.value.tag !== kMac0Tag) {
        return { reason: 'malformed' };
    }
    var parts = top.value.item;
    if (parts.type !== 'array' || parts.value.length !== 4 || parts.value[0].type !== 'bytes' ||
        parts.value[1].type !== 'map' || parts.value[2].type !== 'bytes' || parts.value[3].type !== 'bytes') {
        return { reason: 'malformed' };
    }
    var protectedBytes = parts.value[0].value;
    var payload = parts.value[2].value;
    var tag = parts.value[3].value;
    if (!sameBytes(protectedBytes, kProtectedHmac256)) {
        return { reason: 'wrong-alg' };
    }
    var claimsItem;
    try {
        claimsItem = decodeCbor(payload);
    } catch (e) {
        return { reason: 'malformed' };
    }
    if (claimsItem.type !== 'map') {
        return { reason: 'malformed' };
    }
    var claims = {};
    var pairs = claimsItem.value;
    for (var i = 0; i < pairs.length; i++) {
        if (pairs[i][0].type === 'uint') {
            claims[pairs[i][0].value] = pairs[i][1];
        }
    }
    // The key version picks the key, so it is read before the MAC is checked.
    var keyVersion = claims[307];
    if (!keyVersion || keyVersion.type !== 'uint' || keyVersion.value !== keys.version) {
        return { reason: 'unknown-key-version' };
    }
    var structure = Buffer.concat([Buffer.from([0x84, 0x64]), Buffer.from('MAC0'),
        bytesHead(protectedBytes.length), protectedBytes, Buffer.from([0x40]),
        bytesHead(payload.length), payload]);
    var expected = crypto.createHmac('sha256', keys.key).update(structure).digest();
    if (tag.length !== kMacSize || !equalConstantTime(expected, tag)) {
        return { reason: 'bad-mac' };
    }
    var exp = claims[4];
    var version = claims[300];
    var id = claims[305];
    if (!exp || exp.type !== 'uint' || !version || version.type !== 'uint' || version.value !== kTokenVersion ||
        !id || id.type !== 'text' || !isValidSessionId(id.value)) {
        return { reason: 'bad-claims' };
    }
    if (now >= exp.value) {
        return { reason: 'expired' };
    }
    return { sessionId: id.value };
}

// ---- Request handling ----------------------------------------------------------

// One path component of a title: no leading dot (so no "." or ".." either).
const kComponent = /^[A-Za-z0-9_][A-Za-z0-9._-]*$/;
// Folders that only the edge itself may reach.
const kHidden = { a: true, b: true, WMPaceInfo: true };
// A neutral video segment name: video/seg_N.m4s or video/RENDITION/seg_N.m4s.
const kVideoSegment = /^video\/(?:([A-Za-z0-9_][A-Za-z0-9._-]*)\/)?seg_(0|[1-9][0-9]{0,14})\.m4s$/;

function refuse(r, reason) {
    r.variables.edge_reason = reason;
    r.return(403);
}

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

function tokenKeys(r) {
    var version = Number(r.variables.edge_token_key_version);
    var key = readKey(r.variables.edge_token_key_file);
    return key === null ? null : { version: version, key: key };
}

function serve(r) {
    try {
        var target = titlePath(r);
        if (target === null) {
            refuse(r, 'bad-path');
            return;
        }
        var keys = tokenKeys(r);
        if (keys === null) {
            r.variables.edge_reason = 'token-key';
            r.return(500);
            return;
        }
        var result = checkToken(target.token, keys, Math.floor(Date.now() / 1000));
        if (!result.sessionId) {
            refuse(r, result.reason);
            return;
        }
        r.variables.edge_session = result.sessionId;
        var segment = kVideoSegment.exec(target.path);
        if (!segment) {
            r.variables.edge_file = '/' + target.path;
            r.internalRedirect('@title');
            return;
        }
        var sessionKey = readKey(r.variables.edge_session_key_file);
        if (sessionKey === null) {
            r.variables.edge_reason = 'session-key';
            r.return(500);
            return;
        }
        var n = Number(segment[2]);
        var variant = sessionBit(sessionKey, result.sessionId, n, r.variables.edge_session_function) ? 'b' : 'a';
        r.variables.edge_position = segment[2];
        r.variables.edge_variant = variant;
        r.variables.edge_file = '/video/' + (segment[1] ? segment[1] + '/' : '') + variant + '/seg_' + segment[2] +
            '.m4s';
        r.internalRedirect('@video');
    } catch (e) {
        // Never let nginx print the request line (and the token) for a script error.
        r.variables.edge_reason = 'internal';
        r.return(500);
    }
}

// Overwrites the content of an in-band wmpi box (the top-level box right
// after styp) with 0xFF bytes on its way out, so that a response does not say
// which variant it is. The box sits in the first bytes of the file: chunks
// are held back until the first 64 bytes (or the whole file) are known, and
// only chunks that hold part of the box are copied; the rest pass untouched.
const kWmpiWindow = 64;
var wmpiOffset = 0;  // file offset of the next chunk
var wmpiBegin = -1;  // the box content [begin, end); -1 until known
var wmpiEnd = -1;
var wmpiHeld = [];

function boxAt(bytes, at) {
    return {
        size: ((bytes[at] * 256 + bytes[at + 1]) * 256 + bytes[at + 2]) * 256 + bytes[at + 3],
        type: String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]),
    };
}

function findWmpi(head) {
    wmpiBegin = 0;  // no box: nothing to overwrite
    wmpiEnd = 0;
    if (head.length < 16) {
        return;
    }
    var styp = boxAt(head, 0);
    if (styp.type !== 'styp' || styp.size < 8 || styp.size + 8 > head.length) {
        return;
    }
    var box = boxAt(head, styp.size);
    if (box.type === 'wmpi' && box.size >= 8) {
        wmpiBegin = styp.size + 8;
        wmpiEnd = styp.size + box.size;
    }
}

function maskWmpi(r, data, flags) {
    if (wmpiBegin < 0) {
        if (wmpiHeld.length > 0 || data.length < kWmpiWindow) {
            wmpiHeld.push(data);
            data = Buffer.concat(wmpiHeld);
            if (data.length < kWmpiWindow && !flags.last) {
                return;
            }
            wmpiHeld = [];
        }
        findWmpi(data);
    }
    var start = wmpiOffset;
    wmpiOffset += data.length;
    if (wmpiEnd > start && wmpiBegin < wmpiOffset) {
        // Only the bytes up to the end of the box are copied and overwritten.
        var cut = Math.min(wmpiEnd, wmpiOffset) - start;
        var head = Buffer.from(data.slice(0, cut));
        head.fill(0xff, Math.max(wmpiBegin - start, 0), cut);
        if (cut === data.length) {
            r.sendBuffer(head, flags);
            return;
        }
        r.sendBuffer(head);
        data = data.slice(cut);
    }
    r.sendBuffer(data, flags);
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

export default { serve, maskWmpi, testBits };
