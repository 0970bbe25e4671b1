// The mark reader on marked synthetic clips made in memory with the
// library's own embedders: segment-by-segment readings of output 0, output 1,
// a splice of both and a frame-by-frame average of two copies, alignment on
// trimmed and frame-rate-converted copies, geometry on cropped, letter-boxed
// and rescaled copies, an unmarked clip, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "markwel/MarkReader.h"
#include "markwel/markwel.h"
#include "support/DetectImages.h"

namespace quor {
namespace {

constexpr Size kSource{256, 144};
constexpr double kRate = 30.0;
// Lead-in, sync, header and three payload segments.
constexpr int kClipFrames = 1200 + 3 * 60;

struct EmbedderDeleter {
    void operator()(IEmbedder* e) const { DestroyEmbedderImplement(e); }
};
using EmbedderPtr = std::unique_ptr<IEmbedder, EmbedderDeleter>;

struct Plane {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// A moving textured picture; frame n is marked by both outputs' embedders
// (in step, so both schedules run from source frame 0).
class MarkedClip {
public:
    // `outputs`: bit s set = output s is wanted (the others stay unmarked).
    MarkedClip(bool marked, int outputs) : m_marked(marked), m_outputs(outputs)
    {
        const Size big{kSource.width + 96, kSource.height + 48};
        const std::vector<float> texture = test::TexturedImage(big, 11);
        m_texture.assign(texture.begin(), texture.end());
        for (int s = 0; s < 2; ++s) {
            m_embedders[s].reset(CreateEmbedderImplement(static_cast<EmbedMarkSymbol>(s)));
            EXPECT_EQ(m_embedders[s]->init(), 0);
        }
    }

    // Source frame `n` (called with n = 0, 1, 2, ...) of both outputs.
    void next(int n, Plane out[2])
    {
        const auto triangle = [](int t, int period) { return std::abs(t % (2 * period) - period); };
        const int x0 = triangle(n, 48);
        const int y0 = triangle(n / 2, 24);
        const int bigW = kSource.width + 96;
        for (int s = 0; s < 2; ++s) {
            out[s].width = kSource.width;
            out[s].height = kSource.height;
            out[s].pixels.resize(static_cast<size_t>(kSource.width) * kSource.height);
            for (int y = 0; y < kSource.height; ++y) {
                const uint8_t* row = m_texture.data() + static_cast<size_t>(y + y0) * bigW + x0;
                std::copy(row, row + kSource.width,
                          out[s].pixels.data() + static_cast<size_t>(y) * kSource.width);
            }
            if (m_marked && (m_outputs >> s & 1) != 0) {
                EmbedFrame frame{out[s].pixels.data(), kSource.width, kSource.height, 0, false};
                EXPECT_TRUE(m_embedders[s]->embed(&frame));
            }
        }
    }

private:
    bool m_marked;
    int m_outputs;
    std::vector<uint8_t> m_texture;
    EmbedderPtr m_embedders[2];
};

// Bilinear resampling of the rectangle (x, y, w, h) of `in` to width x height.
Plane Resample(const Plane& in, double x, double y, double w, double h, int width, int height)
{
    Plane out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    std::vector<int> xs(static_cast<size_t>(width));
    std::vector<double> fxs(static_cast<size_t>(width));
    for (int i = 0; i < width; ++i) {
        const double sx = std::clamp(x + (i + 0.5) * w / width - 0.5, 0.0, in.width - 1.0);
        xs[static_cast<size_t>(i)] = std::min(static_cast<int>(sx), in.width - 2);
        fxs[static_cast<size_t>(i)] = sx - xs[static_cast<size_t>(i)];
    }
    for (int j = 0; j < height; ++j) {
        const double sy = std::clamp(y + (j + 0.5) * h / height - 0.5, 0.0, in.height - 1.0);
        const int y0 = std::min(static_cast<int>(sy), in.height - 2);
        const double fy = sy - y0;
        const uint8_t* r0 = in.pixels.data() + static_cast<size_t>(y0) * in.width;
        const uint8_t* r1 = r0 + in.width;
        uint8_t* o = out.pixels.data() + static_cast<size_t>(j) * width;
        for (int i = 0; i < width; ++i) {
            const int x0 = xs[static_cast<size_t>(i)];
            const double fx = fxs[static_cast<size_t>(i)];
            const double top = r0[x0] + fx * (r0[x0 + 1] - r0[x0]);
            const double bottom = r1[x0] + fx * (r1[x0 + 1] - r1[x0]);
            o[i] = static_cast<uint8_t>(top + fy * (bottom - top) + 0.5);
        }
    }
    return out;
}

// The central 90% of a picture scaled back to its size: 10% cropped away.
Plane CropTenPercentBack(const Plane& p)
{
    return Resample(p, 0.05 * p.width, 0.05 * p.height, 0.9 * p.width, 0.9 * p.height, p.width, p.height);
}

// How a copy is made from the two outputs.
struct Copy {
    const char* name;
    // Which output segment N of the source comes from.
    std::function<int(int64_t)> output;
    // Source frames cut from the start (copy pts restart at 0); below 0, the
    // copy first shows the source's first picture for that many frames, as
    // a re-encode whose marks trail the pictures by a few frames reads.
    int trimFrames = 0;
    double copyRate = kRate;                     // the copy's frame rate (frames picked by time)
    std::function<Plane(const Plane&)> picture;  // null = unchanged
    bool marked = true;
    double scale = 1.0;  // the geometry expected
    double scaleY = 1.0;
    int frameStride = 1;  // the reader's setting
    // Set: every frame is the average of the two outputs these two name,
    // as a copy that averages two sessions' copies frame by frame.
    std::function<int(int64_t)> averagedWith = nullptr;
    // The copy's first flatFrames frames show a flat picture (grey, then
    // black) in place of the source's: an opening whose marks the encoder
    // wiped out with the pictures' texture. The next noiseFrames ones show
    // unmarked noise: pictures that hold no mark (an opening from
    // elsewhere).
    int flatFrames = 0;
    int noiseFrames = 0;
    // Set: copy frames from laterFrom on are made by it in place of
    // `picture` (a re-cut whose second part is zoomed or cropped otherwise).
    std::function<Plane(const Plane&)> laterPicture = nullptr;
    int laterFrom = 0;
    // Set: the reader is given only the copy frames (by index) it names, as
    // a read that decodes part of each group of pictures gives them.
    std::function<bool(int64_t)> given = nullptr;
};

// What a copy's segment N holds: a symbol, or both where it averages
// outputs of different symbols.
int Expected(const Copy& copy, int64_t segment)
{
    const int symbol = copy.output(segment);
    return !copy.averagedWith || copy.averagedWith(segment) == symbol ? symbol : kSymbolBoth;
}

Plane Average(const Plane& a, const Plane& b)
{
    Plane out = a;
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        out.pixels[i] = static_cast<uint8_t>((a.pixels[i] + b.pixels[i] + 1) / 2);
    }
    return out;
}

int SpliceBit(int64_t segment)
{
    return static_cast<int>(segment % 2);
}

struct Reading {
    ReadResult result;
    int right = 0, wrong = 0, undecided = 0;
    double minRightConfidence = 1e9;
    double maxWrongConfidence = 0;
};

// handOver: each frame handed over to the reader (its rows further apart
// than its width), not lent for the call; after finish() the reader holds
// none of them.
Reading ReadCopy(const Copy& copy, ReaderSettings settings, int clipFrames = kClipFrames,
                 bool handOver = false)
{
    std::vector<std::weak_ptr<const uint8_t>> handedOver;
    settings.frameStride = copy.frameStride;
    int wanted = 0;
    for (int64_t segment = 0; segment < clipFrames / 60 + 1; ++segment) {
        wanted |= 1 << copy.output(segment);
        if (copy.averagedWith) {
            wanted |= 1 << copy.averagedWith(segment);
        }
    }
    MarkedClip clip(copy.marked, wanted);
    MarkReader reader(settings);
    EXPECT_TRUE(reader.init());
    Plane outputs[2];
    std::mt19937 noise(5);
    int64_t copyIndex = 0;
    for (int n = 0; n < clipFrames; ++n) {
        clip.next(n, outputs);
        if (n < copy.trimFrames) {
            continue;
        }
        // Every copy frame whose time falls on this source frame shows it.
        for (;;) {
            const double pts = copyIndex / copy.copyRate;
            const int64_t shown = std::llround(pts * kRate) + copy.trimFrames;
            if (shown != n && !(n == 0 && shown < 0)) {
                break;
            }
            const Plane plane =
                copy.averagedWith ? Average(outputs[copy.output(n / 60)], outputs[copy.averagedWith(n / 60)])
                                  : outputs[copy.output(n / 60)];
            const auto& make =
                copy.laterPicture && copyIndex >= copy.laterFrom ? copy.laterPicture : copy.picture;
            Plane picture = make ? make(plane) : plane;
            if (copyIndex < copy.flatFrames) {
                std::fill(picture.pixels.begin(), picture.pixels.end(),
                          static_cast<uint8_t>(copyIndex < copy.flatFrames / 2 ? 128 : 16));
            } else if (copyIndex < copy.flatFrames + copy.noiseFrames) {
                std::uniform_int_distribution<int> level(40, 216);
                for (uint8_t& v : picture.pixels) {
                    v = static_cast<uint8_t>(level(noise));
                }
            }
            if ((!copy.given || copy.given(copyIndex)) && handOver) {
                const int stride = picture.width + 24;
                auto owned =
                    std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(stride) * picture.height);
                for (int y = 0; y < picture.height; ++y) {
                    std::copy_n(picture.pixels.begin() + static_cast<ptrdiff_t>(y) * picture.width,
                                picture.width, owned->begin() + static_cast<ptrdiff_t>(y) * stride);
                }
                std::shared_ptr<const uint8_t> data(owned, owned->data());
                handedOver.push_back(data);
                EXPECT_TRUE(reader.addFrame(std::move(data), picture.width, picture.height, stride, pts));
            } else if (!copy.given || copy.given(copyIndex)) {
                EXPECT_TRUE(reader.addFrame(picture.pixels.data(), picture.width, picture.height,
                                            picture.width, pts));
            }
            ++copyIndex;
        }
    }
    Reading r;
    r.result = reader.finish();
    for (const std::weak_ptr<const uint8_t>& plane : handedOver) {
        EXPECT_TRUE(plane.expired());
    }
    for (const SegmentReading& s : r.result.segments) {
        const int expected = Expected(copy, s.index);
        if (s.frames < 8) {
            // A sliver at the copy's edge: never decided.
            EXPECT_EQ(s.symbol, -1) << s.index;
            EXPECT_EQ(s.llr, 0.0) << s.index;
            continue;
        }
        if (s.symbol < 0) {
            ++r.undecided;
        } else if (s.symbol == expected) {
            ++r.right;
            r.minRightConfidence = std::min(r.minRightConfidence, s.confidence);
        } else {
            ++r.wrong;
            r.maxWrongConfidence = std::max(r.maxWrongConfidence, s.confidence);
        }
    }
    const Geometry& g = r.result.geometry;
    printf(
        "[ reading  ] %-22s aligned %d rate %.3f offset %.3f s | geometry %d scale %.3f x %.3f dx %.1f dy "
        "%.1f "
        "score %.1f | preamble %d/%d | right %d wrong %d undecided %d | min right conf %.1f\n",
        copy.name, r.result.aligned, r.result.sourceFrameRate, r.result.offsetSeconds, g.found, g.scale,
        g.scaleY, g.dx, g.dy, g.score, r.result.preambleMatched, r.result.preambleSegments, r.right, r.wrong,
        r.undecided, r.minRightConfidence);
    return r;
}

ReaderSettings Defaults()
{
    ReaderSettings s;
    s.threads = 2;
    return s;
}

TEST(MarkReaderTest, MarkedCopiesReadRightSegmentBySegment)
{
    const auto out0 = [](int64_t) { return 0; };
    const auto out1 = [](int64_t) { return 1; };
    const auto letterBox = [](const Plane& p) {
        const int h = static_cast<int>(std::lround(p.width / 2.35));
        const int y = (p.height - h) / 2;
        return Plane{p.width, h,
                     std::vector<uint8_t>(p.pixels.begin() + static_cast<ptrdiff_t>(y) * p.width,
                                          p.pixels.begin() + static_cast<ptrdiff_t>(y + h) * p.width)};
    };
    // Letter-box crop, then the picture scaled to 480 wide.
    const auto letterBoxScaled = [letterBox](const Plane& p) {
        const Plane cut = letterBox(p);
        return Resample(cut, 0, 0, cut.width, cut.height, 480, cut.height * 480 / cut.width);
    };
    const Copy copies[] = {
        {"output 0", out0, 0, kRate, nullptr, true, 1.0, 1.0, 2},
        {"splice trimmed 437", SpliceBit, 437, kRate, nullptr, true, 1.0, 1.0, 2},
        // Fits best a little before the source's first frame: must not be
        // placed a whole cycle later.
        {"output 0 six frames early", out0, -6, kRate, nullptr, true, 1.0, 1.0, 2},
        {"output 1 30 to 25 fps", out1, 0, 25.0, nullptr, true, 1.0, 1.0, 1},
        {"splice crop 10% back", SpliceBit, 0, kRate, CropTenPercentBack, true, 1.0 / 0.9, 1.0 / 0.9, 2},
        // The element's share of the height grows by 2.35 x 9 / 16.
        {"output 1 letter-box 480", out1, 0, kRate, letterBoxScaled, true, 1.0, 2.35 * 9 / 16, 2},
    };
    for (const Copy& copy : copies) {
        SCOPED_TRACE(copy.name);
        const Reading r = ReadCopy(copy, Defaults());
        ASSERT_TRUE(r.result.aligned) << r.result.reason;
        // A 48 s copy does not tell 29.97 from 30; either places every
        // frame within three frames of its source frame.
        EXPECT_NEAR(r.result.sourceFrameRate, kRate, 0.05);
        EXPECT_NEAR(r.result.offsetSeconds, copy.trimFrames / kRate, 3.0 / kRate);
        EXPECT_TRUE(r.result.geometry.found);
        EXPECT_NEAR(r.result.geometry.scale, copy.scale, 0.025);
        EXPECT_NEAR(r.result.geometry.scaleY, copy.scaleY, 0.03);
        EXPECT_EQ(r.wrong, 0);
        EXPECT_EQ(r.undecided, 0);
        EXPECT_GE(r.right, 3);
        EXPECT_GE(r.minRightConfidence, 8.0);
        for (const SegmentReading& seg : r.result.segments) {
            EXPECT_TRUE(IsPayloadSegment(seg.index)) << seg.index;
            if (seg.symbol >= 0) {
                EXPECT_EQ(seg.llr > 0, seg.symbol == 1) << seg.index;
            }
            EXPECT_LE(seg.copyStart, seg.copyEnd);
        }
    }
}

// A copy re-encoded with groups of pictures of 60 frames, a key frame one
// frame after each segment's start, read the way markdetect's fast read
// gives it: every second frame of the first 25 of each group (13 frames),
// every fourth group's throughout, the container's rate named. Six frames
// given in a row then reach across the 35 left out at a group's end, and
// the segment boundary in them: summed as one before the geometry was
// known (all of this short copy), they placed it 39 frames late and read a
// segment of the neighbour's symbol.
TEST(MarkReaderTest, ACopyReadFromTheStartsOfItsGroupsIsPlacedToTheFrame)
{
    Copy copy{"group starts", SpliceBit, 0, kRate, nullptr, true, 1.0, 1.0, 1};
    copy.given = [](int64_t frame) {
        const int64_t group = (frame + 59) / 60;
        const int64_t within = (frame + 59) % 60;
        return (group % 4 == 3 || within < 25) && within % 2 == 0;
    };
    ReaderSettings settings = Defaults();
    settings.copyFrameRate = kRate;
    const Reading r = ReadCopy(copy, settings);
    ASSERT_TRUE(r.result.aligned) << r.result.reason;
    EXPECT_NEAR(r.result.offsetSeconds, 0.0, 1.5 / kRate);
    EXPECT_EQ(r.wrong, 0);
    EXPECT_EQ(r.undecided, 0);
    EXPECT_EQ(r.right, 3);
}

// A strong copy read sparsely, as the fast read takes a few frames of each
// segment: no segment is half read, and yet each one decided carries its
// evidence on to the identification.
TEST(MarkReaderTest, ACopyReadSparselyStillWeighsItsSegments)
{
    Copy copy{"sparse", SpliceBit, 0, kRate, nullptr, true, 1.0, 1.0, 1};
    copy.given = [](int64_t frame) { return frame % 60 < 16; };
    ReaderSettings settings = Defaults();
    settings.copyFrameRate = kRate;
    const Reading r = ReadCopy(copy, settings);
    ASSERT_TRUE(r.result.aligned) << r.result.reason;
    EXPECT_EQ(r.wrong, 0);
    EXPECT_EQ(r.right, 3);
    for (const SegmentReading& seg : r.result.segments) {
        if (seg.symbol >= 0) {
            EXPECT_GT(std::fabs(seg.llr), 1.0) << "segment " << seg.index;
            EXPECT_GT(std::fabs(seg.weight), 1.0) << "segment " << seg.index;
        }
    }
}

// `in` turned by `degrees` (clockwise on the screen) about its centre,
// bilinear, black where the turned picture does not reach.
Plane Rotate(const Plane& in, double degrees)
{
    Plane out{in.width, in.height, std::vector<uint8_t>(in.pixels.size(), 16)};
    const double t = degrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(t);
    const double s = std::sin(t);
    const double cx = in.width / 2.0;
    const double cy = in.height / 2.0;
    for (int j = 0; j < in.height; ++j) {
        for (int i = 0; i < in.width; ++i) {
            // The source point the output pixel shows: the inverse turn.
            const double x = i + 0.5 - cx;
            const double y = j + 0.5 - cy;
            const double sx = c * x + s * y + cx - 0.5;
            const double sy = -s * x + c * y + cy - 0.5;
            if (sx < 0 || sy < 0 || sx > in.width - 1.0 || sy > in.height - 1.0) {
                continue;
            }
            const int x0 = std::min(static_cast<int>(sx), in.width - 2);
            const int y0 = std::min(static_cast<int>(sy), in.height - 2);
            const double fx = sx - x0;
            const double fy = sy - y0;
            const uint8_t* r0 = in.pixels.data() + static_cast<size_t>(y0) * in.width;
            const uint8_t* r1 = r0 + in.width;
            const double top = r0[x0] + fx * (r0[x0 + 1] - r0[x0]);
            const double bottom = r1[x0] + fx * (r1[x0 + 1] - r1[x0]);
            out.pixels[static_cast<size_t>(j) * in.width + i] =
                static_cast<uint8_t>(top + fy * (bottom - top) + 0.5);
        }
    }
    return out;
}

// `in` as a camera sees it from below a screen: the picture's top edge
// narrowed by `narrowing` of its width about the centre, the bottom one
// kept, by the perspective that maps the picture onto that trapezoid;
// bilinear, the picture's edge repeated where the trapezoid leaves the frame.
Plane Keystone(const Plane& in, double narrowing)
{
    // Source row v shows at y = v / d(v), its offsets from the centre line
    // divided by d(v), d(v) = d0 + (1 - d0) v / height: the top one
    // (1 - narrowing) as wide, the bottom one as it is.
    Plane out{in.width, in.height, std::vector<uint8_t>(in.pixels.size())};
    const double d0 = 1.0 / (1.0 - narrowing);
    const double cx = in.width / 2.0;
    for (int j = 0; j < in.height; ++j) {
        const double y = j + 0.5;
        const double v = y * d0 / (1.0 - y * (1.0 - d0) / in.height);
        const double d = d0 + (1.0 - d0) * v / in.height;
        const double sy = std::clamp(v - 0.5, 0.0, in.height - 1.0);
        const int y0 = std::min(static_cast<int>(sy), in.height - 2);
        const double fy = sy - y0;
        const uint8_t* r0 = in.pixels.data() + static_cast<size_t>(y0) * in.width;
        const uint8_t* r1 = r0 + in.width;
        for (int i = 0; i < in.width; ++i) {
            const double sx = std::clamp(cx + (i + 0.5 - cx) * d - 0.5, 0.0, in.width - 1.0);
            const int x0 = std::min(static_cast<int>(sx), in.width - 2);
            const double fx = sx - x0;
            const double top = r0[x0] + fx * (r0[x0 + 1] - r0[x0]);
            const double bottom = r1[x0] + fx * (r1[x0 + 1] - r1[x0]);
            out.pixels[static_cast<size_t>(j) * in.width + i] =
                static_cast<uint8_t>(top + fy * (bottom - top) + 0.5);
        }
    }
    return out;
}

// Copies whose marked region is turned, shrunk into a corner, scaled
// unevenly and shifted or seen in perspective: the wide search finds the
// model (and the perspective refinement its tilt) and every segment reads
// right.
TEST(MarkReaderTest, TurnedShrunkAndShiftedCopiesReadRight)
{
    // Picture in picture: the whole picture at `scale` with its top-left
    // corner at (x, y) of a grey frame `size` large.
    const auto inset = [](double scale, int x, int y, int width, int height) {
        return [=](const Plane& p) {
            const int w = static_cast<int>(std::lround(p.width * scale));
            const int h = static_cast<int>(std::lround(p.height * scale));
            const Plane small = Resample(p, 0, 0, p.width, p.height, w, h);
            Plane out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 16)};
            for (int j = 0; j < h && y + j < height; ++j) {
                std::copy(small.pixels.begin() + static_cast<ptrdiff_t>(j) * w,
                          small.pixels.begin() + static_cast<ptrdiff_t>(j) * w + std::min(w, width - x),
                          out.pixels.begin() + static_cast<ptrdiff_t>(y + j) * width + x);
            }
            return out;
        };
    };
    struct Row {
        const char* name;
        std::function<Plane(const Plane&)> picture;
        double scale, scaleY, rotation;
        // The region's centre from the frame's, where it is one place (a
        // picture in a corner; elsewhere the tiling repeats it a period on).
        double dx = std::nan("");
        double dy = std::nan("");
        // How far either element side may be from its true size: the turned
        // copies' must be found to a fine step, not to the refinement's
        // coarse one (0.74%), which reads them with less evidence.
        double sideTolerance = 0.03;
        double perspectiveY = 0.0;
    };
    // A camera's picture of a screen seen from below: the keystone, the
    // lens's blur (a 3 x 3 binomial) and the sensor's noise (a new field
    // every frame).
    const auto filmed = [](double narrowing) {
        auto generator = std::make_shared<std::mt19937>(13);
        return [=](const Plane& p) {
            const Plane k = Keystone(p, narrowing);
            Plane out = k;
            std::normal_distribution<double> sensor(0.0, 8.0);
            for (int y = 0; y < p.height; ++y) {
                for (int x = 0; x < p.width; ++x) {
                    double sum = 0.0;
                    for (int j = -1; j <= 1; ++j) {
                        for (int i = -1; i <= 1; ++i) {
                            const int xx = std::clamp(x + i, 0, p.width - 1);
                            const int yy = std::clamp(y + j, 0, p.height - 1);
                            sum += (2 - std::abs(i)) * (2 - std::abs(j)) *
                                   k.pixels[static_cast<size_t>(yy) * p.width + xx];
                        }
                    }
                    out.pixels[static_cast<size_t>(y) * p.width + x] =
                        static_cast<uint8_t>(std::clamp(sum / 16.0 + sensor(*generator) + 0.5, 0.0, 255.0));
                }
            }
            return out;
        };
    };
    const Row rows[] = {
        {"turned 2 degrees", [](const Plane& p) { return Rotate(p, 2.0); }, 1.0, 1.0, 2.0, std::nan(""),
         std::nan(""), 0.002},
        {"turned -5 degrees", [](const Plane& p) { return Rotate(p, -5.0); }, 1.0, 1.0, -5.0, std::nan(""),
         std::nan(""), 0.002},
        // 20% cut from the left and the rest scaled back to the full width.
        {"off-centre crop",
         [](const Plane& p) {
             return Resample(p, 0.2 * p.width, 0, 0.8 * p.width, p.height, p.width, p.height);
         },
         1.25, 1.0, 0.0},
        // The picture as it is in the top-left corner of a frame twice its size:
        // half the frame's scale.
        {"picture in picture 50%", inset(1.0, 0, 0, 512, 288), 0.5, 0.5, 0.0, -128.0, -72.0},
        // The top edge 12% narrower: about the region's centre the elements
        // are 1 / 1.068 as wide, as high as they were, and their width grows
        // by about 4% from there to the region's bottom edge.
        {"filmed from below", filmed(0.12), 0.936, 0.996, 0.0, std::nan(""), std::nan(""), 0.03, -0.085},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Copy copy{row.name, SpliceBit, 0, kRate, row.picture, true, row.scale, row.scaleY, 2};
        const Reading r = ReadCopy(copy, Defaults());
        ASSERT_TRUE(r.result.aligned) << r.result.reason;
        EXPECT_TRUE(r.result.geometry.found);
        EXPECT_NEAR(r.result.geometry.scale, row.scale, row.sideTolerance);
        EXPECT_NEAR(r.result.geometry.scaleY, row.scaleY, row.sideTolerance);
        EXPECT_NEAR(r.result.geometry.rotation, row.rotation, 0.4);
        EXPECT_NEAR(r.result.geometry.perspectiveX, 0.0, 0.02);
        EXPECT_NEAR(r.result.geometry.perspectiveY, row.perspectiveY, 0.02);
        if (!std::isnan(row.dx)) {
            // Within a quarter of an element: not a tiling period off.
            const double element = row.scale * 0.09375 * 512;
            EXPECT_NEAR(r.result.geometry.dx, row.dx, element / 4);
            EXPECT_NEAR(r.result.geometry.dy, row.dy, element / 4);
        }
        printf("[ turned   ] %s: rotation %.3f, scale %.4f x %.4f, perspective %.3f %.3f\n", row.name,
               r.result.geometry.rotation, r.result.geometry.scale, r.result.geometry.scaleY,
               r.result.geometry.perspectiveX, r.result.geometry.perspectiveY);
        EXPECT_EQ(r.wrong, 0);
        EXPECT_EQ(r.undecided, 0);
        EXPECT_GE(r.right, 3);
    }
}

// Copies cropped by 10% and scaled back that open on more frames without
// evidence than the geometry search reads: flat pictures (skipped: the
// geometry is found from the textured frames after them) or unmarked noise
// (the first window finds nothing, the next one the geometry). The frames
// read before the geometry was known (in groups) and after read right with
// it; flat frames are not counted as evidence.
TEST(MarkReaderTest, ACopyThatOpensWithoutEvidenceFindsItsGeometryLater)
{
    // The sync and header lie in the opening: the offset is given.
    ReaderSettings settings = Defaults();
    settings.offsetKnown = true;
    settings.offsetSeconds = 0;
    struct Row {
        const char* name;
        int flat, noise;
    };
    const Row rows[] = {{"flat opening crop 10%", 700, 0}, {"noise opening crop 10%", 0, 700}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Copy copy{row.name, SpliceBit, 0, kRate, CropTenPercentBack, true, 1.0 / 0.9, 1.0 / 0.9, 1};
        copy.flatFrames = row.flat;
        copy.noiseFrames = row.noise;
        const Reading r = ReadCopy(copy, settings);
        ASSERT_TRUE(r.result.aligned) << r.result.reason;
        EXPECT_TRUE(r.result.geometry.found);
        EXPECT_NEAR(r.result.geometry.scale, copy.scale, 0.025);
        EXPECT_NEAR(r.result.geometry.scaleY, copy.scaleY, 0.03);
        EXPECT_EQ(r.result.framesRead, kClipFrames - row.flat);
        EXPECT_EQ(r.wrong, 0);
        EXPECT_EQ(r.undecided, 0);
        EXPECT_EQ(r.right, 3);
        EXPECT_GE(r.minRightConfidence, 8.0);
    }
}

// Frames handed over read as frames lent for the call, segment for segment
// and bit for bit: while the geometry is searched, on the fine layout after
// an opening without evidence, and once it is fixed. The frames lent are
// read by one worker, those handed over by three, whose sums (made as the
// workers finish) must come out as one worker's.
TEST(MarkReaderTest, FramesHandedOverReadAsFramesLent)
{
    ReaderSettings settings = Defaults();
    settings.threads = 1;
    settings.offsetKnown = true;
    settings.offsetSeconds = 0;
    ReaderSettings threeWorkers = settings;
    threeWorkers.threads = 3;
    Copy copy{
        "noise opening crop 10%", SpliceBit, 0, kRate, CropTenPercentBack, true, 1.0 / 0.9, 1.0 / 0.9, 1};
    copy.noiseFrames = 700;
    {
        const Reading lent = ReadCopy(copy, settings);
        const Reading handed = ReadCopy(copy, threeWorkers, kClipFrames, true);
        ASSERT_TRUE(lent.result.aligned) << lent.result.reason;
        EXPECT_EQ(handed.result.framesRead, lent.result.framesRead);
        EXPECT_EQ(handed.result.geometry.score, lent.result.geometry.score);
        EXPECT_EQ(handed.result.geometry.scale, lent.result.geometry.scale);
        EXPECT_EQ(handed.result.geometry.dx, lent.result.geometry.dx);
        ASSERT_EQ(handed.result.segments.size(), lent.result.segments.size());
        for (size_t i = 0; i < lent.result.segments.size(); ++i) {
            EXPECT_EQ(handed.result.segments[i].index, lent.result.segments[i].index);
            EXPECT_EQ(handed.result.segments[i].symbol, lent.result.segments[i].symbol);
            EXPECT_EQ(handed.result.segments[i].llr, lent.result.segments[i].llr) << i;
        }
    }
}

// A re-cut: the copy's first part as it is, its second part cropped by 10%
// and scaled back. The evidence at the first geometry collapses there, the
// geometry is searched for anew and the change reported; the second part
// reads right with its own geometry (but for the window in which the
// collapse showed). An ordinary copy reports no change.
TEST(MarkReaderTest, ACopyWhoseGeometryChangesIsReadWithEachPartsOwn)
{
    constexpr int kFrames = 1200 + 20 * 60;
    constexpr int kChange = 1500;
    Copy copy{"re-cut zoomed at 50 s", SpliceBit, 0, kRate, nullptr, true, 1.0, 1.0, 1};
    copy.laterPicture = CropTenPercentBack;
    copy.laterFrom = kChange;
    const Reading r = ReadCopy(copy, Defaults(), kFrames);
    ASSERT_TRUE(r.result.aligned) << r.result.reason;
    EXPECT_TRUE(r.result.geometry.found);
    EXPECT_NEAR(r.result.geometry.scale, 1.0, 0.025);
    ASSERT_EQ(r.result.geometryChanges.size(), 1u);
    const GeometryChange& change = r.result.geometryChanges[0];
    printf("[ re-cut   ] change at %.2f s: scale %.3f x %.3f score %.1f\n", change.copyTime,
           change.geometry.scale, change.geometry.scaleY, change.geometry.score);
    EXPECT_TRUE(change.geometry.found);
    EXPECT_NEAR(change.geometry.scale, 1.0 / 0.9, 0.025);
    EXPECT_NEAR(change.geometry.scaleY, 1.0 / 0.9, 0.03);
    EXPECT_GE(change.copyTime, kChange / kRate);
    EXPECT_LE(change.copyTime, (kChange + 600) / kRate);
    EXPECT_EQ(r.wrong, 0);
    int rightAfter = 0;
    for (const SegmentReading& seg : r.result.segments) {
        if (seg.copyStart >= change.copyTime && seg.symbol == Expected(copy, seg.index)) {
            ++rightAfter;
        }
    }
    // Every segment from the new geometry on.
    EXPECT_GE(rightAfter, static_cast<int>((kFrames / kRate - change.copyTime) / 2.0) - 1);
    EXPECT_GE(r.right, 5 + rightAfter);

    const Copy ordinary{"ordinary", SpliceBit, 0, kRate, nullptr, true, 1.0, 1.0, 1};
    const Reading o = ReadCopy(ordinary, Defaults(), kFrames);
    EXPECT_TRUE(o.result.geometryChanges.empty());
    EXPECT_EQ(o.wrong, 0);
    EXPECT_EQ(o.undecided, 0);
}

// A frame-by-frame average of a copy that alternates between the outputs
// and output 0: the segments where the two differ hold both symbols at half
// strength and read as both, with hardly any weight; the others read as
// their symbol with the full weight of a clean segment.
TEST(MarkReaderTest, AveragedCopyReadsBothWhereItsSourcesDiffer)
{
    Copy averaged{"splice averaged with 0", SpliceBit, 0, kRate, nullptr, true, 1.0, 1.0, 1};
    averaged.averagedWith = [](int64_t) { return 0; };
    const Reading r = ReadCopy(averaged, Defaults(), 1200 + 4 * 60);
    ASSERT_TRUE(r.result.aligned) << r.result.reason;
    ASSERT_EQ(r.result.segments.size(), 4u);
    EXPECT_EQ(r.wrong, 0);
    EXPECT_EQ(r.undecided, 0);
    double cleanWeight = 1e9;
    double mixedWeight = 0;
    for (const SegmentReading& seg : r.result.segments) {
        printf("[ averaged ] segment %lld: symbol %d z0 %.1f z1 %.1f llr %.2f weight %.2f\n",
               static_cast<long long>(seg.index), seg.symbol, seg.z0, seg.z1, seg.llr, seg.weight);
        EXPECT_NEAR(seg.z, (seg.z1 - seg.z0) / std::sqrt(2.0), 1e-9);
        if (Expected(averaged, seg.index) == kSymbolBoth) {
            mixedWeight = std::max(mixedWeight, std::fabs(seg.weight));
            EXPECT_LT(std::fabs(seg.llr), 1.0);
        } else {
            cleanWeight = std::min(cleanWeight, std::fabs(seg.weight));
        }
    }
    EXPECT_LT(mixedWeight, 0.1 * cleanWeight);
    EXPECT_GT(cleanWeight, 0.99 * kMaxLlr);
}

// An unmarked clip: no sync, so no alignment; read at a given offset, its
// segments' z-scores behave like standard normal values and none is decided.
TEST(MarkReaderTest, UnmarkedClipGivesNoConfidentSegment)
{
    const Copy unmarked{"unmarked", [](int64_t) { return 0; }, 0, kRate, nullptr, false, 1.0, 1.0};
    {
        const Reading r = ReadCopy(unmarked, Defaults(), 240);
        EXPECT_FALSE(r.result.aligned);
        EXPECT_EQ(r.result.reason.rfind("not aligned: ", 0), 0u) << r.result.reason;
        EXPECT_TRUE(r.result.segments.empty());
        EXPECT_FALSE(r.result.geometry.found);
    }
    ReaderSettings settings = Defaults();
    settings.offsetKnown = true;
    settings.offsetSeconds = 1200 / kRate;  // every frame in the payload
    // One geometry window, and windows of 60 frames: none shows a mark, so
    // the frames of those searched between the first and the last are read
    // at the nominal placement with the others, not left out.
    for (const int window : {600, 60}) {
        SCOPED_TRACE("geometry windows of " + std::to_string(window) + " frames");
        settings.geometryFrames = window;
        const Reading r = ReadCopy(unmarked, settings, 600);
        ASSERT_EQ(r.result.segments.size(), 10u);
        EXPECT_TRUE(r.result.aligned);
        EXPECT_FALSE(r.result.geometry.found);
        EXPECT_EQ(r.result.framesRead, 600);
        double squares = 0.0;
        for (const SegmentReading& seg : r.result.segments) {
            EXPECT_EQ(seg.symbol, -1) << seg.index << " z " << seg.z;
            EXPECT_EQ(seg.frames, 60) << seg.index;
            EXPECT_LT(std::fabs(seg.llr), 20.0);
            squares += seg.z * seg.z;
        }
        const double rms = std::sqrt(squares / r.result.segments.size());
        printf("[ unmarked ] rms z over %zu segments: %.2f\n", r.result.segments.size(), rms);
        EXPECT_LT(rms, 2.0);
    }
}

// Still, textured, unmarked pictures (a fixed camera on a tree or a wall,
// with a little sensor noise): every frame repeats the texture's chance
// correlation with the patterns, so the geometry search sees one
// placement's chance peak however many frames it sums, and must not take it
// for the mark.
TEST(MarkReaderTest, StillTexturesShowNoGeometry)
{
    const Size size{320, 180};
    struct Row {
        const char* name;
        std::vector<float> picture;
    };
    std::vector<Row> rows;
    for (const uint32_t seed : {3u, 11u, 29u}) {
        rows.push_back({"textured picture", test::TexturedImage(size, seed)});
    }
    for (const uint32_t seed : {5u, 17u}) {
        rows.push_back({"grain", test::RandomImage(size, seed, 40.0f, 216.0f)});
    }
    std::vector<float> waves(static_cast<size_t>(size.width) * size.height);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            waves[static_cast<size_t>(y) * size.width + x] = static_cast<float>(
                128 + 50 * std::sin(x / 2.7) * std::cos(y / 4.1) + 30 * std::sin((x + y) / 9.0));
        }
    }
    rows.push_back({"fine waves", waves});
    // Sensor noise: a few fields, taken in turn.
    std::mt19937 generator(7);
    std::normal_distribution<float> sensor(0.0f, 2.0f);
    std::vector<std::vector<float>> noise(7, std::vector<float>(waves.size()));
    for (auto& field : noise) {
        for (float& v : field) {
            v = sensor(generator);
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderSettings settings = Defaults();
        settings.offsetKnown = true;
        settings.offsetSeconds = 0;
        MarkReader reader(settings);
        ASSERT_TRUE(reader.init());
        std::vector<uint8_t> plane(row.picture.size());
        for (int n = 0; n < 660; ++n) {
            const std::vector<float>& field = noise[static_cast<size_t>(n) % noise.size()];
            for (size_t i = 0; i < plane.size(); ++i) {
                plane[i] = static_cast<uint8_t>(std::clamp(std::lround(row.picture[i] + field[i]), 0L, 255L));
            }
            ASSERT_TRUE(reader.addFrame(plane.data(), size.width, size.height, size.width, n / kRate));
        }
        const ReadResult result = reader.finish();
        printf("[ still    ] %s: geometry score %.1f\n", row.name, result.geometry.score);
        EXPECT_FALSE(result.geometry.found)
            << "score " << result.geometry.score << " at scale " << result.geometry.scale << ", shift "
            << result.geometry.dx << ", " << result.geometry.dy;
    }
}

// Settings out of range are refused by init(), before any pattern is built
// or any worker started.
TEST(MarkReaderTest, SettingsOutOfRangeAreRefused)
{
    struct Row {
        const char* name;
        void (*change)(ReaderSettings&);
    };
    const Row rows[] = {
        {"zero threshold", [](ReaderSettings& s) { s.decisionThreshold = 0; }},
        {"threshold not a number", [](ReaderSettings& s) { s.decisionThreshold = std::nan(""); }},
        {"negative geometry frames", [](ReaderSettings& s) { s.geometryFrames = -1; }},
        {"zero stride", [](ReaderSettings& s) { s.frameStride = 0; }},
        {"negative rate", [](ReaderSettings& s) { s.sourceFrameRate = -25; }},
        {"rate too high", [](ReaderSettings& s) { s.sourceFrameRate = 1000; }},
        {"rate not a number", [](ReaderSettings& s) { s.sourceFrameRate = std::nan(""); }},
        {"negative speed change", [](ReaderSettings& s) { s.maxSpeedChange = -0.1; }},
        {"speed change not a number", [](ReaderSettings& s) { s.maxSpeedChange = std::nan(""); }},
        {"negative copy rate", [](ReaderSettings& s) { s.copyFrameRate = -30; }},
        {"copy rate not a number", [](ReaderSettings& s) { s.copyFrameRate = std::nan(""); }},
        {"infinite offset",
         [](ReaderSettings& s) {
             s.offsetKnown = true;
             s.offsetSeconds = INFINITY;
         }},
        {"no such image operations", [](ReaderSettings& s) { s.pattern.imageOpType = ImageOpReserved; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderSettings s = Defaults();
        row.change(s);
        MarkReader reader(s);
        EXPECT_FALSE(reader.init());
        std::vector<uint8_t> plane(64 * 48, 128);
        EXPECT_FALSE(reader.addFrame(plane.data(), 64, 48, 64, 0.0));
    }
    ReaderSettings edge = Defaults();
    edge.geometryFrames = 0;
    edge.sourceFrameRate = 999;
    edge.offsetKnown = true;
    edge.offsetSeconds = -3;
    MarkReader reader(edge);
    EXPECT_TRUE(reader.init());
}

TEST(MarkReaderTest, BadInputIsRefusedWithoutReadingOutside)
{
    std::vector<uint8_t> plane(64 * 48, 128);
    MarkReader early(Defaults());
    EXPECT_FALSE(early.addFrame(plane.data(), 64, 48, 64, 0.0));  // before init
    EXPECT_FALSE(early.finish().aligned);

    MarkReader reader(Defaults());
    ASSERT_TRUE(reader.init());
    struct Row {
        const uint8_t* data;
        int width, height, stride;
        double pts;
        bool accepted;
    };
    const Row rows[] = {
        {nullptr, 64, 48, 64, 0.0, false},
        {plane.data(), 0, 48, 64, 0.0, false},
        {plane.data(), 64, 0, 64, 0.0, false},
        {plane.data(), -64, 48, 64, 0.0, false},
        {plane.data(), 64, 48, -64, 0.0, false},
        {plane.data(), 64, 48, 32, 0.0, false},
        {plane.data(), 64, 48, 64, std::nan(""), false},
        {plane.data(), 1, 1, 1, 0.0, true},  // too small: no evidence
        {plane.data(), 16, 9, 64, 0.0, true},
        {plane.data() + 63, 1, 48, 64, 0.0, true},  // the last column only
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << "x" << row.height << " stride " << row.stride);
        EXPECT_EQ(reader.addFrame(row.data, row.width, row.height, row.stride, row.pts), row.accepted);
    }
    // A few usable (textured) frames, far too short for any segment, in
    // exactly sized allocations so that the sanitizer sees any read past a
    // plane.
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> exact(static_cast<size_t>(160) * 90);
        for (size_t k = 0; k < exact.size(); ++k) {
            exact[k] = static_cast<uint8_t>(40 + i + (k * 37 + k / 160 * 11) % 50);
        }
        EXPECT_TRUE(reader.addFrame(exact.data(), 160, 90, 160, i / kRate));
        std::vector<uint8_t> other(static_cast<size_t>(200) * 100, 7);
        EXPECT_TRUE(reader.addFrame(other.data(), 200, 100, 200, i / kRate));  // another size: skipped
    }
    const ReadResult result = reader.finish();
    EXPECT_FALSE(result.aligned);
    EXPECT_EQ(result.reason.rfind("not aligned: ", 0), 0u) << result.reason;
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(result.framesRead, 20);
    EXPECT_FALSE(reader.addFrame(plane.data(), 64, 48, 64, 1.0));  // after finish

    MarkReader nothing(Defaults());
    ASSERT_TRUE(nothing.init());
    EXPECT_EQ(nothing.finish().reason.rfind("not aligned: ", 0), 0u);

    // Uniform pictures only: no evidence, and said so.
    MarkReader uniform(Defaults());
    ASSERT_TRUE(uniform.init());
    const std::vector<uint8_t> black(static_cast<size_t>(160) * 90, 16);
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(uniform.addFrame(black.data(), 160, 90, 160, i / kRate));
    }
    const ReadResult flat = uniform.finish();
    EXPECT_EQ(flat.reason, "not aligned: no frame holds any picture detail");
    EXPECT_EQ(flat.framesRead, 0);
}

}  // namespace
}  // namespace quor
