// The reader's geometry search: a grid of element sizes, each scored by the
// peak of the correlation surfaces summed over the search units.
#include "detect/internal/GeometrySearch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "internal/Threads.h"

namespace quor::reader {

double ScoreHypothesis(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                       Placement& place, std::vector<float>& fold, std::vector<float>& surfaces,
                       std::vector<double>& acc)
{
    std::vector<float> rows;
    const Warp warp = MakeWarp(layout, {place.elementX, place.elementY, 0.0, 0.0});
    fold.resize(kFoldLength);
    surfaces.resize(static_cast<size_t>(kPatterns) * kFoldLength);
    acc.assign(kFoldLength, 0.0);
    for (const float* unit : units) {
        WarpFold(unit, layout.gridW, layout.gridH, warp.x, warp.y, fold.data(), rows);
        corr.surfaces(fold.data(), surfaces.data());
        for (int p = 0; p < kPatterns; ++p) {
            const float* s = surfaces.data() + static_cast<ptrdiff_t>(p) * kFoldLength;
            double mean = 0.0;
            for (int i = 0; i < kFoldLength; ++i) {
                mean += s[i];
            }
            mean /= kFoldLength;
            double var = 0.0;
            for (int i = 0; i < kFoldLength; ++i) {
                var += (s[i] - mean) * (s[i] - mean);
            }
            const double sd = std::sqrt(var / kFoldLength);
            if (!(sd > 0.0)) {
                continue;
            }
            for (int i = 0; i < kFoldLength; ++i) {
                const double z = (s[i] - mean) / sd;
                if (z > 0.0) {
                    acc[static_cast<size_t>(i)] += z * z;
                }
            }
        }
    }
    double mean = 0.0;
    size_t peak = 0;
    for (size_t i = 0; i < acc.size(); ++i) {
        mean += acc[i];
        if (acc[i] > acc[peak]) {
            peak = i;
        }
    }
    mean /= kFoldLength;
    double var = 0.0;
    for (const double v : acc) {
        var += (v - mean) * (v - mean);
    }
    const double sd = std::sqrt(var / kFoldLength);
    const int py = static_cast<int>(peak) / kPeriod;
    const int px = static_cast<int>(peak) % kPeriod;
    const auto at = [&acc](int y, int x) {
        return acc[static_cast<size_t>(((y + kPeriod) % kPeriod) * kPeriod + (x + kPeriod) % kPeriod)];
    };
    const auto vertex = [](double l, double c, double r) {
        const double d = l - 2.0 * c + r;
        return d < 0.0 ? std::clamp(0.5 * (l - r) / d, -0.5, 0.5) : 0.0;
    };
    double sx = px + vertex(at(py, px - 1), at(py, px), at(py, px + 1));
    double sy = py + vertex(at(py - 1, px), at(py, px), at(py + 1, px));
    if (sx > kPeriod / 2.0) {
        sx -= kPeriod;
    }
    if (sy > kPeriod / 2.0) {
        sy -= kPeriod;
    }
    place.dx = sx * place.elementX / kElement;
    place.dy = sy * place.elementY / kElement;
    return sd > 0.0 ? (acc[peak] - mean) / sd : 0.0;
}

double SearchPlacement(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                       int threads, Placement& best)
{
    // Hypotheses: element width = scale x its nominal share of the width;
    // element height either the same scale of its nominal share of the
    // height, or square (a picture cut to another aspect ratio).
    std::vector<Placement> hypotheses;
    for (double s = kMinScale; s <= kMaxScale + 1e-9; s *= kScaleStep) {
        const double ex = s * kElementOfWidth * layout.width;
        const double eyNominal = s * kElementOfHeight * layout.height;
        hypotheses.push_back({ex, eyNominal, 0.0, 0.0});
        if (std::fabs(ex / eyNominal - 1.0) > 0.01) {
            hypotheses.push_back({ex, ex, 0.0, 0.0});
        }
    }
    std::vector<double> scores(hypotheses.size(), 0.0);
    std::atomic<size_t> next{0};
    RunOnThreads(threads, [&](int) {
        std::unique_ptr<SurfaceCorrelator> corr = SurfaceCorrelator::make(refs);
        if (!corr) {
            return;
        }
        std::vector<float> fold;
        std::vector<float> surfaces;
        std::vector<double> acc;
        for (size_t h = next++; h < hypotheses.size(); h = next++) {
            scores[h] = ScoreHypothesis(layout, units, *corr, hypotheses[h], fold, surfaces, acc);
        }
    });
    size_t top = 0;
    for (size_t h = 1; h < hypotheses.size(); ++h) {
        if (scores[h] > scores[top]) {
            top = h;
        }
    }
    best = hypotheses[top];
    return scores[top];
}

GeometryFit FitGeometry(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                        int threads)
{
    GeometryFit fit;
    fit.place = NominalPlacement(layout);
    double score = 0.0;
    if (!units.empty()) {
        score = SearchPlacement(layout, units, refs, threads, fit.place);
        if (score < kGeometryMinScore) {
            // Too weak to trust: the nominal placement. Not the best shift
            // found: on no mark, that would be the noise's own maximum and
            // bias every later reading.
            fit.place = NominalPlacement(layout);
        }
    }
    Geometry& g = fit.geometry;
    g.found = score >= kGeometryMinScore;
    g.score = score;
    g.scale = fit.place.elementX / (kElementOfWidth * layout.width);
    g.scaleY = fit.place.elementY / (kElementOfHeight * layout.height);
    g.dx = fit.place.dx;
    g.dy = fit.place.dy;
    return fit;
}

}  // namespace quor::reader
