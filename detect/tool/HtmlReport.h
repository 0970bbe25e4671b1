// The investigator's report of markdetect: one self-contained HTML page (no
// script, no external resource of any kind) built from the same data as the
// JSON report, plus what an investigator needs to stand behind it: which
// file was read (name, size, SHA-256), by which detector and settings, with
// which keys (fingerprints only, never the keys), and a plot of every
// segment's z over the copy's time line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DetectOptions.h"
#include "Report.h"
#include "markwel/Identification.h"

namespace quor {

// What the page shows besides the DetectReport.
struct ReportFacts {
    std::string reportPath;
    std::string suspectPath;  // as given on the command line
    uint64_t suspectBytes = 0;
    std::string suspectSha256;  // 64 lower-case hexadecimal digits
    std::string detectorVersion;
    std::string writtenAt;  // UTC, ISO 8601
    // The settings the copy was read with.
    double sourceFrameRate = 0;  // 0 = found from the copy
    bool offsetKnown = false;
    double offsetSeconds = 0;
    int threads = 0;  // 0 = all cores
    double eps = 0;
    double decisionThreshold = 0;  // |z| at or above which a segment is decided
    std::string decoding;          // which frames were decoded and read
    std::string candidatesSource;  // "--candidate-range A-B", "--candidates FILE", or empty
    // Key fingerprints (KeyFingerprint); embedding key: empty for the built-in key.
    std::string embeddingKeyFingerprint;
    std::string sessionKeyFingerprint;
    // The best candidates in score order, at least five beyond the accused
    // where there are that many; empty = IdentificationResult::best.
    std::vector<CandidateScore> ranked;
};

// The labels the fingerprints are taken of (see KeyFingerprint).
inline constexpr const char* kEmbeddingKeyLabel = "markdetect embedding key fingerprint";
inline constexpr const char* kSessionKeyLabel = "markdetect session key fingerprint";

// The first 8 bytes, as 16 lower-case hexadecimal digits, of
// HMAC-SHA256(key, label): tells two keys apart and lets a key holder check
// which key was used, without showing anything that recovers the key. Empty
// when libcrypto fails.
std::string KeyFingerprint(const uint8_t* key, size_t size, const char* label);

// The embedding key's fingerprint: the HMAC key is the two seeds, each as 4
// bytes big-endian (seed0 first). Empty for the built-in key (both 0).
std::string EmbeddingKeyFingerprint(int32_t seed0, int32_t seed1);

// Before any decoding: refuses a report path that exists (a file, a
// directory or a link of any kind; nothing is overwritten) or whose
// directory cannot be written, then reads the suspect once for its size and
// SHA-256 and fills the settings and the embedding key's fingerprint from
// `options`. False with a one-line reason in `error` and the status to end
// with (ReportUnwritable or Unreadable).
bool prepare_report(const DetectOptions& options, ReportFacts& facts, DetectStatus& status,
                    std::string& error);

// The whole page.
std::string html_report(const DetectReport& report, const ReportFacts& facts);

// Writes `page` to a file created new at facts.reportPath (O_EXCL: an
// existing name is never replaced, not even one made since
// prepare_report). A failed write removes the part written. False with a
// one-line reason in `error`.
bool write_report_file(const std::string& path, const std::string& page, std::string& error);

// Text for HTML content and attribute values: & < > " ' as entities;
// C0 control characters, DEL and bytes that are not UTF-8 as "\xNN", so
// that every byte of a file name stays visible.
std::string html_escape(const std::string& text);

}  // namespace quor
