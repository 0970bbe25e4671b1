// The investigator's report page of markdetect.
#include "HtmlReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>

#include <openssl/evp.h>

#include "markwel/MarkReader.h"

#ifndef MARKWEL_VERSION_TEXT
#error "MARKWEL_VERSION_TEXT must be defined by the build"
#endif

namespace quor {

namespace {

// Writes each byte as two lowercase digits, high half first, so 0xC5 gives "c5" and 0x0A keeps its
// leading zero as "0a". A 32-byte digest therefore becomes 64 characters, and a size of 0 gives an
// empty string.
std::string hex(const uint8_t* bytes, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Lets unique_ptr own the libcrypto context, so the early returns of hash_file free it without a
// call of their own.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Closes a descriptor on every path out.
class Descriptor {
public:
    // Takes ownership of the descriptor. A negative value from a failed open is accepted: the
    // caller checks get(), and the destructor then has nothing to close.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // A copy would leave two owners of one number, and the second destructor could close a
    // descriptor that had since been reused.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now and tells whether the close succeeded (a full disk may show only here).
    bool close()
    {
        const int fd = m_fd;
        // Ownership is given up before the close is tried, so the destructor won't close the
        // number again even when this close fails. On failure errno is left for the caller, as
        // write_report_file needs it.
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Size and SHA-256 of a file, read once from its start to its end.
bool hash_file(const std::string& path, uint64_t& bytes, std::string& digest, std::string& error)
{
    // On success `bytes` and `digest` describe the same pass over the data, because the size is
    // summed from what was read and not taken from the file's metadata. On failure `error` holds a
    // full message, `digest` is untouched and `bytes` may hold a partial count, so neither may be
    // used.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = "can't read suspect file: " + path + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = "SHA-256 is not available from libcrypto";
        return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    bytes = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal may interrupt the read before any data arrives. That is no error of the file,
        // so the same read is tried again; other negative results end the hash.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "can't read suspect file: " + path + ": " + std::strerror(errno);
            return false;
        }
        // Zero is the end of the file. An empty suspect gets here at once and still yields a valid
        // digest, with a size of 0.
        if (got == 0) {
            break;
        }
        // Only the first `got` bytes are hashed, since a short read leaves older data in the rest
        // of the buffer.
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
            error = "SHA-256 of the suspect failed in libcrypto";
            return false;
        }
        bytes += static_cast<uint64_t>(got);
    }
    uint8_t sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), sum, &size) != 1) {
        error = "SHA-256 of the suspect failed in libcrypto";
        return false;
    }
    digest = hex(sum, size);
    return true;
}

// The time in UTC to the second, in the form "1970-01-01T00:00:00Z". It stays an empty string if
// the clock value can't be converted to a calendar date.
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&now, &parts) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    return text;
}

// Length of the UTF-8 sequence at text[i], 0 when it is not one (overlong
// forms, surrogates and code points above U+10FFFF included).
size_t utf8_sequence(std::string_view text, size_t i)
{
    // Bytes are compared as unsigned values; a plain char may be signed, and 0xC2 would then be
    // negative and fail the range tests below. The caller must pass an i inside the text, as the
    // lead byte is read without a check.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t code = 0;
    // The lead byte gives the length and the top bits of the code point. 0xC0 and 0xC1 could only
    // start overlong forms and 0xF5 upwards would pass U+10FFFF, so they are refused along with
    // stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 2, then 2 * 64 + 2 =
        // 130, then 130 * 64 + 44 = 8364, which is U+20AC.
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // Indexed by length: the smallest code point that needs that many bytes, with the first two
    // entries only filling the places of lengths 0 and 1. E0 80 80 decodes to 0, below 0x800, and
    // is refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A number with `decimals` decimals (a sign always when `sign`); "n/a"
// when it is not finite.
std::string num(double value, int decimals = 3, bool sign = false)
{
    if (!std::isfinite(value)) {
        return "n/a";
    }
    // Room for the largest double, which has 309 digits before the point, plus a sign, the point
    // and the few decimals asked for here.
    char text[400];
    snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", decimals, value);
    return text;
}

// Three significant digits, for probabilities.
std::string sci(double value)
{
    if (!std::isfinite(value)) {
        return "n/a";
    }
    char text[64];
    snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// A bound that may underflow a double: its value while it has one, else
// the power of ten its logarithm gives.
std::string p_value(const CandidateScore& candidate)
{
    // The limit of 1e-300 lies above the range where doubles lose precision, so a value printed
    // directly still has its full digits. With a pValue of 0 and a log10PValue of -412.34 the text
    // is "10^-412.3". If the logarithm is not finite, the plain value is the only one left to
    // print.
    if (candidate.pValue >= 1e-300 || !std::isfinite(candidate.log10PValue)) {
        return sci(candidate.pValue);
    }
    return "10^" + num(candidate.log10PValue, 1);
}

// The chain tests 0, 1 and kSymbolBoth in turn, and whatever else a segment carries reads as
// "undecided". The plot chooses its circle classes by the same order, so a new symbol value needs
// a branch in both.
std::string symbol_text(int symbol)
{
    return symbol == 0 ? "0" : symbol == 1 ? "1" : symbol == kSymbolBoth ? "both (a mixture)" : "undecided";
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about
// `parts` pieces.
double tick_step(double span, int parts)
{
    // `m` is the raw step scaled into 1 to 10 and then rounded up, so the ticks come out no denser
    // than asked. A span of 95 in 10 parts gives 9.5 and a step of 10; a span of 9 in 8 parts
    // gives 1.125 and a step of 2. The span must be above 0 for the logarithm to be finite; plot
    // sees to that for both axes.
    const double raw = span / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double m = raw / power;
    return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 5 ? 5 : 10) * power;
}

// Nothing is escaped here: name, value and id go into the page as markup, which lets callers pass
// entities and code elements. Text that comes from outside, such as a path or codec name, must go
// through html_escape first.
void row(std::string& page, const char* name, const std::string& value, const char* id = nullptr)
{
    page += "<tr><th>";
    page += name;
    page += "</th><td";
    if (id != nullptr) {
        page += " id=\"";
        page += id;
        page += '"';
    }
    page += '>';
    page += value;
    page += "</td></tr>\n";
}

// The plot: one circle (class "segment") per payload segment at the middle
// of its copy time range and its z, the decision threshold as two dashed
// lines at +-threshold. Static SVG: nothing to run, nothing to fetch.
void plot(std::string& page, const DetectReport& report, double threshold)
{
    const std::vector<SegmentReading>& segments = report.reading.segments;
    constexpr double kWidth = 960, kHeight = 360, kLeft = 60, kRight = 16, kTop = 16, kBottom = 48;
    constexpr double kPlotWidth = kWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;
    double t0 = report.firstPts;
    double t1 = report.lastPts;
    // The vertical scale is symmetric about 0 and starts at 1.5 times the threshold, so with a
    // threshold of 3 it spans -4.5 to 4.5. A larger |z| widens it with 5% to spare, keeping that
    // circle inside the frame. The floor of 1 keeps the scale from collapsing when the threshold
    // is small.
    double zMax = std::max(1.0, 1.5 * threshold);
    for (const SegmentReading& segment : segments) {
        // Non-finite times and z values are kept out of the ranges, since one infinity would
        // squash the whole plot.
        if (std::isfinite(segment.copyStart) && std::isfinite(segment.copyEnd)) {
            t0 = std::min(t0, segment.copyStart);
            t1 = std::max(t1, segment.copyEnd);
        }
        if (std::isfinite(segment.z)) {
            zMax = std::max(zMax, 1.05 * std::fabs(segment.z));
        }
    }
    // With one frame, or equal first and last times, the range would be empty and x would divide
    // by zero; one second is used instead. The negated test also catches a NaN, which a plain t1
    // <= t0 would let through.
    if (!(t1 > t0)) {
        t1 = t0 + 1;
    }
    const auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * kPlotWidth; };
    // SVG y grows downwards, so zMax maps to the top edge and -zMax to the bottom. With zMax 4.5
    // and a plot height of 296, z = 3 lands at 16 + 1.5 / 9 * 296, about 65.3, and z = 0 at 164.
    const auto y = [&](double z) { return kTop + (zMax - z) / (2 * zMax) * kPlotHeight; };

    page += "<svg id=\"z-plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + num(kWidth, 0) + ' ' +
            num(kHeight, 0) +
            "\" role=\"img\" aria-label=\"z of every payload segment over the copy's time\">\n";
    page += "<rect class=\"frame\" x=\"" + num(kLeft, 1) + "\" y=\"" + num(kTop, 1) + "\" width=\"" +
            num(kPlotWidth, 1) + "\" height=\"" + num(kPlotHeight, 1) + "\"/>\n";
    // Axes with their ticks.
    const double tStep = tick_step(t1 - t0, 10);
    // The first tick is the first multiple of the step at or after t0: from 12.3 with a step of 10
    // it is 20. The 1e-9 keeps a last tick that repeated addition has pushed just past t1.
    for (double t = std::ceil(t0 / tStep) * tStep; t <= t1 + 1e-9; t += tStep) {
        page += "<line class=\"grid\" x1=\"" + num(x(t), 1) + "\" x2=\"" + num(x(t), 1) + "\" y1=\"" +
                num(kTop, 1) + "\" y2=\"" + num(kTop + kPlotHeight, 1) + "\"/>";
        page += "<text class=\"tick\" x=\"" + num(x(t), 1) + "\" y=\"" + num(kTop + kPlotHeight + 16, 1) +
                "\" text-anchor=\"middle\">" + num(t, tStep < 1 ? 1 : 0) + "</text>\n";
    }
    const double zStep = tick_step(2 * zMax, 8);
    // Starts at a negative multiple of the step so that the ticks pass through zero: with zMax 4.5
    // and a step of 2 they are -4, -2, 0, 2 and 4.
    for (double z = -std::floor(zMax / zStep) * zStep; z <= zMax + 1e-9; z += zStep) {
        page += "<line class=\"" + std::string(std::fabs(z) < 1e-9 ? "zero" : "grid") + "\" x1=\"" +
                num(kLeft, 1) + "\" x2=\"" + num(kLeft + kPlotWidth, 1) + "\" y1=\"" + num(y(z), 1) +
                "\" y2=\"" + num(y(z), 1) + "\"/>";
        // A sum that should be zero may end as a tiny negative number and print as "-0", so values
        // within 1e-9 of zero are printed as 0. As zMax is at least 1 the step is at least 0.5,
        // and one decimal is enough for it.
        page += "<text class=\"tick\" x=\"" + num(kLeft - 6, 1) + "\" y=\"" + num(y(z) + 4, 1) +
                "\" text-anchor=\"end\">" + num(std::fabs(z) < 1e-9 ? 0.0 : z, zStep < 1 ? 1 : 0) +
                "</text>\n";
    }
    page += "<text class=\"label\" x=\"" + num(kLeft + kPlotWidth / 2, 1) + "\" y=\"" + num(kHeight - 8, 1) +
            "\" text-anchor=\"middle\">copy time (s)</text>\n";
    page += "<text class=\"label\" transform=\"rotate(-90)\" x=\"" + num(-(kTop + kPlotHeight / 2), 1) +
            "\" y=\"16\" text-anchor=\"middle\">z (&gt; 0 favours symbol 1)</text>\n";
    for (const double level : {threshold, -threshold}) {
        page += "<line class=\"threshold\" x1=\"" + num(kLeft, 1) + "\" x2=\"" + num(kLeft + kPlotWidth, 1) +
                "\" y1=\"" + num(y(level), 1) + "\" y2=\"" + num(y(level), 1) +
                "\"><title>decision threshold " + num(level, 2, true) + "</title></line>\n";
    }
    for (const SegmentReading& segment : segments) {
        // A segment without a finite z or time still gets its circle, at the left edge on the zero
        // line, so the number of circles matches the number of segments. Its tooltip then shows
        // "n/a" for the value that is missing.
        const bool finite =
            std::isfinite(segment.z) && std::isfinite(segment.copyStart) && std::isfinite(segment.copyEnd);
        const double t = finite ? (segment.copyStart + segment.copyEnd) / 2 : t0;
        const char* kind = segment.symbol == 0             ? "s0"
                           : segment.symbol == 1           ? "s1"
                           : segment.symbol == kSymbolBoth ? "sb"
                                                           : "su";
        // The class picks the fill colour from kStyle, and the tooltip is a title element, which
        // browsers show without a script. Only numbers and fixed words go in here, so nothing
        // needs escaping.
        page += "<circle class=\"segment " + std::string(kind) + "\" data-index=\"" +
                std::to_string(segment.index) + "\" cx=\"" + num(x(t), 2) + "\" cy=\"" +
                num(y(finite ? segment.z : 0), 2) + "\" r=\"3.5\"><title>segment " +
                std::to_string(segment.index) + ": z " + num(segment.z, 2) + ", " +
                symbol_text(segment.symbol) + ", copy time " + num(segment.copyStart, 2) + " to " +
                num(segment.copyEnd, 2) + " s</title></circle>\n";
    }
    page += "</svg>\n";
}

// Each candidate against the threshold of the placement it was scored at.
void candidate_table(std::string& page, const char* id, const std::vector<CandidateScore>& candidates)
{
    page += "<table class=\"candidates\" id=\"";
    page += id;
    page +=
        "\">\n<thead><tr><th>Session</th><th>Score S</th><th>Threshold &tau;</th><th>S &minus; &tau;</th>"
        "<th>p &le;</th><th>log<sub>10</sub> p</th></tr></thead>\n<tbody>\n";
    // Rows keep the order of the list passed in. S minus the threshold is printed with its sign,
    // so it shows at once which side a candidate is on: a score of 31.5 against 29 gives +2.50. An
    // empty list leaves the table with its heading row alone.
    for (const CandidateScore& candidate : candidates) {
        page += "<tr><td class=\"session\">" + html_escape(candidate.session) + "</td><td>" +
                num(candidate.score, 2) + "</td><td>" + num(candidate.threshold, 2) + "</td><td>" +
                num(candidate.score - candidate.threshold, 2, true) + "</td><td>" + p_value(candidate) +
                "</td><td>" + num(candidate.log10PValue, 2) + "</td></tr>\n";
    }
    page += "</tbody></table>\n";
}

// Goes into the page's style element unescaped, which is fine only while it stays fixed text. The
// four segment fills are repeated as inline colours in the key that html_report writes, so a
// colour must be changed in both places.
constexpr const char* kStyle =
    R"(body{font:15px/1.45 system-ui,sans-serif;margin:2em auto;max-width:64em;padding:0 1em;color:#111}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}th,td{padding:.2em .7em;text-align:left;vertical-align:top}
table.facts th{font-weight:600;white-space:nowrap}table.candidates td,table.segments td{font-variant-numeric:tabular-nums}
table.candidates th,table.segments th{border-bottom:1px solid #999}
code,.session,#suspect-name{font-family:ui-monospace,monospace;word-break:break-all}
.verdict{font-weight:600}.note{color:#555}
svg{width:100%;height:auto;max-width:960px}svg .frame{fill:#fff;stroke:#999}
svg .grid{stroke:#e6e6e6}svg .zero{stroke:#888}svg .tick,svg .label{font-size:12px;fill:#333}
svg .threshold{stroke:#c00;stroke-dasharray:6 4;stroke-width:1.5}
svg .segment{stroke:#000;stroke-width:.5}svg .s0{fill:#1f77b4}svg .s1{fill:#ff7f0e}svg .sb{fill:#2ca02c}svg .su{fill:#bbb}
.key span{display:inline-block;width:.8em;height:.8em;border:1px solid #000;margin:0 .3em 0 1em;vertical-align:-.05em}
)";

}  // namespace

// Makes text fit for element content and for quoted attributes, as both kinds of quote are
// replaced. Valid UTF-8 sequences pass unchanged; control characters, including newline and tab,
// and bytes that form no valid sequence become visible as \x0A or \xFF. The result is valid UTF-8,
// as the page declares, even for a file name in some other encoding.
std::string html_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8_sequence(text, i);
            // A bad lead byte falls through to the switch and is consumed alone, so decoding
            // resumes at the very next byte: E2 followed by "A" gives \xE2 and then A, and the
            // letter is not lost.
            if (length > 0) {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char escaped[8];
                    snprintf(escaped, sizeof escaped, "\\x%02X", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out;
}

// An HMAC-SHA256 with the key as its key and the label as its message, cut to the first 8 bytes,
// or 16 hex digits. It lets two reports be compared for the same key without showing that key.
// Different labels give unrelated fingerprints for equal key bytes, so changing a label breaks
// comparison with earlier reports. An empty string means that the MAC failed.
std::string KeyFingerprint(const uint8_t* key, size_t size, const char* label)
{
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, size,
                  reinterpret_cast<const unsigned char*>(label), std::strlen(label), mac, sizeof mac,
                  &length) == nullptr ||
        length < 8) {
        return "";
    }
    return hex(mac, 8);
}

std::string EmbeddingKeyFingerprint(int32_t seed0, int32_t seed1)
{
    // Two zeros stand for the built-in key, which has no fingerprint; html_report words an empty
    // fingerprint as the built-in key.
    if (seed0 == 0 && seed1 == 0) {
        return "";
    }
    uint8_t key[8];
    // Both seeds are laid out high byte first, whatever the machine's own byte order, so the
    // fingerprint is the same everywhere. Seeds 1 and 258 give 00 00 00 01 00 00 01 02. The casts
    // to unsigned come first so that the shift works on plain bits.
    for (int k = 0; k < 4; ++k) {
        key[k] = static_cast<uint8_t>(static_cast<uint32_t>(seed0) >> (24 - 8 * k));
        key[4 + k] = static_cast<uint8_t>(static_cast<uint32_t>(seed1) >> (24 - 8 * k));
    }
    return KeyFingerprint(key, sizeof key, kEmbeddingKeyLabel);
}

// Runs the checks that can fail early, then fills the facts known from the options. The decision
// threshold, the session key fingerprint, the decoding text and the ranked list are not set here;
// they stay at their defaults until a caller fills them for html_report.
bool prepare_report(const DetectOptions& options, ReportFacts& facts, DetectStatus& status,
                    std::string& error)
{
    facts = ReportFacts{};
    facts.reportPath = options.reportPath;
    struct stat info {};
    // The status is set before each group of checks, so a bare return false already carries the
    // right one. It becomes Ok only at the end.
    status = DetectStatus::ReportUnwritable;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not. This is only an early answer: the file may still appear later, and the exclusive
    // open in write_report_file is what finally prevents overwriting.
    if (lstat(options.reportPath.c_str(), &info) == 0) {
        error = "report file exists, not overwritten: " + options.reportPath;
        return false;
    }
    const size_t slash = options.reportPath.rfind('/');
    // "out.html" checks ".", "/out.html" checks "/" and "a/b.html" checks "a". The root needs its
    // own case because cutting at position 0 would leave an empty path.
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : options.reportPath.substr(0, slash);
    // Creating a file needs both write and search permission on its directory. Testing that here
    // reports a bad directory before the suspect is hashed, which takes a full read of the file.
    if (access(directory.c_str(), W_OK | X_OK) != 0) {
        error = "can't write report in " + directory + ": " + std::strerror(errno);
        return false;
    }
    status = DetectStatus::Unreadable;
    if (!hash_file(options.suspectPath, facts.suspectBytes, facts.suspectSha256, error)) {
        return false;
    }
    facts.suspectPath = options.suspectPath;
    facts.detectorVersion = MARKWEL_VERSION_TEXT;
    facts.writtenAt = utc_now();
    facts.sourceFrameRate = options.sourceFrameRate;
    facts.offsetKnown = options.offsetKnown;
    facts.offsetSeconds = options.offsetSeconds;
    facts.threads = options.threads;
    facts.eps = options.eps;
    // A range takes precedence over a candidates file. With neither, the source stays empty, which
    // goes with a run that names no session.
    if (options.candidateRange) {
        facts.candidatesSource = "--candidate-range " + std::to_string(options.rangeFirst) + "-" +
                                 std::to_string(options.rangeLast);
    } else if (!options.candidatesPath.empty()) {
        facts.candidatesSource = "--candidates " + options.candidatesPath;
    }
    facts.embeddingKeyFingerprint = EmbeddingKeyFingerprint(options.seed0, options.seed1);
    status = DetectStatus::Ok;
    return true;
}

// Builds the whole page in memory and touches no file; write_report_file stores the result.
// `report` holds what the detection found and `facts` what is known about the run and the file.
// The element ids give each value a fixed place to be looked up, so they should stay stable when
// the wording changes.
std::string html_report(const DetectReport& report, const ReportFacts& facts)
{
    const ReadResult& reading = report.reading;
    std::string page;
    // An estimate that spares repeated growth; a longer page still grows as needed.
    page.reserve(16384 + 400 * reading.segments.size());
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may be fetched or run: the page is evidence, read anywhere.
    page +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>markdetect report: " + html_escape(facts.suspectPath) + "</title>\n<style>" + kStyle +
            "</style>\n</head>\n<body>\n";
    page += "<h1>markdetect report</h1>\n<p class=\"note\">Written " + html_escape(facts.writtenAt) +
            " by markdetect " + html_escape(facts.detectorVersion) + ".</p>\n";

    // The copy.
    page += "<h2 id=\"suspect\">Suspect copy</h2>\n<table class=\"facts\">\n";
    row(page, "File", html_escape(facts.suspectPath), "suspect-name");
    row(page, "Size", std::to_string(facts.suspectBytes) + " bytes", "suspect-size");
    row(page, "SHA-256", "<code>" + html_escape(facts.suspectSha256) + "</code>", "suspect-sha256");
    row(page, "Video",
        std::to_string(report.video.width) + "&times;" + std::to_string(report.video.height) + ", " +
            html_escape(report.video.codec) + ", " + html_escape(report.video.pixelFormat) +
            (report.video.frameRate > 0 ? ", " + num(report.video.frameRate, 3) + " fps" : std::string()));
    row(page, "Frames",
        std::to_string(report.frames) + " decoded, copy time " + num(report.firstPts) + " s to " +
            num(report.lastPts) + " s; " + std::to_string(reading.framesRead) + " used as evidence");
    page += "</table>\n";

    // The detector.
    page += "<h2 id=\"detector\">Detector</h2>\n<table class=\"facts\">\n";
    row(page, "Version", "markdetect " + html_escape(facts.detectorVersion), "detector-version");
    row(page, "Source frame rate",
        facts.sourceFrameRate > 0 ? num(facts.sourceFrameRate) + " fps (given)"
                                  : std::string("found from the copy"));
    row(page, "Offset",
        facts.offsetKnown ? num(facts.offsetSeconds) + " s (given; no sync search)"
                          : std::string("found by the sync"));
    if (!facts.decoding.empty()) {
        row(page, "Frames decoded", html_escape(facts.decoding), "decoding");
    }
    row(page, "Decision threshold", "|z| &ge; " + num(facts.decisionThreshold, 2));
    row(page, "Threads", facts.threads > 0 ? std::to_string(facts.threads) : std::string("all cores"));
    row(page, "Embedding key",
        facts.embeddingKeyFingerprint.empty()
            ? std::string("the built-in key")
            : "fingerprint <code>" + html_escape(facts.embeddingKeyFingerprint) + "</code>",
        "embedding-key");
    // Without identification the key, candidates and epsilon have no meaning, so one row says that
    // no session is named. The section on sessions further down branches on the same flag.
    if (report.identified) {
        row(page, "Session key", "fingerprint <code>" + html_escape(facts.sessionKeyFingerprint) + "</code>",
            "session-key");
        row(page, "Candidates",
            std::to_string(report.identification.candidates) + " from " +
                html_escape(facts.candidatesSource));
        row(page, "&epsilon;",
            sci(facts.eps) + " (bound on the chance that any innocent candidate is named)");
    } else {
        row(page, "Session key", "not given: no session is named", "session-key");
    }
    page += "</table>\n";

    // Where the mark lies and where the copy sits in the schedule.
    page += "<h2 id=\"alignment\">Geometry and alignment</h2>\n<table class=\"facts\">\n";
    // Shared by the first geometry and each later change, so the rows read alike. The figures are
    // printed even when no geometry was found, with the wording telling that the copy was read at
    // scale 1.
    const auto describe = [](const Geometry& geometry) {
        return std::string(geometry.found ? "found" : "not found (read at scale 1)") + ": scale " +
               num(geometry.scale) + " &times; " + num(geometry.scaleY) +
               " (horizontal &times; vertical), rotation " + num(geometry.rotation, 2) +
               "&deg;, centre offset dx " + num(geometry.dx, 1) + ", dy " + num(geometry.dy, 1) +
               " pixels, score " + num(geometry.score, 2);
    };
    row(page, "Geometry", describe(reading.geometry), "geometry");
    // Where the copy changes its geometry (a re-cut), each later one.
    for (size_t k = 0; k < reading.geometryChanges.size(); ++k) {
        const GeometryChange& change = reading.geometryChanges[k];
        const std::string id = "geometry-change-" + std::to_string(k + 1);
        row(page, "Geometry from", num(change.copyTime) + " s: " + describe(change.geometry), id.c_str());
    }
    // The formula is spelled out in the row because the sign of an offset is easily misread. With
    // speed 1.001 and offset 12, copy time 100 s is source time 112.1 s. At a speed of exactly 1
    // the factor is left out.
    if (reading.aligned) {
        row(page, "Alignment",
            "<span class=\"verdict\">aligned</span>: source " + num(reading.sourceFrameRate) +
                " fps, offset " + num(reading.offsetSeconds) +
                (reading.speed != 1.0 ? " s, speed " + num(reading.speed, 4) +
                                            " (source time = copy time &times; speed + offset)"
                                      : " s (source time = copy time + offset)"),
            "aligned");
        if (reading.cycleAmbiguous) {
            row(page, "Cycle", "segment indices known only modulo " + std::to_string(kReaderCycleSegments));
        }
    } else {
        row(page, "Alignment",
            "<span class=\"verdict\">not aligned</span>: " +
                html_escape(reading.reason.empty() ? "no reason given" : reading.reason),
            "aligned");
        if (reading.relativeIndices) {
            row(page, "Placed by",
                "the identification: read without the sync at source " + num(reading.sourceFrameRate) +
                    " fps, segment indices counted from the copy's first segment, every segment offset "
                    "within the film scored");
        }
    }
    row(page, "Sync and header",
        std::to_string(reading.preambleMatched) + " of " + std::to_string(reading.preambleSegments) +
            " segments showed their expected pattern");
    page += "</table>\n";

    // Every segment.
    size_t zeros = 0, ones = 0, both = 0;
    for (const SegmentReading& segment : reading.segments) {
        zeros += segment.symbol == 0;
        ones += segment.symbol == 1;
        both += segment.symbol == kSymbolBoth;
    }
    page += "<h2 id=\"segments\">Segments</h2>\n<p id=\"segment-counts\">" +
            std::to_string(reading.segments.size()) + " payload segments read: " + std::to_string(zeros) +
            " symbol 0, " + std::to_string(ones) + " symbol 1, " + std::to_string(both) +
            " both (mixtures), " + std::to_string(reading.segments.size() - zeros - ones - both) +
            " undecided.</p>\n";
    page +=
        "<p class=\"key\"><span style=\"background:#1f77b4\"></span>symbol 0"
        "<span style=\"background:#ff7f0e\"></span>symbol 1<span style=\"background:#2ca02c\"></span>both"
        "<span style=\"background:#bbb\"></span>undecided"
        " &mdash; dashed: the decision threshold &plusmn;" +
        num(facts.decisionThreshold, 2) + "</p>\n";
    plot(page, report, facts.decisionThreshold);
    if (reading.segments.empty()) {
        page += "<p class=\"note\">No payload segment was read.</p>\n";
    }
    // The long table sits in a details element, which opens and closes without a script and so
    // still works under the page's content policy.
    page +=
        "<details><summary>Every segment</summary>\n<table class=\"segments\">\n<thead><tr><th>Index</th>"
        "<th>Symbol</th><th>Copy time (s)</th><th>Frames</th><th>z</th><th>LLR</th></tr></thead>\n<tbody>\n";
    for (const SegmentReading& segment : reading.segments) {
        page += "<tr><td>" + std::to_string(segment.index) + "</td><td>" + symbol_text(segment.symbol) +
                "</td><td>" + num(segment.copyStart) + " &ndash; " + num(segment.copyEnd) + "</td><td>" +
                std::to_string(segment.frames) + "</td><td>" + num(segment.z, 2) + "</td><td>" +
                num(segment.llr, 2) + "</td></tr>\n";
    }
    page += "</tbody></table></details>\n";

    // Who was named.
    page += "<h2 id=\"identification\">Sessions</h2>\n";
    if (!report.identified) {
        page += "<p>Not scored: no session key and candidates were given.</p>\n";
    } else {
        const IdentificationResult& id = report.identification;
        // The biased code's sum is that of its terms' variances,
        // tanh^2(|L| / 2); its placements each have a threshold of their own.
        const std::string sum = id.sessionFunction == 2 ? "&Sigma; tanh&sup2;(|L|/2)" : "&Sigma;L&sup2;";
        // An exact comparison is enough: the two bounds differ only when placements have different
        // thresholds, and then the text gives the range and the number of placements instead of
        // one value.
        const std::string rule =
            id.lowestThreshold != id.highestThreshold
                ? "a session is named when its score at some placement passes that placement's &tau; (" +
                      num(id.lowestThreshold, 2) + " to " + num(id.highestThreshold, 2) + " over " +
                      std::to_string(id.placements) + " placements)"
                : "a session is named when its score passes &tau; = " + num(id.threshold, 2);
        page +=
            "<p>" + std::to_string(id.candidates) + " candidates scored over " + std::to_string(id.segments) +
            " segments with evidence (" + sum + " = " + num(id.sumSquares, 1) + "); " + rule +
            ", which keeps the chance of naming any innocent candidate at most " + sci(id.eps) + ".</p>\n";
        // Both outcomes carry the id "accused", as a paragraph or as a table, so a reader of the
        // page must tell them apart by the element.
        if (id.accused.empty()) {
            page += "<p class=\"verdict\" id=\"accused\">Nobody is named.</p>\n";
        } else {
            page += "<h3>Named</h3>\n";
            candidate_table(page, "accused", id.accused);
        }
        // Matched by session name and not by position, because a named session may stand anywhere
        // in the list the others are taken from.
        std::set<std::string> named;
        for (const CandidateScore& candidate : id.accused) {
            named.insert(candidate.session);
        }
        std::vector<CandidateScore> others;
        // The ranked list is used when it has entries, else the identification's own best list.
        // The first five unnamed sessions are taken in list order, so they are the best ones only
        // if that list is sorted best first.
        for (const CandidateScore& candidate : facts.ranked.empty() ? id.best : facts.ranked) {
            if (others.size() < 5 && named.count(candidate.session) == 0) {
                others.push_back(candidate);
            }
        }
        page += "<h3>The best of the others</h3>\n";
        candidate_table(page, "others", others);
    }
    page += "</body>\n</html>\n";
    return page;
}

bool write_report_file(const std::string& path, const std::string& page, std::string& error)
{
    // O_EXCL makes the check for an existing file and its creation one step, so a file that
    // appeared after prepare_report looked is kept, and a symbolic link at that name is not
    // followed. The process umask may narrow the mode 0644.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = (errno == EEXIST ? "report file exists, not overwritten: " : "can't create report file: ") +
                path + (errno == EEXIST ? std::string() : std::string(": ") + std::strerror(errno));
        return false;
    }
    size_t written = 0;
    int failure = 0;
    while (written < page.size()) {
        // A write may take only part of what it is given, so the loop goes on from where it
        // stopped: if 4096 of 20000 bytes were taken, the next call offers the remaining 15904.
        const ssize_t put = ::write(fd.get(), page.data() + written, page.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // A return of 0 sets no errno, so it is reported as an I/O error; retrying it could
            // loop for ever. The code is saved now because later calls, such as unlink, may change
            // errno.
            failure = put < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(put);
    }
    // Some file systems report a failed write only at close, so success is claimed only after it.
    // When a write has already failed this is skipped, and the destructor closes the descriptor.
    if (failure == 0 && !fd.close()) {
        failure = errno;
    }
    if (failure != 0) {
        // The file is ours (created above): no part of a report stays behind.
        ::unlink(path.c_str());
        error = "can't write report file: " + path + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

}  // namespace quor
