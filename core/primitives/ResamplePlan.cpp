// Precomputed separable resampling of float images.
#include "primitives/ResamplePlan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace quor::prim {

namespace {

double cubicWeight(double t, double b, double c)
{
    const double x = std::fabs(t);
    if (x < 1.0) {
        return ((12.0 - 9.0 * b - 6.0 * c) * x * x * x + (-18.0 + 12.0 * b + 6.0 * c) * x * x + (6.0 - 2.0 * b)) /
               6.0;
    }
    if (x < 2.0) {
        return ((-b - 6.0 * c) * x * x * x + (6.0 * b + 30.0 * c) * x * x + (-12.0 * b - 48.0 * c) * x +
                (8.0 * b + 24.0 * c)) /
               6.0;
    }
    return 0.0;
}

double sinc(double u)
{
    if (u == 0.0) {
        return 1.0;
    }
    const double p = std::numbers::pi * u;
    return std::sin(p) / p;
}

double lanczosWeight(double t, int lobes)
{
    const double x = std::fabs(t);
    if (x >= lobes) {
        return 0.0;
    }
    return sinc(x) * sinc(x / lobes);
}

int clampIndex(long i, int length) { return static_cast<int>(std::clamp<long>(i, 0, length - 1)); }

}  // namespace

AxisTaps BuildAxisTaps(ResampleKind kind, int srcLength, int dstLength, double cubicB, double cubicC, int lobes)
{
    const double scale = static_cast<double>(srcLength) / dstLength;
    std::vector<std::vector<std::pair<long, double>>> perDst(static_cast<size_t>(dstLength));
    for (int d = 0; d < dstLength; ++d) {
        auto& taps = perDst[static_cast<size_t>(d)];
        const double xs = (d + 0.5) * scale - 0.5;
        switch (kind) {
        case ResampleKind::Nearest:
            taps.push_back({static_cast<long>(std::floor((d + 0.5) * scale)), 1.0});
            break;
        case ResampleKind::Linear: {
            const double x0 = std::floor(xs);
            const double f = xs - x0;
            taps.push_back({static_cast<long>(x0), 1.0 - f});
            taps.push_back({static_cast<long>(x0) + 1, f});
            break;
        }
        case ResampleKind::Cubic: {
            const double x0 = std::floor(xs);
            const double f = xs - x0;
            for (int k = -1; k <= 2; ++k) {
                taps.push_back({static_cast<long>(x0) + k, cubicWeight(f - k, cubicB, cubicC)});
            }
            break;
        }
        case ResampleKind::Lanczos: {
            const double x0 = std::floor(xs);
            const double f = xs - x0;
            double total = 0.0;
            for (int k = 1 - lobes; k <= lobes; ++k) {
                const double w = lanczosWeight(f - k, lobes);
                taps.push_back({static_cast<long>(x0) + k, w});
                total += w;
            }
            for (auto& tap : taps) {
                tap.second /= total;
            }
            break;
        }
        case ResampleKind::Super: {
            const double begin = d * scale;
            const double end = (d + 1) * scale;
            const long first = static_cast<long>(std::floor(begin));
            const long last = static_cast<long>(std::ceil(end)) - 1;
            for (long i = first; i <= last; ++i) {
                const double cover = std::min(end, static_cast<double>(i + 1)) - std::max(begin, static_cast<double>(i));
                if (cover > 0.0) {
                    taps.push_back({i, cover / scale});
                }
            }
            break;
        }
        }
    }

    size_t width = 0;
    for (const auto& taps : perDst) {
        width = std::max(width, taps.size());
    }
    // Pad to a common tap count with zero weights on the last index, then
    // drop columns that are zero everywhere (the fourth cubic tap at a
    // whole-pixel phase, for instance).
    for (auto& taps : perDst) {
        const long pad = taps.empty() ? 0 : taps.back().first;
        while (taps.size() < width) {
            taps.push_back({pad, 0.0});
        }
    }
    std::vector<bool> keep(width, false);
    for (const auto& taps : perDst) {
        for (size_t k = 0; k < width; ++k) {
            if (taps[k].second != 0.0) {
                keep[k] = true;
            }
        }
    }
    AxisTaps result;
    result.taps = static_cast<int>(std::count(keep.begin(), keep.end(), true));
    if (result.taps == 0) {
        result.taps = 1;
        keep[0] = true;
    }
    result.index.reserve(static_cast<size_t>(dstLength) * static_cast<size_t>(result.taps));
    result.weight.reserve(result.index.capacity());
    for (const auto& taps : perDst) {
        for (size_t k = 0; k < width; ++k) {
            if (keep[k]) {
                result.index.push_back(clampIndex(taps[k].first, srcLength));
                result.weight.push_back(static_cast<float>(taps[k].second));
            }
        }
    }
    return result;
}

ResamplePlan::ResamplePlan(ResampleKind kind, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                           double cubicB, double cubicC, int lobes)
    : m_kind(kind),
      m_srcWidth(srcWidth),
      m_srcHeight(srcHeight),
      m_dstWidth(dstWidth),
      m_dstHeight(dstHeight),
      m_x(BuildAxisTaps(kind, srcWidth, dstWidth, cubicB, cubicC, lobes)),
      m_y(BuildAxisTaps(kind, srcHeight, dstHeight, cubicB, cubicC, lobes)),
      m_row(static_cast<size_t>(srcWidth))
{
    if (m_x.taps == 2 && srcWidth >= 2) {
        // Turn every pair into neighbours (s, s + 1); a pair clamped onto one
        // edge pixel carries its whole weight on that pixel.
        m_pairTaps = true;
        m_pairStart.resize(static_cast<size_t>(dstWidth));
        m_pairWeight.resize(static_cast<size_t>(2 * dstWidth));
        for (int d = 0; d < dstWidth; ++d) {
            const size_t k = static_cast<size_t>(2 * d);
            const int a = m_x.index[k];
            const int b = m_x.index[k + 1];
            const float wa = m_x.weight[k];
            const float wb = m_x.weight[k + 1];
            if (b == a + 1) {
                m_pairStart[static_cast<size_t>(d)] = a;
                m_pairWeight[k] = wa;
                m_pairWeight[k + 1] = wb;
            } else if (a == b && a + 1 < srcWidth) {
                m_pairStart[static_cast<size_t>(d)] = a;
                m_pairWeight[k] = wa + wb;
                m_pairWeight[k + 1] = 0.0f;
            } else if (a == b) {
                m_pairStart[static_cast<size_t>(d)] = a - 1;
                m_pairWeight[k] = 0.0f;
                m_pairWeight[k + 1] = wa + wb;
            } else {
                m_pairTaps = false;
                break;
            }
        }
    }
}

void ResamplePlan::horizontal(const float* row, float* out) const
{
    const int taps = m_x.taps;
    const float* __restrict w = m_x.weight.data();
    if (m_pairTaps) {
        const int* __restrict start = m_pairStart.data();
        const float* __restrict pw = m_pairWeight.data();
        for (int d = 0; d < m_dstWidth; ++d) {
            const float* p = row + start[d];
            out[d] = pw[2 * d] * p[0] + pw[2 * d + 1] * p[1];
        }
        return;
    }
    const int* __restrict idx = m_x.index.data();
    if (taps == 1) {
        for (int d = 0; d < m_dstWidth; ++d) {
            out[d] = w[d] * row[idx[d]];
        }
        return;
    }
    for (int d = 0; d < m_dstWidth; ++d) {
        const size_t base = static_cast<size_t>(d) * static_cast<size_t>(taps);
        float acc = w[base] * row[idx[base]];
        for (int k = 1; k < taps; ++k) {
            acc += w[base + static_cast<size_t>(k)] * row[idx[base + static_cast<size_t>(k)]];
        }
        out[d] = acc;
    }
}

void ResamplePlan::run(const float* src, int srcStep, float* dst, int dstStep)
{
    const int taps = m_y.taps;
    float* __restrict tmp = m_row.data();
    const int width = m_srcWidth;
    for (int d = 0; d < m_dstHeight; ++d) {
        const size_t base = static_cast<size_t>(d) * static_cast<size_t>(taps);
        float* out = dst + static_cast<ptrdiff_t>(d) * dstStep;
        const float w0 = m_y.weight[base];
        const float* r0 = src + static_cast<ptrdiff_t>(m_y.index[base]) * srcStep;
        if (taps == 1 && w0 == 1.0f) {
            horizontal(r0, out);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            tmp[x] = w0 * r0[x];
        }
        for (int k = 1; k < taps; ++k) {
            const float wk = m_y.weight[base + static_cast<size_t>(k)];
            const float* __restrict rk = src + static_cast<ptrdiff_t>(m_y.index[base + static_cast<size_t>(k)]) * srcStep;
            for (int x = 0; x < width; ++x) {
                tmp[x] += wk * rk[x];
            }
        }
        horizontal(tmp, out);
    }
}

void ResampleReference(ResampleKind kind, const float* src, int srcWidth, int srcHeight, int srcStep, float* dst,
                       int dstWidth, int dstHeight, int dstStep, double cubicB, double cubicC, int lobes)
{
    const AxisTaps ax = BuildAxisTaps(kind, srcWidth, dstWidth, cubicB, cubicC, lobes);
    const AxisTaps ay = BuildAxisTaps(kind, srcHeight, dstHeight, cubicB, cubicC, lobes);
    for (int yd = 0; yd < dstHeight; ++yd) {
        for (int xd = 0; xd < dstWidth; ++xd) {
            double acc = 0.0;
            for (int j = 0; j < ay.taps; ++j) {
                const size_t jy = static_cast<size_t>(yd) * static_cast<size_t>(ay.taps) + static_cast<size_t>(j);
                for (int i = 0; i < ax.taps; ++i) {
                    const size_t ix =
                        static_cast<size_t>(xd) * static_cast<size_t>(ax.taps) + static_cast<size_t>(i);
                    acc += static_cast<double>(ay.weight[jy]) * static_cast<double>(ax.weight[ix]) *
                           src[static_cast<ptrdiff_t>(ay.index[jy]) * srcStep + ax.index[ix]];
                }
            }
            dst[static_cast<ptrdiff_t>(yd) * dstStep + xd] = static_cast<float>(acc);
        }
    }
}

}  // namespace quor::prim
