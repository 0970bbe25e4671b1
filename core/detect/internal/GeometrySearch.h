// The geometry search of the mark reader: where the marked region lies in
// the copy, from the summed whitened residuals of its first frames.
#pragma once

#include <vector>

#include "detect/internal/ReaderKernels.h"
#include "detect/internal/ReaderLayout.h"
#include "markwel/MarkReader.h"

namespace quor::reader {

// The search's peak prominence below which it is not trusted. Calibrated
// on unmarked footage: moving pictures give 6 to 9, but a still textured
// picture (a fixed camera, grain, fine waves) repeats one chance peak in
// every frame and gives up to 15.5 at 320x180 to 1280x720; marked copies
// give 20 (HEVC at 360p) to 90. Below the level the reader keeps the
// nominal placement, which is right for every copy not cropped or scaled.
inline constexpr double kGeometryMinScore = 20.0;
// The same for the wide search's winners (turned, unevenly scaled, shrunk
// or moved regions), whose maximum over many more hypotheses and their
// refinement is higher on no mark. Calibrated on unmarked generated
// footage: moving textured clips give 13 to 16.4 (256x144 to 640x360), still
// textured ones (a fixed picture, grain, fine waves at 320x180) 13 to 18.2,
// and a marked copy too small to read (a 640x360 copy shrunk to half into a
// corner, x264 at crf 23: its pattern cells under a pixel) 25.8; the marked
// copies it is for give 54 (2 and 5 degrees, an off-centre crop, a picture
// in a corner, at 256x144 to 512x288) to 76 (640x360, x264 at crf 23).
inline constexpr double kWideMinScore = 35.0;

// The bounds of the wide search (see CoarseSearch for the hypotheses):
// rotations up to kMaxRotation degrees either way, element sizes
// kWideMinScale .. kWideMaxScale of the nominal ones, the vertical share
// kMinAspect .. kMaxAspect of the horizontal one's.
inline constexpr double kMaxRotation = 5.25;
inline constexpr double kWideMinScale = 0.4;
inline constexpr double kWideMaxScale = 2.0;
inline constexpr double kMinAspect = 0.78;
inline constexpr double kMaxAspect = 1.3;

// Scores one hypothesis (place: element sizes, rotation and the centre the
// search window is put on) over the search units (residuals on `layout`'s
// grid): the sum over units and patterns of the positive part of the
// z-normalised correlation surfaces squared; returns the peak's prominence
// (peak minus mean, over the standard deviation of that sum) and moves
// place.dx, place.dy by the peak's sub-pixel shift (copy pixels). fold,
// surfaces and acc are scratch.
double ScoreHypothesis(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                       Placement& place, std::vector<float>& fold, std::vector<float>& surfaces,
                       std::vector<double>& acc);

// The best hypothesis of the centred search grid (no rotation, the window
// on the frame's centre, scales kMinScale .. kMaxScale in steps of
// kScaleStep; the element height either the same scale of its nominal
// share of the height or square) on `threads` threads; its score.
double SearchPlacement(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                       int threads, Placement& best);

struct Candidate {
    Placement place;
    double score = 0;
};

// The hypotheses of the coarse wide search: all of its families, or the
// shrunk ones only (scales kWideMinScale .. kMinScale anywhere in the frame).
enum class Families { All, Small };

// The coarse wide search over one residual `total` (the units summed) on
// `layout`'s grid: for each hypothesis of rotation and element sizes, the
// grid is warped onto working pixels one tiling period at a time (all of
// it, or the 2 x 2 periods about the frame's centre for the hypotheses
// that keep the region there), each period transformed once, and every
// window of 2 x 2 periods scored by the prominence of its summed surfaces.
// The `keep` best distinct hypotheses, each at its best window and peak.
// The correlations weight high frequencies by highFrequencyWeight (see
// SurfaceCorrelator::make).
std::vector<Candidate> CoarseSearch(const Layout& layout, const float* total, const References& refs,
                                    int threads, size_t keep, Families families = Families::All,
                                    double highFrequencyWeight = 0.0);
// The same over several residuals (`parts`, each on `layout`'s grid), each
// window's statistic summed over them as ScoreHypothesis's over its units.
std::vector<Candidate> CoarseSearch(const Layout& layout, const std::vector<const float*>& parts,
                                    const References& refs, int threads, size_t keep, Families families,
                                    double highFrequencyWeight);

// Local refinement of one placement by ScoreHypothesis: rotation and either
// element side in halving steps (the sides' first one firstScaleStep, 0 =
// the square root of the coarse aspect step); the placement scored best and
// its score.
double RefinePlacement(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                       Placement& place, double firstScaleStep = 0.0);

// The perspective's refinement: the projective terms (Placement's
// perspectiveX, perspectiveY) in steps of kPerspectiveStep and the element
// sides in steps of kPerspectiveScaleStep, both halved twice (down to
// kPerspectiveFinest), the terms up to kMaxPerspective either way. Its
// placement replaces the flat one only when it scores kPerspectiveMargin
// times higher: a copy the flat model fits keeps its reading.
inline constexpr double kPerspectiveStep = 0.02;
inline constexpr double kPerspectiveScaleStep = 1.01;
inline constexpr double kPerspectiveFinest = 0.005;
inline constexpr double kMaxPerspective = 0.16;
inline constexpr double kPerspectiveMargin = 1.1;
// A confirmed keystone fit (FitKeystone) scoring below this over all the
// units is tentative (GeometryFit): the reader searches one more window,
// from the fit, and keeps the better. The copies it
// is for (640x360 filmed from below or one side, edges 4% to 6% narrowed,
// blurred, noisy, at 480p and 800 kbit/s) give 21 to 26 on their first
// confirmed window.
inline constexpr double kKeystoneSettledScore = 26.0;

// The keystone search where the flat ones found nothing: the centred
// grid's scales, each with a screen filmed from below, above or either side
// at the edge narrowings kKeystoneShares, scored over `units` (the units'
// sum); its kKeystoneCandidates best distinct hypotheses.
inline constexpr double kKeystoneShares[] = {0.025, 0.05, 0.075};
inline constexpr size_t kKeystoneCandidates = 3;
std::vector<Candidate> KeystoneSearch(const Layout& layout, const std::vector<const float*>& units,
                                      const References& refs, int threads, size_t keep);

// The perspective and element sides that score `place` best by
// ScoreHypothesis over `search` (the units' sum: one warp a trial), its
// rotation kept and its centre moved onto the peak: the placement, and its
// score over `units`.
double RefinePerspective(const Layout& layout, const std::vector<const float*>& search,
                         const std::vector<const float*>& units, SurfaceCorrelator& corr, Placement& place);
// The same climb with its trials scored on one thread for each of `corrs`
// (at least one): the trials it makes next from the place reached, if none
// of them scores higher, are scored together and the first that does is
// taken, so every choice, the placement and the score are the one-thread
// climb's.
double RefinePerspectiveOnThreads(const Layout& layout, const std::vector<const float*>& search,
                                  const std::vector<const float*>& units,
                                  const std::vector<SurfaceCorrelator*>& corrs, Placement& place);

// The keystone fit of a copy the flat searches did not find: the keystone
// search and the perspective's refinement on every other unit (from the
// first), its placement then scored on the units between, which it did not
// see: their prominence (as ScoreHypothesis's) at most kKeystoneHeldReach
// working pixels from where the first ones put the peak, each held unit
// less their mean, must be kKeystoneHeldScore or more. A chance peak of
// the search (the best of many hypotheses, refined on the same frames)
// lies anywhere on other frames, and a still picture's (its texture
// repeats one in every frame) cancels with the mean, while the mark changes
// from segment to segment. Calibrated on unmarked generated footage (every
// window searched; moving and still pictures, a still noise texture, at
// 640x360 and 1920x1080, x264 at crf 20): -0.6 to 4.9 over 94 windows,
// where the search itself scored up to 21.7 on its half; the copies it is
// for (640x360 filmed from below or one side, edges 4% to 6% narrowed,
// blurred, noisy, at 480p and 800 kbit/s) 15 to 25 on the window confirmed.
// The held units must also show the mark more prominently there than at
// the flat placement the search started from (`flatHeld`): a weak flat
// copy (640x360 at x264 crf 30) scores below the flat level, its keystone
// search refines the chance tilt of its peak to 20.9 and the held units
// confirm it at 17.5, yet they show 23.6 at the flat placement, whose
// reading decides 52 payload segments to the tilted one's 30; the filmed
// copy with a keystone shows 26.5 tilted and 17.3 flat.
inline constexpr double kKeystoneHeldScore = 12.0;
inline constexpr int kKeystoneHeldReach = 1;
struct KeystoneFit {
    Placement place;      // refined on all the units, where confirmed
    double score = 0;     // over all the units, where confirmed; else over the search's
    double held = 0;      // the held units' prominence
    double flatHeld = 0;  // theirs at the flat placement
    bool confirmed = false;
};
KeystoneFit FitKeystone(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                        int threads, const Placement& centred);

struct GeometryFit {
    Placement place;    // where the reader reads
    Geometry geometry;  // what it reports
    bool fine = false;  // found on the fine layout (FitSmallGeometry), read at its pitch
    // A keystone fit confirmed but below kKeystoneSettledScore: the reader
    // searches one more window, from it, and keeps the better (the mark is
    // there, but so weak that another window's frames may place it better).
    bool tentative = false;
};

// The search over `units` and its verdict: a score below kGeometryMinScore
// keeps the nominal placement (not found). No units: nominal, score 0. A
// wide-search winner is accepted on its refined score, then refined on in
// finer steps (where it is read and the score reported).
//
// `tentative`: the placement of an earlier window's tentative fit. Where
// the flat searches find nothing, it and the keystone search's winners are
// refined on these units, the best taken where it scores kGeometryMinScore
// or more (the mark was confirmed there); else the keystone fit is searched
// for as without it.
GeometryFit FitGeometry(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                        int threads, const Placement* tentative = nullptr);

// The second look at a copy the search did not find (FitGeometry): the
// shrunk family only, over units whitened on a grid about half a copy
// pixel fine (MakeFineLayout). A mark shrunk to half size keeps, after a
// re-encode, only detail near the copy's own pixel: the search grid and its
// interpolation lose it, the fine grid and correlations weighted to high
// frequencies (kSmallHighFrequencyWeight) keep it. Found at kSmallMinScore
// (calibrated as kWideMinScore is, on this search over unmarked footage);
// else nominal and not found, as FitGeometry. On unmarked footage it gives
// up to 22.6 (the bench's moving test picture at 640x360, five windows of
// it; 28.5 once, at a region past the frame's edge, which it refuses), a
// generated game of life 22.0, still textures (a fixed picture, grain,
// fine waves with sensor noise) 16.7 at 320x180 and 21.5 at 640x360; the
// copy it is for (640x360 shrunk to half into a corner, x264 at crf 23)
// 36.8 on its first 600 frames and 42.7 on the next. On larger copies
// (the fine grid coarser, its family reaching lower: see below), unmarked
// 1920x1080 footage (x264 at crf 23, its second window) gives up to 17.2
// (the moving test picture; a cellular automaton 18.8 past the frame's
// edge, a Mandelbrot zoom 8.5, noise 8.2, two still pictures with sensor
// noise 14.7 and 16.5), and the 640x360 clips of the same kinds up to
// 19.0 (22.1 past the edge); the copies it is for (1280x720 at 0.4 and
// 0.5 in a 1920x1080 frame, at 0.4 in a 1280x720 one) 69 to 83.
//
// Its shrunk family reaches below kWideMinScale of a large copy's frame,
// down to SmallFamilyFloor: the smallest picture it looks for is a 640x360
// one shrunk to kWideMinScale (its elements kSmallMinElement copy pixels),
// and an element must span kFineMinElement pixels of the fine grid (a
// 640x360 picture at 0.7 in a 1920x1080 frame spans 28 and is found at
// 58.8; the half-size copy above, read on a grid one copy pixel fine,
// spans 30 and showed its mark less prominently than on the half-pixel
// one). 0.4 of a 640x360 frame, 0.22 of a 1280x720 or 1920x1080 one.
inline constexpr double kSmallMinElement = 24.0;
inline constexpr double kFineMinElement = 26.0;
double SmallFamilyFloor(const Layout& fineLayout);
inline constexpr double kSmallHighFrequencyWeight = 5.0;
// A placement the search found (FitGeometry) with elements below this
// share of the nominal ones is read as one found by the second look: on
// the fine layout, with its weight. A 1280x720 copy shrunk to half into a
// 1280x720 frame (x264 at crf 23) is found by the search, its elements 24
// search-grid pixels, and read there decides 8 to 14 of its 30 payload
// segments; at 0.7 (34 pixels) it decides all of them.
inline constexpr double kFineReadScale = 0.6;
inline constexpr double kSmallMinScore = 33.0;
GeometryFit FitSmallGeometry(const Layout& fineLayout, const std::vector<const float*>& units,
                             const References& refs, int threads);

}  // namespace quor::reader
