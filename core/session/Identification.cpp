// Candidate scoring against the per-segment evidence, on several threads.
#include "markwel/Identification.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace quor {

namespace {

// The evidence of one HMAC block: positions inside the block and their
// summed log-likelihood ratios.
struct BlockEvidence {
    uint64_t block = 0;
    std::vector<uint64_t> indices;
    std::vector<double> llrs;
};

bool Better(const CandidateScore& a, const CandidateScore& b)
{
    if (a.score != b.score) {
        return a.score > b.score;
    }
    return a.session < b.session;
}

// Keeps the `limit` best scores seen, best first.
void KeepBest(std::vector<CandidateScore>& best, size_t limit, CandidateScore score)
{
    if (limit == 0) {
        return;
    }
    if (best.size() == limit && !Better(score, best.back())) {
        return;
    }
    const auto at = std::upper_bound(best.begin(), best.end(), score, Better);
    best.insert(at, std::move(score));
    if (best.size() > limit) {
        best.pop_back();
    }
}

}  // namespace

CandidateSet CandidateSet::fromIds(std::vector<std::string> ids)
{
    CandidateSet set;
    set.m_ids = std::move(ids);
    return set;
}

CandidateSet CandidateSet::fromRange(uint64_t first, uint64_t last)
{
    CandidateSet set;
    set.m_range = first <= last;
    set.m_first = first;
    set.m_last = last;
    return set;
}

uint64_t CandidateSet::size() const
{
    if (!m_range) {
        return m_ids.size();
    }
    // The full 64-bit range holds 2^64 ids, one more than a uint64_t counts.
    return m_last - m_first == UINT64_MAX ? UINT64_MAX : m_last - m_first + 1;
}

std::string CandidateSet::id(uint64_t k) const
{
    return m_range ? std::to_string(m_first + k) : m_ids[static_cast<size_t>(k)];
}

Identification::Identification(const SessionSequence& sequence, const IdentificationSettings& settings)
    : m_sequence(sequence), m_settings(settings)
{
}

AgreementTail::AgreementTail(const std::vector<double>& weights)
{
    for (const double weight : weights) {
        const double w = std::fabs(weight);
        if (std::isfinite(w) && w > 0) {
            m_weights.push_back(w);
            m_total += w;
            m_smallest = m_weights.size() == 1 ? w : std::min(m_smallest, w);
        }
    }
    if (!m_weights.empty()) {
        m_largest = *std::max_element(m_weights.begin(), m_weights.end());
        // Above W - 2 min w_i only the all-matched session remains; the
        // margin keeps a score rounded just below the top inside.
        m_top = m_total - 2 * m_smallest * (1 - 1e-9);
    }
}

double AgreementTail::shortfall(double lambda) const
{
    // w (1 - tanh(lambda w)) = 2 w e / (1 + e) with e = exp(-2 lambda w).
    double sum = 0;
    for (const double w : m_weights) {
        const double e = std::exp(-2 * lambda * w);
        sum += 2 * w * e / (1 + e);
    }
    return sum;
}

double AgreementTail::exponent(double lambda, double d) const
{
    // ln cosh(x) = x + ln(1 + exp(-2x)) - ln 2, so with t = W - d
    //   -lambda t + sum ln cosh(lambda w) = lambda d + sum ln(1 + exp(-2 lambda w)) - n ln 2,
    // which has no large terms to cancel however large lambda grows.
    double sum = lambda * d;
    for (const double w : m_weights) {
        sum += std::log1p(std::exp(-2 * lambda * w));
    }
    return sum - static_cast<double>(m_weights.size()) * std::log(2.0);
}

double AgreementTail::solve(double d) const
{
    // The shortfall falls from W at lambda = 0 towards 0: bracket, then
    // halve the bracket until it no longer shrinks.
    double lo = 0;
    double hi = 1 / m_largest;
    for (int k = 0; k < 2000 && shortfall(hi) > d; ++k) {
        lo = hi;
        hi *= 2;
    }
    for (int k = 0; k < 200; ++k) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) {
            break;
        }
        (shortfall(mid) > d ? lo : hi) = mid;
    }
    return hi;
}

double AgreementTail::logTail(double t) const
{
    if (m_weights.empty() || !(t > 0)) {
        return 0;
    }
    const double n = static_cast<double>(m_weights.size());
    if (t >= m_top) {
        return -n * std::log(2.0);
    }
    const double d = m_total - t;
    return std::clamp(exponent(solve(d), d), -n * std::log(2.0), 0.0);
}

double AgreementTail::threshold(uint64_t candidates, double eps) const
{
    if (m_weights.empty() || candidates == 0 || !(eps > 0)) {
        return 0;
    }
    const double target = std::log(eps) - std::log(static_cast<double>(candidates));
    const double n = static_cast<double>(m_weights.size());
    if (target >= 0) {
        return 0;
    }
    if (target < -n * std::log(2.0)) {
        return m_total;
    }
    // At its own minimiser lambda, t(lambda) = W - shortfall(lambda) and
    // the bound there, g(lambda) = exponent(lambda, shortfall(lambda)),
    // both move one way as lambda grows (g' = -lambda t' < 0): search
    // lambda for g <= target, keeping the end of the bracket that meets it.
    const auto bound = [&](double lambda) { return exponent(lambda, shortfall(lambda)); };
    double lo = 0;
    double hi = 1 / m_largest;
    for (int k = 0; bound(hi) > target; ++k) {
        if (k == 2000 || m_total - shortfall(hi) > m_top) {
            return m_top;  // the exact top, -n ln 2 <= target, comes first
        }
        lo = hi;
        hi *= 2;
    }
    for (int k = 0; k < 200; ++k) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) {
            break;
        }
        (bound(mid) > target ? lo : hi) = mid;
    }
    return std::min(m_top, m_total - shortfall(hi));
}

double AgreementTail::log10PValue(double score, uint64_t candidates) const
{
    if (m_weights.empty() || candidates == 0 || !(score > 0)) {
        return 0;
    }
    return std::min(0.0, (std::log(static_cast<double>(candidates)) + logTail(score)) / std::log(10.0));
}

IdentificationResult Identification::identify(const std::vector<SegmentEvidence>& evidence,
                                              const CandidateSet& candidates) const
{
    IdentificationResult result;
    result.candidates = candidates.size();
    result.eps = m_settings.eps;

    // One term per distinct segment, grouped by HMAC block.
    std::map<uint64_t, double> perSegment;
    std::vector<double> weights;
    for (const SegmentEvidence& segment : evidence) {
        if (std::isfinite(segment.llr) && segment.llr != 0) {
            perSegment[segment.index] += segment.llr;
        }
    }
    std::vector<BlockEvidence> blocks;
    for (const auto& [index, llr] : perSegment) {
        if (llr == 0) {
            continue;
        }
        const uint64_t block = index / SessionSequence::kSegmentsPerBlock;
        if (blocks.empty() || blocks.back().block != block) {
            blocks.push_back({block, {}, {}});
        }
        blocks.back().indices.push_back(index);
        blocks.back().llrs.push_back(llr);
        result.sumSquares += llr * llr;
        weights.push_back(llr);
        ++result.segments;
    }
    const AgreementTail tail(weights);
    result.threshold = tail.threshold(result.candidates, m_settings.eps);
    if (result.candidates == 0 || result.segments == 0) {
        return result;
    }

    const uint64_t count = result.candidates;
    unsigned threads = m_settings.threads > 0 ? static_cast<unsigned>(m_settings.threads)
                                              : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<uint64_t>(threads, count));
    constexpr uint64_t kChunk = 1024;
    std::atomic<uint64_t> next{0};
    std::mutex merge;

    auto work = [&](bool reports) {
        std::vector<CandidateScore> accused;
        std::vector<CandidateScore> best;
        for (;;) {
            const uint64_t begin = next.fetch_add(kChunk);
            if (begin >= count) {
                break;
            }
            if (reports && m_settings.progress) {
                m_settings.progress(begin, count);
            }
            const uint64_t end = std::min(count, begin + kChunk);
            for (uint64_t k = begin; k < end; ++k) {
                const std::string id = candidates.id(k);
                double score = 0;
                for (const BlockEvidence& block : blocks) {
                    const SessionSequence::Block bits = m_sequence.block(id, block.block);
                    for (size_t i = 0; i < block.indices.size(); ++i) {
                        const int bit = SessionSequence::bitOfBlock(bits, block.indices[i]);
                        score += bit != 0 ? block.llrs[i] : -block.llrs[i];
                    }
                }
                const bool isAccused = score > result.threshold;
                const bool mayBeBest = best.size() < m_settings.top || score >= best.back().score;
                if (!isAccused && !mayBeBest) {
                    continue;
                }
                CandidateScore entry{id, score, 1, 0};
                if (isAccused) {
                    accused.push_back(entry);
                }
                KeepBest(best, m_settings.top, std::move(entry));
            }
        }
        const std::lock_guard<std::mutex> lock(merge);
        result.accused.insert(result.accused.end(), accused.begin(), accused.end());
        for (CandidateScore& entry : best) {
            KeepBest(result.best, m_settings.top, std::move(entry));
        }
    };

    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back(work, false);
    }
    work(true);
    for (std::thread& thread : pool) {
        thread.join();
    }
    if (m_settings.progress) {
        m_settings.progress(count, count);
    }
    // The p-values of the few reported, after the scan: each is a search of
    // its own. A score above the threshold meets eps by construction; the
    // check drops only a score rounded past the top that no session can
    // reach (when even a full match does not meet eps).
    const double log10Eps = std::log10(m_settings.eps);
    const auto withPValue = [&](CandidateScore& entry) {
        entry.log10PValue = tail.log10PValue(entry.score, count);
        entry.pValue = std::pow(10.0, entry.log10PValue);
    };
    for (CandidateScore& entry : result.best) {
        withPValue(entry);
    }
    for (CandidateScore& entry : result.accused) {
        withPValue(entry);
    }
    std::erase_if(result.accused,
                  [&](const CandidateScore& entry) { return !(entry.log10PValue <= log10Eps + 1e-9); });
    std::sort(result.accused.begin(), result.accused.end(), Better);
    return result;
}

}  // namespace quor
