// Cost of the perceptual weighting on textured regions: the weight map
// alone (IppNVF::calc) and the whole weighted addition (addNoise), each
// beside its plain step-by-step reference, so that one run compares the two
// on the same machine state.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "markwel/IppImageOp.h"
#include "markwel/IppNVF.h"
#include "primitives/VectorOps.h"

namespace {

// Luma-like content: gradients plus grain whose strength varies over the
// region, so that the texture measure is neither 0 nor saturated.
std::vector<float> Textured(int width, int height)
{
    std::mt19937 generator(17);
    std::normal_distribution<float> grain(0.0f, 1.0f);
    std::vector<float> image(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(width);
            const float v = static_cast<float>(y) / static_cast<float>(height);
            const float value =
                70.0f + 80.0f * u + 30.0f * std::sin(7.0f * v) + (1.0f + 25.0f * u * v) * grain(generator);
            image[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                std::round(std::fmin(std::fmax(value, 0.0f), 255.0f));
        }
    }
    return image;
}

void BM_NvfCalc(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const quor::Size size{side, side};
    const std::vector<float> image = Textured(side, side);
    std::vector<float> weight(image.size());
    quor::IppNVF nvf;
    for (auto _ : state) {
        nvf.calc(image.data(), weight.data(), size, 150.0f, 3.0f, 0.4f);
        benchmark::DoNotOptimize(weight.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_NvfCalc)->Arg(720)->Arg(1440)->Unit(benchmark::kMillisecond);

void BM_NvfCalcReference(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const quor::Size size{side, side};
    const std::vector<float> image = Textured(side, side);
    std::vector<float> weight(image.size());
    quor::IppNVF nvf;
    for (auto _ : state) {
        nvf.calcReference(image.data(), weight.data(), size, 150.0f, 3.0f, 0.4f);
        benchmark::DoNotOptimize(weight.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_NvfCalcReference)->Arg(720)->Arg(1440)->Unit(benchmark::kMillisecond);

void BM_AddNoise(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const quor::Size size{side, side};
    std::vector<float> image = Textured(side, side);
    std::mt19937 generator(5);
    std::normal_distribution<float> draw(0.0f, 1.0f);
    std::vector<float> pattern(image.size());
    for (float& p : pattern) {
        p = draw(generator) * 1e-3f;  // small, so that the image barely drifts over the iterations
    }
    quor::IppImageOp op;
    for (auto _ : state) {
        op.addNoise(image.data(), pattern.data(), size);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_AddNoise)->Arg(720)->Arg(1440)->Unit(benchmark::kMillisecond);

// addNoise as separate whole-array steps: the reference weight map into a
// full-size buffer, x pattern, + image.
void BM_AddNoiseReference(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const quor::Size size{side, side};
    std::vector<float> image = Textured(side, side);
    std::mt19937 generator(5);
    std::normal_distribution<float> draw(0.0f, 1.0f);
    std::vector<float> pattern(image.size());
    for (float& p : pattern) {
        p = draw(generator) * 1e-3f;
    }
    std::vector<float> weight(image.size());
    quor::IppNVF nvf;
    const int n = side * side;
    for (auto _ : state) {
        nvf.calcReference(image.data(), weight.data(), size, 150.0f, 3.0f, 0.4f);
        quor::prim::mulInPlace(pattern.data(), weight.data(), n);
        quor::prim::addInPlace(weight.data(), image.data(), n);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_AddNoiseReference)->Arg(720)->Arg(1440)->Unit(benchmark::kMillisecond);

}  // namespace
