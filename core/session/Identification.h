// Naming the viewing sessions behind a copy: every candidate session's A/B
// sequence is scored against the per-segment evidence read from the copy,
// and a session is accused only when its score passes a threshold that
// bounds the chance of accusing an innocent one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "markwel/Export.h"
#include "markwel/SessionSequence.h"

namespace quor {

// The evidence of one segment of the copy: its absolute segment index and
// the log-likelihood ratio L = log P(evidence | symbol 1) / P(evidence |
// symbol 0) (> 0 favours symbol 1, 0 when nothing was read).
struct SegmentEvidence {
    uint64_t index = 0;
    double llr = 0;
};

// The sessions to score: either a list of session ids or the decimal ids of
// a numeric range (first .. last, both included, no leading zeros).
class MARKWEL_API CandidateSet {
public:
    static CandidateSet fromIds(std::vector<std::string> ids);
    static CandidateSet fromRange(uint64_t first, uint64_t last);

    uint64_t size() const;
    std::string id(uint64_t k) const;

private:
    std::vector<std::string> m_ids;
    bool m_range = false;
    uint64_t m_first = 0;
    uint64_t m_last = 0;
};

struct IdentificationSettings {
    double eps = 1e-6;  // bound on the chance that any innocent session is accused
    int threads = 0;    // 0 = hardware concurrency
    size_t top = 5;     // best candidates reported whether or not they are accused
};

struct CandidateScore {
    std::string session;
    double score = 0;        // S, large and positive for a session whose segments the copy holds
    double pValue = 1;       // min(1, N exp(-S^2 / (2 sum L^2))) for S > 0, else 1
    double log10PValue = 0;  // log10 of pValue, which keeps its size where pValue underflows to 0
};

struct IdentificationResult {
    uint64_t candidates = 0;  // N
    size_t segments = 0;      // distinct segments with evidence (L != 0)
    double sumSquares = 0;    // sum L^2
    double threshold = 0;     // tau = sqrt(2 ln(N / eps) sum L^2)
    double eps = 0;
    std::vector<CandidateScore> accused;  // every candidate with S > tau, best first
    std::vector<CandidateScore> best;     // the best `top` candidates, best first, accused or not
};

// Scoring. With L_i the evidence of segment i and x_i the candidate's bit
// for that segment (SessionSequence: 0 = symbol 0 output, 1 = symbol 1),
//   S = sum_i L_i (2 x_i - 1),
// so a session that received the segments the copy holds scores large and
// positive. An innocent session's bits are uniform and independent of the
// copy, so each term is a bounded zero-mean variable in [-|L_i|, |L_i|] and
// Hoeffding's inequality with the union over the N candidates gives
//   P(some innocent S >= t) <= N exp(-t^2 / (2 sum L_i^2));
// accusing only above tau = sqrt(2 ln(N / eps) sum L_i^2) keeps that chance
// at most eps. Evidence given twice for one segment index is summed first:
// both readings meet the same bit, so they are one term. A copy without
// evidence (sum L^2 = 0) accuses nobody.
//
// The per-segment factor (2 x_i - 1) is the only place where the code
// enters: a biased code (per-segment bias p_i from a second key, bits drawn
// with probability p_i) would replace it by its own score function and
// the threshold by that code's bound, leaving the rest as it is.
//
// Candidates are scored on several threads; the sequence is computed one
// HMAC block (256 segments) per candidate at a time.
class MARKWEL_API Identification {
public:
    Identification(const SessionSequence& sequence, const IdentificationSettings& settings);

    IdentificationResult identify(const std::vector<SegmentEvidence>& evidence,
                                  const CandidateSet& candidates) const;

    // The bound for a score, N candidates and sum L^2 (1 when S <= 0 or
    // sum L^2 = 0), capped at 1; monotone non-increasing in S.
    static double pValueBound(double score, double sumSquares, uint64_t candidates);
    static double log10PValueBound(double score, double sumSquares, uint64_t candidates);
    static double threshold(double sumSquares, uint64_t candidates, double eps);

private:
    const SessionSequence& m_sequence;
    IdentificationSettings m_settings;
};

}  // namespace quor
