// Cost of marking one frame on a warm embedder: every frame is marked and
// every pattern's cache is already built for the frame size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "markwel/markwel.h"

namespace {

// Textured luma: a smooth gradient with fine pseudo-random detail, so that
// the weighting sees both flat and busy areas.
std::vector<uint8_t> Textured(int width, int height)
{
    std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
    uint32_t state = 2463534242u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int base = 40 + (x * 120) / width + (y * 60) / height;
            const int detail = ((x / 64 + y / 64) & 1) != 0 ? static_cast<int>(state % 48) - 24 : 0;
            plane[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(base + detail);
        }
    }
    return plane;
}

void BM_EmbedWarm(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    quor::Configuration* conf = quor::Configuration::getInstance();
    const quor::FrameCountBaseConf saved = conf->frameCountBaseConf;
    // No lead-in and one frame per entry: every frame is marked, and the
    // warm-up below visits all three patterns.
    conf->frameCountBaseConf = {0, 1};
    quor::IEmbedder* embedder = quor::CreateEmbedderImplement(quor::MarkSymbol0);
    if (embedder->init() != 0) {
        state.SkipWithError("init failed");
        quor::DestroyEmbedderImplement(embedder);
        return;
    }
    const std::vector<uint8_t> source = Textured(width, height);
    std::vector<uint8_t> plane = source;
    quor::EmbedFrame frame{plane.data(), width, height, 0, false};
    for (int i = 0; i < 65; ++i) {
        embedder->embed(&frame);
    }
    for (auto _ : state) {
        state.PauseTiming();
        plane = source;
        state.ResumeTiming();
        benchmark::DoNotOptimize(embedder->embed(&frame));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    quor::DestroyEmbedderImplement(embedder);
    conf->frameCountBaseConf = saved;
}

BENCHMARK(BM_EmbedWarm)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// The same frame at 10 bits (the 8-bit picture times 4, video range) through
// the high-bit-depth entry: its cost against BM_EmbedWarm of the same size is
// the figure to watch (goal: at most 1.5 times the 8-bit one at 2160p).
void BM_EmbedWarm10Bit(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    quor::Configuration* conf = quor::Configuration::getInstance();
    const quor::FrameCountBaseConf saved = conf->frameCountBaseConf;
    conf->frameCountBaseConf = {0, 1};
    quor::IEmbedder* embedder = quor::CreateEmbedderImplement(quor::MarkSymbol0);
    if (embedder->init() != 0) {
        state.SkipWithError("init failed");
        quor::DestroyEmbedderImplement(embedder);
        return;
    }
    const std::vector<uint8_t> narrow = Textured(width, height);
    std::vector<uint16_t> source(narrow.size());
    for (size_t i = 0; i < narrow.size(); ++i) {
        source[i] = static_cast<uint16_t>(narrow[i] << 2);
    }
    std::vector<uint16_t> plane = source;
    quor::EmbedFrame16 frame{plane.data(), width, height, 10, true, 0, false};
    for (int i = 0; i < 65; ++i) {
        quor::EmbedHighBitDepthFrame(embedder, &frame);
    }
    for (auto _ : state) {
        state.PauseTiming();
        plane = source;
        state.ResumeTiming();
        benchmark::DoNotOptimize(quor::EmbedHighBitDepthFrame(embedder, &frame));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    quor::DestroyEmbedderImplement(embedder);
    conf->frameCountBaseConf = saved;
}

BENCHMARK(BM_EmbedWarm10Bit)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
