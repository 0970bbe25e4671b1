// Candidate scoring against the per-segment evidence, on several threads.
#include "markwel/Identification.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

#include "internal/Threads.h"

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

double Identification::threshold(double sumSquares, uint64_t candidates, double eps)
{
    if (candidates == 0 || !(sumSquares > 0) || !(eps > 0)) {
        return 0;
    }
    const double ratio = static_cast<double>(candidates) / eps;
    return ratio > 1 ? std::sqrt(2 * std::log(ratio) * sumSquares) : 0;
}

double Identification::log10PValueBound(double score, double sumSquares, uint64_t candidates)
{
    if (!(score > 0) || !(sumSquares > 0) || candidates == 0) {
        return 0;
    }
    const double exponent = score * score / (2 * sumSquares);
    return std::min(0.0, std::log10(static_cast<double>(candidates)) - exponent / std::log(10.0));
}

double Identification::pValueBound(double score, double sumSquares, uint64_t candidates)
{
    return std::pow(10.0, log10PValueBound(score, sumSquares, candidates));
}

IdentificationResult Identification::identify(const std::vector<SegmentEvidence>& evidence,
                                              const CandidateSet& candidates) const
{
    IdentificationResult result;
    result.candidates = candidates.size();
    result.eps = m_settings.eps;

    // One term per distinct segment, grouped by HMAC block.
    std::map<uint64_t, double> perSegment;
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
        ++result.segments;
    }
    result.threshold = threshold(result.sumSquares, result.candidates, m_settings.eps);
    if (result.candidates == 0 || result.segments == 0) {
        return result;
    }

    const uint64_t count = result.candidates;
    const int threads = ThreadCount(m_settings.threads, static_cast<int>(std::min<uint64_t>(count, INT_MAX)));
    constexpr uint64_t kChunk = 1024;
    std::atomic<uint64_t> next{0};
    std::mutex merge;

    RunOnThreads(threads, [&](int) {
        std::vector<CandidateScore> accused;
        std::vector<CandidateScore> best;
        for (;;) {
            const uint64_t begin = next.fetch_add(kChunk);
            if (begin >= count) {
                break;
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
                CandidateScore entry{id, score, pValueBound(score, result.sumSquares, count),
                                     log10PValueBound(score, result.sumSquares, count)};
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
    });
    std::sort(result.accused.begin(), result.accused.end(), Better);
    return result;
}

}  // namespace quor
