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
// its signed weight L (> 0 favours symbol 1, 0 when nothing was read or the
// segment holds both symbols). The agreement score takes the reader's
// weight, 40 tanh(llr / 2); the biased code's score takes the reading's
// log-likelihood ratio and weighs it itself.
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
    double score = 0;  // S, large and positive for a session whose segments the copy holds
    // min(1, N * P * tail bound at S) with the tail of S's placement (P
    // placements), 1 for S <= its mean; under the biased code with several
    // placements, 1 too up to the score where N * P * bound reaches 1.
    double pValue = 1;
    double log10PValue = 0;     // log10 of pValue, which keeps its size where pValue underflows to 0
    uint64_t placement = 0;     // which placement of the evidence gave S (0 = as given)
    uint64_t firstSegment = 0;  // the first evidence segment's absolute index at that placement
    double threshold = 0;       // tau at that placement: accused when S > it
};

// Where the copy may sit in the source when its segment indices are known
// only up to whole steps: placement k adds k * step to every evidence
// index, k = 0 .. count - 1. One placement (the default) scores the
// evidence as given.
struct Placements {
    uint64_t count = 1;
    uint64_t step = 0;
};

struct IdentificationResult {
    int sessionFunction = 1;  // 2: the biased code, scored by the symmetric score
    uint64_t candidates = 0;  // N
    uint64_t placements = 1;  // P: every candidate was scored at each, the bound counts N * P
    size_t segments = 0;      // distinct segments with evidence (L != 0)
    double sumSquares = 0;    // sum L^2 (biased code: sum w^2, an innocent score's variance)
    // tau_k, placement k's threshold, is the smallest score with
    // N * P * bound_k(tau_k) <= eps; `threshold` is the one at the placement
    // of the first accused (none: of the best candidate; no candidate
    // scored: the highest). Under the agreement score all are the same.
    double threshold = 0;
    double lowestThreshold = 0;   // the smallest tau_k over the placements
    double highestThreshold = 0;  // the largest
    double eps = 0;
    std::vector<CandidateScore> accused;  // every candidate with S > tau_k at its placement k, best first
    std::vector<CandidateScore> best;     // the best `top` candidates, best first, accused or not
};

// A bound on the upper tail of an innocent session's score: a sum of
// independent terms X_i, each `high_i` with probability q_i and `low_i`
// otherwise (low_i < high_i; n terms, top M = sum_i high_i, mean m). For
// every lambda > 0 Chernoff's bound gives
//   P(S >= t) <= exp(-lambda t) prod_i E exp(lambda X_i)
//             =  exp(lambda (M - t)) prod_i (q_i + (1 - q_i) exp(-lambda g_i)),
// g_i = high_i - low_i. The bound used is its infimum over lambda (the
// exponent is convex in lambda; the minimiser is where the tilted mean
// reaches t). It is exact at the top: above M - min g_i only a session
// with every term high reaches t, so P(S >= t) = prod q_i there. For
// t <= m the bound is 1. Everything is kept as a logarithm, so that tails
// far below the smallest double keep their size, and the form above has
// no large terms to cancel however large lambda grows.
class MARKWEL_API ScoreTail {
public:
    struct Term {
        double high = 0;
        double low = 0;
        double chance = 0.5;  // of high
    };
    // Terms with high <= low, a chance outside (0, 1) or non-finite values
    // are dropped.
    explicit ScoreTail(const std::vector<Term>& terms);

    // ln of the bound on P(S >= t), in [ln prod q_i, 0].
    double logTail(double t) const;

    // The smallest t with ln N + logTail(t) <= ln eps (found from above by
    // a monotone search, so the value returned always meets it); M when
    // even a session with every term high does not get there (nobody can
    // then be named); the mean without terms or candidates, or when
    // N <= eps.
    double threshold(uint64_t candidates, double eps) const;

    // log10 of min(1, N * bound(score)); 0 when score <= the mean.
    double log10PValue(double score, uint64_t candidates) const;

    // The same two with ln N given, for candidate counts multiplied by
    // placements past what a uint64_t holds.
    double thresholdOfLog(double logCandidates, double eps) const;
    double log10PValueOfLog(double score, double logCandidates) const;

    size_t size() const { return m_gaps.size(); }
    double maximum() const { return m_total; }
    double mean() const { return m_mean; }

protected:
    ScoreTail() = default;
    void add(const Term& term);
    void finish();

private:
    // M - (the tilted mean at lambda), computed so that it keeps its
    // precision as it falls to 0.
    double shortfall(double lambda) const;
    // The exponent at t = M - d for this lambda (every lambda > 0 gives a
    // bound; the minimiser gives the best one).
    double exponent(double lambda, double d) const;
    // The lambda at which the shortfall is d, for 0 < d < M - m.
    double solve(double d) const;

    std::vector<double> m_gaps;  // g_i
    std::vector<double> m_odds;  // (1 - q_i) / q_i
    double m_logTop = 0;         // sum ln q_i, the exact ln P(all high)
    double m_total = 0;          // M
    double m_mean = 0;           // m
    double m_largestGap = 0;
    double m_top = 0;  // above it the bound is the exact prod q_i
};

// The tail of an innocent session's agreement score: with weights
// w_i = |L_i| > 0 (n of them, W = sum w_i), S = sum_i w_i e_i with e_i
// independent fair signs, and the bound is
//   P(S >= t) <= inf over lambda > 0 of exp(-lambda t) prod_i cosh(lambda w_i),
// exactly 2^-n for t in (W - 2 min w_i, W]; n equal weights all matched
// thus need only n >= log2(N / eps) segments.
class MARKWEL_API AgreementTail : public ScoreTail {
public:
    // Zero and non-finite weights are dropped; signs do not matter.
    explicit AgreementTail(const std::vector<double>& weights);
};

// One segment's part of a candidate's score: what a session with bit 1
// there scores and what one with bit 0 scores. An innocent session has bit 1
// with probability level / 65536 (32768 for the unbiased code).
struct ScoringTerm {
    uint64_t index = 0;
    double ifOne = 0;
    double ifZero = 0;
    uint32_t level = 32768;
    double variance = 0;  // of an innocent session's term
};

// Scoring. With L_i the evidence of segment i and x_i the candidate's bit
// for that segment (SessionSequence: 0 = symbol 0 output, 1 = symbol 1),
//   S = sum_i L_i (2 x_i - 1),
// so a session that received the segments the copy holds scores large and
// positive. An innocent session's bits are uniform and independent of the
// copy, so each term is +|L_i| or -|L_i| with probability 1/2 each, and
// AgreementTail (a ScoreTail) bounds P(S >= t) for one of them. With the union over the
// N candidates, accusing only above tau, the smallest t with
// N * bound(t) <= eps, keeps the chance of accusing any innocent session at
// most eps. Evidence given twice for one segment index is summed first:
// both readings meet the same bit, so they are one term. A copy without
// evidence accuses nobody.
//
// The biased code (BiasedSessionSequence) is scored by the symmetric
// accusation score instead: with y_i the symbol read (the sign of L_i),
// p_i the segment's bias and w_i = tanh(|L_i| / 2) the reading's expected
// sign (1 for a clear reading, small for a weak one), a session with
// x_i = y_i gains w_i sqrt((1 - p_i) / p_i) when y_i = 1 and
// w_i sqrt(p_i / (1 - p_i)) when y_i = 0, and one with x_i != y_i loses
// the other of the two. An innocent session's bit is 1 with probability
// p_i independently of the copy, so each term takes one of two values
// with known chances, and ScoreTail bounds the sum's tail the same way.
// Colluders share the copy's symbols wherever they agree, and wherever
// they differ the rare symbol's holders gain much, which is what names
// them under a minority vote or interleaving.
//
// Candidates are scored on several threads; the sequence is computed one
// HMAC block (256 segments) per candidate at a time.
class MARKWEL_API Identification {
public:
    Identification(const SessionSequence& sequence, const IdentificationSettings& settings);
    // The biased code's sequences, scored by the symmetric score below.
    Identification(const BiasedSessionSequence& sequence, const IdentificationSettings& settings);

    IdentificationResult identify(const std::vector<SegmentEvidence>& evidence,
                                  const CandidateSet& candidates) const;

    // Placement search: every candidate is scored at every placement of the
    // evidence. The union over N candidates and P placements sets each
    // placement's threshold, N * P * bound_k(tau_k) <= eps, and the p-values;
    // a candidate is accused when at some placement k its score passes
    // tau_k, which keeps the chance of accusing any innocent session at most
    // the sum over the placements of N * bound_k(tau_k), each <= eps / P. The
    // agreement score's placements share one bound, so one tau, and a
    // candidate keeps its highest score. The biased code's levels give
    // every placement its own bound (at a placement the copy does not come
    // from, its symbols meet rare levels and the tail is heavy): a candidate
    // keeps the placement where it is accused, then the one of the smallest
    // p-value, then the one whose score passes its threshold by the most,
    // and the candidates rank the same way. One placement is identify()
    // above.
    IdentificationResult identify(const std::vector<SegmentEvidence>& evidence,
                                  const CandidateSet& candidates, const Placements& placements) const;

    // The same result as identify(evidence, candidates, placements), bit for
    // bit, made for many placements (every segment offset within a film):
    // each candidate's bits over all the segments the placements touch are
    // computed once (one HMAC per 256 segments) and packed into words, and
    // each placement is screened by its count of segments whose bit
    // disagrees with the copy's symbol (a word XOR and a population count):
    // with m of them the score is at most W - 2 x (the m smallest |L_i|).
    // Only a placement that may score into the accused or the best is summed
    // exactly, term by term in the order identify() sums them. The biased
    // code likewise, with one digest per 16 segments: its every placement
    // has terms of its own (the levels at its indices), so a tail and a
    // threshold of its own, its own top W_k (what every
    // term gains when it agrees) and its own costs d_i = w_i / sqrt(p (1 - p))
    // of a disagreement: with m of them the score is at most W_k less the m
    // smallest d_i there; placements in runs whose bounds reach a score that
    // counts are summed exactly, several at once.
    IdentificationResult identifyPacked(const std::vector<SegmentEvidence>& evidence,
                                        const CandidateSet& candidates, const Placements& placements) const;

    // The terms of the score, one per distinct segment with evidence, in
    // index order, and the bound on an innocent session's sum of them (as
    // identify() uses them; simulations draw innocent sessions from them).
    std::vector<ScoringTerm> terms(const std::vector<SegmentEvidence>& evidence) const;
    static ScoreTail tailOf(const std::vector<ScoringTerm>& terms);

private:
    const SessionSequence* m_sequence = nullptr;
    const BiasedSessionSequence* m_biased = nullptr;
    IdentificationSettings m_settings;
};

}  // namespace quor
