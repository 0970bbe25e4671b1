// The reader's geometry search: a centred grid of element sizes and a wide
// coarse search over rotation, both element sides and position, each coarse
// winner refined locally; every hypothesis is finally scored by the peak of
// the correlation surfaces summed over the search units.
#include "detect/internal/GeometrySearch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include <cstdio>
#include "internal/Threads.h"

namespace quor::reader {

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;
// Coarse steps: a hypothesis this far from the truth still leaves each
// period's correlation peak standing (a period's corners move by about
// half a working pixel).
constexpr double kCoarseRotationStep = 0.5;
constexpr double kCoarseScaleStep = 1.02;
constexpr double kCoarseAspectStep = 1.03;
// A wide candidate replaces the centred grid's best only when it scores
// this much higher: copies the centred grid reads keep its reading.
constexpr double kWideMargin = 1.1;
// Coarse winners refined.
constexpr size_t kWideCandidates = 3;
// The window lattice of the shrunk family's second look (PeriodScorer):
// on its one-period lattice the region of a marked half-size copy overlaps
// the nearest window by a third, and the true hypothesis drowns among the
// chance peaks of the rest of the frame.
constexpr int kSmallLatticeSteps = 2;
// Its scale step: the fine detail it reads falls to half its score 0.5%
// off the true scale (the region's edge a working pixel off).
constexpr double kSmallScaleStep = 1.005;
// The residuals it searches: the units summed in this many parts.
constexpr size_t kSmallParts = 3;
// A centred score from which the wide search is not run: such copies read
// all but perfectly at the centred grid's placement, and the wide search
// is most of the geometry step's cost.
constexpr double kCentredEnough = 60.0;

// A thread's correlator and the scratch its scoring reuses.
struct ScoringLane {
    std::unique_ptr<SurfaceCorrelator> corr;
    std::vector<float> fold;
    std::vector<float> surfaces;
    std::vector<double> acc;
};

// work(lane, i) for every i < count, shared out over `threads` threads, each
// with a lane of its own (a thread whose correlator cannot be made leaves
// its share to the others).
template <class Work>
void OnLanes(int threads, const References& refs, double highFrequencyWeight, size_t count, const Work& work)
{
    std::atomic<size_t> next{0};
    RunOnThreads(threads, [&](int) {
        ScoringLane lane{SurfaceCorrelator::make(refs, highFrequencyWeight), {}, {}, {}};
        if (!lane.corr) {
            return;
        }
        for (size_t i = next++; i < count; i = next++) {
            work(lane, i);
        }
    });
}

// The best `keep` of the scored candidates, best first, each kept only
// where near(it, k) holds for none kept before it.
template <class Near>
std::vector<Candidate> BestDistinct(std::vector<Candidate>& scored, size_t keep, const Near& near)
{
    std::sort(scored.begin(), scored.end(),
              [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    std::vector<Candidate> kept;
    for (const Candidate& c : scored) {
        if (kept.size() >= keep) {
            break;
        }
        bool distinct = true;
        for (const Candidate& k : kept) {
            distinct = distinct && !near(c, k);
        }
        if (distinct) {
            kept.push_back(c);
        }
    }
    return kept;
}

// The prominence of acc's peak; (sx, sy) its sub-pixel position, working
// pixels in the period's centred range.
double Prominence(const std::vector<double>& acc, double& sx, double& sy)
{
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
    sx = px + vertex(at(py, px - 1), at(py, px), at(py, px + 1));
    sy = py + vertex(at(py - 1, px), at(py, px), at(py + 1, px));
    if (sx > kPeriod / 2.0) {
        sx -= kPeriod;
    }
    if (sy > kPeriod / 2.0) {
        sy -= kPeriod;
    }
    return sd > 0.0 ? (acc[peak] - mean) / sd : 0.0;
}

// The prominence, as Prominence's, of acc's largest value within `reach`
// working pixels of shift 0 either way (its peak where the hypothesis put
// it).
double ProminenceAt(const std::vector<double>& acc, int reach)
{
    double mean = 0.0;
    for (const double v : acc) {
        mean += v;
    }
    mean /= kFoldLength;
    double var = 0.0;
    for (const double v : acc) {
        var += (v - mean) * (v - mean);
    }
    const double sd = std::sqrt(var / kFoldLength);
    double top = -1e300;
    for (int y = -reach; y <= reach; ++y) {
        for (int x = -reach; x <= reach; ++x) {
            top = std::max(
                top, acc[static_cast<size_t>(((y + kPeriod) % kPeriod) * kPeriod + (x + kPeriod) % kPeriod)]);
        }
    }
    return sd > 0.0 ? (top - mean) / sd : 0.0;
}

}  // namespace

double ScoreHypothesis(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                       Placement& place, std::vector<float>& fold, std::vector<float>& surfaces,
                       std::vector<double>& acc)
{
    std::vector<float> rows;
    fold.resize(kFoldLength);
    surfaces.resize(static_cast<size_t>(kPatterns) * kFoldLength);
    acc.assign(kFoldLength, 0.0);
    const bool general = place.general();
    const Warp warp = general ? Warp{} : MakeWarp(layout, place);
    const WarpTable table =
        general ? WarpTable(MakeAffineMap(layout, place), layout.gridW, layout.gridH) : WarpTable();
    for (const float* unit : units) {
        if (general) {
            table.fold(unit, fold.data());
        } else {
            WarpFold(unit, layout.gridW, layout.gridH, warp.x, warp.y, fold.data(), rows);
        }
        corr.surfaces(fold.data(), surfaces.data());
        AddPositiveZ(surfaces.data(), acc.data());
    }
    double sx = 0.0;
    double sy = 0.0;
    const double score = Prominence(acc, sx, sy);
    double ox = 0.0;
    double oy = 0.0;
    ModelOffset(place, sx, sy, ox, oy);
    place.dx += ox;
    place.dy += oy;
    return score;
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
    OnLanes(threads, refs, 0.0, hypotheses.size(), [&](ScoringLane& lane, size_t h) {
        scores[h] =
            ScoreHypothesis(layout, units, *lane.corr, hypotheses[h], lane.fold, lane.surfaces, lane.acc);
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

namespace {

// Whether two candidates are the same hypothesis to the coarse grid's
// resolution.
bool Near(const Placement& a, const Placement& b)
{
    return std::fabs(a.rotation - b.rotation) <= kCoarseRotationStep * kDegree * 1.01 &&
           std::fabs(std::log(a.elementX / b.elementX)) <= std::log(kCoarseScaleStep) * 1.01 &&
           std::fabs(std::log(a.elementY / b.elementY)) <= std::log(kCoarseScaleStep) * 1.01 &&
           std::fabs(a.dx - b.dx) < a.elementX && std::fabs(a.dy - b.dy) < a.elementY;
}

// One thread's work on one coarse hypothesis. The windows lie on a lattice
// of `steps` per tiling period each way (a window one period off holds the
// same part of the tiling; a finer lattice puts some window closer to the
// region, at steps^2 times the periods warped and windows scored). Each
// of the residuals `parts` is warped and correlated; a window's statistic
// sums over them, as ScoreHypothesis's over its units.
class PeriodScorer {
public:
    PeriodScorer(const Layout& layout, const std::vector<const float*>& parts, SurfaceCorrelator& corr,
                 int steps)
        : m_layout(layout), m_parts(parts), m_corr(corr), m_steps(steps)
    {
        m_fold.resize(kFoldLength);
        m_surfaces.resize(static_cast<size_t>(kPatterns) * kFoldLength);
        m_sum.resize(corr.spectrumLength());
    }

    // The best window of the hypothesis `place` (elements and rotation):
    // its score; place.dx, dy set to its centre.
    double score(Placement& place, bool centredOnly)
    {
        const double c = std::cos(place.rotation);
        const double s = std::sin(place.rotation);
        // The grid's corners in model coordinates (working pixels from the
        // frame's centre) bound the periods that can hold any of it.
        const double x0 = m_layout.startX - m_layout.width / 2.0;
        const double y0 = m_layout.startY - m_layout.height / 2.0;
        const double x1 = x0 + m_layout.gridW * m_layout.pitch;
        const double y1 = y0 + m_layout.gridH * m_layout.pitch;
        double aMin = 1e30, aMax = -1e30, bMin = 1e30, bMax = -1e30;
        for (const double x : {x0, x1}) {
            for (const double y : {y0, y1}) {
                const double a = (c * x + s * y) * kElement / place.elementX;
                const double b = (-s * x + c * y) * kElement / place.elementY;
                aMin = std::min(aMin, a);
                aMax = std::max(aMax, a);
                bMin = std::min(bMin, b);
                bMax = std::max(bMax, b);
            }
        }
        // Centred: the one window on the frame's centre.
        // Lattice points (bi, bj) at `unit` working pixels; a window's
        // periods are `m_steps` points apart.
        const int unit = kPeriod / m_steps;
        const int bi0 = centredOnly ? -m_steps : static_cast<int>(std::floor(aMin / unit));
        const int bi1 = centredOnly ? 0 : static_cast<int>(std::floor(aMax / unit));
        const int bj0 = centredOnly ? -m_steps : static_cast<int>(std::floor(bMin / unit));
        const int bj1 = centredOnly ? 0 : static_cast<int>(std::floor(bMax / unit));
        const int cols = bi1 - bi0 + 1;
        const int rows = bj1 - bj0 + 1;
        const size_t length = m_corr.spectrumLength();
        // The periods' spectra are kept for the last m_steps + 1 lattice
        // rows only (a window spans m_steps rows): row bj in slot
        // bj % held. A small scale's lattice over a large grid has some
        // thousand cells, each with a spectrum per part.
        const int held = std::min(rows, m_steps + 1);
        const size_t cells = static_cast<size_t>(cols) * static_cast<size_t>(held);
        const auto cell = [&](int bj, int bi) {
            return static_cast<size_t>(bj % held) * static_cast<size_t>(cols) + static_cast<size_t>(bi);
        };
        m_valid.assign(cells, 0);
        m_spectra.resize(m_parts.size() * cells * length);
        AffineMap map = MakeAffineMap(m_layout, place);
        map.side = kPeriod;
        double best = 0.0;
        double bestA = 0.0;
        double bestB = 0.0;
        for (int bj = 0; bj < rows; ++bj) {
            for (int bi = 0; bi < cols; ++bi) {
                const size_t k = cell(bj, bi);
                m_valid[k] = 0;
                map.a0 = static_cast<double>(bi + bi0) * unit;
                map.b0 = static_cast<double>(bj + bj0) * unit;
                // Periods whose centre lies off the grid hold little of it.
                double ox = 0.0;
                double oy = 0.0;
                ModelOffset(place, map.a0 + kPeriod / 2.0, map.b0 + kPeriod / 2.0, ox, oy);
                if (!centredOnly && (ox < x0 || ox > x1 || oy < y0 || oy > y1)) {
                    continue;
                }
                for (size_t part = 0; part < m_parts.size(); ++part) {
                    m_folder.fold(m_parts[part], m_layout.gridW, m_layout.gridH, map, m_fold.data());
                    m_corr.spectrum(m_fold.data(), m_spectra.data() + (part * cells + k) * length);
                }
                m_valid[k] = 1;
            }
            // The windows whose lower periods lie in this row.
            const int top = bj - m_steps;
            if (top < 0) {
                continue;
            }
            for (int bi = 0; bi + m_steps < cols; ++bi) {
                const size_t corners[4] = {cell(top, bi), cell(top, bi + m_steps), cell(bj, bi),
                                           cell(bj, bi + m_steps)};
                if (!m_valid[corners[0]] || !m_valid[corners[1]] || !m_valid[corners[2]] ||
                    !m_valid[corners[3]]) {
                    continue;
                }
                m_acc.assign(kFoldLength, 0.0);
                for (size_t part = 0; part < m_parts.size(); ++part) {
                    std::fill(m_sum.begin(), m_sum.end(), std::complex<float>(0.0f, 0.0f));
                    for (const size_t corner : corners) {
                        const std::complex<float>* sp = m_spectra.data() + (part * cells + corner) * length;
                        for (size_t i = 0; i < length; ++i) {
                            m_sum[i] += sp[i];
                        }
                    }
                    m_corr.surfacesOfSpectrum(m_sum.data(), m_surfaces.data());
                    AddPositiveZ(m_surfaces.data(), m_acc.data());
                }
                double sx = 0.0;
                double sy = 0.0;
                const double score = Prominence(m_acc, sx, sy);
                if (score > best) {
                    best = score;
                    // The window's centre is the corner its four periods share.
                    bestA = static_cast<double>(bi + bi0 + m_steps) * unit + sx;
                    bestB = static_cast<double>(top + bj0 + m_steps) * unit + sy;
                }
            }
        }
        ModelOffset(place, bestA, bestB, place.dx, place.dy);
        return best;
    }

private:
    const Layout& m_layout;
    const std::vector<const float*>& m_parts;
    SurfaceCorrelator& m_corr;
    int m_steps;
    AffineFolder m_folder;
    std::vector<float> m_fold;
    std::vector<float> m_surfaces;
    std::vector<double> m_acc;
    std::vector<std::complex<float>> m_spectra;
    std::vector<std::complex<float>> m_sum;
    std::vector<char> m_valid;
};

}  // namespace

std::vector<Candidate> CoarseSearch(const Layout& layout, const float* total, const References& refs,
                                    int threads, size_t keep, Families families, double highFrequencyWeight)
{
    return CoarseSearch(layout, std::vector<const float*>{total}, refs, threads, keep, families,
                        highFrequencyWeight);
}

std::vector<Candidate> CoarseSearch(const Layout& layout, const std::vector<const float*>& parts,
                                    const References& refs, int threads, size_t keep, Families families,
                                    double highFrequencyWeight)
{
    // Three families, so that the hypotheses stay few: turned copies
    // (rotation, the scales of the centred grid, nominal aspect, the region
    // about the frame's centre, where a turn about the centre leaves it);
    // unevenly scaled ones (no rotation, those scales, the vertical share
    // kMinAspect .. kMaxAspect of the horizontal one, about the centre,
    // where an off-centre crop that keeps half the region leaves most of
    // it); and shrunk or enlarged ones (no rotation, nominal aspect, scales
    // kWideMinScale .. kMinScale anywhere in the frame, up to kWideMaxScale
    // about the centre).
    struct Hypothesis {
        Placement place;
        bool centred;
    };
    std::vector<Hypothesis> hypotheses;
    const double ex0 = kElementOfWidth * layout.width;
    const double ey0 = kElementOfHeight * layout.height;
    for (double s = kMinScale; families == Families::All && s <= kMaxScale * 1.001; s *= kCoarseScaleStep) {
        for (double r = kCoarseRotationStep; r <= kMaxRotation + 1e-9; r += kCoarseRotationStep) {
            for (const int sign : {-1, 1}) {
                hypotheses.push_back({{s * ex0, s * ey0, 0.0, 0.0, sign * r * kDegree}, true});
            }
        }
        for (double a = kCoarseAspectStep; a <= kMaxAspect * 1.001; a *= kCoarseAspectStep) {
            hypotheses.push_back({{s * ex0, s * a * ey0, 0.0, 0.0, 0.0}, true});
        }
        for (double a = 1.0 / kCoarseAspectStep; a >= kMinAspect / 1.001; a /= kCoarseAspectStep) {
            hypotheses.push_back({{s * ex0, s * a * ey0, 0.0, 0.0, 0.0}, true});
        }
    }
    const double smallStep = families == Families::Small ? kSmallScaleStep : kCoarseScaleStep;
    for (double s = kWideMinScale; s < kMinScale; s *= smallStep) {
        hypotheses.push_back({{s * ex0, s * ey0, 0.0, 0.0, 0.0}, false});
    }
    // Below kWideMinScale (the second look at a large copy), in steps that
    // widen as the region narrows: a step moves its edge as far in working
    // pixels as kSmallScaleStep does at kWideMinScale.
    const double lowest = families == Families::Small ? SmallFamilyFloor(layout) : kWideMinScale;
    for (double s = kWideMinScale; s > lowest * 1.0001;) {
        s /= 1.0 + (kSmallScaleStep - 1.0) * kWideMinScale / s;
        hypotheses.push_back({{std::max(s, lowest) * ex0, std::max(s, lowest) * ey0, 0.0, 0.0, 0.0}, false});
    }
    for (double s = kMaxScale * kCoarseScaleStep; families == Families::All && s <= kWideMaxScale * 1.001;
         s *= kCoarseScaleStep) {
        hypotheses.push_back({{s * ex0, s * ey0, 0.0, 0.0, 0.0}, true});
    }
    std::vector<Candidate> scored(hypotheses.size());
    std::atomic<size_t> next{0};
    RunOnThreads(threads, [&](int) {
        std::unique_ptr<SurfaceCorrelator> corr = SurfaceCorrelator::make(refs, highFrequencyWeight);
        if (!corr) {
            return;
        }
        PeriodScorer scorer(layout, parts, *corr, families == Families::Small ? kSmallLatticeSteps : 1);
        for (size_t h = next++; h < hypotheses.size(); h = next++) {
            scored[h].place = hypotheses[h].place;
            scored[h].score = scorer.score(scored[h].place, hypotheses[h].centred);
        }
    });
    return BestDistinct(scored, keep,
                        [](const Candidate& c, const Candidate& k) { return Near(c.place, k.place); });
}

namespace {

// A correlator for each of `count` threads, and the ones made as the list
// the steps and the climb take (empty when none could be made).
struct Correlators {
    std::vector<std::unique_ptr<SurfaceCorrelator>> owned;
    std::vector<SurfaceCorrelator*> each;
};

Correlators MakeCorrelators(const References& refs, int count)
{
    Correlators made;
    for (int t = 0; t < count; ++t) {
        made.owned.push_back(SurfaceCorrelator::make(refs));
        if (made.owned.back()) {
            made.each.push_back(made.owned.back().get());
        }
    }
    return made;
}

// Coordinate steps about `place` (scored `best`): rotation and either
// element side tried one step either way in turn, every step halved (the
// sides' ratio square-rooted) after each of `rounds` rounds; the steps
// left for a further round are returned in rotationStep and scaleStep. With
// two correlators the two trials of a step are scored on two threads (the
// same choices as one after the other).
void StepPlacement(const Layout& layout, const std::vector<const float*>& units,
                   const std::vector<SurfaceCorrelator*>& corrs, Placement& place, double& best,
                   double& rotationStep, double& scaleStep, int rounds)
{
    struct Lane {
        std::vector<float> fold;
        std::vector<float> surfaces;
        std::vector<double> acc;
    };
    std::vector<Lane> lanes(2);
    const bool parallel = corrs.size() >= 2;
    for (int round = 0; round < rounds; ++round) {
        for (int parameter = 0; parameter < 3; ++parameter) {
            Placement trials[2] = {place, place};
            double scores[2] = {0.0, 0.0};
            for (int t = 0; t < 2; ++t) {
                const int sign = t == 0 ? -1 : 1;
                Placement& trial = trials[t];
                if (parameter == 0) {
                    trial.rotation += sign * rotationStep;
                } else if (parameter == 1) {
                    trial.elementX *= sign > 0 ? scaleStep : 1.0 / scaleStep;
                } else {
                    trial.elementY *= sign > 0 ? scaleStep : 1.0 / scaleStep;
                }
            }
            const auto score = [&](int t) {
                Lane& lane = lanes[static_cast<size_t>(t)];
                SurfaceCorrelator& corr = *corrs[parallel ? static_cast<size_t>(t) : 0];
                scores[t] =
                    ScoreHypothesis(layout, units, corr, trials[t], lane.fold, lane.surfaces, lane.acc);
            };
            if (parallel) {
                RunOnThreads(2, score);
            } else {
                score(0);
                score(1);
            }
            Placement top = place;
            for (int t = 0; t < 2; ++t) {
                if (scores[t] > best) {
                    best = scores[t];
                    top = trials[t];
                }
            }
            place = top;
        }
        rotationStep /= 2.0;
        scaleStep = std::sqrt(scaleStep);
    }
}

// The local refinement's steps: the coarse grid's halved, then halved
// again for each of kRefineRounds rounds.
constexpr int kRefineRounds = 2;
// Further rounds for the wide search's winner. The refinement's last
// steps (an eighth of a degree, 0.74% of either side) leave the region's
// corners up to half a working pixel off, where the pattern's finest cells
// are a few pixels wide: a 640x360 copy turned 2 degrees (x264, crf 23)
// read at its scale found so, 1.0033, kept 90% of the evidence its true
// placement gives. Four more rounds bring the steps to 0.008 degrees and
// 0.05%.
constexpr int kFineRounds = 4;

}  // namespace

double RefinePlacement(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                       Placement& place, double firstScaleStep)
{
    std::vector<float> fold;
    std::vector<float> surfaces;
    std::vector<double> acc;
    double best = ScoreHypothesis(layout, units, corr, place, fold, surfaces, acc);
    double rotationStep = kCoarseRotationStep / 2.0 * kDegree;
    double scaleStep = firstScaleStep > 0.0 ? firstScaleStep : std::sqrt(kCoarseAspectStep);
    StepPlacement(layout, units, {&corr}, place, best, rotationStep, scaleStep, kRefineRounds);
    // The window one period over either way may hold more of the region
    // (the coarse window found may straddle its edge).
    const Placement at = place;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            if (i == 0 && j == 0) {
                continue;
            }
            Placement trial = at;
            double ox = 0.0;
            double oy = 0.0;
            ModelOffset(at, i * kPeriod, j * kPeriod, ox, oy);
            trial.dx += ox;
            trial.dy += oy;
            const double score = ScoreHypothesis(layout, units, corr, trial, fold, surfaces, acc);
            if (score > best) {
                best = score;
                place = trial;
            }
        }
    }
    return best;
}

namespace {

// Each candidate refined on the units, its score the refined one.
void RefineCandidates(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                      int threads, double highFrequencyWeight, double firstScaleStep,
                      std::vector<Candidate>& candidates)
{
    OnLanes(threads, refs, highFrequencyWeight, candidates.size(), [&](ScoringLane& lane, size_t c) {
        candidates[c].score = RefinePlacement(layout, units, *lane.corr, candidates[c].place, firstScaleStep);
    });
}

// The fit's report: its placement as scales of the nominal element sizes.
void Report(const Layout& layout, double score, bool found, GeometryFit& fit)
{
    Geometry& g = fit.geometry;
    g.found = found;
    g.score = score;
    g.scale = fit.place.elementX / (kElementOfWidth * layout.width);
    g.scaleY = fit.place.elementY / (kElementOfHeight * layout.height);
    g.dx = fit.place.dx;
    g.dy = fit.place.dy;
    g.rotation = fit.place.rotation / kDegree;
    g.perspectiveX = fit.place.perspectiveX;
    g.perspectiveY = fit.place.perspectiveY;
}

// ScoreHypothesis twice: the first moves the centre onto the peak (a
// perspective or scale changed moves it), the second scores it there.
double ScoreCentred(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                    Placement& place, std::vector<float>& fold, std::vector<float>& surfaces,
                    std::vector<double>& acc)
{
    ScoreHypothesis(layout, units, corr, place, fold, surfaces, acc);
    return ScoreHypothesis(layout, units, corr, place, fold, surfaces, acc);
}

}  // namespace

namespace {

// One trial of the perspective's climb: a step of one parameter (the
// terms along the width and the height, then the element sides) one way.
struct PerspectiveMove {
    double step;
    double scaleStep;
    int parameter;
    int sign;
};

// The climb's trials in its order: every parameter either way at each
// step, the steps halved (the sides' square-rooted) down to the finest.
std::vector<PerspectiveMove> PerspectiveMoves()
{
    std::vector<PerspectiveMove> moves;
    double step = kPerspectiveStep;
    double scaleStep = kPerspectiveScaleStep;
    for (; step >= kPerspectiveFinest * 0.999; step /= 2.0, scaleStep = std::sqrt(scaleStep)) {
        for (int parameter = 0; parameter < 4; ++parameter) {
            for (const int sign : {-1, 1}) {
                moves.push_back({step, scaleStep, parameter, sign});
            }
        }
    }
    return moves;
}

// `trial` moved by `move`; false where that takes a term past
// kMaxPerspective (the trial is not scored).
bool MovePerspective(const PerspectiveMove& move, Placement& trial)
{
    if (move.parameter < 2) {
        double& term = move.parameter == 0 ? trial.perspectiveX : trial.perspectiveY;
        term += move.sign * move.step;
        return std::fabs(term) <= kMaxPerspective + 1e-9;
    }
    double& side = move.parameter == 2 ? trial.elementX : trial.elementY;
    side *= move.sign > 0 ? move.scaleStep : 1.0 / move.scaleStep;
    return true;
}

}  // namespace

double RefinePerspective(const Layout& layout, const std::vector<const float*>& search,
                         const std::vector<const float*>& units, SurfaceCorrelator& corr, Placement& place)
{
    std::vector<float> fold;
    std::vector<float> surfaces;
    std::vector<double> acc;
    double best = ScoreCentred(layout, search, corr, place, fold, surfaces, acc);
    // A trial that scores higher is taken and the same move tried again
    // from it; otherwise the next move.
    const std::vector<PerspectiveMove> moves = PerspectiveMoves();
    for (size_t m = 0; m < moves.size();) {
        Placement trial = place;
        if (MovePerspective(moves[m], trial)) {
            const double score = ScoreCentred(layout, search, corr, trial, fold, surfaces, acc);
            if (score > best) {
                best = score;
                place = trial;
                continue;
            }
        }
        ++m;
    }
    return ScoreCentred(layout, units, corr, place, fold, surfaces, acc);
}

double RefinePerspectiveOnThreads(const Layout& layout, const std::vector<const float*>& search,
                                  const std::vector<const float*>& units,
                                  const std::vector<SurfaceCorrelator*>& corrs, Placement& place)
{
    if (corrs.size() < 2) {
        return RefinePerspective(layout, search, units, *corrs.front(), place);
    }
    struct Lane {
        Placement trial;
        double score = 0.0;
        std::vector<float> fold;
        std::vector<float> surfaces;
        std::vector<double> acc;
    };
    std::vector<Lane> lanes(corrs.size());
    Lane& first = lanes.front();
    double best = ScoreCentred(layout, search, *corrs.front(), place, first.fold, first.surfaces, first.acc);
    const std::vector<PerspectiveMove> moves = PerspectiveMoves();
    std::vector<size_t> batch;
    for (size_t m = 0; m < moves.size();) {
        // The trials the climb makes next from `place` if none of them
        // scores higher, one a thread.
        batch.clear();
        for (size_t n = m; n < moves.size() && batch.size() < lanes.size(); ++n) {
            Placement trial = place;
            if (MovePerspective(moves[n], trial)) {
                lanes[batch.size()].trial = trial;
                batch.push_back(n);
            }
        }
        if (batch.empty()) {
            break;
        }
        RunOnThreads(static_cast<int>(batch.size()), [&](int t) {
            Lane& lane = lanes[static_cast<size_t>(t)];
            lane.score = ScoreCentred(layout, search, *corrs[static_cast<size_t>(t)], lane.trial, lane.fold,
                                      lane.surfaces, lane.acc);
        });
        // The first that scores higher is the climb's next place (the
        // trials after it were made from a place it has left).
        m = batch.back() + 1;
        for (size_t b = 0; b < batch.size(); ++b) {
            if (lanes[b].score > best) {
                best = lanes[b].score;
                place = lanes[b].trial;
                m = batch[b];
                break;
            }
        }
    }
    return ScoreCentred(layout, units, *corrs.front(), place, first.fold, first.surfaces, first.acc);
}

std::vector<Candidate> KeystoneSearch(const Layout& layout, const std::vector<const float*>& units,
                                      const References& refs, int threads, size_t keep)
{
    // A screen filmed from below (above) shows its top (bottom) edge
    // narrowed by a share f of its width: about the region's centre the
    // elements are 1 - f / 2 as wide and as high as they were, and the
    // perspective term along the height is -2 f / 3 (the region is 2/3 of
    // the height); filmed from one side, the near edge's height likewise,
    // the term along the width -3 f / 4 (the region 3/8 of the width).
    std::vector<Placement> hypotheses;
    for (double s = kMinScale; s <= kMaxScale + 1e-9; s *= kScaleStep) {
        const double ex = s * kElementOfWidth * layout.width;
        const double ey = s * kElementOfHeight * layout.height;
        for (const double f : kKeystoneShares) {
            for (const int sign : {-1, 1}) {
                const double d0 = 1.0 / (1.0 - sign * f);
                const double dc = (1.0 + d0) / 2.0;
                Placement across{ex / dc, ey * d0 / (dc * dc), 0.0, 0.0, 0.0};
                across.perspectiveY = 2.0 * (1.0 - d0) / (3.0 * dc);
                hypotheses.push_back(across);
                Placement side{ex * d0 / (dc * dc), ey / dc, 0.0, 0.0, 0.0};
                side.perspectiveX = 0.75 * (1.0 - d0) / dc;
                hypotheses.push_back(side);
            }
        }
    }
    std::vector<Candidate> scored(hypotheses.size());
    OnLanes(threads, refs, 0.0, hypotheses.size(), [&](ScoringLane& lane, size_t h) {
        scored[h].place = hypotheses[h];
        scored[h].score =
            ScoreHypothesis(layout, units, *lane.corr, scored[h].place, lane.fold, lane.surfaces, lane.acc);
    });
    return BestDistinct(scored, keep, [](const Candidate& c, const Candidate& k) {
        return std::fabs(std::log(c.place.elementX / k.place.elementX)) < std::log(kScaleStep) &&
               std::fabs(c.place.perspectiveX - k.place.perspectiveX) < 0.01 &&
               std::fabs(c.place.perspectiveY - k.place.perspectiveY) < 0.01;
    });
}

namespace {

// The sum of the units.
std::vector<float> UnitSum(const Layout& layout, const std::vector<const float*>& units)
{
    std::vector<float> sum(static_cast<size_t>(layout.gridW) * static_cast<size_t>(layout.gridH), 0.0f);
    for (const float* unit : units) {
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += unit[i];
        }
    }
    return sum;
}

// The perspective of a copy whose mark is known to be there: `starts` and
// the keystone search's winners on `units`, each refined on them; the best
// placement and its score.
double BestPerspective(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                       int threads, std::vector<Candidate> starts, Placement& place)
{
    const std::vector<float> total = UnitSum(layout, units);
    const std::vector<const float*> summed{total.data()};
    const std::vector<Candidate> tilted = KeystoneSearch(layout, summed, refs, threads, kKeystoneCandidates);
    starts.insert(starts.end(), tilted.begin(), tilted.end());
    OnLanes(threads, refs, 0.0, starts.size(), [&](ScoringLane& lane, size_t c) {
        starts[c].score = RefinePerspective(layout, summed, units, *lane.corr, starts[c].place);
    });
    double best = 0.0;
    for (const Candidate& c : starts) {
        if (c.score > best) {
            best = c.score;
            place = c.place;
        }
    }
    return best;
}

}  // namespace

KeystoneFit FitKeystone(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                        int threads, const Placement& centred)
{
    KeystoneFit fit;
    fit.place = centred;
    if (units.size() < 2) {
        return fit;
    }
    // Every other unit found, the rest confirm.
    std::vector<const float*> found;
    std::vector<const float*> held;
    for (size_t u = 0; u < units.size(); ++u) {
        (u % 2 == 0 ? found : held).push_back(units[u]);
    }
    const size_t pixels = static_cast<size_t>(layout.gridW) * static_cast<size_t>(layout.gridH);
    const std::vector<float> total = UnitSum(layout, found);
    const std::vector<const float*> summed{total.data()};
    std::vector<Candidate> starts{{centred, 0.0}};
    const std::vector<Candidate> tilted = KeystoneSearch(layout, summed, refs, threads, kKeystoneCandidates);
    starts.insert(starts.end(), tilted.begin(), tilted.end());
    OnLanes(threads, refs, 0.0, starts.size(), [&](ScoringLane& lane, size_t c) {
        starts[c].score = RefinePerspective(layout, summed, found, *lane.corr, starts[c].place);
    });
    Candidate best = starts.front();
    for (const Candidate& c : starts) {
        if (c.score > best.score) {
            best = c;
        }
    }
    std::unique_ptr<SurfaceCorrelator> corr = SurfaceCorrelator::make(refs);
    if (!corr) {
        return fit;
    }
    std::vector<float> fold;
    std::vector<float> surfaces;
    std::vector<double> acc;
    // The held units' prominence where the found ones put the peak (within
    // kKeystoneHeldReach working pixels), each held unit less their mean:
    // what a still picture repeats in every frame (and with it any chance
    // peak of its texture) cancels, the mark's segment-to-segment change
    // stays.
    std::vector<float> mean = UnitSum(layout, held);
    for (float& v : mean) {
        v /= static_cast<float>(held.size());
    }
    std::vector<std::vector<float>> changes(held.size(), std::vector<float>(pixels));
    std::vector<const float*> changed;
    for (size_t u = 0; u < held.size(); ++u) {
        for (size_t i = 0; i < pixels; ++i) {
            changes[u][i] = held[u][i] - mean[i];
        }
        changed.push_back(changes[u].data());
    }
    Placement check = best.place;
    ScoreHypothesis(layout, changed, *corr, check, fold, surfaces, acc);
    fit.held = ProminenceAt(acc, kKeystoneHeldReach);
    Placement flat = centred;
    ScoreHypothesis(layout, changed, *corr, flat, fold, surfaces, acc);
    fit.flatHeld = ProminenceAt(acc, kKeystoneHeldReach);
    fit.confirmed = fit.held >= kKeystoneHeldScore && fit.held > fit.flatHeld;
    fit.place = best.place;
    fit.score = best.score;
    if (fit.confirmed) {
        // Read where all the units put it (half of them may favour a
        // neighbouring optimum of a weak copy).
        fit.score = BestPerspective(layout, units, refs, threads, starts, fit.place);
    }
    return fit;
}

GeometryFit FitGeometry(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                        int threads, const Placement* tentative)
{
    GeometryFit fit;
    fit.place = NominalPlacement(layout);
    double score = 0.0;
    if (!units.empty()) {
        score = SearchPlacement(layout, units, refs, threads, fit.place);
        // The units' sum: the wide and keystone searches and the
        // perspective's refinement score their many hypotheses on it.
        const std::vector<float> total = UnitSum(layout, units);
        const std::vector<const float*> summed{total.data()};
        // The wide search, its winners refined on the units themselves;
        // not needed where the centred grid already reads the copy well.
        std::vector<Candidate> candidates;
        if (score < kCentredEnough) {
            candidates = CoarseSearch(layout, total.data(), refs, threads, kWideCandidates);
        }
        RefineCandidates(layout, units, refs, threads, 0.0, 0.0, candidates);
        // The best refined candidate that beats the centred grid's score by
        // the margin (the margin is over that score, not over another
        // candidate's: of two near ones, a period apart, the better holds
        // more of the region).
        bool wide = false;
        const double centred = score;
        for (const Candidate& c : candidates) {
            if (c.score >= kWideMinScore && c.score > kWideMargin * centred && (!wide || c.score > score)) {
                score = c.score;
                fit.place = c.place;
                wide = true;
            }
        }
        if (wide) {
            // The winner refined on in finer steps, from where its local
            // refinement stopped: where the reader reads, not whether it
            // is found (that was settled on the refinement's own score).
            const Correlators corrs = MakeCorrelators(refs, std::min(threads, 2));
            if (!corrs.each.empty()) {
                double rotationStep = kCoarseRotationStep / 2.0 * kDegree / std::pow(2.0, kRefineRounds);
                double scaleStep = std::pow(kCoarseAspectStep, 1.0 / std::pow(2.0, kRefineRounds + 1));
                StepPlacement(layout, units, corrs.each, fit.place, score, rotationStep, scaleStep,
                              kFineRounds);
            }
        }
        if (!wide && score >= kGeometryMinScore) {
            // Within the centred grid's resolution of the nominal placement
            // (either scale within half a step of 1, the shift within a
            // residual pixel): read at the nominal one. An unchanged copy is
            // the commonest, and a weak one reads worse at the grid's
            // nearest point (0.996) and the peak's noise than there.
            const Placement nominal = NominalPlacement(layout);
            const double halfStep = std::sqrt(kScaleStep);
            if (std::fabs(std::log(fit.place.elementX / nominal.elementX)) <= std::log(halfStep) &&
                std::fabs(std::log(fit.place.elementY / nominal.elementY)) <= std::log(halfStep) &&
                std::fabs(fit.place.dx) <= layout.pitch && std::fabs(fit.place.dy) <= layout.pitch) {
                fit.place = nominal;
            }
        }
        // A copy filmed off a screen: the perspective of the placement
        // found; where none was (the perspective may be what smears the
        // peak below the level), the keystone search, confirmed on units it
        // did not see.
        const bool flatFound = wide || score >= kGeometryMinScore;
        if (flatFound) {
            const Correlators corrs = MakeCorrelators(refs, std::max(threads, 1));
            if (!corrs.each.empty()) {
                Placement tilted = fit.place;
                const double refined = RefinePerspectiveOnThreads(layout, summed, units, corrs.each, tilted);
                if (refined > kPerspectiveMargin * score) {
                    score = refined;
                    fit.place = tilted;
                }
            }
        } else {
            KeystoneFit keystone;
            if (tentative != nullptr) {
                // A geometry an earlier window confirmed: its perspective on
                // these units, kept where it reads them at the level.
                keystone.score = BestPerspective(layout, units, refs, threads,
                                                 {{*tentative, 0.0}, {fit.place, 0.0}}, keystone.place);
                keystone.confirmed = keystone.score >= kGeometryMinScore;
            }
            if (!keystone.confirmed) {
                keystone = FitKeystone(layout, units, refs, threads, fit.place);
            }
            if (keystone.confirmed && keystone.score >= kGeometryMinScore) {
                score = keystone.score;
                fit.place = keystone.place;
                fit.tentative = score < kKeystoneSettledScore;
            }
        }
        if (score < kGeometryMinScore) {
            // Too weak to trust: the nominal placement. Not the best shift
            // found: on no mark, that would be the noise's own maximum and
            // bias every later reading.
            fit.place = NominalPlacement(layout);
        }
    }
    Report(layout, score, score >= kGeometryMinScore, fit);
    return fit;
}

double SmallFamilyFloor(const Layout& fineLayout)
{
    const double element = std::max(kSmallMinElement, kFineMinElement * fineLayout.pitch);
    return std::min(kWideMinScale, element / (kElementOfWidth * fineLayout.width));
}

GeometryFit FitSmallGeometry(const Layout& fineLayout, const std::vector<const float*>& units,
                             const References& refs, int threads)
{
    GeometryFit fit;
    fit.place = NominalPlacement(fineLayout);
    double score = 0.0;
    if (!units.empty()) {
        // The coarse search on kSmallParts sums of successive units.
        const size_t pixels = static_cast<size_t>(fineLayout.gridW) * static_cast<size_t>(fineLayout.gridH);
        const size_t count = std::min(units.size(), kSmallParts);
        std::vector<std::vector<float>> sums(count, std::vector<float>(pixels, 0.0f));
        for (size_t u = 0; u < units.size(); ++u) {
            std::vector<float>& sum = sums[u * count / units.size()];
            for (size_t i = 0; i < pixels; ++i) {
                sum[i] += units[u][i];
            }
        }
        std::vector<const float*> parts;
        for (const std::vector<float>& sum : sums) {
            parts.push_back(sum.data());
        }
        std::vector<Candidate> candidates = CoarseSearch(fineLayout, parts, refs, threads, kWideCandidates,
                                                         Families::Small, kSmallHighFrequencyWeight);
        RefineCandidates(fineLayout, units, refs, threads, kSmallHighFrequencyWeight,
                         std::sqrt(kSmallScaleStep), candidates);
        // A shrunk picture lies within the frame, and so does its region: a
        // candidate whose region leaves the frame is taken as a chance peak
        // (on unmarked footage, a still checkerboard at the frame's edge
        // gave 28.5 with the region a fifth of an element past the edge).
        for (const Candidate& c : candidates) {
            double halfW = 0.0;
            double halfH = 0.0;
            RegionHalfSizes(c.place, halfW, halfH);
            const bool inside = std::fabs(c.place.dx) + halfW <= fineLayout.width / 2.0 &&
                                std::fabs(c.place.dy) + halfH <= fineLayout.height / 2.0;
            if (inside && c.score > score) {
                score = c.score;
                fit.place = c.place;
            }
        }
    }
    fit.fine = true;
    const bool found = score >= kSmallMinScore;
    if (!found) {
        fit.place = NominalPlacement(fineLayout);
    }
    Report(fineLayout, score, found, fit);
    return fit;
}

}  // namespace quor::reader
