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

// Scores one hypothesis of element sizes (place.elementX, place.elementY)
// over the search units (residuals on `layout`'s grid): the sum over units
// and patterns of the positive part of the z-normalised correlation surfaces
// squared; returns the peak's prominence (peak minus mean, over the standard
// deviation of that sum) and writes the peak's sub-pixel shift into
// place.dx, place.dy (copy pixels). fold, surfaces and acc are scratch.
double ScoreHypothesis(const Layout& layout, const std::vector<const float*>& units, SurfaceCorrelator& corr,
                       Placement& place, std::vector<float>& fold, std::vector<float>& surfaces,
                       std::vector<double>& acc);

// The best hypothesis of the search grid (scales kMinScale .. kMaxScale in
// steps of kScaleStep; the element height either the same scale of its
// nominal share of the height or square) on `threads` threads; its score.
double SearchPlacement(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                       int threads, Placement& best);

struct GeometryFit {
    Placement place;    // where the reader reads
    Geometry geometry;  // what it reports
};

// The search over `units` and its verdict: a score below kGeometryMinScore
// keeps the nominal placement (not found). No units: nominal, score 0.
GeometryFit FitGeometry(const Layout& layout, const std::vector<const float*>& units, const References& refs,
                        int threads);

}  // namespace quor::reader
