// Numeric kernels of the mark reader: area resampling, the warp of a residual
// onto the pattern's working grid folded by the tiling's period, and the
// correlations against the three patterns. Plain scalar code.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "primitives/FourierPlan.h"

namespace quor::reader {

// Transform plans are made by one global planner: every plan the reader
// makes (its own and its whitening filters') is made under this lock.
std::mutex& PlanMutex();

// The working grid: one pattern element is kElement x kElement working
// pixels; the mirror tiling repeats every two elements (kPeriod); the marked
// region is four elements each way (kRegion).
inline constexpr int kElement = 48;
inline constexpr int kPeriod = 2 * kElement;
inline constexpr int kRegion = 4 * kElement;
inline constexpr int kFoldLength = kPeriod * kPeriod;
inline constexpr int kPatterns = 3;
// The aligned shift plus the off-peak shifts that measure the noise.
inline constexpr int kOffPeakShifts = 24;
inline constexpr int kShifts = 1 + kOffPeakShifts;
inline constexpr int kFeatures = kPatterns * kShifts;

// Resampling by box averaging along one axis: output pixel o covers the
// input interval [start + o * pitch, start + (o + 1) * pitch), clipped to
// [0, inputLength); its value is the overlap-weighted mean of the input
// pixels it covers (0 when it covers none).
struct AreaAxis {
    std::vector<int32_t> first;   // first input index per output pixel
    std::vector<int32_t> offset;  // start of its weights in `weights` (one more entry at the end)
    std::vector<float> weights;
};
AreaAxis MakeAreaAxis(int inputLength, int outputLength, double start, double pitch);

// dst (outW x outH, row step outW) = box average of src (inW x inH, row step
// `srcStride` elements) with the two axes; `rowScratch` is resized as needed.
template <typename T>
void AreaResample(const T* src, int inW, int inH, int srcStride, const AreaAxis& xAxis, const AreaAxis& yAxis,
                  float* dst, std::vector<float>& rowScratch);

// Bilinear sampling positions of the working grid along one axis: working
// pixel i reads source position pos(i) as w0 * src[i0] + w1 * src[i1];
// taps outside the source carry weight 0 (index clamped), so nothing
// outside is read.
struct WarpAxis {
    std::vector<int32_t> i0, i1;
    std::vector<float> w0, w1;
};
// pos(i) = (centre + shift + (i + 0.5 - kRegion / 2) * element / kElement - start) / pitch - 0.5,
// all lengths in copy pixels except pitch (copy pixels per source pixel).
WarpAxis MakeWarpAxis(int sourceLength, double start, double pitch, double centre, double shift,
                      double element);

// The two bilinear taps of source position `pos` along an axis of `length`
// pixels: floor(pos) with weight 1 - frac, the next with frac; a tap outside
// the source gets index 0 and weight 0. The rule of MakeWarpAxis.
void BilinearTaps(double pos, int length, int32_t& i0, float& w0, int32_t& i1, float& w1);

// A general affine warp of a side x side working grid (side = kRegion, or
// kPeriod for one tiling period): working pixel (i, j) lies at model
// coordinates a = a0 + i + 0.5, b = b0 + j + 0.5 (working pixels) and reads
// the copy at
//   x = centreX + (a ex cos - b ey sin) / kElement,
//   y = centreY + (a ex sin + b ey cos) / kElement
// (copy pixels; ex, ey the element's sides, cos / sin of the rotation),
// i.e. source position (x - startX) / pitch - 0.5 and likewise in y. With
// no rotation it samples exactly where the separable warp of MakeWarpAxis
// does. A perspective (a copy filmed off a screen at an angle) adds the
// projective terms px, py: both offsets from the centre above are divided
// by w = 1 + (px a + py b) / kRegion, so that the region's elements shrink
// towards the side where w grows (w = 1 at the centre, where the map's
// scale stays ex, ey). With px = py = 0 the positions are the affine ones,
// bit for bit.
struct AffineMap {
    double centreX = 0, centreY = 0;
    double ex = kElement, ey = kElement;
    double cosine = 1, sine = 0;
    double startX = 0, startY = 0, pitch = 1;
    double a0 = -kRegion / 2.0, b0 = -kRegion / 2.0;
    int side = kRegion;
    double px = 0, py = 0;
    bool projective() const { return px != 0.0 || py != 0.0; }
};

// fold (kPeriod x kPeriod) = the map's grid sampled bilinearly from src
// (width x height) and summed modulo the period, the operations of
// WarpFoldDirect per pixel (equal results where the map has no rotation).
// WarpFoldAffineDirect, the plain reference, works out every position from
// the map; WarpTable reads them from a table made once per map (a map used
// for many residuals), AffineFolder works out fewer of them (a map used once).
void WarpFoldAffineDirect(const float* src, int width, int height, const AffineMap& map, float* fold);

// The same warp for maps used once each (the coarse geometry search warps
// every tiling period of every hypothesis once): the position's terms that
// depend on one index only are worked out once per column and per row, and
// a map with no rotation is separable, its taps worked out once per column
// and per row. The direct version's operations on the same positions:
// equal results. A projective map is folded by the direct version. The
// folder keeps its scratch between calls.
class AffineFolder {
public:
    void fold(const float* src, int width, int height, const AffineMap& map, float* fold);

private:
    std::vector<double> m_ac, m_as, m_bc, m_bs;  // a ex cos, a ex sin per column; b ey cos, b ey sin per row
    WarpAxis m_xAxis, m_yAxis;                   // the taps of a map with no rotation
    std::vector<float> m_rows;                   // WarpFold's scratch
};

class WarpTable {
public:
    WarpTable() = default;
    WarpTable(const AffineMap& map, int width, int height);
    bool empty() const { return m_wx0.empty(); }
    void fold(const float* src, float* fold) const;

private:
    int m_side = 0;
    std::vector<int32_t> m_row0, m_row1, m_x0, m_x1;  // row offsets and columns per working pixel
    std::vector<float> m_wx0, m_wx1, m_wy0, m_wy1;
};

// The same warp (the same positions, a perspective's included) with cubic
// convolution (Keys, a = -0.5) in place of bilinear sampling: each working
// pixel reads the 4 x 4 source pixels about its position, weights w(x) w(y) with
//   w(t) = 1.5 |t|^3 - 2.5 |t|^2 + 1          for |t| < 1,
//   w(t) = -0.5 |t|^3 + 2.5 |t|^2 - 4 |t| + 2  for 1 <= |t| < 2,
// and a tap outside the source weight 0 (nothing outside is read). A turned
// (or tilted) grid samples the residual between its pixels, where bilinear sampling
// halves its finest detail (a shift of half a pixel averages two
// neighbours); the cubic kernel keeps more of it, and so more of the mark.
// WarpFoldAffineCubicDirect is the plain reference; CubicWarpTable reads the
// taps from a table made once per map, the same operations in the same
// order: equal results.
void CubicTaps(double pos, int length, int32_t index[4], float weight[4]);
void WarpFoldAffineCubicDirect(const float* src, int width, int height, const AffineMap& map, float* fold);

class CubicWarpTable {
public:
    CubicWarpTable() = default;
    CubicWarpTable(const AffineMap& map, int width, int height);
    bool empty() const { return m_wx.empty(); }
    void fold(const float* src, float* fold) const;

private:
    int m_side = 0;
    // Four taps per working pixel: row offsets and weights, columns and weights.
    std::vector<int32_t> m_rows, m_columns;
    std::vector<float> m_wy, m_wx;
};

// fold (kPeriod x kPeriod) = the working grid (kRegion x kRegion, or as
// many pixels as the axes hold: a multiple of kPeriod) sampled from src
// (width x height) and summed over its tiling periods. Repeat
// folding by the period is exact for any translation: a shift of the input
// is a circular shift of the fold.
// WarpFold interpolates each source row once (scratch holds those rows);
// WarpFoldDirect, its plain reference, samples every grid pixel from its
// four taps. Both give the same values.
void WarpFold(const float* src, int width, int height, const WarpAxis& xAxis, const WarpAxis& yAxis,
              float* fold, std::vector<float>& scratch);
void WarpFoldDirect(const float* src, int width, int height, const WarpAxis& xAxis, const WarpAxis& yAxis,
                    float* fold);

// (dx, dy) in working pixels, each in (-kPeriod / 2, kPeriod / 2].
struct Shift {
    int dx;
    int dy;
};
// Shift 0 is (0, 0); the others lie at least 10 working pixels (about five
// pattern cells) from it in one direction and 4 apart, a fixed table.
const std::vector<Shift>& CorrelationShifts();

// The pattern references on the fold grid: for each pattern p and shift k,
// R_p((u - s_k) mod kPeriod), zero mean and unit RMS, kFoldLength values.
class References {
public:
    // basePatterns: the three 1440 x 1440 base patterns (index = symbol).
    static std::unique_ptr<References> make(const float* const basePatterns[kPatterns], int baseLength);
    const float* shifted(int pattern, int shift) const
    {
        return m_shifted.data() +
               (static_cast<size_t>(pattern) * kShifts + static_cast<size_t>(shift)) * kFoldLength;
    }
    const float* reference(int pattern) const { return shifted(pattern, 0); }

private:
    std::vector<float> m_shifted;
};

// features[p * kShifts + k] = sum_u fold(u) R_p(u - s_k) by dot products:
// in vector lanes of float, and the plain reference (one sum in double).
// SurfaceCorrelator::features gives the same values by transforms, faster.
void Correlate(const float* fold, const References& refs, float* features);
void CorrelateDirect(const float* fold, const References& refs, float* features);

// Circular cross-correlation surfaces C_p(s) = sum_u fold(u) R_p(u - s),
// s = (row, column) of the kPeriod x kPeriod surface, by transforms.
class SurfaceCorrelator {
public:
    // Null when no transform plan can be made. A highFrequencyWeight a > 0
    // weights the correlation's spectrum by 1 + a (|k| / kElement)^2 (|k|
    // the frequency in cycles per period): the surfaces of the references
    // filtered so, which favour the pattern's finest detail (a mark shrunk
    // to near the copy's pixel keeps only that).
    static std::unique_ptr<SurfaceCorrelator> make(const References& refs, double highFrequencyWeight = 0.0);
    // surfaces: kPatterns x kFoldLength values.
    void surfaces(const float* fold, float* out);
    // The values of Correlate (its fast path): the surfaces at the shifts.
    void features(const float* fold, float* out);
    // The two halves of surfaces(): the fold's half spectrum
    // (spectrumLength() values), and the surfaces of a (sum of) such
    // spectra; surfaces(f) = surfacesOfSpectrum(spectrum(f)).
    size_t spectrumLength() const { return m_spectrumLength; }
    void spectrum(const float* fold, std::complex<float>* out);
    void surfacesOfSpectrum(const std::complex<float>* spectrum, float* out);

private:
    std::unique_ptr<FourierPlan> m_plan;
    std::vector<std::complex<float>> m_refSpectra;  // conjugated, kPatterns x spectrum length
    AlignedComplex m_spectrum;
    AlignedComplex m_product;
    size_t m_spectrumLength = 0;
    std::vector<float> m_surfaces;
};

// The geometry search's statistic: acc[i] (kFoldLength values) += the sum
// over the kPatterns surfaces of the positive part of their z-normalised
// values, squared. AddPositiveZ sums the mean and variance in lanes;
// AddPositiveZDirect, its plain reference, in one sum each (equal to
// rounding).
void AddPositiveZ(const float* surfaces, double* acc);
void AddPositiveZDirect(const float* surfaces, double* acc);

// Plain reference of SurfaceCorrelator: one surface value by direct sums.
float SurfaceValueDirect(const float* fold, const References& refs, int pattern, int row, int column);

}  // namespace quor::reader
