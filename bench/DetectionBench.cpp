// Cost of detecting one symbol in a 1080p frame on a warm pattern:
// extraction, Wiener and phase-only denoising, folding and correlation,
// together and step by step, and the phase-only step's transforms alone;
// and of scoring candidates at every segment offset of a four-hour film,
// plain against packed, and the HMAC blocks alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "markwel/markwel.h"
#include "primitives/FourierPlan.h"

namespace {

constexpr quor::Size kFrameSize{1920, 1080};

std::vector<uint8_t> TexturedLuma()
{
    std::mt19937 generator(23);
    std::normal_distribution<float> grain(0.0f, 1.0f);
    std::vector<uint8_t> luma(static_cast<size_t>(kFrameSize.width) * static_cast<size_t>(kFrameSize.height));
    for (int y = 0; y < kFrameSize.height; ++y) {
        for (int x = 0; x < kFrameSize.width; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(kFrameSize.width);
            const float v = static_cast<float>(y) / static_cast<float>(kFrameSize.height);
            const float value =
                70.0f + 80.0f * u + 30.0f * std::sin(7.0f * v) + (1.0f + 25.0f * u * v) * grain(generator);
            luma[static_cast<size_t>(y) * static_cast<size_t>(kFrameSize.width) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(std::lround(std::fmin(std::fmax(value, 0.0f), 255.0f)));
        }
    }
    return luma;
}

// A made pattern and a marked frame, warmed by one full detection so that
// every cache and plan of these sizes exists.
struct Warm {
    Warm()
        : luma(TexturedLuma()), frame(kFrameSize, luma.data(), false, 0), residual(quor::DenoiseWienerSpomf)
    {
        pattern.make(quor::Configuration::getInstance()->symbolPairs[0]);
        pattern.imprint(&frame);
        roi = pattern.getROI(kFrameSize);
        pattern.extract(&frame, roi, residual);
        pattern.correlation(residual.buffers[1].data(), residual.size, result);
    }

    std::vector<uint8_t> luma;
    quor::Frame frame;
    quor::BasePattern pattern;
    quor::Rectangle roi{};
    quor::DenoiseResult residual;
    quor::CorrResult result;
};

void BM_DetectFrame(benchmark::State& state)
{
    Warm warm;
    for (auto _ : state) {
        warm.pattern.extract(&warm.frame, warm.roi, warm.residual);
        warm.pattern.correlation(warm.residual.buffers[1].data(), warm.residual.size, warm.result);
        benchmark::ClobberMemory();
    }
    state.counters["maxValue"] = warm.result.maxValue;
}
BENCHMARK(BM_DetectFrame)->Unit(benchmark::kMillisecond);

void BM_WienerResidual(benchmark::State& state)
{
    Warm warm;
    const std::vector<float> roi(warm.residual.buffers[0].data(),
                                 warm.residual.buffers[0].data() + warm.residual.buffers[0].length());
    std::vector<float> out(roi.size());
    quor::IppWienerFilter filter;
    for (auto _ : state) {
        filter.filter(roi.data(), out.data(), warm.residual.size);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WienerResidual)->Unit(benchmark::kMillisecond);

void BM_PhaseOnly(benchmark::State& state)
{
    Warm warm;
    std::vector<float> out(static_cast<size_t>(warm.residual.buffers[0].length()));
    quor::IppSpomfFilter filter;
    for (auto _ : state) {
        filter.filter(warm.residual.buffers[0].data(), out.data(), warm.residual.size);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PhaseOnly)->Unit(benchmark::kMillisecond);

void BM_FoldAndCorrelate(benchmark::State& state)
{
    Warm warm;
    for (auto _ : state) {
        warm.pattern.correlation(warm.residual.buffers[1].data(), warm.residual.size, warm.result);
        benchmark::DoNotOptimize(warm.result.maxValue);
    }
}
BENCHMARK(BM_FoldAndCorrelate)->Unit(benchmark::kMillisecond);

// The phase-only step on the 720 x 720 region without its unit-phase pass:
// the packed forward and inverse transform (row transforms and blocked
// column transforms), against the half-spectrum transform pair.
void BM_PackedTransformPair(benchmark::State& state)
{
    const quor::Size size{720, 720};
    std::vector<float> image(static_cast<size_t>(size.width) * static_cast<size_t>(size.height), 1.0f);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<float>((i * 7919) % 251);
    }
    std::vector<float> out(image.size());
    const bool packed = state.range(0) != 0;
    const auto plan = quor::FourierPlan::create(
        size, packed ? quor::FourierPlan::Layout::Packed : quor::FourierPlan::Layout::HalfSpectrum);
    quor::AlignedComplex spectrum(quor::AlignedAllocateComplex(plan->spectrumLength()));
    for (auto _ : state) {
        if (packed) {
            plan->forwardPacked(image.data(), spectrum.get());
            plan->inversePacked(spectrum.get(), out.data());
        } else {
            plan->forward(image.data(), spectrum.get());
            plan->inverse(spectrum.get(), out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(packed ? "packed" : "half spectrum");
}
BENCHMARK(BM_PackedTransformPair)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The session key of the scoring benchmarks.
quor::SessionSequence::Key BenchKey()
{
    quor::SessionSequence::Key key{};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(17 * i + 3);
    }
    return key;
}

// The evidence of `segments` readings of a session that is no candidate
// ("outsider", its bits from segment 1000 on), reading k of strength(k).
template <class Sequence, class Strength>
std::vector<quor::SegmentEvidence> OutsiderEvidence(const Sequence& sequence, uint64_t segments,
                                                    const Strength& strength)
{
    std::vector<quor::SegmentEvidence> evidence;
    for (uint64_t k = 0; k < segments; ++k) {
        const double weight = strength(k);
        evidence.push_back({k, sequence.bit("outsider", k + 1000) != 0 ? weight : -weight});
    }
    return evidence;
}

// Readings of nearly even strength, 36 to 40.
double EvenStrength(uint64_t k)
{
    return 40.0 * (0.9 + 0.1 * static_cast<double>(k % 3) / 2.0);
}

// The scoring benchmarks' loop: the plain score (mode 0), the packed one
// (1), or only the first `blocks` blocks of each candidate's bits (2).
template <class Sequence>
void TimeScoring(benchmark::State& state, int mode, const quor::Identification& identification,
                 const Sequence& sequence, const std::vector<quor::SegmentEvidence>& evidence,
                 const quor::CandidateSet& candidates, const quor::Placements& placements, uint64_t blocks)
{
    for (auto _ : state) {
        if (mode == 0) {
            benchmark::DoNotOptimize(identification.identify(evidence, candidates, placements));
        } else if (mode == 1) {
            benchmark::DoNotOptimize(identification.identifyPacked(evidence, candidates, placements));
        } else {
            for (uint64_t c = 0; c < candidates.size(); ++c) {
                const std::string id = candidates.id(c);
                for (uint64_t b = 0; b < blocks; ++b) {
                    benchmark::DoNotOptimize(sequence.block(id, b));
                }
            }
        }
    }
}

// 100 candidates, each scored at 5,664 segment offsets (a four-minute copy,
// 96 segments, within four hours at 24 fps), on one thread: the plain
// score (0), the packed one (1), and the 23 HMAC blocks a candidate's bits
// take (2), what the packed score costs at least. Items are candidate
// offsets.
void BM_OffsetScoring(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const quor::SessionSequence::Key key = BenchKey();
    const quor::SessionSequence sequence(key);
    const std::vector<quor::SegmentEvidence> evidence = OutsiderEvidence(sequence, 96, EvenStrength);
    quor::IdentificationSettings settings;
    settings.threads = 1;
    const quor::Identification identification(sequence, settings);
    const quor::CandidateSet candidates = quor::CandidateSet::fromRange(0, 99);
    const quor::Placements placements{5664, 1};
    TimeScoring(state, mode, identification, sequence, evidence, candidates, placements, 23);
    state.SetItemsProcessed(state.iterations() * 100 * 5664);
    state.SetLabel(mode == 0 ? "plain" : mode == 1 ? "packed" : "HMAC blocks only");
}
BENCHMARK(BM_OffsetScoring)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same search over the weak readings of a copy the reader could not
// align (151 segments, low bitrate, every segment undecided: weights of 0.1
// to 16, their signs another session's bits) at 7,050 segment offsets, 100
// candidates on one thread: plain (0) against packed (1). With weights this
// uneven one disagreement count's bound lets about half of the offsets
// through; the counts by weight class and the byte sums screen them.
// Items are candidate offsets.
void BM_OffsetScoringWeak(benchmark::State& state)
{
    const bool packed = state.range(0) != 0;
    const quor::SessionSequence sequence(BenchKey());
    const std::vector<quor::SegmentEvidence> evidence = OutsiderEvidence(sequence, 151, [](uint64_t k) {
        return 0.1 + 16.0 * static_cast<double>((k * 37) % 151) / 150.0 *
                         static_cast<double>((k * 11) % 151) / 150.0;
    });
    quor::IdentificationSettings settings;
    settings.threads = 1;
    settings.top = 5;
    const quor::Identification identification(sequence, settings);
    const quor::CandidateSet candidates = quor::CandidateSet::fromRange(0, 99);
    const quor::Placements placements{7050, 1};
    for (auto _ : state) {
        benchmark::DoNotOptimize(packed ? identification.identifyPacked(evidence, candidates, placements)
                                        : identification.identify(evidence, candidates, placements));
    }
    state.SetItemsProcessed(state.iterations() * 100 * 7050);
    state.SetLabel(packed ? "packed" : "plain");
}
BENCHMARK(BM_OffsetScoringWeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The biased code's placement search (c = 4): 1000 candidates, each scored
// at 5,664 segment offsets of a four-minute copy (96 segments) of another
// session, on one thread: the plain score (0), the packed one (1), and the
// 366 HMAC digests a candidate's bits over the film take (2). Each call
// also makes every placement's tail and threshold, once for all
// candidates. Items are candidate offsets.
void BM_OffsetScoringBiased(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const quor::SessionSequence::Key key = BenchKey();
    const quor::BiasedSessionSequence sequence(key, 4);
    const std::vector<quor::SegmentEvidence> evidence = OutsiderEvidence(sequence, 96, EvenStrength);
    quor::IdentificationSettings settings;
    settings.threads = 1;
    const quor::Identification identification(sequence, settings);
    constexpr uint64_t kCandidates = 1000;
    const quor::CandidateSet candidates = quor::CandidateSet::fromRange(0, kCandidates - 1);
    const quor::Placements placements{5664, 1};
    const uint64_t blocks = (95 + 5663) / quor::BiasedSessionSequence::kSegmentsPerBlock + 1;
    TimeScoring(state, mode, identification, sequence, evidence, candidates, placements, blocks);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCandidates * 5664));
    state.SetLabel(mode == 0 ? "plain" : mode == 1 ? "packed" : "HMAC digests only");
}
BENCHMARK(BM_OffsetScoringBiased)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
