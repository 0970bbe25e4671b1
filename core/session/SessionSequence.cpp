// Session bits from HMAC-SHA256 (OpenSSL's libcrypto).
#include "markwel/SessionSequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace quor {

namespace {

// Turns a session key and a session id into one bit per segment through HMAC-SHA256, and reads the
// key file and the per-title choice of function. Both sequence classes key one context in their
// constructor and run each digest on a duplicate of it, so const calls leave the shared state as
// it was. In version 1 a digest bit is the answer itself. In version 2 a 16-bit digest value is
// compared with the segment's bias, which comes from a separately labelled digest under the same
// key. The labels keep those message kinds apart, so changing one changes the sequence of every
// title already packaged with it.
constexpr char kLabel[] = "markwel-ab-v1";  // followed by one 0x00 byte
constexpr char kLabelV2[] = "markwel-ab-v2";
constexpr char kBiasLabel[] = "markwel-bias-v2";
// Part of the sequence definition: each attempt offers four points, so up to 256 are tried before
// the bias stays at one half.
constexpr int kBiasAttempts = 64;
// The size messages in loadKeyFile spell this number out and have to change with it.
constexpr size_t kMaxKeyFileSize = 4096;

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

// Accepts both letter cases and returns -1 for anything else, which parseKey tests as a negative
// value.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Compares with fixed characters, so the process locale has no influence on which keys parse.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An HMAC-SHA256 context keyed once.
MacContextPtr KeyedContext(const MacPtr& mac, const SessionSequence::Key& key)
{
    MacContextPtr keyed(EVP_MAC_CTX_new(mac.get()));
    // OSSL_PARAM takes a non-const char pointer, hence an array and not a literal; it has to stay
    // alive until EVP_MAC_init has read the parameters.
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!keyed || EVP_MAC_init(keyed.get(), key.data(), key.size(), params) != 1) {
        throw std::bad_alloc();
    }
    return keyed;
}

// The digest of `message` from a duplicate of the keyed context.
SessionSequence::Block Digest(EVP_MAC_CTX* keyed, const uint8_t* message, size_t length)
{
    SessionSequence::Block digest{};
    // Finalising uses a context up, so the work is done on a duplicate and the keyed one can start
    // the next digest without hashing the key again.
    MacContextPtr ctx(EVP_MAC_CTX_dup(keyed));
    size_t written = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), message, length) != 1 ||
        EVP_MAC_final(ctx.get(), digest.data(), &written, digest.size()) != 1 || written != digest.size()) {
        throw std::bad_alloc();
    }
    return digest;
}

// label 0x00 uint64_be(index) and then `tail`, into `message`; its length.
template <size_t N>
size_t Message(uint8_t* message, const char (&label)[N], uint64_t index, const uint8_t* tail,
               size_t tailLength)
{
    size_t length = 0;
    // N counts the literal's terminating zero: "markwel-ab-v2" has 13 characters and N is 14. The
    // caller's buffer needs room for N + 8 + tailLength bytes, as nothing is checked here.
    std::memcpy(message, label, N);  // the label and its 0x00
    length += N;
    // Shifting, not copying, fixes the byte order on every host: index 258 becomes six zero bytes,
    // then 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) {
        message[length++] = static_cast<uint8_t>(index >> shift);
    }
    std::memcpy(message + length, tail, tailLength);
    return length + tailLength;
}

uint32_t Be32(const uint8_t* bytes)
{
    // Each byte is widened before its shift; promoted to int, a byte of 128 or more shifted by 24
    // would not fit.
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// The keyed context, made once; every digest starts from a duplicate of it.
struct SessionSequence::State {
    // Members are destroyed in reverse order, so the context is released before the algorithm it
    // was made from.
    MacPtr mac;
    MacContextPtr keyed;
};

SessionSequence::SessionSequence(const Key& key) : m_state(std::make_unique<State>())
{
    m_state->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!m_state->mac) {
        throw std::bad_alloc();
    }
    m_state->keyed.reset(EVP_MAC_CTX_new(m_state->mac.get()));
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // The key is absorbed into the context here, so the caller's copy need not outlive the
    // constructor.
    if (!m_state->keyed || EVP_MAC_init(m_state->keyed.get(), key.data(), key.size(), params) != 1) {
        throw std::bad_alloc();
    }
}

SessionSequence::~SessionSequence() = default;

SessionSequence::Block SessionSequence::block(std::string_view sessionId, uint64_t blockIndex) const
{
    // 14 bytes of label and zero, 8 of index and at most 64 of session id: 86 in all.
    uint8_t message[sizeof kLabel + 8 + kMaxSessionIdLength];
    size_t length = 0;
    std::memcpy(message, kLabel, sizeof kLabel);  // the label and its 0x00
    length += sizeof kLabel;
    for (int shift = 56; shift >= 0; shift -= 8) {
        message[length++] = static_cast<uint8_t>(blockIndex >> shift);
    }
    // Clipping keeps the copy inside the buffer. Ids that differ only after 64 bytes would share a
    // digest, which the isValidSessionId precondition rules out.
    const size_t idLength = sessionId.size() < kMaxSessionIdLength ? sessionId.size() : kMaxSessionIdLength;
    std::memcpy(message + length, sessionId.data(), idLength);
    length += idLength;

    Block digest{};
    MacContextPtr ctx(EVP_MAC_CTX_dup(m_state->keyed.get()));
    size_t written = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), message, length) != 1 ||
        EVP_MAC_final(ctx.get(), digest.data(), &written, digest.size()) != 1 || written != digest.size()) {
        throw std::bad_alloc();
    }
    return digest;
}

int SessionSequence::bit(std::string_view sessionId, uint64_t segmentIndex) const
{
    // Segment 300 lies in block 1 at position 44, so its bit is in byte 5, shifted down by 3. Each
    // call computes a digest; to walk many segments, take block() once and use bitOfBlock.
    return bitOfBlock(block(sessionId, segmentIndex / kSegmentsPerBlock), segmentIndex);
}

struct BiasedSessionSequence::State {
    MacPtr mac;
    MacContextPtr keyed;
};

// The number of colluders goes into no HMAC message. It only sets the cutoff in biasLevel, so
// titles with different counts see the same candidate points and differ in which they accept.
BiasedSessionSequence::BiasedSessionSequence(const SessionSequence::Key& key, int colluders)
    : m_state(std::make_unique<State>()), m_colluders(colluders)
{
    m_state->mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!m_state->mac) {
        throw std::bad_alloc();
    }
    m_state->keyed = KeyedContext(m_state->mac, key);
}

BiasedSessionSequence::~BiasedSessionSequence() = default;

uint32_t BiasedSessionSequence::biasLevel(uint64_t segmentIndex) const
{
    // For 4 colluders t is 1/1200, so accepted biases lie between about 0.00083 and 0.99917.
    const double t = cutoff(m_colluders);
    double p = 0.5;
    bool found = false;
    // The first accepted point ends both loops. The order of attempts and points therefore belongs
    // to the definition, and another order would give other biases.
    for (uint32_t attempt = 0; attempt < kBiasAttempts && !found; ++attempt) {
        const uint8_t counter[4] = {static_cast<uint8_t>(attempt >> 24), static_cast<uint8_t>(attempt >> 16),
                                    static_cast<uint8_t>(attempt >> 8), static_cast<uint8_t>(attempt)};
        uint8_t message[sizeof kBiasLabel + 8 + 4];
        const size_t length = Message(message, kBiasLabel, segmentIndex, counter, sizeof counter);
        const Block e = Digest(m_state->keyed.get(), message, length);
        for (size_t j = 0; j < 4 && !found; ++j) {
            // Dividing a 32-bit integer by 2^32 is exact in a double and gives a value from 0 up
            // to but not including 1.
            const double x = Be32(&e[8 * j]) / 4294967296.0;
            const double y = Be32(&e[8 * j + 4]) / 4294967296.0;
            const double xx = x * x;
            const double r = xx + y * y;
            // The lower bound keeps 0/0 out of the division; the upper one drops points outside
            // the quarter disc, which would distort the distribution. The point (0.5, 0.5) has r =
            // 0.5 and gives a bias of 0.5.
            if (r > 0 && r < 1) {
                const double candidate = xx / r;
                if (candidate >= t && candidate <= 1 - t) {
                    p = candidate;
                    found = true;
                }
            }
        }
    }
    // Adding 0.5 before the floor rounds to nearest, so a bias of 0.5 becomes 32768. The clamp
    // keeps both bit values possible. For 1 to 64 colluders it has no effect, since even at 64 the
    // smallest level is 65536/19200, rounded to 3.
    const double level = std::floor(p * 65536 + 0.5);
    return static_cast<uint32_t>(std::min(65535.0, std::max(1.0, level)));
}

BiasedSessionSequence::Block BiasedSessionSequence::block(std::string_view sessionId,
                                                          uint64_t blockIndex) const
{
    uint8_t message[sizeof kLabelV2 + 8 + SessionSequence::kMaxSessionIdLength];
    const size_t idLength = std::min(sessionId.size(), SessionSequence::kMaxSessionIdLength);
    const size_t length =
        Message(message, kLabelV2, blockIndex, reinterpret_cast<const uint8_t*>(sessionId.data()), idLength);
    return Digest(m_state->keyed.get(), message, length);
}

int BiasedSessionSequence::bit(std::string_view sessionId, uint64_t segmentIndex) const
{
    // Segment 37 is in block 2 at position 5, so its value comes from digest bytes 10 and 11.
    const Block digest = block(sessionId, segmentIndex / kSegmentsPerBlock);
    // The strict comparison makes exactly biasLevel of the 65536 possible values give 1: a level
    // of 16384 means a quarter of them.
    return valueOfBlock(digest, segmentIndex) < biasLevel(segmentIndex) ? 1 : 0;
}

bool SessionSequence::isValidSessionId(std::string_view sessionId)
{
    // This limit also sizes the message buffers, so an accepted id is hashed whole.
    if (sessionId.empty() || sessionId.size() > kMaxSessionIdLength) {
        return false;
    }
    for (const char c : sessionId) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '~' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool SessionSequence::parseKey(std::string_view text, Key& key)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsSpace(text[end - 1])) {
        --end;
    }
    // Checked before decoding, so every index below is in range. White space between digits or a
    // 0x prefix makes the length wrong and is refused here.
    if (end - begin != 2 * kKeySize) {
        return false;
    }
    Key parsed{};
    for (size_t i = 0; i < kKeySize; ++i) {
        const int high = HexValue(text[begin + 2 * i]);
        const int low = HexValue(text[begin + 2 * i + 1]);
        if (high < 0 || low < 0) {
            OPENSSL_cleanse(parsed.data(), parsed.size());
            return false;
        }
        // The digits "a7" give 10 * 16 + 7 = 167.
        parsed[i] = static_cast<uint8_t>(high * 16 + low);
    }
    // Assigned only once all 64 digits have parsed, so a failed call leaves the caller's key as it
    // was.
    key = parsed;
    OPENSSL_cleanse(parsed.data(), parsed.size());
    return true;
}

bool SessionSequence::loadKeyFile(const std::string& path, Key& key, std::string& error)
{
    // O_NONBLOCK so that opening a FIFO does not wait for a writer; only a
    // regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open session key file: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat info {};
    // fstat looks at the open descriptor, so the type check concerns the very file that is read,
    // even if the path is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = "session key file is not a regular file";
        return false;
    }
    // An early refusal by reported size; the read loop counts again because the file can grow
    // after this check.
    if (info.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
        close(fd);
        error = "session key file is larger than 4096 bytes";
        return false;
    }
    // The one spare byte lets the loop notice a file that is too long instead of silently cutting
    // it at the limit.
    char text[kMaxKeyFileSize + 1];
    size_t length = 0;
    for (;;) {
        // The loop goes on only while length is at most 4096, so at least one byte is requested
        // and a result of 0 means end of file.
        const ssize_t n = read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            error = "cannot read session key file: " + std::string(std::strerror(errno));
            return false;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
        if (length > kMaxKeyFileSize) {
            close(fd);
            OPENSSL_cleanse(text, sizeof text);
            error = "session key file is larger than 4096 bytes";
            return false;
        }
    }
    close(fd);
    const bool ok = parseKey(std::string_view(text, length), key);
    // The key digits are wiped before the result is looked at, on success as on a parse failure.
    OPENSSL_cleanse(text, sizeof text);
    if (!ok) {
        error = "session key file does not hold exactly 64 hexadecimal digits";
    }
    return ok;
}

// Any version other than 2 is written in the version 1 form. ParseSessionFunction compares this
// text literally, so a change of spacing here has to be made there too.
std::string SessionFunctionText(const SessionFunction& function)
{
    if (function.version == 2) {
        return "{\"sessionFunction\": 2, \"colluders\": " + std::to_string(function.colluders) + "}\n";
    }
    return "{\"sessionFunction\": 1}\n";
}

// Matches fixed text, not general JSON, so other spacing or member order is refused. On failure
// `function` keeps its earlier value.
bool ParseSessionFunction(std::string_view text, SessionFunction& function, std::string& error)
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (text == "{\"sessionFunction\": 1}") {
        // Assigning a fresh value also clears a colluder count left from an earlier use.
        function = SessionFunction{};
        return true;
    }
    constexpr std::string_view kHead = "{\"sessionFunction\": 2, \"colluders\": ";
    // The size test demands at least one character between the head and the brace, so digits[0]
    // below exists.
    if (text.substr(0, kHead.size()) == kHead && text.size() > kHead.size() + 1 && text.back() == '}') {
        const std::string_view digits = text.substr(kHead.size(), text.size() - kHead.size() - 1);
        int colluders = 0;
        // Without leading zeros each count has a single spelling: "4" is taken, "04" is not.
        bool ok = digits.size() <= 2 && digits[0] != '0';
        for (const char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            colluders = colluders * 10 + (c - '0');
        }
        if (ok && colluders >= 1 && colluders <= BiasedSessionSequence::kMaxColluders) {
            function.version = 2;
            function.colluders = colluders;
            return true;
        }
    }
    error =
        "session function file does not hold {\"sessionFunction\": 1} or {\"sessionFunction\": 2, "
        "\"colluders\": C} with C from 1 to 64";
    return false;
}

}  // namespace quor
