// Naming the viewing sessions behind a copy: every candidate session's A/B
// sequence is scored against the per-segment evidence read from the copy,
// and a session is accused only when its score passes a threshold that
// bounds the chance of accusing an innocent one.
#pragma once

#include <cstdint>
#include <functional>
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
    // Called on the calling thread with the candidates scored so far and
    // their number, about every thousand candidates and once at the end.
    std::function<void(uint64_t scored, uint64_t candidates)> progress;
};

struct CandidateScore {
    std::string session;
    double score = 0;        // S, large and positive for a session whose segments the copy holds
    double pValue = 1;       // min(1, N * AgreementTail bound at S), 1 for S <= 0
    double log10PValue = 0;  // log10 of pValue, which keeps its size where pValue underflows to 0
};

struct IdentificationResult {
    uint64_t candidates = 0;  // N
    size_t segments = 0;      // distinct segments with evidence (L != 0)
    double sumSquares = 0;    // sum L^2
    double threshold = 0;     // tau: the smallest score with N * bound(tau) <= eps
    double eps = 0;
    std::vector<CandidateScore> accused;  // every candidate with S > tau (so pValue <= eps), best first
    std::vector<CandidateScore> best;     // the best `top` candidates, best first, accused or not
};

// The tail of an innocent session's agreement score. With weights
// w_i = |L_i| > 0 (n of them, W = sum w_i), an innocent session's score is
// S = sum_i w_i e_i with e_i independent fair signs, and for every
// lambda > 0 Chernoff's bound gives
//   P(S >= t) <= exp(-lambda t) prod_i cosh(lambda w_i).
// The bound used is its infimum over lambda, reached where
// sum_i w_i tanh(lambda w_i) = t (the exponent is convex in lambda). It is
// exact at the top: for t in (W - 2 min w_i, W] only a session matching
// every segment reaches t, so P(S >= t) = 2^-n, which is what the bound
// gives there; n equal weights all matched thus need only
// n >= log2(N / eps) segments. For t <= 0 the bound is 1. Everything is
// kept as a logarithm, so that tails far below the smallest double keep
// their size.
class MARKWEL_API AgreementTail {
public:
    // Zero and non-finite weights are dropped; signs do not matter.
    explicit AgreementTail(const std::vector<double>& weights);

    // ln of the bound on P(S >= t), in [-n ln 2, 0].
    double logTail(double t) const;

    // The smallest t with ln N + logTail(t) <= ln eps (found from above by
    // a monotone search, so the value returned always meets it); W when
    // even a session matching every segment does not get there (nobody
    // can then be named); 0 without weights or candidates, or when N <= eps.
    double threshold(uint64_t candidates, double eps) const;

    // log10 of min(1, N * bound(score)); 0 when score <= 0.
    double log10PValue(double score, uint64_t candidates) const;

    size_t size() const { return m_weights.size(); }
    double maximum() const { return m_total; }

private:
    // W - sum_i w_i tanh(lambda w_i), computed so that it keeps its
    // precision as it falls to 0.
    double shortfall(double lambda) const;
    // The exponent at t = W - d: -lambda t + sum_i ln cosh(lambda w_i).
    // Every lambda > 0 gives a bound; the minimiser gives the best one.
    double exponent(double lambda, double d) const;
    // The lambda at which the shortfall is d, for 0 < d < W.
    double solve(double d) const;

    std::vector<double> m_weights;
    double m_total = 0;
    double m_smallest = 0;
    double m_largest = 0;
    double m_top = 0;  // above it the bound is the exact 2^-n
};

// Scoring. With L_i the evidence of segment i and x_i the candidate's bit
// for that segment (SessionSequence: 0 = symbol 0 output, 1 = symbol 1),
//   S = sum_i L_i (2 x_i - 1),
// so a session that received the segments the copy holds scores large and
// positive. An innocent session's bits are uniform and independent of the
// copy, so each term is +|L_i| or -|L_i| with probability 1/2 each, and
// AgreementTail bounds P(S >= t) for one of them. With the union over the
// N candidates, accusing only above tau, the smallest t with
// N * bound(t) <= eps, keeps the chance of accusing any innocent session at
// most eps. Evidence given twice for one segment index is summed first:
// both readings meet the same bit, so they are one term. A copy without
// evidence accuses nobody.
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

private:
    const SessionSequence& m_sequence;
    IdentificationSettings m_settings;
};

}  // namespace quor
