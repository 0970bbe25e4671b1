// Cost of the mark reader: a 1080p frame through the reader (region box
// averaged, denoised, whitened, warped, folded and correlated with the three
// patterns) on 1 and 4 worker threads; a turned copy's warp of one frame,
// bilinear and cubic; the geometry search once over its 600 frames; and the
// alignment plus per-segment decisions of an hour of evidence, per segment.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "detect/internal/GeometrySearch.h"
#include "detect/internal/ReaderLayout.h"
#include "detect/internal/ReaderSchedule.h"
#include "markwel/MarkReader.h"
#include "markwel/markwel.h"

namespace {

struct Picture {
    int width;
    int height;
    std::vector<uint8_t> luma;
};

Picture TexturedLuma(int width, int height)
{
    std::mt19937 generator(23);
    std::normal_distribution<float> grain(0.0f, 1.0f);
    Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(width);
            const float v = static_cast<float>(y) / static_cast<float>(height);
            const float value =
                70.0f + 80.0f * u + 30.0f * std::sin(7.0f * v) + (1.0f + 25.0f * u * v) * grain(generator);
            p.luma[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<uint8_t>(std::lround(std::fmin(std::fmax(value, 0.0f), 255.0f)));
        }
    }
    return p;
}

// Frames per second through the reader once the geometry is fixed (no
// geometry frames: the nominal placement from the first frame on). The
// caller's thread copies the region while the workers process.
void BM_ReaderFrame(benchmark::State& state)
{
    const Picture picture = TexturedLuma(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    quor::ReaderSettings settings;
    settings.threads = static_cast<int>(state.range(2));
    settings.geometryFrames = 0;
    settings.offsetKnown = true;
    quor::MarkReader reader(settings);
    if (!reader.init()) {
        state.SkipWithError("init failed");
        return;
    }
    double pts = 0.0;
    for (auto _ : state) {
        reader.addFrame(picture.luma.data(), picture.width, picture.height, picture.width, pts);
        pts += 1.0 / 30.0;
    }
    benchmark::DoNotOptimize(reader.finish());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderFrame)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Args({1280, 720, 1})
    ->Args({640, 360, 1})
    ->ArgNames({"w", "h", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The geometry search alone: 600 1080p frames are fed untimed, finish()
// (geometry search over 100 groups, then alignment) is timed.
void BM_ReaderGeometry(benchmark::State& state)
{
    const Picture picture = TexturedLuma(1920, 1080);
    for (auto _ : state) {
        state.PauseTiming();
        quor::ReaderSettings settings;
        settings.threads = static_cast<int>(state.range(0));
        settings.offsetKnown = true;
        quor::MarkReader reader(settings);
        reader.init();
        for (int i = 0; i < settings.geometryFrames; ++i) {
            reader.addFrame(picture.luma.data(), picture.width, picture.height, picture.width, i / 30.0);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader.finish());
    }
}
BENCHMARK(BM_ReaderGeometry)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The references of three random base patterns of the reader's size,
// drawn from `generator` (which goes on drawing the benchmark's residuals).
std::unique_ptr<quor::reader::References> RandomReferences(std::mt19937& generator)
{
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> bases(quor::reader::kPatterns, std::vector<float>(1440 * 1440));
    const float* base[quor::reader::kPatterns] = {};
    for (int p = 0; p < quor::reader::kPatterns; ++p) {
        for (float& v : bases[static_cast<size_t>(p)]) {
            v = noise(generator);
        }
        base[p] = bases[static_cast<size_t>(p)].data();
    }
    return quor::reader::References::make(base, 1440);
}

// The wide search's coarse step alone (every hypothesis of rotation,
// uneven and small or large scale over one summed residual, no refinement)
// on the search grid of any copy 640 wide or more, on one thread: the part
// of the geometry step that grows with the hypotheses.
void BM_ReaderCoarseSearch(benchmark::State& state)
{
    std::mt19937 generator(29);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const std::unique_ptr<quor::reader::References> refs = RandomReferences(generator);
    quor::reader::Layout layout;
    if (!refs || !quor::reader::MakeSearchLayout(1920, 1080, layout)) {
        state.SkipWithError("no references or layout");
        return;
    }
    std::vector<float> total(static_cast<size_t>(layout.gridW) * static_cast<size_t>(layout.gridH));
    for (float& v : total) {
        v = noise(generator);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(quor::reader::CoarseSearch(layout, total.data(), *refs, 1, 3));
    }
}
BENCHMARK(BM_ReaderCoarseSearch)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A turned copy's per-frame warp of one residual onto the fold, on the grid
// of a 1080p copy turned 2 degrees: the bilinear table (range 0: what the
// search scores hypotheses with) and the cubic one (range 1: what frames
// are read with). The rest of a frame's work does not depend on the turn.
void BM_ReaderTurnedFold(benchmark::State& state)
{
    quor::reader::Layout layout;
    if (!quor::reader::MakeSearchLayout(1920, 1080, layout)) {
        state.SkipWithError("no layout");
        return;
    }
    quor::reader::Placement place = quor::reader::NominalPlacement(layout);
    place.rotation = 2.0 * 3.14159265358979323846 / 180.0;
    const quor::reader::AffineMap map = quor::reader::MakeAffineMap(layout, place);
    std::mt19937 generator(31);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> residual(static_cast<size_t>(layout.gridW) * static_cast<size_t>(layout.gridH));
    for (float& v : residual) {
        v = noise(generator);
    }
    std::vector<float> fold(quor::reader::kFoldLength);
    const quor::reader::WarpTable bilinear(map, layout.gridW, layout.gridH);
    const quor::reader::CubicWarpTable cubic(map, layout.gridW, layout.gridH);
    const bool useCubic = state.range(0) != 0;
    for (auto _ : state) {
        if (useCubic) {
            cubic.fold(residual.data(), fold.data());
        } else {
            bilinear.fold(residual.data(), fold.data());
        }
        benchmark::DoNotOptimize(fold.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderTurnedFold)->Arg(0)->Arg(1)->ArgName("cubic")->Unit(benchmark::kMicrosecond);

// The second look at a 640x360 copy whose first window showed no geometry
// (the shrunk family on the fine grid: 25 units of random residual, the
// coarse search on their partial sums and the winners' refinement), on
// `threads` threads; the whitening of its frames is not included.
void BM_ReaderSmallSearch(benchmark::State& state)
{
    std::mt19937 generator(31);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const std::unique_ptr<quor::reader::References> refs = RandomReferences(generator);
    quor::reader::Layout search;
    quor::reader::Layout fine;
    if (!refs || !quor::reader::MakeSearchLayout(640, 360, search) ||
        !quor::reader::MakeFineLayout(640, 360, search, fine)) {
        state.SkipWithError("no references or layout");
        return;
    }
    std::vector<std::vector<float>> units(25,
                                          std::vector<float>(static_cast<size_t>(fine.gridW) * fine.gridH));
    std::vector<const float*> pointers;
    for (std::vector<float>& unit : units) {
        for (float& v : unit) {
            v = noise(generator);
        }
        pointers.push_back(unit.data());
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            quor::reader::FitSmallGeometry(fine, pointers, *refs, static_cast<int>(state.range(0))));
    }
}
BENCHMARK(BM_ReaderSmallSearch)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One hour of per-frame evidence at 30 fps without a mark.
constexpr int kHourFrames = 30 * 3600;

std::vector<quor::reader::EvidenceRecord> HourOfEvidence()
{
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<quor::reader::EvidenceRecord> records(static_cast<size_t>(kHourFrames));
    for (int i = 0; i < kHourFrames; ++i) {
        quor::reader::EvidenceRecord& r = records[static_cast<size_t>(i)];
        r.time = r.start = r.end = i / 30.0;
        r.frames = 1;
        for (float& f : r.features) {
            f = noise(generator);
        }
    }
    return records;
}

// Alignment (rate and offset search) and the per-segment decisions on one
// hour of per-frame evidence at 30 fps; reported per segment.
void BM_ReaderSegments(benchmark::State& state)
{
    const int frames = kHourFrames;
    const std::vector<quor::reader::EvidenceRecord> records = HourOfEvidence();
    for (auto _ : state) {
        const quor::reader::Alignment a =
            quor::reader::FindAlignment(records, quor::reader::UsualFrameRates(), 30.0);
        quor::ReadResult result;
        quor::reader::ReadSegments(records, a.rate, a.offsetSeconds, 4.0, result);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * frames / 60);
}
BENCHMARK(BM_ReaderSegments)->UseRealTime()->Unit(benchmark::kMillisecond);

// The speed scan of the alignment (every speed within 14% of each usual
// rate) on the same hour of evidence, beside BM_ReaderSegments's search of
// the rates alone: what it adds to a read.
void BM_ReaderSpeedSearch(benchmark::State& state)
{
    const int frames = kHourFrames;
    const std::vector<quor::reader::EvidenceRecord> records = HourOfEvidence();
    for (auto _ : state) {
        const quor::reader::Alignment a =
            quor::reader::FindSpeedAlignment(records, quor::reader::UsualFrameRates(), 30.0, 0.14);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations() * frames / 60);
}
BENCHMARK(BM_ReaderSpeedSearch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
