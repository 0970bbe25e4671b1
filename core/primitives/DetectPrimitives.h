// Element-wise spectrum operations of the detection engines.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#define MARKWEL_PACKED_INLINE inline __attribute__((always_inline))

namespace quor::prim {

// phase[i] = gain x spectrum[i] / |spectrum[i]|, and (gain, 0) where
// spectrum[i] is exactly (0, 0). The magnitude is taken of the value scaled
// by its larger component, so that no finite value overflows or underflows
// on the way. spectrum and phase may be the same array but must not overlap
// otherwise.
void unitPhase(const std::complex<float>* spectrum, std::complex<float>* phase, size_t length, float gain);
// The same, one value at a time: the reference the vector path is tested
// against (bit for bit).
void unitPhaseReference(const std::complex<float>* spectrum, std::complex<float>* phase, size_t length,
                        float gain);

// One value of unitPhase: the form both paths compute.
inline std::complex<float> UnitPhaseOf(std::complex<float> value, float gain)
{
    const float re = value.real();
    const float im = value.imag();
    const float are = std::fabs(re);
    const float aim = std::fabs(im);
    const float scale = are > aim ? are : aim;
    if (scale == 0.0f) {
        return {gain, 0.0f};
    }
    const float r = re / scale;
    const float i = im / scale;
    const float inverse = gain / std::sqrt(r * r + i * i);
    return {r * inverse, i * inverse};
}

// Products written out: std::complex's operator* takes a slow path for
// infinities and NaNs that the spectra here never hold.
inline std::complex<float> Multiply(std::complex<float> a, std::complex<float> b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline std::complex<float> MultiplyConjugate(std::complex<float> a, std::complex<float> b)
{
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

namespace packed {

// X(v, u), X(v, u + half) from P = Z(v, u) and R = conj Z(-v, -u).
MARKWEL_PACKED_INLINE void Split(std::complex<float> p, std::complex<float> r, std::complex<float> w,
                                 std::complex<float>& first, std::complex<float>& second)
{
    const float er = 0.5f * (p.real() + r.real());
    const float ei = 0.5f * (p.imag() + r.imag());
    const float orr = 0.5f * (p.imag() - r.imag());
    const float oi = -0.5f * (p.real() - r.real());
    const float wor = w.real() * orr - w.imag() * oi;
    const float woi = w.real() * oi + w.imag() * orr;
    first = {er + wor, ei + woi};
    second = {er - wor, ei - woi};
}

// The packed values of a mirror pair: Z'(v, u) = E' + i O' from Y(v, u) =
// first, Y(v, u + half) = second, and Z'(-v, -u) from the mirror's values
// (which conjugate symmetry gives, see ForEachPackedPair). With the mirror
// column's twiddle -conj(w) (exactly 1 in column 0, where the mirror's
// values are conj(first), conj(second)) both come from the same E' and O':
// Z'(-v, -u) = (Re E' + Im O', Re O' - Im E').
MARKWEL_PACKED_INLINE void Join(std::complex<float> w, std::complex<float> first, std::complex<float> second,
                                std::complex<float>& own, std::complex<float>& mirror)
{
    const float er = 0.5f * (first.real() + second.real());
    const float ei = 0.5f * (first.imag() + second.imag());
    const float dr = first.real() - second.real();
    const float di = first.imag() - second.imag();
    const float orr = 0.5f * (dr * w.real() + di * w.imag());
    const float oi = 0.5f * (di * w.real() - dr * w.imag());
    own = {er - oi, ei + orr};
    mirror = {er + oi, orr - ei};
}

}  // namespace packed

// The packed transform Z (rows x half values, FourierPlan's packed layout)
// of a real image x of width 2 x half, and the spectrum X of x:
//   E = (Z(v, u) + conj Z(-v, -u)) / 2,  O = (Z(v, u) - conj Z(-v, -u)) / 2i
//   X(v, u) = E + w^u O,  X(v, u + half) = E - w^u O,  w^u = twiddles[u],
// Z indices modulo rows and half. Together the two give X at every
// frequency. Z(v, u) and its mirror Z(-v, -u) determine each other's X
// values by conjugate symmetry: the mirror's pair is (conj X(v, u + half),
// conj X(v, u)), or (conj X(v, 0), conj X(v, half)) in column 0, which is
// its own mirror column. So each mirror pair is read once:
// `pair(index, first, second)` gets the index v x half + u of the pair's
// first member (v <= its mirror row) and X(v, u), X(v, u + half).
template <class Pair>
void ForEachPackedPair(const std::complex<float>* z, int rows, int half, const std::complex<float>* twiddles,
                       Pair pair)
{
    for (int v = 0; v < rows; ++v) {
        const int mirrorRow = v == 0 ? 0 : rows - v;
        if (mirrorRow < v) {
            continue;
        }
        const std::complex<float>* row = z + static_cast<ptrdiff_t>(v) * half;
        const std::complex<float>* mirror = z + static_cast<ptrdiff_t>(mirrorRow) * half;
        for (int u = 0; u < half; ++u) {
            const int mirrorColumn = u == 0 ? 0 : half - u;
            if (mirrorRow == v && mirrorColumn < u) {
                continue;
            }
            std::complex<float> first;
            std::complex<float> second;
            packed::Split(row[u], std::conj(mirror[mirrorColumn]), twiddles[u], first, second);
            pair(static_cast<size_t>(v) * static_cast<size_t>(half) + static_cast<size_t>(u), first, second);
        }
    }
}

// Replaces the packed transform Z of a real image by the packed form of
// the spectrum Y = f(X). The mirror pairs of one row (see ForEachPackedPair)
// go to `f(index, first, second, count)` in runs of up to kPackedRun
// consecutive columns: first[k], second[k] hold X(v, u + k), X(v, u + k +
// half) for the run starting at index = v x half + u, and f overwrites them
// with Y at the same frequencies (runs let f use vector code). f must keep
// conjugate symmetry (Y(-k) = conj Y(k), so that Y is the spectrum of a
// real image). The packed form is Z'(v, u) = E' + i O',
// E' = (Y(v, u) + Y(v, u + half)) / 2, O' = conj(w^u) (Y(v, u) -
// Y(v, u + half)) / 2; FourierPlan's packed inverse turns it into the real
// image, scaled by rows x half.
constexpr int kPackedRun = 64;

template <class Map>
void MapPackedSpectrum(std::complex<float>* z, int rows, int half, const std::complex<float>* twiddles, Map f)
{
    std::complex<float> first[kPackedRun];
    std::complex<float> second[kPackedRun];
    for (int v = 0; v < rows; ++v) {
        const int mirrorRow = v == 0 ? 0 : rows - v;
        if (mirrorRow < v) {
            continue;
        }
        std::complex<float>* row = z + static_cast<ptrdiff_t>(v) * half;
        std::complex<float>* mirror = z + static_cast<ptrdiff_t>(mirrorRow) * half;
        const bool ownMirror = mirrorRow == v;
        // A row that is its own mirror holds its pairs in columns 0 .. half / 2.
        const int end = ownMirror ? half / 2 + 1 : half;
        for (int start = 0; start < end; start += kPackedRun) {
            const int count = end - start < kPackedRun ? end - start : kPackedRun;
            // Column 0 is its own mirror column; the others pair u with
            // half - u. Rows other than their own mirror take the loops
            // without branches, which vectorise.
            const int from = start == 0 ? 1 : start;
            if (start == 0) {
                packed::Split(row[0], std::conj(mirror[0]), twiddles[0], first[0], second[0]);
            }
            if (ownMirror) {
                for (int u = from; u < start + count; ++u) {
                    packed::Split(row[u], std::conj(mirror[half - u]), twiddles[u], first[u - start],
                                  second[u - start]);
                }
            } else {
                const std::complex<float>* __restrict in = row;
                const std::complex<float>* __restrict back = mirror;
                std::complex<float>* __restrict outFirst = first - start;
                std::complex<float>* __restrict outSecond = second - start;
                for (int u = from; u < start + count; ++u) {
                    packed::Split(in[u], std::conj(back[half - u]), twiddles[u], outFirst[u], outSecond[u]);
                }
            }
            f(static_cast<size_t>(v) * static_cast<size_t>(half) + static_cast<size_t>(start), first, second,
              count);
            // A row and column that are their own mirror keep just `own`.
            if (start == 0) {
                std::complex<float> mirrorValue;
                packed::Join(twiddles[0], first[0], second[0], row[0], mirrorValue);
                if (!ownMirror) {
                    mirror[0] = mirrorValue;
                }
            }
            if (ownMirror) {
                for (int u = from; u < start + count; ++u) {
                    const int k = u - start;
                    std::complex<float> mirrorValue;
                    packed::Join(twiddles[u], first[k], second[k], row[u], mirrorValue);
                    if (half - u != u) {
                        mirror[half - u] = mirrorValue;
                    }
                }
            } else {
                std::complex<float>* __restrict out = row;
                std::complex<float>* __restrict back = mirror;
                const std::complex<float>* __restrict inFirst = first - start;
                const std::complex<float>* __restrict inSecond = second - start;
                for (int u = from; u < start + count; ++u) {
                    packed::Join(twiddles[u], inFirst[u], inSecond[u], out[u], back[half - u]);
                }
            }
        }
    }
}

// MapPackedSpectrum with f = gain x X / |X| (UnitPhaseOf): the packed form of
// the unit-phase spectrum, for the phase-only filter.
void packedUnitPhase(std::complex<float>* z, int rows, int half, const std::complex<float>* twiddles,
                     float gain);

}  // namespace quor::prim
