// The mark reader: per frame, the region where the mark can lie is box
// averaged to a working resolution, denoised (Wiener residual) and whitened
// (phase only); the residuals of the first frames are kept in small groups
// until the geometry is found from them; from then on each frame's residual
// is warped onto the pattern's grid, folded by the tiling period and
// correlated with the three patterns at the found position and at fixed
// off-peak shifts. Those few numbers per frame are all that is kept: the
// correlation is linear, so the sums over any segment, once the schedule is
// aligned, are the correlations of the segment's summed residual.
#include "markwel/MarkReader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "detect/internal/ReaderKernels.h"
#include "detect/internal/ReaderSchedule.h"
#include "internal/DefaultSeeds.h"
#include "markwel/BasePattern.h"
#include "markwel/IppSpomfFilter.h"
#include "markwel/IppWienerFilter.h"
#include "markwel/Log.h"
#include "markwel/Messages.h"

namespace quor {

using namespace reader;

namespace {

// The embedder's region of interest: 3/8 of the width and 2/3 of the height,
// four elements each way.
constexpr double kElementOfWidth = 0.09375;
constexpr double kElementOfHeight = 1.0 / 6.0;
// The region searched: wide enough for the marked region scaled by up to
// kMaxScale (crops), full height.
constexpr double kMinScale = 0.85;
constexpr double kMaxScale = 1.45;
constexpr double kScaleStep = 1.02;
constexpr double kSearchWidth = 4.0 * kElementOfWidth * kMaxScale + 0.02;
// Residual pixels per element at scale 1 (never finer than the copy's own).
constexpr double kResidualElement = 48.0;
// Frames summed per group before the geometry is known, and groups per
// unit of the geometry search.
constexpr int kGroupFrames = 6;
constexpr int kGroupsPerUnit = 4;
// The geometry search's peak prominence below which it is not trusted.
// (An unmarked 320x180 clip gives about 8, marked clips 70 and more.)
constexpr double kGeometryMinScore = 11.0;
constexpr int kMinUsable = 32;

// The largest even length <= n whose prime factors are 2, 3, 5 and 7.
int NiceLength(int n)
{
    for (int m = n - n % 2; m >= 2; m -= 2) {
        int rest = m;
        for (const int p : {2, 3, 5, 7}) {
            while (rest % p == 0) {
                rest /= p;
            }
        }
        if (rest == 1) {
            return m;
        }
    }
    return 0;
}

// Where the residual grid lies in frames of one size.
struct Layout {
    int width = 0;
    int height = 0;
    double pitch = 1;    // copy pixels per residual pixel
    int gridW = 0;
    int gridH = 0;
    double startX = 0;   // copy coordinates of the grid's top-left corner
    double startY = 0;
    int subX = 0;        // the copied part of the plane
    int subY = 0;
    int subW = 0;
    int subH = 0;
    AreaAxis xAxis;      // relative to the copied part
    AreaAxis yAxis;
};

// The grid over the part of a width x height frame within half sizes
// (halfW, halfH) of the point (cx, cy), at `pitch` copy pixels per grid
// pixel; false when that leaves too little.
bool MakeLayout(int width, int height, double pitch, double cx, double cy, double halfW, double halfH, Layout& layout)
{
    layout.width = width;
    layout.height = height;
    layout.pitch = pitch;
    const double x0 = std::max(0.0, cx - halfW);
    const double x1 = std::min(static_cast<double>(width), cx + halfW);
    const double y0 = std::max(0.0, cy - halfH);
    const double y1 = std::min(static_cast<double>(height), cy + halfH);
    if (!(x1 > x0) || !(y1 > y0)) {
        return false;
    }
    layout.gridW = NiceLength(static_cast<int>((x1 - x0) / pitch));
    layout.gridH = NiceLength(static_cast<int>((y1 - y0) / pitch));
    if (layout.gridW < kMinUsable || layout.gridH < kMinUsable) {
        return false;
    }
    layout.startX = (x0 + x1 - layout.gridW * pitch) / 2.0;
    layout.startY = (y0 + y1 - layout.gridH * pitch) / 2.0;
    layout.subX = std::max(0, static_cast<int>(std::floor(layout.startX)));
    layout.subY = std::max(0, static_cast<int>(std::floor(layout.startY)));
    const int endX = std::min(width, static_cast<int>(std::ceil(layout.startX + layout.gridW * pitch)));
    const int endY = std::min(height, static_cast<int>(std::ceil(layout.startY + layout.gridH * pitch)));
    layout.subW = endX - layout.subX;
    layout.subH = endY - layout.subY;
    if (layout.subW <= 0 || layout.subH <= 0) {
        return false;
    }
    layout.xAxis = MakeAreaAxis(layout.subW, layout.gridW, layout.startX - layout.subX, pitch);
    layout.yAxis = MakeAreaAxis(layout.subH, layout.gridH, layout.startY - layout.subY, pitch);
    return true;
}

// The search layout: the region where the mark can lie at any scale of the
// search, full height.
bool MakeSearchLayout(int width, int height, Layout& layout)
{
    const double pitch = std::max(1.0, kElementOfWidth * width / kResidualElement);
    return MakeLayout(width, height, pitch, width / 2.0, height / 2.0, kSearchWidth * width / 2.0, height / 2.0,
                      layout);
}

// Element sizes in copy pixels and the marked region's centre offset.
struct Placement {
    double elementX = 0;
    double elementY = 0;
    double dx = 0;
    double dy = 0;
};

struct Warp {
    WarpAxis x;
    WarpAxis y;
};

Warp MakeWarp(const Layout& layout, const Placement& place)
{
    return {MakeWarpAxis(layout.gridW, layout.startX, layout.pitch, layout.width / 2.0, place.dx, place.elementX),
            MakeWarpAxis(layout.gridH, layout.startY, layout.pitch, layout.height / 2.0, place.dy, place.elementY)};
}

struct Group {
    std::vector<float> sum;
    double start = 0;
    double end = 0;
    double timeSum = 0;
    int frames = 0;
};

struct Job {
    int64_t sequence = 0;  // index among the usable frames given
    double pts = 0;
    std::vector<uint8_t> pixels;
    EvidenceRecord* record = nullptr;  // set once the geometry is known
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

    // Once it is known.
    bool geometryFixed = false;
    Geometry geometry;
    // Once the geometry is known, frames are read over the marked region
    // only (the search layout's pitch, the region and a small margin).
    Layout readLayout;
    Warp warp;
    std::deque<EvidenceRecord> records;

    // Workers.
    std::vector<std::thread> workers;
    std::vector<std::unique_ptr<WorkerContext>> contexts;
    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::condition_variable queueSpace;
    std::condition_variable queueIdle;
    std::deque<Job> queue;
    std::vector<std::vector<uint8_t>> spare;
    int busy = 0;
    bool stopping = false;

    ~Impl() { stopWorkers(); }

    int threadCount() const
    {
        int n = settings.threads > 0 ? settings.threads : static_cast<int>(std::thread::hardware_concurrency());
        return std::clamp(n, 1, 64);
    }

    void startWorkers()
    {
        const int n = threadCount();
        for (int i = 0; i < n; ++i) {
            contexts.push_back(std::make_unique<WorkerContext>());
        }
        for (int i = 0; i < n; ++i) {
            workers.emplace_back([this, i] { run(*contexts[static_cast<size_t>(i)]); });
        }
    }

    void stopWorkers()
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            stopping = true;
        }
        queueReady.notify_all();
        for (std::thread& t : workers) {
            if (t.joinable()) {
                t.join();
            }
        }
        workers.clear();
    }

    void drain()
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        queueIdle.wait(lock, [this] { return queue.empty() && busy == 0; });
    }

    void run(WorkerContext& ctx)
    {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueReady.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
                ++busy;
            }
            queueSpace.notify_one();
            process(ctx, job);
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                spare.push_back(std::move(job.pixels));
                --busy;
            }
            queueIdle.notify_all();
        }
    }

    // The whitened residual of one frame's grid into ctx.white.
    void whiten(WorkerContext& ctx, const Layout& grid, const uint8_t* pixels)
    {
        const Size size{grid.gridW, grid.gridH};
        const size_t n = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
        ctx.grid.resize(n);
        ctx.residual.resize(n);
        ctx.white.resize(n);
        AreaResample(pixels, grid.subW, grid.subH, grid.subW, grid.xAxis, grid.yAxis, ctx.grid.data(),
                     ctx.rows);
        ctx.wiener.filter(ctx.grid.data(), ctx.residual.data(), size);
        {
            std::lock_guard<std::mutex> lock(PlanMutex());
            ctx.spomf.prepareSpec(size);
        }
        ctx.spomf.filter(ctx.residual.data(), ctx.white.data(), size);
    }

    void process(WorkerContext& ctx, const Job& job)
    {
        if (job.record != nullptr) {
            whiten(ctx, readLayout, job.pixels.data());
            ctx.fold.resize(kFoldLength);
            WarpFold(ctx.white.data(), readLayout.gridW, readLayout.gridH, warp.x, warp.y, ctx.fold.data(), ctx.rows);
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
        whiten(ctx, layout, job.pixels.data());
        const size_t index = static_cast<size_t>(job.sequence / kGroupFrames);
        std::lock_guard<std::mutex> lock(groupMutex);
        if (index >= groups.size()) {
            return;
        }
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

    void enqueue(Job&& job)
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        queueSpace.wait(lock, [this] { return queue.size() < 2 * workers.size(); });
        queue.push_back(std::move(job));
        lock.unlock();
        queueReady.notify_one();
    }

    std::vector<uint8_t> takeBuffer()
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (spare.empty()) {
            return {};
        }
        std::vector<uint8_t> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    void fixGeometry();
    double searchPlacement(const std::vector<const float*>& units, Placement& place, int workersToUse);
};

// Scores one hypothesis of element sizes over the search units: the sum over
// units and patterns of the positive part of the z-normalised correlation
// surfaces squared; returns the peak's prominence (peak minus mean, over the
// standard deviation of that sum) and writes the peak's sub-pixel shift
// into place.dx, place.dy (copy pixels).
static double ScoreHypothesis(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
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

double MarkReader::Impl::searchPlacement(const std::vector<const float*>& units, Placement& best, int workersToUse)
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
    const auto work = [&] {
        std::unique_ptr<SurfaceCorrelator> corr = SurfaceCorrelator::make(*refs);
        if (!corr) {
            return;
        }
        std::vector<float> fold;
        std::vector<float> surfaces;
        std::vector<double> acc;
        for (size_t h = next++; h < hypotheses.size(); h = next++) {
            scores[h] = ScoreHypothesis(layout, units, *corr, hypotheses[h], fold, surfaces, acc);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < workersToUse; ++i) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
    size_t top = 0;
    for (size_t h = 1; h < hypotheses.size(); ++h) {
        if (scores[h] > scores[top]) {
            top = h;
        }
    }
    best = hypotheses[top];
    return scores[top];
}

void MarkReader::Impl::fixGeometry()
{
    geometryFixed = true;
    Placement place{kElementOfWidth * layout.width, kElementOfHeight * layout.height, 0.0, 0.0};
    std::vector<std::vector<float>> unitSums;
    for (size_t g = 0; g < groups.size(); g += kGroupsPerUnit) {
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
    double score = 0.0;
    if (!units.empty()) {
        score = searchPlacement(units, place, threadCount());
        if (score < kGeometryMinScore) {
            // Too weak to trust: the nominal placement. Not the best shift
            // found: on no mark, that would be the noise's own maximum and
            // bias every later reading.
            place = {kElementOfWidth * layout.width, kElementOfHeight * layout.height, 0.0, 0.0};
        }
    }
    geometry.found = score >= kGeometryMinScore;
    geometry.score = score;
    geometry.scale = place.elementX / (kElementOfWidth * layout.width);
    geometry.scaleY = place.elementY / (kElementOfHeight * layout.height);
    geometry.dx = place.dx;
    geometry.dy = place.dy;
    // The groups were whitened on the search layout: they are read with
    // its warp; later frames on the read layout with its own.
    const Warp searchWarp = MakeWarp(layout, place);
    const double margin = 4.0 * layout.pitch;
    if (!MakeLayout(layout.width, layout.height, layout.pitch, layout.width / 2.0 + place.dx,
                    layout.height / 2.0 + place.dy, 2.0 * place.elementX + margin, 2.0 * place.elementY + margin,
                    readLayout)) {
        readLayout = layout;
    }
    warp = MakeWarp(readLayout, place);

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
        WarpFold(g.sum.data(), layout.gridW, layout.gridH, searchWarp.x, searchWarp.y, fold.data(), rows);
        Correlate(fold.data(), *refs, rec.features.data());
        records.push_back(rec);
    }
    std::vector<Group>().swap(groups);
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
            Log(LogLevel::Error, "%s MarkReader: the pattern of symbol %d has no usable base\n", kErrorMarker, p);
            return false;
        }
    }
    im.refs = References::make(base, baseSize.width);
    if (!im.refs) {
        Log(LogLevel::Error, "%s MarkReader: cannot build the pattern references\n", kErrorMarker);
        return false;
    }
    if (!(s.decisionThreshold > 0.0) || s.geometryFrames < 0 || s.frameStride < 1 ||
        (s.sourceFrameRate != 0.0 && !(s.sourceFrameRate > 0.0 && s.sourceFrameRate < 1000.0)) ||
        (s.offsetKnown && !std::isfinite(s.offsetSeconds))) {
        Log(LogLevel::Error, "%s MarkReader: invalid settings\n", kErrorMarker);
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
        const int64_t span = static_cast<int64_t>(im.settings.geometryFrames) * im.settings.frameStride;
        im.groups.resize(static_cast<size_t>((span + kGroupFrames - 1) / kGroupFrames));
    } else if (width != im.layout.width || height != im.layout.height) {
        if (!im.warnedSize) {
            im.warnedSize = true;
            Log(LogLevel::Warning, "%s MarkReader: frames of %dx%d after frames of %dx%d are skipped\n",
                kWarningMarker, width, height, im.layout.width, im.layout.height);
        }
        return true;
    }
    if (im.ptsSample.size() < 64) {
        im.ptsSample.push_back(ptsSeconds);
    }
    // Every frameStride-th frame of the usable ones is read. Groups count
    // the frames given, so that a group spans the same time at any stride.
    const int64_t given = im.offered++;
    if (given % im.settings.frameStride != 0) {
        return true;
    }
    const int64_t sequence = im.usable++;
    if (!im.geometryFixed && sequence >= im.settings.geometryFrames) {
        im.drain();
        im.fixGeometry();
    }
    Job job;
    job.sequence = given;
    job.pts = ptsSeconds;
    job.pixels = im.takeBuffer();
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
    im.enqueue(std::move(job));
    return true;
}

namespace {

// The copy's own frame rate from its first frames' times (median step).
double CopyRate(std::vector<double> pts)
{
    if (pts.size() < 3) {
        return 0.0;
    }
    std::sort(pts.begin(), pts.end());
    std::vector<double> steps;
    for (size_t i = 1; i < pts.size(); ++i) {
        if (pts[i] > pts[i - 1]) {
            steps.push_back(pts[i] - pts[i - 1]);
        }
    }
    if (steps.empty()) {
        return 0.0;
    }
    std::nth_element(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(steps.size() / 2), steps.end());
    return 1.0 / steps[steps.size() / 2];
}

}  // namespace

ReadResult MarkReader::finish()
{
    Impl& im = *m_impl;
    ReadResult result;
    if (!im.ready || im.finished) {
        result.reason = "not aligned: the reader was not initialised or is finished";
        return result;
    }
    im.drain();
    im.stopWorkers();
    im.finished = true;
    if (!im.geometryFixed && im.haveLayout) {
        im.fixGeometry();
    }
    result.geometry = im.geometry;
    result.framesRead = im.usable;
    std::vector<EvidenceRecord> records(im.records.begin(), im.records.end());
    std::deque<EvidenceRecord>().swap(im.records);
    std::stable_sort(records.begin(), records.end(),
                     [](const EvidenceRecord& a, const EvidenceRecord& b) { return a.time < b.time; });
    if (records.empty()) {
        result.reason = "not aligned: no frame large enough to read";
        return result;
    }
    const ReaderSettings& s = im.settings;
    const double copyRate = CopyRate(im.ptsSample);
    std::vector<double> rates;
    if (s.sourceFrameRate > 0.0) {
        rates.push_back(s.sourceFrameRate);
    } else {
        rates = UsualFrameRates();
    }
    double rate = 0.0;
    double offset = 0.0;
    if (s.offsetKnown) {
        offset = s.offsetSeconds;
        if (s.sourceFrameRate > 0.0) {
            rate = s.sourceFrameRate;
        } else {
            // Without the sync the copy's own rate is the best guess.
            rate = rates.front();
            for (const double r : rates) {
                if (copyRate > 0.0 && std::fabs(std::log(r / copyRate)) < std::fabs(std::log(rate / copyRate))) {
                    rate = r;
                }
            }
        }
    } else {
        const Alignment a = FindAlignment(records, rates, copyRate);
        if (!a.valid) {
            result.reason = "not aligned: no sync found";
            return result;
        }
        rate = a.rate;
        offset = a.offsetSeconds;
    }
    ReadSegments(records, rate, offset, s.decisionThreshold, result);
    if (!s.offsetKnown &&
        (result.preambleMatched < 2 || 2 * result.preambleMatched < result.preambleSegments)) {
        const int matched = result.preambleMatched;
        const int seen = result.preambleSegments;
        result.segments.clear();
        result.aligned = false;
        char text[160];
        snprintf(text, sizeof text,
                 "not aligned: no sync found (%d of %d sync/header segments showed their pattern)", matched, seen);
        result.reason = text;
        return result;
    }
    result.aligned = true;
    result.sourceFrameRate = rate;
    result.offsetSeconds = offset;
    return result;
}

}  // namespace quor
