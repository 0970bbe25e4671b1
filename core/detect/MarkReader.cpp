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
// flat frames only holds nothing).
struct Group {
    std::vector<float> sum;
    double start = 0;
    double end = 0;
    double timeSum = 0;
    int frames = 0;
};

// One worker's filters and scratch.
struct WorkerContext {
    IppWienerFilter wiener;
    IppSpomfFilter spomf;
    std::vector<float> grid;
    std::vector<float> residual;
    std::vector<float> white;
    std::vector<float> rows;
    std::vector<float> fold;
    std::unique_ptr<SurfaceCorrelator> correlator;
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
    int64_t usable = 0;   // frames read
    int64_t offered = 0;  // usable frames given
    int64_t given = 0;
    std::vector<double> ptsSample;  // the first frames' times, for the copy's own rate

    // Before the geometry is known.
    std::mutex groupMutex;
    std::vector<Group> groups;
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
    WarpTable readTable;  // a general placement's warp (else the separable one)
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

    // The Wiener residual of one frame's grid into ctx.residual.
    void residual(WorkerContext& ctx, const Layout& grid, const uint8_t* pixels)
    {
        const Size size{grid.gridW, grid.gridH};
        const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
        ctx.grid.resize(n);
        ctx.residual.resize(n);
        AreaResample(pixels, grid.subW, grid.subH, grid.subW, grid.xAxis, grid.yAxis, ctx.grid.data(),
                     ctx.rows);
        ctx.wiener.filter(ctx.grid.data(), ctx.residual.data(), size);
    }

    // ctx.residual whitened into ctx.white.
    void whitenResidual(WorkerContext& ctx, const Layout& grid)
    {
        const Size size{grid.gridW, grid.gridH};
        ctx.white.resize(ctx.residual.size());
        {
            std::lock_guard<std::mutex> lock(PlanMutex());
            ctx.spomf.prepareSpec(size);
        }
        ctx.spomf.filter(ctx.residual.data(), ctx.white.data(), size);
    }

    // The whitened residual of one frame's grid into ctx.white.
    void whiten(WorkerContext& ctx, const Layout& grid, const uint8_t* pixels)
    {
        residual(ctx, grid, pixels);
        whitenResidual(ctx, grid);
    }

    void process(WorkerContext& ctx, const FrameJob& job)
    {
        if (job.record != nullptr) {
            whiten(ctx, readLayout, job.pixels.data());
            ctx.fold.resize(kFoldLength);
            if (readTable.empty()) {
                WarpFold(ctx.white.data(), readLayout.gridW, readLayout.gridH, warp.x, warp.y,
                         ctx.fold.data(), ctx.rows);
            } else {
                readTable.fold(ctx.white.data(), ctx.fold.data());
            }
            if (!ctx.correlator) {
                ctx.correlator = SurfaceCorrelator::make(*refs);
            }
            if (ctx.correlator) {
                ctx.correlator->features(ctx.fold.data(), job.record->features.data());
            } else {
                Correlate(ctx.fold.data(), *refs, job.record->features.data());
            }
            return;
        }
        residual(ctx, layout, job.pixels.data());
        if (ResidualRms(ctx.residual) < kFlatResidual) {
            std::lock_guard<std::mutex> lock(groupMutex);
            ++flatFrames;
            return;
        }
        whitenResidual(ctx, layout);
        std::lock_guard<std::mutex> lock(groupMutex);
        const size_t index = static_cast<size_t>(job.sequence / kGroupFrames) - groupBase;
        if (index >= groups.size()) {
            return;
        }
        ++texturedFrames;
        Group& g = groups[index];
        if (g.sum.empty()) {
            g.sum.assign(ctx.white.size(), 0.0f);
            g.start = job.pts;
            g.end = job.pts;
        }
        for (size_t i = 0; i < ctx.white.size(); ++i) {
            g.sum[i] += ctx.white[i];
        }
        g.start = std::min(g.start, job.pts);
        g.end = std::max(g.end, job.pts);
        g.timeSum += job.pts;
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
    // Releases the groups from `first` to the current window's start.
    void releaseGroups(size_t first)
    {
        std::lock_guard<std::mutex> lock(groupMutex);
        for (size_t g = first; g < windowStart; ++g) {
            releasedFrames += groups[g].frames;
            groups[g] = Group();
        }
    }
    // Reads every group with the best fit, and every later frame.
    void fixGeometry();

    size_t windowStart = 0;  // the current window's first group
    int windowsSearched = 0;
    GeometryFit bestFit;

    // The geometry's re-check over the copy.
    size_t groupBase = 0;       // group index of the first group (given / kGroupFrames)
    int64_t searchFrom = 0;     // frames read when the current search began
    int64_t fixedAt = 0;        // frames read when the geometry was last fixed
    size_t trackStart = 0;      // first record of the tracked window
    double firstEvidence = -1;  // the first tracked window's evidence
    bool searchingAgain = false;
    GeometryFit currentFit;  // the fit read with
    std::vector<GeometryChange> changes;

    // Sums the evidence of the records from trackStart on; frame `frame`
    // (frames given) and `sequence` (read) start a new search when it
    // collapsed.
    void trackEvidence(int64_t frame, int64_t sequence);
};

void MarkReader::Impl::searchWindow()
{
    queue->drain();
    std::vector<std::vector<float>> unitSums;
    for (size_t g = windowStart; g < groups.size(); g += kGroupsPerUnit) {
        std::vector<float> sum;
        for (size_t k = g; k < std::min(groups.size(), g + kGroupsPerUnit); ++k) {
            if (groups[k].frames == 0) {
                continue;
            }
            if (sum.empty()) {
                sum = groups[k].sum;
            } else {
                for (size_t i = 0; i < sum.size(); ++i) {
                    sum[i] += groups[k].sum[i];
                }
            }
        }
        if (!sum.empty()) {
            unitSums.push_back(std::move(sum));
        }
    }
    std::vector<const float*> units;
    for (const auto& u : unitSums) {
        units.push_back(u.data());
    }
    const GeometryFit fit = FitGeometry(layout, units, *refs, threadCount());
    if (windowsSearched == 0 || fit.geometry.score > bestFit.geometry.score) {
        bestFit = fit;
    }
    ++windowsSearched;
    windowStart = groups.size();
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
    const WarpTable searchTable =
        general ? WarpTable(MakeAffineMap(layout, place), layout.gridW, layout.gridH) : WarpTable();
    const double margin = 4.0 * layout.pitch;
    double halfW = 0.0;
    double halfH = 0.0;
    RegionHalfSizes(place, halfW, halfH);
    if (!MakeLayout(layout.width, layout.height, layout.pitch, layout.width / 2.0 + place.dx,
                    layout.height / 2.0 + place.dy, halfW + margin, halfH + margin, readLayout)) {
        readLayout = layout;
    }
    if (general) {
        readTable = WarpTable(MakeAffineMap(readLayout, place), readLayout.gridW, readLayout.gridH);
    } else {
        readTable = WarpTable();
        warp = MakeWarp(readLayout, place);
    }

    // The groups become records at the found position.
    std::vector<float> fold(kFoldLength);
    std::vector<float> rows;
    for (Group& g : groups) {
        if (g.frames == 0) {
            continue;
        }
        EvidenceRecord rec;
        rec.time = g.timeSum / g.frames;
        rec.start = g.start;
        rec.end = g.end;
        rec.frames = g.frames;
        if (general) {
            searchTable.fold(g.sum.data(), fold.data());
        } else {
            WarpFold(g.sum.data(), layout.gridW, layout.gridH, searchWarp.x, searchWarp.y, fold.data(), rows);
        }
        Correlate(fold.data(), *refs, rec.features.data());
        records.push_back(rec);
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
    std::lock_guard<std::mutex> lock(groupMutex);
    groups.clear();
    groupBase = static_cast<size_t>(frame / kGroupFrames);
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
        if (im.bestFit.geometry.found || im.windowsSearched >= kMaxWindows ||
            im.settings.geometryFrames == 0) {
            im.fixGeometry();
            im.fixedAt = sequence;
        } else if (im.windowsSearched > 1) {
            im.releaseGroups(first);
        }
    }
    if (!im.geometryFixed) {
        std::lock_guard<std::mutex> lock(im.groupMutex);
        const size_t index = static_cast<size_t>(given / kGroupFrames) - im.groupBase;
        if (index >= im.groups.size()) {
            im.groups.resize(index + 1);
        }
    }
    FrameJob job;
    job.sequence = given;
    job.pts = ptsSeconds;
    job.pixels = im.queue->takeBuffer();
    const Layout& l = im.geometryFixed ? im.readLayout : im.layout;
    job.pixels.resize(static_cast<size_t>(l.subW) * static_cast<size_t>(l.subH));
    for (int y = 0; y < l.subH; ++y) {
        const uint8_t* row = luma + static_cast<ptrdiff_t>(l.subY + y) * stride + l.subX;
        std::copy(row, row + l.subW, job.pixels.data() + static_cast<ptrdiff_t>(y) * l.subW);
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
