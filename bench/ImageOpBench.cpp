// Per-operation costs of the image-operation engine at the sizes of the
// per-frame path, each beside a memcpy of the same bytes as its yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "markwel/CIppResize.h"
#include "markwel/IppImageOp.h"
#include "markwel/IppLocalVarianceFilter.h"

namespace quor {
namespace {

// Times single image operations on square regions. Each benchmark fills its input with a
// repeatable pattern, allocates its output and creates its operation object first, so that the
// loop over the state times little more than the call itself. Arguments are side lengths, except
// for the memory copy, which takes a byte count. The memory clobber after each call makes the
// compiler treat the written results as needed, so the work cannot be dropped.
std::vector<float> floats(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Neighbours differ widely but repeatably: the first values are 0.25, 138.25 and 25.25.
        // The range ends at 250.25, so a conversion to bytes meets fractions but nothing outside 0
        // to 255.
        v[i] = static_cast<float>((i * 7919) % 251) + 0.25f;
    }
    return v;
}

std::vector<uint8_t> bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps the low eight bits, so element 9 is 279 - 256 = 23. The pattern repeats
        // after 256 elements.
        v[i] = static_cast<uint8_t>(i * 31);
    }
    return v;
}

size_t pixels(int side)
{
    // Widened before multiplying, so the product is not computed in int.
    return static_cast<size_t>(side) * static_cast<size_t>(side);
}

// The yardstick: one memcpy of `range(0)` bytes.
void BM_Memcpy(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    // Filling both buffers here touches their pages before the timing starts.
    std::vector<uint8_t> src(n, 1);
    std::vector<uint8_t> dst(n, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Counts each copied byte once, although it is both read and written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
// Window bytes (720^2, 1440^2), float images (360^2, 720^2, 1440^2).
BENCHMARK(BM_Memcpy)
    ->Arg(720 * 720)
    ->Arg(1440 * 1440)
    ->Arg(360 * 360 * 4)
    ->Arg(720 * 720 * 4)
    ->Arg(1440 * 1440 * 4);

// Region of `side` x `side` in a frame twice its width and 1.5 times its
// height (1440 x 1080 for 720, 2880 x 2160 for 1440).
void BM_GetWindow(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const Size frame{side * 2, side * 3 / 2};
    auto image = bytes(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height));
    std::vector<uint8_t> out(pixels(side));
    IppImageOp op;
    // Centred in the frame: for side 720 the frame is 1440 x 1080, and the window leaves 360
    // columns on either side and 180 rows above and below.
    const Rectangle window{side / 2, side / 4, side, side};
    for (auto _ : state) {
        op.getWindow(image.data(), frame, window, out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetWindow)->Arg(720)->Arg(1440);

void BM_SetWindow(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const Size frame{side * 2, side * 3 / 2};
    auto image = bytes(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height));
    const auto in = bytes(pixels(side));
    IppImageOp op;
    const Rectangle window{side / 2, side / 4, side, side};
    for (auto _ : state) {
        // Writes the same bytes to the same place in every pass, so the passes do equal work.
        op.setWindow(image.data(), frame, window, in.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SetWindow)->Arg(720)->Arg(1440);

void BM_ByteToFloat(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto src = bytes(pixels(side));
    std::vector<float> dst(pixels(side));
    IppImageOp op;
    for (auto _ : state) {
        op.byteToFloat(src.data(), dst.data(), static_cast<int>(pixels(side)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ByteToFloat)->Arg(720)->Arg(1440);

void BM_FloatToByte(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto src = floats(pixels(side));
    std::vector<uint8_t> dst(pixels(side));
    IppImageOp op;
    for (auto _ : state) {
        op.floatToByte(src.data(), dst.data(), static_cast<int>(pixels(side)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloatToByte)->Arg(720)->Arg(1440);

// The weighting's bilinear resizes with a kept engine (as the noise
// visibility function holds one): `range(0)` -> `range(1)`.
void BM_LinearResizeKeptEngine(benchmark::State& state)
{
    const int from = static_cast<int>(state.range(0));
    const int to = static_cast<int>(state.range(1));
    const auto src = floats(pixels(from));
    std::vector<float> dst(pixels(to));
    // Made once outside the loop, so the cost of constructing it is not timed.
    CIppResize engine(ippLinear);
    for (auto _ : state) {
        engine.ResizeImage(dst.data(), {to, to}, to, src.data(), {from, from}, from);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LinearResizeKeptEngine)
    ->Args({720, 360})
    ->Args({1440, 720})
    ->Args({360, 720})
    ->Args({720, 1440});

// The interface's resize, engine and weights built in every call.
void BM_Resize(benchmark::State& state)
{
    const int from = static_cast<int>(state.range(0));
    const int to = static_cast<int>(state.range(1));
    // Benchmark arguments are plain integers, so the interpolation type travels as one and is cast
    // back here.
    const auto type = static_cast<InterpolationType>(state.range(2));
    const auto src = floats(pixels(from));
    std::vector<float> dst(pixels(to));
    IppImageOp op;
    for (auto _ : state) {
        op.resize(src.data(), {from, from}, dst.data(), {to, to}, type);
        benchmark::ClobberMemory();
    }
}
// The two linear cases use the same sizes as two cases of BM_LinearResizeKeptEngine, so the
// difference between them shows what building the engine in every call costs.
BENCHMARK(BM_Resize)
    ->Args({1440, 720, InterpolationSuper})
    ->Args({1440, 1440, InterpolationCubic})
    ->Args({1440, 720, InterpolationLinear})
    ->Args({720, 1440, InterpolationLinear});

void BM_LocalVariance(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto src = floats(pixels(side));
    std::vector<float> dst(pixels(side));
    IppLocalVarianceFilter filter;
    for (auto _ : state) {
        // Input and output are separate buffers, so every pass filters the same unchanged data.
        filter.filter(src.data(), dst.data(), {side, side});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LocalVariance)->Arg(360)->Arg(720);

void BM_LowPassInPlace(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    // Not const, as the filter overwrites it: each pass works on the output of the one before.
    // Restoring the data inside the loop would add a copy to the measured time.
    auto data = floats(pixels(side));
    IppImageOp op;
    op.lowPassFilter(data.data(), {side, side});  // reports the kernel change once
    for (auto _ : state) {
        op.lowPassFilter(data.data(), {side, side});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LowPassInPlace)->Arg(360);

}  // namespace
}  // namespace quor
