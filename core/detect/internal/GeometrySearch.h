// The geometry search of the mark reader: where the marked region lies in
// the copy, from the summed whitened residuals of its first frames.
#pragma once

#include <vector>

#include "detect/internal/ReaderKernels.h"
#include "detect/internal/ReaderLayout.h"
#include "markwel/MarkReader.h"

namespace quor::reader {

// The search's peak prominence below which it is not trusted.
// (An unmarked 320x180 clip gives about 8, marked clips 70 and more.)
inline constexpr double kGeometryMinScore = 11.0;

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
