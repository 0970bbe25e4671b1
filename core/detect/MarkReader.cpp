// The mark reader: per frame, the region where the mark can lie is box
// averaged to a working resolution, denoised (Wiener residual) and whitened
// (phase only); the residuals of the first frames are kept in small groups
// until the geometry is found from them; from then on each frame's residual
// is warped onto the pattern's grid, folded by the tiling period and
// correlated with the three patterns at the found position and at fixed
// off-peak shifts. Those few numbers per frame are all that is kept: the
// correlation is linear, so the sums over any segment, once the schedule is
// aligned, are the correlations of the segment's summed residual.
//
// The parts live beside this file: the grids and warps (ReaderLayout), the
// geometry search (GeometrySearch), the worker queue (FrameQueue), the
// alignment to the schedule (ReaderAlignment, ReaderSchedule) and the
// numeric kernels (ReaderKernels). This file holds the per-frame work and
// the order of the steps.
#include "markwel/MarkReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "detect/internal/FrameQueue.h"
#include "detect/internal/GeometrySearch.h"
#include "detect/internal/ReaderAlignment.h"
#include "detect/internal/ReaderKernels.h"
#include "detect/internal/ReaderLayout.h"
#include "detect/internal/ReaderSchedule.h"
#include "internal/DefaultSeeds.h"
#include "internal/Threads.h"
#include "markwel/BasePattern.h"
#include "markwel/IppSpomfFilter.h"
#include "markwel/IppWienerFilter.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

using namespace reader;

namespace {

// Frames summed per group before the geometry is known, and groups per
// unit of the geometry search.
constexpr int kGroupFrames = 6;
constexpr int kGroupsPerUnit = 4;
constexpr int kMaxThreads = 64;
// A frame whose Wiener residual on the search grid has an RMS below this
// (grey levels) holds no residual at all: a uniform picture (black, a
// title card's background), whose mark the encoder wiped out with the
// noise. Such frames are no evidence and are skipped before the geometry
// is known: neither summed nor counted towards the search's frames (a copy
// that opens on a minute of them would otherwise search nothing). A dark
// frame that kept its mark is not one: its residual is the mark itself,
// RMS 0.02 to 0.04 in a black opening marked and encoded by x264 at crf 23.
constexpr double kFlatResidual = 1e-3;
// Searches over successive windows of geometryFrames textured frames before
// the geometry is taken as not found: a copy whose first window holds no
// mark (an opening from elsewhere, pictures whose mark did not survive) is
// searched again over the next, up to this many. The first window's groups
// are kept and read with the geometry found, as are the window's where it
// is found; those of the windows between, which showed no mark, are
// released (their frames are not counted as evidence), so that at most two
// windows are held.
constexpr int kMaxWindows = 8;
// Once the geometry is fixed, its evidence is summed over windows of this
// many frames read (the queue is drained at each window's end). Where a
// window's falls below kCollapseLevel (a z-like sum over the three
// patterns) and below kCollapseShare of the first window's, the copy
// changed its geometry (a re-cut: a zoom, another crop) and the geometry
// is searched for anew from there on, as at the copy's start. Only a
// geometry found (its first window at kTrackedLevel or more) is tracked.
constexpr int64_t kTrackFrames = 300;
constexpr double kCollapseLevel = 4.0;
constexpr double kCollapseShare = 0.25;
constexpr double kTrackedLevel = 8.0;

// Frames read between two checks of the geometry window (one search unit
// at stride 1).
constexpr int64_t kCheckFrames = kGroupFrames * kGroupsPerUnit;

// The textured frames of kGroupFrames consecutive ones given (a group of
// flat frames only holds nothing). A caller that gives only part of the
// frames, a few frames apart and with spans left out, names the copy's own
// frame rate (ReaderSettings::copyFrameRate): a group then also ends before
// kGroupFrames frame periods of copy time, as consecutive frames do, so
// that no group spans a span left out. Its record sits at its frames' mean
// time: one that reached across a left-out span, and across the segment
// boundary in it, would count frames of both segments as one (a copy
// re-encoded with groups of pictures of 60 frames, read from their first
// frames, was placed 8 frames late so). The search units still sum the
// groups of kGroupsPerUnit x kGroupFrames consecutive frames given.
struct Group {
    std::vector<float> sum;
    double start = 0;
    double end = 0;
    double timeSum = 0;
    int frames = 0;
    int64_t slot = 0;  // the frames' index among the usable frames given over kGroupFrames
    // Of a window that showed no mark: the sum released, the group's record
    // at the nominal placement kept (nominalFrames of them, 0: none).
    EvidenceRecord nominal;
    int nominalFrames = 0;
};

// The filters and scratch of one grid's whitening (each keeps its work
// memory for one size).
struct Whitening {
    IppWienerFilter wiener;
    IppSpomfFilter spomf;
    std::vector<float> grid;
    std::vector<float> residual;
    std::vector<float> white;
};

// What one frame adds to the sums before the geometry is known: its
// whitened residual to its group's sum, and on the fine layout to a fine
// unit's (each empty where it adds nothing).
struct FrameSums {
    std::vector<float> white;
    int64_t group = 0;
    double pts = 0;
    std::vector<float> fineWhite;
    size_t unit = 0;
};

// One worker's filters and scratch: the search or read layout's, and the
// fine layout's.
struct WorkerContext {
    Whitening main;
    Whitening fine;
    std::vector<float> rows;
    std::vector<float> fold;
    std::unique_ptr<SurfaceCorrelator> correlator;
    double correlatorWeight = 0;  // its high-frequency weight
};

// The root mean square of a residual.
double ResidualRms(const std::vector<float>& r)
{
    double squares = 0.0;
    for (const float v : r) {
        squares += static_cast<double>(v) * v;
    }
    return r.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(r.size()));
}

// The evidence of the records from `first` on at their placement: the
// three patterns' summed on-peak correlations over the spread of their
// off-peak ones, z-like (about N(0, 1) where the placement holds no mark).
double WindowEvidence(const std::deque<EvidenceRecord>& records, size_t first)
{
    std::array<double, kFeatures> sums{};
    for (size_t r = first; r < records.size(); ++r) {
        for (int f = 0; f < kFeatures; ++f) {
            sums[static_cast<size_t>(f)] += records[r].features[static_cast<size_t>(f)];
        }
    }
    double peak = 0.0;
    double squares = 0.0;
    for (int p = 0; p < kPatterns; ++p) {
        peak += sums[static_cast<size_t>(p * kShifts)];
        for (int k = 1; k < kShifts; ++k) {
            const double v = sums[static_cast<size_t>(p * kShifts + k)];
            squares += v * v;
        }
    }
    const double sigma = std::sqrt(squares / (kPatterns * kOffPeakShifts));
    return sigma > 0.0 ? peak / (sigma * std::sqrt(static_cast<double>(kPatterns))) : 0.0;
}

// Whether two placements read alike: element sizes within half a step of
// the centred search's scale grid, the centre within a residual pixel and
// the rotation within a tenth of a degree, the perspective within 0.01.
bool SamePlacement(const Layout& layout, const Placement& a, const Placement& b)
{
    const double halfStep = std::log(std::sqrt(kScaleStep));
    return std::fabs(std::log(a.elementX / b.elementX)) <= halfStep &&
           std::fabs(std::log(a.elementY / b.elementY)) <= halfStep &&
           std::fabs(a.dx - b.dx) <= layout.pitch && std::fabs(a.dy - b.dy) <= layout.pitch &&
           std::fabs(a.rotation - b.rotation) <= 0.1 * 3.14159265358979 / 180.0 &&
           std::fabs(a.perspectiveX - b.perspectiveX) <= 0.01 &&
           std::fabs(a.perspectiveY - b.perspectiveY) <= 0.01;
}

// Whether the settings can be read with; checked before anything is built.
bool ValidSettings(const ReaderSettings& s)
{
    return s.decisionThreshold > 0.0 && s.geometryFrames >= 0 && s.frameStride >= 1 &&
           (s.sourceFrameRate == 0.0 || (s.sourceFrameRate > 0.0 && s.sourceFrameRate < 1000.0)) &&
           s.maxSpeedChange >= 0.0 && s.maxSpeedChange <= 0.5 &&
           (s.copyFrameRate == 0.0 || (s.copyFrameRate > 0.0 && s.copyFrameRate < 1000.0)) &&
           (!s.offsetKnown || std::isfinite(s.offsetSeconds)) && s.pattern.imageOpType == ImageOpIpp;
}

}  // namespace

struct MarkReader::Impl {
    ReaderSettings settings;
    bool ready = false;
    bool finished = false;
    std::unique_ptr<References> refs;

    bool haveLayout = false;
    bool warnedSize = false;
    Layout layout;
    // The second look at a copy whose first window showed no geometry: the
    // next window is also whitened on the fine layout and summed in units
    // (the groups from slot fineFrom on, kGroupsPerUnit slots to a unit), whose
    // shrunk family FitSmallGeometry searches; once per search.
    bool haveFine = false;
    Layout fineLayout;
    bool fineWindow = false;
    int64_t fineFrom = 0;
    std::mutex fineMutex;
    std::vector<std::vector<float>> fineUnits;
    int64_t usable = 0;   // frames read
    int64_t offered = 0;  // usable frames given
    int64_t given = 0;
    std::vector<double> ptsSample;  // the first frames' times, for the copy's own rate

    // The frames' sums are added in the order their jobs were queued, not
    // as the workers finish them: a float sum depends on the order of its
    // terms, and a read gives the same report on every run, whatever the
    // threads' number and timing. A worker that finishes a job early leaves
    // its sums waiting; the one that finishes the next job due adds them.
    std::mutex sumsMutex;
    int64_t nextSums = 0;                      // the job whose sums are added next
    std::map<int64_t, FrameSums> waitingSums;  // of jobs finished before it
    std::vector<std::vector<float>> spareWhites;

    // Before the geometry is known.
    std::mutex groupMutex;
    std::vector<Group> groups;
    int64_t groupCount = 0;      // groups started (the current one is groupCount - 1)
    int64_t groupSlot = -1;      // the current group's slot
    double groupStart = 0;       // the copy time of its first frame
    int64_t lastSlot = -1;       // the slot of the last group read into
    int64_t texturedFrames = 0;  // summed into the groups (under groupMutex)
    int64_t flatFrames = 0;      // skipped as flat (under groupMutex)
    int64_t releasedFrames = 0;  // of windows that showed no mark

    // Once it is known.
    bool geometryFixed = false;
    Geometry geometry;
    // Once the geometry is known, frames are read over the marked region
    // only (the search layout's pitch, the region and a small margin).
    Layout readLayout;
    Warp warp;
    // A general placement's warp (turned or seen in perspective; else the
    // separable one): cubic, where the search scores its hypotheses
    // bilinearly (its acceptance levels were calibrated so); reading a turned
    // one so gave a 640x360 copy turned 2 degrees (x264, crf 23) 7% more
    // evidence per segment (median confidence).
    CubicWarpTable readTable;
    // The correlations' high-frequency weight: a placement found on the
    // fine layout is read with the weight that found it (the detail left of
    // its mark is that of the highest frequencies).
    double readWeight = 0;
    std::deque<EvidenceRecord> records;

    // Workers, one context each.
    std::vector<std::unique_ptr<WorkerContext>> contexts;
    std::unique_ptr<FrameQueue> queue;

    // The workers go first: they use everything else.
    ~Impl() { queue.reset(); }

    int threadCount() const { return ThreadCount(settings.threads, kMaxThreads); }

    void startWorkers()
    {
        const int n = threadCount();
        for (int i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<WorkerContext>());
        }
        queue = std::make_unique<FrameQueue>(n, [this](int worker, const FrameJob& job) {
            process(*contexts[static_cast<size_t>(worker)], job);
        });
    }

    // The Wiener residual of one frame's grid into w.residual: pixels hold
    // the grid's copied part, row step `stride`.
    static void residual(Whitening& w, std::vector<float>& rows, const Layout& grid, const uint8_t* pixels,
                         int stride)
    {
        const Size size{grid.gridW, grid.gridH};
        const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
        w.grid.resize(n);
        w.residual.resize(n);
        AreaResample(pixels, grid.subW, grid.subH, stride, grid.xAxis, grid.yAxis, w.grid.data(), rows);
        w.wiener.filter(w.grid.data(), w.residual.data(), size);
    }

    // w.residual whitened into w.white.
    static void whitenResidual(Whitening& w, const Layout& grid)
    {
        const Size size{grid.gridW, grid.gridH};
        w.white.resize(w.residual.size());
        {
            std::lock_guard<std::mutex> lock(PlanMutex());
            w.spomf.prepareSpec(size);
        }
        w.spomf.filter(w.residual.data(), w.white.data(), size);
    }

    // The whitened residual of one frame's grid into w.white.
    static void whiten(Whitening& w, std::vector<float>& rows, const Layout& grid, const uint8_t* pixels,
                       int stride)
    {
        residual(w, rows, grid, pixels, stride);
        whitenResidual(w, grid);
    }

    // The part of a whole frame's pixels (rows `stride` bytes apart) that
    // `grid` reads.
    static const uint8_t* Part(const Layout& grid, const uint8_t* frame, int stride)
    {
        return frame + static_cast<ptrdiff_t>(grid.subY) * stride + grid.subX;
    }

    void process(WorkerContext& ctx, const FrameJob& job)
    {
        if (job.record != nullptr) {
            whiten(ctx.main, ctx.rows, readLayout, job.data, job.stride);
            const std::vector<float>& white = ctx.main.white;
            ctx.fold.resize(kFoldLength);
            if (readTable.empty()) {
                WarpFold(white.data(), readLayout.gridW, readLayout.gridH, warp.x, warp.y, ctx.fold.data(),
                         ctx.rows);
            } else {
                readTable.fold(white.data(), ctx.fold.data());
            }
            if (!ctx.correlator || ctx.correlatorWeight != readWeight) {
                ctx.correlator = SurfaceCorrelator::make(*refs, readWeight);
                ctx.correlatorWeight = readWeight;
            }
            if (ctx.correlator) {
                ctx.correlator->features(ctx.fold.data(), job.record->features.data());
            } else {
                Correlate(ctx.fold.data(), *refs, job.record->features.data());
            }
            addInOrder(ctx, job, false, false, 0);  // its turn, with nothing to add
            return;
        }
        if (job.fine) {
            residual(ctx.main, ctx.rows, layout, Part(layout, job.data, job.stride), job.stride);
        } else {
            residual(ctx.main, ctx.rows, layout, job.data, job.stride);
        }
        if (ResidualRms(ctx.main.residual) < kFlatResidual) {
            {
                std::lock_guard<std::mutex> lock(groupMutex);
                ++flatFrames;
            }
            addInOrder(ctx, job, false, false, 0);
            return;
        }
        whitenResidual(ctx.main, layout);
        const int64_t slot = job.sequence / kGroupFrames;
        const bool fine = job.fine && slot >= fineFrom;
        if (fine) {
            whiten(ctx.fine, ctx.rows, fineLayout, Part(fineLayout, job.data, job.stride), job.stride);
        }
        addInOrder(ctx, job, true, fine, fine ? static_cast<size_t>((slot - fineFrom) / kGroupsPerUnit) : 0);
    }

    // Gives the job's sums (the worker's whitened residuals, swapped out for
    // spare vectors) to be added in order, and adds every sum now due; the
    // job due, the common case, adds its own without waiting in the map.
    void addInOrder(WorkerContext& ctx, const FrameJob& job, bool group, bool fine, size_t unit)
    {
        std::lock_guard<std::mutex> lock(sumsMutex);
        FrameSums sums;
        const auto take = [this](std::vector<float>& white, std::vector<float>& into) {
            into.swap(white);
            if (!spareWhites.empty()) {
                white.swap(spareWhites.back());
                spareWhites.pop_back();
            }
        };
        if (group) {
            take(ctx.main.white, sums.white);
            sums.group = job.group;
            sums.pts = job.pts;
        }
        if (fine) {
            take(ctx.fine.white, sums.fineWhite);
            sums.unit = unit;
        }
        if (job.order != nextSums) {
            waitingSums.emplace(job.order, std::move(sums));  // a job before it is still being done
            return;
        }
        addDue(sums);
        while (!waitingSums.empty() && waitingSums.begin()->first == nextSums) {
            addDue(waitingSums.begin()->second);
            waitingSums.erase(waitingSums.begin());
        }
    }

    // The sums of the job due added, their vectors kept as spares.
    void addDue(FrameSums& due)
    {
        add(due);
        for (std::vector<float>* white : {&due.white, &due.fineWhite}) {
            if (white->capacity() > 0) {
                spareWhites.push_back(std::move(*white));
            }
        }
        ++nextSums;
    }

    // One frame's sums into its fine unit and its group.
    void add(const FrameSums& sums)
    {
        if (!sums.fineWhite.empty()) {
            std::lock_guard<std::mutex> lock(fineMutex);
            if (sums.unit >= fineUnits.size()) {
                fineUnits.resize(sums.unit + 1);
            }
            std::vector<float>& sum = fineUnits[sums.unit];
            const std::vector<float>& white = sums.fineWhite;
            if (sum.empty()) {
                sum.assign(white.size(), 0.0f);
            }
            for (size_t i = 0; i < white.size(); ++i) {
                sum[i] += white[i];
            }
        }
        if (sums.white.empty()) {
            return;
        }
        const std::vector<float>& white = sums.white;
        std::lock_guard<std::mutex> lock(groupMutex);
        const size_t index = static_cast<size_t>(sums.group) - groupBase;
        if (index >= groups.size()) {
            return;
        }
        ++texturedFrames;
        Group& g = groups[index];
        if (g.sum.empty()) {
            g.sum.assign(white.size(), 0.0f);
            g.start = sums.pts;
            g.end = sums.pts;
        }
        for (size_t i = 0; i < white.size(); ++i) {
            g.sum[i] += white[i];
        }
        g.start = std::min(g.start, sums.pts);
        g.end = std::max(g.end, sums.pts);
        g.timeSum += sums.pts;
        ++g.frames;
    }

    // Whether the current window is searched before frame `sequence`
    // (frames read so far): once it sums geometryFrames textured frames,
    // checked every kCheckFrames frames read from geometryFrames on (the
    // queue is drained there, so that the frames searched do not depend on
    // the workers' timing). A copy that opens on frames without residual
    // is searched over its first textured ones, however late they come;
    // the groups are bounded by those frames (others take no memory).
    bool windowFull(int64_t read)
    {
        const int64_t sequence = read - searchFrom;
        const int64_t window = settings.geometryFrames;
        if (sequence < window) {
            return false;
        }
        if (window == 0) {
            return true;
        }
        if ((sequence - window) % kCheckFrames != 0) {
            return false;
        }
        queue->drain();
        std::lock_guard<std::mutex> lock(groupMutex);
        return windowFrames() >= window;
    }

    // Textured frames summed into the current window's groups.
    int64_t windowFrames() const
    {
        int64_t frames = 0;
        for (size_t g = windowStart; g < groups.size(); ++g) {
            frames += groups[g].frames;
        }
        return frames;
    }

    // Searches the current window (the groups from windowStart on) and
    // keeps the best fit so far; the next window starts after it.
    void searchWindow();
    // Releases the groups from `first` to the current window's start. Each
    // keeps its record at the nominal placement: where no window shows the
    // geometry, the copy is read there, and so are they.
    void releaseGroups(size_t first)
    {
        const Warp nominal = MakeWarp(layout, NominalPlacement(layout));
        std::vector<float> fold(kFoldLength);
        std::vector<float> rows;
        std::lock_guard<std::mutex> lock(groupMutex);
        for (size_t g = first; g < windowStart; ++g) {
            Group& group = groups[g];
            releasedFrames += group.frames;
            Group released;
            if (group.frames > 0) {
                WarpFold(group.sum.data(), layout.gridW, layout.gridH, nominal.x, nominal.y, fold.data(),
                         rows);
                released.nominal = groupRecord(group, fold.data(), nullptr);
                released.nominalFrames = group.frames;
            }
            group = std::move(released);
        }
    }
    // The record of a group whose sum `fold` holds folded at a placement,
    // correlated with the patterns (weighted, when given).
    EvidenceRecord groupRecord(const Group& g, const float* fold, SurfaceCorrelator* weighted) const
    {
        EvidenceRecord rec;
        rec.time = g.timeSum / g.frames;
        rec.start = g.start;
        rec.end = g.end;
        rec.frames = g.frames;
        if (weighted != nullptr) {
            weighted->features(fold, rec.features.data());
        } else {
            Correlate(fold, *refs, rec.features.data());
        }
        return rec;
    }
    // Reads every group with the best fit, and every later frame.
    void fixGeometry();

    size_t windowStart = 0;  // the current window's first group
    int64_t windowSlot = 0;  // and its slot
    int windowsSearched = 0;
    GeometryFit bestFit;
    int bestWindow = 0;  // the window bestFit was found on (0 the first)
    // Whether the search stops at bestFit: found, and where tentative, a
    // window searched after it.
    bool settled() const
    {
        return bestFit.geometry.found && (!bestFit.tentative || windowsSearched > bestWindow + 1);
    }

    // The geometry's re-check over the copy.
    size_t groupBase = 0;       // the number of the first group in `groups` (of groupCount)
    int64_t searchFrom = 0;     // frames read when the current search began
    int64_t fixedAt = 0;        // frames read when the geometry was last fixed
    size_t trackStart = 0;      // first record of the tracked window
    double firstEvidence = -1;  // the first tracked window's evidence
    bool searchingAgain = false;
    GeometryFit currentFit;  // the fit read with
    std::vector<GeometryChange> changes;

    // Sums the evidence of the records from trackStart on; frame `frame`
    // (frames given, the first of its group) and `sequence` (read) start a
    // new search when it collapsed.
    void trackEvidence(int64_t frame, int64_t sequence);

    // Starts a new group where frame `frame` (frames given) at copy time
    // `pts` does not belong to the current one (see Group).
    void placeInGroup(int64_t frame, double pts)
    {
        const int64_t slot = frame / kGroupFrames;
        const double rate = settings.copyFrameRate;
        const bool spansTooLong =
            rate > 0 && (pts < groupStart || (pts - groupStart) * rate >= kGroupFrames - 1e-6);
        if (groupCount == 0 || slot != groupSlot || spansTooLong) {
            ++groupCount;
            groupSlot = slot;
            groupStart = pts;
        }
    }
};

void MarkReader::Impl::searchWindow()
{
    queue->drain();
    // A unit: the groups of kGroupsPerUnit slots from the window's first.
    std::vector<std::vector<float>> unitSums;
    int64_t unit = -1;
    for (size_t g = windowStart; g < groups.size(); ++g) {
        if (groups[g].frames == 0) {
            continue;
        }
        const int64_t of = (groups[g].slot - windowSlot) / kGroupsPerUnit;
        if (of != unit || unitSums.empty()) {
            unit = of;
            unitSums.push_back(groups[g].sum);
        } else {
            std::vector<float>& sum = unitSums.back();
            for (size_t i = 0; i < sum.size(); ++i) {
                sum[i] += groups[g].sum[i];
            }
        }
    }
    std::vector<const float*> units;
    for (const auto& u : unitSums) {
        units.push_back(u.data());
    }
    // After a tentative fit, its placement is one more start of this
    // window's keystone fit.
    const bool tentative = windowsSearched > 0 && bestFit.tentative;
    GeometryFit fit = FitGeometry(layout, units, *refs, threadCount(), tentative ? &bestFit.place : nullptr);
    if (fineWindow) {
        std::vector<const float*> fine;
        for (const auto& u : fineUnits) {
            if (!u.empty()) {
                fine.push_back(u.data());
            }
        }
        if (!fit.geometry.found) {
            GeometryFit small = FitSmallGeometry(fineLayout, fine, *refs, threadCount());
            if (small.geometry.found) {
                fit = small;
            }
        }
        fineWindow = false;
        std::vector<std::vector<float>>().swap(fineUnits);
    }
    if (windowsSearched == 0 || fit.geometry.score > bestFit.geometry.score) {
        bestFit = fit;
        bestWindow = windowsSearched;
    }
    ++windowsSearched;
    windowStart = groups.size();
    windowSlot = lastSlot + 1;
    // A first window without geometry: the next one is also whitened on the
    // fine layout.
    if (windowsSearched == 1 && haveFine && !bestFit.geometry.found) {
        fineWindow = true;
        fineFrom = windowSlot;
    }
}

void MarkReader::Impl::fixGeometry()
{
    queue->drain();
    geometryFixed = true;
    if (windowsSearched == 0) {
        searchWindow();  // no frame at all: the nominal placement
    }
    // A search again keeps the geometry it read with unless it finds one,
    // and reports a change only where the one found differs.
    if (searchingAgain && !bestFit.geometry.found) {
        bestFit = currentFit;
    } else if (searchingAgain && !SamePlacement(layout, bestFit.place, currentFit.place)) {
        double start = 0;
        bool any = false;
        for (const Group& g : groups) {
            if (g.frames > 0 && (!any || g.start < start)) {
                start = g.start;
                any = true;
            }
        }
        changes.push_back({start, bestFit.geometry});
    } else if (searchingAgain) {
        bestFit = currentFit;
    }
    if (!searchingAgain) {
        geometry = bestFit.geometry;
    }
    currentFit = bestFit;
    const GeometryFit& fit = bestFit;
    const Placement& place = fit.place;
    // The groups were whitened on the search layout: they are read with
    // its warp; later frames on the read layout with its own.
    const bool general = place.general();
    const Warp searchWarp = general ? Warp{} : MakeWarp(layout, place);
    const CubicWarpTable searchTable =
        general ? CubicWarpTable(MakeAffineMap(layout, place), layout.gridW, layout.gridH) : CubicWarpTable();
    // A placement found on the fine layout is read at its pitch, and so is
    // one the search found shrunk below kFineReadScale on a copy that has
    // a fine layout: the search layout's pixels hold little of its detail.
    const bool fineRead = fit.fine || (haveFine && fit.geometry.found &&
                                       place.elementX < kFineReadScale * kElementOfWidth * layout.width);
    const double pitch = fineRead ? fineLayout.pitch : layout.pitch;
    const double margin = 4.0 * pitch;
    double halfW = 0.0;
    double halfH = 0.0;
    RegionHalfSizes(place, halfW, halfH);
    if (!MakeLayout(layout.width, layout.height, pitch, layout.width / 2.0 + place.dx,
                    layout.height / 2.0 + place.dy, halfW + margin, halfH + margin, readLayout)) {
        readLayout = layout;
    }
    if (general) {
        readTable = CubicWarpTable(MakeAffineMap(readLayout, place), readLayout.gridW, readLayout.gridH);
    } else {
        readTable = CubicWarpTable();
        warp = MakeWarp(readLayout, place);
    }

    readWeight = fineRead ? kSmallHighFrequencyWeight : 0.0;

    // The groups become records at the found position, each folded and
    // correlated on its own: threads take every n-th group (each with a
    // correlator of its own), the records go in in the groups' order.
    std::vector<EvidenceRecord> made(groups.size());
    const int threads = static_cast<int>(
        std::min<size_t>(static_cast<size_t>(threadCount()), std::max<size_t>(groups.size(), 1)));
    RunOnThreads(threads, [&](int t) {
        const std::unique_ptr<SurfaceCorrelator> weighted =
            readWeight > 0.0 ? SurfaceCorrelator::make(*refs, readWeight) : nullptr;
        std::vector<float> fold(kFoldLength);
        std::vector<float> rows;
        for (size_t i = static_cast<size_t>(t); i < groups.size(); i += static_cast<size_t>(threads)) {
            const Group& g = groups[i];
            if (g.frames == 0) {
                continue;
            }
            if (general) {
                searchTable.fold(g.sum.data(), fold.data());
            } else {
                WarpFold(g.sum.data(), layout.gridW, layout.gridH, searchWarp.x, searchWarp.y, fold.data(),
                         rows);
            }
            made[i] = groupRecord(g, fold.data(), weighted.get());
        }
    });
    // Where no window showed the mark, the copy is read at the nominal
    // placement, and so are the groups of the windows released on the way
    // (their records were made there).
    const Placement nominal = NominalPlacement(layout);
    const bool readReleased = !fit.geometry.found && !fit.fine && !place.general() &&
                              place.elementX == nominal.elementX && place.elementY == nominal.elementY &&
                              place.dx == 0.0 && place.dy == 0.0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        if (g.nominalFrames > 0 && readReleased) {
            records.push_back(g.nominal);
            releasedFrames -= g.nominalFrames;
        }
        if (g.frames > 0) {
            records.push_back(made[i]);
        }
    }
    std::vector<Group>().swap(groups);
    trackStart = records.size();
    firstEvidence = -1;
}

void MarkReader::Impl::trackEvidence(int64_t frame, int64_t sequence)
{
    queue->drain();
    const double evidence = WindowEvidence(records, trackStart);
    trackStart = records.size();
    if (firstEvidence < 0) {
        firstEvidence = evidence;
        return;
    }
    if (!currentFit.geometry.found || firstEvidence < kTrackedLevel || evidence >= kCollapseLevel ||
        evidence >= kCollapseShare * firstEvidence) {
        return;
    }
    // Searched for anew from this frame on, as at the copy's start.
    geometryFixed = false;
    searchingAgain = true;
    searchFrom = sequence;
    windowStart = 0;
    windowsSearched = 0;
    bestFit = GeometryFit();
    bestWindow = 0;
    fineWindow = false;
    std::lock_guard<std::mutex> lock(groupMutex);
    groups.clear();
    groupBase = static_cast<size_t>(groupCount - 1);
    windowSlot = frame / kGroupFrames;
    lastSlot = windowSlot - 1;
}

MarkReader::MarkReader(const ReaderSettings& settings) : m_impl(new Impl())
{
    m_impl->settings = settings;
}

MarkReader::~MarkReader() = default;

bool MarkReader::init()
{
    Impl& im = *m_impl;
    if (im.ready) {
        return true;
    }
    const ReaderSettings& s = im.settings;
    if (!ValidSettings(s)) {
        Log(LogLevel::Error, "%s MarkReader: invalid settings\n", kErrorMarker);
        return false;
    }
    const bool custom = s.seed0 != 0 && s.seed1 != 0;
    const SymbolPair pairs[kPatterns] = {
        {PatternSymbol0, custom ? s.seed0 : kDefaultSeedSymbol0},
        {PatternSymbol1, custom ? s.seed1 : kDefaultSeedSymbol1},
        {PatternSymbolSync, kFixedSeedSync},
    };
    std::unique_ptr<BasePattern> patterns[kPatterns];
    const float* base[kPatterns] = {};
    Size baseSize{0, 0};
    for (int p = 0; p < kPatterns; ++p) {
        patterns[p] = std::make_unique<BasePattern>(s.pattern);
        if (!patterns[p]->make(pairs[p])) {
            Log(LogLevel::Error, "%s MarkReader: cannot build the pattern of symbol %d\n", kErrorMarker, p);
            return false;
        }
        base[p] = patterns[p]->getBasePatternRawData(baseSize);
        if (base[p] == nullptr || baseSize.width != baseSize.height) {
            Log(LogLevel::Error, "%s MarkReader: the pattern of symbol %d has no usable base\n", kErrorMarker,
                p);
            return false;
        }
    }
    im.refs = References::make(base, baseSize.width);
    if (!im.refs) {
        Log(LogLevel::Error, "%s MarkReader: cannot build the pattern references\n", kErrorMarker);
        return false;
    }
    im.startWorkers();
    im.ready = true;
    return true;
}

bool MarkReader::addFrame(const uint8_t* luma, int width, int height, int stride, double ptsSeconds)
{
    return add(luma, width, height, stride, ptsSeconds, nullptr);
}

bool MarkReader::addFrame(std::shared_ptr<const uint8_t> luma, int width, int height, int stride,
                          double ptsSeconds)
{
    const uint8_t* plane = luma.get();
    return add(plane, width, height, stride, ptsSeconds, std::move(luma));
}

bool MarkReader::add(const uint8_t* luma, int width, int height, int stride, double ptsSeconds,
                     std::shared_ptr<const uint8_t> held)
{
    Impl& im = *m_impl;
    if (!im.ready || im.finished || luma == nullptr || width <= 0 || height <= 0 || stride < width ||
        !std::isfinite(ptsSeconds)) {
        return false;
    }
    ++im.given;
    if (!im.haveLayout) {
        Layout layout;
        if (!MakeSearchLayout(width, height, layout)) {
            return true;  // too small to hold evidence
        }
        im.haveFine = MakeFineLayout(width, height, layout, im.fineLayout);
        im.layout = std::move(layout);
        im.haveLayout = true;
    } else if (width != im.layout.width || height != im.layout.height) {
        if (!im.warnedSize) {
            im.warnedSize = true;
            Log(LogLevel::Warning, "%s MarkReader: frames of %dx%d after frames of %dx%d are skipped\n",
                kWarningMarker, width, height, im.layout.width, im.layout.height);
        }
        return true;
    }
    if (im.ptsSample.size() < static_cast<size_t>(kCopyRateFrames)) {
        im.ptsSample.push_back(ptsSeconds);
    }
    // Every frameStride-th frame of the usable ones is read. Groups count
    // the frames given, so that a group spans the same time at any stride.
    const int64_t given = im.offered++;
    im.placeInGroup(given, ptsSeconds);
    if (given % im.settings.frameStride != 0) {
        return true;
    }
    const int64_t sequence = im.usable++;
    if (im.geometryFixed && sequence > im.fixedAt && (sequence - im.fixedAt) % kTrackFrames == 0) {
        im.trackEvidence(given, sequence);
    }
    if (!im.geometryFixed && im.windowFull(sequence)) {
        const size_t first = im.windowStart;
        im.searchWindow();
        if (im.settled() || im.windowsSearched >= kMaxWindows || im.settings.geometryFrames == 0) {
            im.fixGeometry();
            im.fixedAt = sequence;
        } else if (im.windowsSearched > 1 &&
                   !(im.bestFit.tentative && im.bestWindow + 1 == im.windowsSearched)) {
            // Kept where it holds a tentative fit.
            im.releaseGroups(first);
        }
    }
    if (!im.geometryFixed) {
        std::lock_guard<std::mutex> lock(im.groupMutex);
        const size_t index = static_cast<size_t>(im.groupCount - 1) - im.groupBase;
        if (index >= im.groups.size()) {
            im.groups.resize(index + 1);
        }
        im.groups[index].slot = given / kGroupFrames;
        im.lastSlot = given / kGroupFrames;
    }
    FrameJob job;
    job.sequence = given;
    job.group = im.groupCount - 1;
    job.pts = ptsSeconds;
    job.fine = !im.geometryFixed && im.fineWindow;
    const Layout& l = im.geometryFixed ? im.readLayout : im.layout;
    if (held) {
        // The caller's plane itself: the whole frame, or the part read.
        job.data = job.fine ? luma : luma + static_cast<ptrdiff_t>(l.subY) * stride + l.subX;
        job.stride = stride;
        job.held = std::move(held);
    } else if (job.fine) {
        // The whole frame: both layouts take their parts of it.
        job.pixels = im.queue->takeBuffer();
        job.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * stride;
            std::copy(row, row + width, job.pixels.data() + static_cast<ptrdiff_t>(y) * width);
        }
        job.data = job.pixels.data();
        job.stride = width;
    } else {
        job.pixels = im.queue->takeBuffer();
        job.pixels.resize(static_cast<size_t>(l.subW) * static_cast<size_t>(l.subH));
        for (int y = 0; y < l.subH; ++y) {
            const uint8_t* row = luma + static_cast<ptrdiff_t>(l.subY + y) * stride + l.subX;
            std::copy(row, row + l.subW, job.pixels.data() + static_cast<ptrdiff_t>(y) * l.subW);
        }
        job.data = job.pixels.data();
        job.stride = l.subW;
    }
    if (im.geometryFixed) {
        EvidenceRecord rec;
        rec.time = ptsSeconds;
        rec.start = ptsSeconds;
        rec.end = ptsSeconds;
        rec.frames = 1;
        im.records.push_back(rec);
        job.record = &im.records.back();
    }
    im.queue->push(std::move(job));
    return true;
}

ReadResult MarkReader::finish()
{
    Impl& im = *m_impl;
    ReadResult result;
    if (!im.ready || im.finished) {
        result.reason = "not aligned: the reader was not initialised or is finished";
        return result;
    }
    im.queue->drain();
    im.queue->stop();
    im.finished = true;
    if (!im.geometryFixed && im.haveLayout) {
        // The last window, when it is the first or at least half full (a
        // few frames past a window searched add chances, not evidence).
        if (im.windowsSearched == 0 || im.windowFrames() * 2 >= im.settings.geometryFrames) {
            im.searchWindow();
        }
        im.fixGeometry();
    }
    result.geometry = im.geometry;
    result.geometryChanges = im.changes;
    // Flat frames skipped before the geometry was known and those of the
    // windows released were no evidence.
    result.framesRead = im.usable - im.flatFrames - im.releasedFrames;
    std::vector<EvidenceRecord> records(im.records.begin(), im.records.end());
    std::deque<EvidenceRecord>().swap(im.records);
    std::stable_sort(records.begin(), records.end(),
                     [](const EvidenceRecord& a, const EvidenceRecord& b) { return a.time < b.time; });
    if (records.empty()) {
        result.reason = im.flatFrames > 0 ? "not aligned: no frame holds any picture detail"
                                          : "not aligned: no frame large enough to read";
        return result;
    }
    const double copyRate =
        im.settings.copyFrameRate > 0 ? im.settings.copyFrameRate : CopyRate(im.ptsSample);
    AlignAndRead(records, im.settings, copyRate, result);
    return result;
}

}  // namespace quor
