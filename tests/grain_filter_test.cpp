// The host's grain function: identity at zero, refusals, the blur against a
// direct 2-D sum, the size and strength of the grain, and bytes that do not
// depend on threads or row layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/grain_filter_detail.h"
#include "host/plugin_host.h"
#include "interface/host_interface.h"
#include "support/every_isa.h"
#include "support/pixel_compare.h"

namespace speckwell::host {
namespace {

// Checks the grain function by running it in place on seeded noise and comparing the result with a
// reference: the untouched source, a slow direct blur, a statistic, or another run of the same
// filter. A fixed seed yields the same source image each time, so a single copy can serve many
// runs and differences come from the filter alone. The kernel tests pin down the weights, gain and
// rounding on their own; the direct blur then borrows those weights and checks only how they are
// applied. The remaining tests vary threads, instruction set and row layout and demand identical
// bytes.
constexpr int32_t kLevels[3] = {333, 666, 999};
constexpr int32_t kDepth = 126;

// splitmix64: the same noise on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // Each call advances the one 64-bit state, so a value depends on the seed and on how many draws
  // came before it.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The bound must not be 0. With 256 every byte value can occur; above that the cast would fold
  // values back into a byte.
  uint8_t Byte(uint32_t bound) { return static_cast<uint8_t>(Next() % bound); }  // 0..bound-1

 private:
  uint64_t state_;
};

using Image = Image8;
using test::SamePixels;

// Colour bytes drawn from 0..color_bound-1, alpha from all 256 values.
Image NoiseImage(int32_t w, int32_t h, uint64_t seed, uint32_t color_bound = 255) {
  Image image(w, h);
  // The draw order alpha, red, green, blue, pixel by pixel, is part of what a seed means; changing
  // it changes every image made here. The default bound gives colours 0..254, whose mean is 127,
  // the level that a blurred value of zero maps to.
  Random random(seed);
  for (Pixel8& p : image.pixels) {
    p.alpha = random.Byte(256);
    p.red = random.Byte(color_bound);
    p.green = random.Byte(color_bound);
    p.blue = random.Byte(color_bound);
  }
  return image;
}

// Filters the image in place. The output record is local, so a caller's own record is not touched
// by this helper.
SwError Filter(Image& image, double grain, unsigned threads = 0) {
  HostInput in{};
  HostOutput out{};
  Layer8 layer = image.layer();
  const SwError code =
      detail::GrainFilterWithThreads(&in, &out, grain, kLevels, kDepth, &layer, threads);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning a code.
  EXPECT_EQ(out.out_flags & SW_OUT_FLAG_SHOW_MESSAGE, 0u) << out.message;
  return code;
}

uint8_t Channel(const Pixel8& p, int c) { return c == 0 ? p.red : c == 1 ? p.green : p.blue; }

TEST(GrainFilter, ZeroGrainLeavesEveryByteAlone) {
  // The two zeros compare equal, so the trace below needs signbit to tell them apart. Negative
  // zero must not be refused as a negative grain.
  for (double grain : {0.0, -0.0}) {
    SCOPED_TRACE(std::signbit(grain) ? "-0.0" : "0.0");
    const Image original = NoiseImage(37, 23, 1, 256);
    Image image = original;
    HostInput in{};
    HostOutput out{};
    Layer8 layer = image.layer();
    EXPECT_EQ(GrainFilter(&in, &out, grain, kLevels, kDepth, &layer), 0);
    EXPECT_EQ(out.out_flags, 0u);
    EXPECT_TRUE(SamePixels(image, original));
  }
}

TEST(GrainFilter, RefusesWhatItCannotUseWithAMessage) {
  struct Case {
    const char* name;
    SwError code;
    // Takes the pointers by reference as well as the record, so a case can null an argument or
    // damage one field while the rest stays valid. A refusal then has a single cause.
    std::function<void(const HostInput*&, double&, Layer8*&, Layer8&)> spoil;
  };
  // NaN compares false with everything, so a plain range test such as "less than 0 or above the
  // limit" would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"null input record", kGrainErrNoInput, [](auto& in, auto&, auto&, auto&) { in = nullptr; }},
      {"null layer", kGrainErrNoLayer, [](auto&, auto&, auto& layer, auto&) { layer = nullptr; }},
      {"null pixels", kGrainErrNoLayer, [](auto&, auto&, auto&, auto& l) { l.data = nullptr; }},
      {"negative grain", kGrainErrBadGrain, [](auto&, auto& g, auto&, auto&) { g = -0.5; }},
      {"tiny negative grain", kGrainErrBadGrain, [](auto&, auto& g, auto&, auto&) { g = -1e-300; }},
      {"NaN grain", kGrainErrBadGrain, [nan](auto&, auto& g, auto&, auto&) { g = nan; }},
      {"infinite grain", kGrainErrBadGrain, [inf](auto&, auto& g, auto&, auto&) { g = inf; }},
      {"minus infinite grain", kGrainErrBadGrain,
       [inf](auto&, auto& g, auto&, auto&) { g = -inf; }},
      {"grain above the limit", kGrainErrBadGrain,
       [](auto&, auto& g, auto&, auto&) { g = std::nextafter(kMaxGrain, 1e9); }},
      {"huge grain", kGrainErrBadGrain, [](auto&, auto& g, auto&, auto&) { g = 1e300; }},
      {"negative width", kGrainErrBadLayer, [](auto&, auto&, auto&, auto& l) { l.width = -1; }},
      {"negative height", kGrainErrBadLayer, [](auto&, auto&, auto&, auto& l) { l.height = -3; }},
      {"rows too short", kGrainErrBadLayer, [](auto&, auto&, auto&, auto& l) { l.row_bytes -= 1; }},
      {"bottom-up rows too short", kGrainErrBadLayer,
       [](auto&, auto&, auto&, auto& l) { l.row_bytes = -(l.row_bytes - 1); }},
      {"zero row bytes", kGrainErrBadLayer, [](auto&, auto&, auto&, auto& l) { l.row_bytes = 0; }},
      {"most negative row bytes", kGrainErrBadLayer,
       [](auto&, auto&, auto&, auto& l) {
         // Such a row needs 2147483647 * 4 bytes, which overflows 32 bits, and the most negative
         // int32_t has no positive counterpart. The check has to work in a wider type to refuse
         // this.
         l.width = std::numeric_limits<int32_t>::max();
         l.row_bytes = std::numeric_limits<int32_t>::min();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image original = NoiseImage(9, 7, 2);
    // A fresh copy for each case, so that one case writing to its pixels cannot affect the next.
    Image image = original;
    HostInput host_in{};
    const HostInput* in = &host_in;
    double grain = 1.5;
    Layer8 record = image.layer();
    Layer8* layer = &record;
    // Runs last, after the pointers are set up, because some cases replace the pointers and others
    // edit the record behind them.
    c.spoil(in, grain, layer, record);

    HostOutput out{};
    out.out_flags = 0x1u;  // flags already set stay set
    EXPECT_EQ(GrainFilter(in, &out, grain, kLevels, kDepth, layer), c.code);
    // Compares the whole flag word, so an extra flag fails as surely as a lost one.
    EXPECT_EQ(out.out_flags, 0x1u | SW_OUT_FLAG_SHOW_MESSAGE);
    // The bounded length keeps the test inside the buffer if the terminator is missing; the result
    // is then the buffer size, which the next check rejects.
    const size_t length = strnlen(out.message, sizeof out.message);
    EXPECT_LT(length, sizeof out.message);
    EXPECT_GT(length, 0u);
    EXPECT_NE(std::string(out.message).find("Grain filter"), std::string::npos) << out.message;
    EXPECT_TRUE(SamePixels(image, original));

    // Without an output record there is nowhere to write the message; the code still comes back.
    EXPECT_EQ(GrainFilter(in, nullptr, grain, kLevels, kDepth, layer), c.code);
    EXPECT_TRUE(SamePixels(image, original));
  }
  // The codes tell the causes apart and are none of the plug-in's own.
  for (SwError code : {kGrainErrNoInput, kGrainErrNoLayer, kGrainErrBadGrain, kGrainErrBadLayer,
                       kGrainErrNoMemory}) {
    EXPECT_LT(code, 0);
  }
}

TEST(GrainFilter, EmptyLayerAndLargestGrainAreAccepted) {
  Image image(4, 3);
  HostInput in{};
  HostOutput out{};
  // 16 bytes a row fits the 4-pixel image, so the zero width is the only unusual thing about this
  // layer; the next one has zero height instead.
  Layer8 empty{image.pixels.data(), 16, 0, 3};
  EXPECT_EQ(GrainFilter(&in, &out, 2.0, kLevels, kDepth, &empty), 0);
  empty = Layer8{image.pixels.data(), 16, 4, 0};
  EXPECT_EQ(GrainFilter(&in, &out, 2.0, kLevels, kDepth, &empty), 0);
  Image noise = NoiseImage(5, 4, 3);
  EXPECT_EQ(Filter(noise, kMaxGrain), 0);
  // Covers the two empty layers only, since Filter checks a record of its own.
  EXPECT_EQ(out.out_flags, 0u);
}

TEST(GrainKernel, RadiusIsCeilOfThreeSigmaAndWeightsAreNormalised) {
  struct Case {
    double grain;
    int32_t radius;
  };
  // The cases sit on both sides of a step: 3 * 1/3 = 1 gives radius 1, while 3 * 0.34 = 1.02 gives
  // 2. For 1e-300 the ceiling still gives 1, so there is always a neighbour weight to read.
  for (const Case& c : {Case{1e-300, 1}, Case{0.2, 1}, Case{1.0 / 3.0, 1}, Case{0.34, 2},
                        Case{1.0, 3}, Case{1.5, 5}, Case{2.5, 8}, Case{10.0, 30}}) {
    SCOPED_TRACE(c.grain);
    const detail::GrainKernel kernel = detail::MakeGrainKernel(c.grain);
    // Fatal, as the sums below index weights by this size.
    ASSERT_EQ(kernel.radius, c.radius);
    ASSERT_EQ(kernel.weights.size(), size_t(c.radius) + 1);
    // Only the centre and one side are stored, so the centre counts once and each other weight
    // twice.
    double sum = kernel.weights[0];
    for (size_t k = 1; k < kernel.weights.size(); ++k) {
      EXPECT_LE(kernel.weights[k], kernel.weights[k - 1]);
      sum += 2.0 * kernel.weights[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_TRUE(std::isfinite(kernel.gain));
  }
  // A vanishing grain is the identity: one tap of weight 1 and no gain.
  const detail::GrainKernel tiny = detail::MakeGrainKernel(1e-300);
  EXPECT_EQ(tiny.weights[0], 1.0f);
  EXPECT_EQ(tiny.weights[1], 0.0f);
  EXPECT_EQ(tiny.gain, 1.0f);
  // For a wide Gaussian the 2-D sum of squared weights tends to 1 / (4 pi g^2),
  // so the gain tends to 2 sqrt(pi) g.
  for (double grain : {1.0, 2.0, 4.0, 10.0}) {
    SCOPED_TRACE(grain);
    // About 3.545 for grain 1 and 35.45 for grain 10; the gain may be off by 1 percent.
    const double expected = 2.0 * std::sqrt(3.14159265358979323846) * grain;
    EXPECT_NEAR(detail::MakeGrainKernel(grain).gain / expected, 1.0, 0.01);
  }
}

TEST(GrainKernel, GrainByteRoundsToNearestEvenAndClamps) {
  struct Case {
    float blurred;
    float gain;
    int expected;
  };
  // The byte is blurred * gain rounded, plus 127, then clamped. 10 * 0.25 = 2.5 rounds to 2 and
  // gives 129; 3.5 rounds to 4 and gives 131. 0.49999997 catches rounding done by adding 0.5,
  // which reaches 1.0 in float. The 1e30 cases need the clamp before any conversion to an integer,
  // where they would not fit.
  for (const Case& c :
       {Case{0.0f, 1.0f, 127}, Case{-0.0f, 3.0f, 127}, Case{0.5f, 1.0f, 127}, Case{1.5f, 1.0f, 129},
        Case{2.5f, 1.0f, 129}, Case{-0.5f, 1.0f, 127}, Case{-1.5f, 1.0f, 125},
        Case{0.49999997f, 1.0f, 127}, Case{10.0f, 0.25f, 129}, Case{1.0f, 3.5f, 131},
        Case{128.0f, 1.0f, 255}, Case{127.5f, 1.0f, 255}, Case{127.49f, 1.0f, 254},
        Case{1000.0f, 4.0f, 255}, Case{-127.0f, 1.0f, 0}, Case{-126.5f, 1.0f, 1},
        Case{-1e30f, 1.0f, 0}, Case{1e30f, 1.0f, 255}}) {
    EXPECT_EQ(int(detail::GrainByte(c.blurred, c.gain)), c.expected)
        << c.blurred << " x " << c.gain;
  }
}

// The blur straight from its definition: a 2-D sum of products of 1-D
// weights over replicated edges, in double, rounded to nearest.
Image DirectBlur(const Image& source, double grain) {
  const detail::GrainKernel kernel = detail::MakeGrainKernel(grain);
  const int32_t r = kernel.radius;
  // The stored half serves both sides through the absolute offset.
  auto weight = [&](int32_t k) { return double(kernel.weights[size_t(std::abs(k))]); };
  // The copy carries alpha over unchanged. Sums read from source, never from result, so pixels
  // already written do not feed later ones.
  Image result = source;
  for (int32_t y = 0; y < source.height; ++y) {
    for (int32_t x = 0; x < source.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int32_t j = -r; j <= r; ++j) {
          // Taps outside the image repeat the nearest edge pixel. In a 1-pixel-high image all of
          // them land on row 0.
          const int32_t sy = std::clamp(y + j, 0, source.height - 1);
          for (int32_t i = -r; i <= r; ++i) {
            const int32_t sx = std::clamp(x + i, 0, source.width - 1);
            // Subtracting 127 first makes the gain stretch deviations from mid level and not the
            // brightness: a flat area of 127 stays 127 at any gain.
            sum += weight(i) * weight(j) * (double(Channel(source.at(sx, sy), c)) - 127.0);
          }
        }
        // In the default rounding mode nearbyint takes halves to even, as GrainByte does. The
        // clamp must precede the cast, since a double outside the byte range has no defined
        // conversion.
        const double level =
            std::clamp(std::nearbyint(sum * double(kernel.gain)) + 127.0, 0.0, 255.0);
        Pixel8& p = result.at(x, y);
        (c == 0 ? p.red : c == 1 ? p.green : p.blue) = static_cast<uint8_t>(level);
      }
    }
  }
  return result;
}

TEST(GrainFilter, MatchesTheDirectTwoDimensionalBlur) {
  struct Case {
    int32_t width, height;
    double grain;
  };
  // Single rows and columns, sizes that are not whole vectors, kernels wider than the image.
  for (const Case& c :
       {Case{1, 1, 1.0}, Case{1, 9, 0.7}, Case{9, 1, 2.0}, Case{5, 3, 2.5}, Case{37, 23, 0.4},
        Case{37, 23, 1.0}, Case{64, 48, 3.3}, Case{13, 41, 10.0}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " grain " << c.grain);
    const Image source = NoiseImage(c.width, c.height, 4, 256);
    const Image expected = DirectBlur(source, c.grain);
    for (unsigned threads : {1u, 3u}) {
      Image image = source;
      ASSERT_EQ(Filter(image, c.grain, threads), 0);
      int differing = 0;
      for (size_t i = 0; i < image.pixels.size(); ++i) {
        const Pixel8& got = image.pixels[i];
        const Pixel8& want = expected.pixels[i];
        ASSERT_EQ(got.alpha, source.pixels[i].alpha) << "pixel " << i;
        for (int ch = 0; ch < 3; ++ch) {
          const int diff = int(Channel(got, ch)) - int(Channel(want, ch));
          // Float sums against double sums may fall on either side of a half.
          ASSERT_LE(std::abs(diff), 1) << "pixel " << i << " channel " << ch;
          differing += diff != 0;
        }
      }
      // Three colour bytes a pixel make this 1 percent of them: 37x23 allows 25. The floor of 1
      // keeps tiny images from allowing none.
      EXPECT_LE(differing, std::max<int>(1, int(image.pixels.size()) * 3 / 100));
    }
  }
}

// Normalised autocorrelation of the colour bytes at a lag of `lag` pixels,
// horizontal (dx = lag) or vertical (dy = lag), averaged over the three channels.
double Autocorrelation(const Image& image, int32_t dx, int32_t dy) {
  // Close to 1 when pixels at that distance move together, close to 0 when they are unrelated.
  // Lags must be non-negative and smaller than the image, and no channel may be flat, or a
  // division by zero follows.
  double total = 0.0;
  for (int c = 0; c < 3; ++c) {
    double mean = 0.0;
    for (const Pixel8& p : image.pixels) mean += Channel(p, c);
    mean /= double(image.pixels.size());
    double variance = 0.0;
    for (const Pixel8& p : image.pixels)
      variance += (Channel(p, c) - mean) * (Channel(p, c) - mean);
    variance /= double(image.pixels.size());
    double sum = 0.0;
    int64_t count = 0;
    for (int32_t y = 0; y + dy < image.height; ++y) {
      for (int32_t x = 0; x + dx < image.width; ++x) {
        sum += (Channel(image.at(x, y), c) - mean) * (Channel(image.at(x + dx, y + dy), c) - mean);
        // Counts only pairs with both ends inside: lag 4 across a 256x256 image gives 252 * 256.
        ++count;
      }
    }
    total += sum / double(count) / variance;
  }
  return total / 3.0;
}

TEST(GrainFilter, GrainHasTheRequestedSize) {
  const Image noise = NoiseImage(256, 256, 5);
  // The noise itself has no grain: the checks below would fail on it.
  EXPECT_LT(std::abs(Autocorrelation(noise, 1, 0)), 0.1);
  EXPECT_LT(std::abs(Autocorrelation(noise, 0, 1)), 0.1);
  for (int32_t grain : {1, 2, 4}) {
    SCOPED_TRACE(grain);
    Image image = noise;
    ASSERT_EQ(Filter(image, grain), 0);
    // White noise under a Gaussian blur correlates as exp(-d^2 / (4 g^2)) at distance d, about
    // 0.78 at d = g, so 0.3 leaves ample room.
    EXPECT_GT(Autocorrelation(image, grain, 0), 0.3);
    EXPECT_GT(Autocorrelation(image, 0, grain), 0.3);
    // At six times the grain, twice the radius, two kernels share just their outermost tap, so
    // almost no correlation is left.
    EXPECT_LT(std::abs(Autocorrelation(image, 6 * grain, 0)), 0.1);
    EXPECT_LT(std::abs(Autocorrelation(image, 0, 6 * grain)), 0.1);
  }
}

// Root mean square of the colour bytes around 127 over the pixels at least
// `margin` pixels from every edge, where replicated edges do not reach.
double DeviationFrom127(const Image& image, int32_t margin) {
  // Measured around 127 and not the mean, so a shift in brightness also shows. The image must be
  // larger than twice the margin, or count stays 0.
  double sum = 0.0;
  int64_t count = 0;
  for (int32_t y = margin; y < image.height - margin; ++y) {
    for (int32_t x = margin; x < image.width - margin; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(Channel(image.at(x, y), c)) - 127.0;
        sum += d * d;
        ++count;
      }
    }
  }
  return std::sqrt(sum / double(count));
}

TEST(GrainFilter, KeepsTheStrengthOfTheNoise) {
  const Image noise = NoiseImage(512, 512, 6);
  const double before = DeviationFrom127(noise, 0);
  // The deviation is sqrt((255^2 - 1) / 12) = 73.6.
  EXPECT_NEAR(before, 73.6, 0.5);  // uniform bytes 0..254
  for (int32_t grain = 1; grain <= 10; ++grain) {
    SCOPED_TRACE(grain);
    Image image = noise;
    ASSERT_EQ(Filter(image, grain), 0);
    // For whole grains 3 * grain is the kernel radius. Nearer the edge, repeated pixels average
    // out less and would raise the figure. Grain 10 still leaves 452x452 pixels.
    const double after = DeviationFrom127(image, 3 * grain);
    // Blurred noise is nearly Gaussian, and clamping to 0..255 cuts it at about 1.7 deviations.
    // That alone costs roughly 7 percent, so the tolerance cannot be tightened much.
    EXPECT_NEAR(after / before, 1.0, 0.10) << after << " against " << before;
  }
}

TEST(GrainFilter, SameBytesForAnyThreadCount) {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    int32_t width, height;
    double grain;
  };
  // The last two make bands thinner than the kernel's radius.
  for (const Case& c : {Case{301, 217, 1.0}, Case{256, 256, 2.5}, Case{97, 64, 7.0},
                        Case{19, 40, 7.0}, Case{8, 9, 3.0}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " grain " << c.grain);
    const Image source = NoiseImage(c.width, c.height, 7, 256);
    Image reference = source;
    ASSERT_EQ(Filter(reference, c.grain, 1), 0);
    // Guards against a filter that does nothing, which would pass every comparison below.
    EXPECT_FALSE(SamePixels(reference, source));
    for (unsigned threads : {2u, 7u, all, 0u}) {
      SCOPED_TRACE(threads);
      Image image = source;
      ASSERT_EQ(Filter(image, c.grain, threads), 0);
      EXPECT_TRUE(SamePixels(image, reference));
    }
  }
}

// Parameterised fixture: isa() names the instruction set that the current run compares with the
// baseline.
class GrainFilterSets : public test::EveryIsa {};

TEST_P(GrainFilterSets, SameBytesAsTheBaselineSet) {
  struct Case {
    int32_t width, height;
    double grain;
  };
  // Widths around the vector widths (4 and 8 lanes) and wide kernels; a
  // 1-pixel row is all tail.
  for (const Case& c : {Case{1, 5, 1.0}, Case{3, 17, 0.4}, Case{7, 7, 2.0}, Case{8, 12, 1.0},
                        Case{9, 30, 1.0}, Case{15, 20, 3.3}, Case{17, 9, 1.0}, Case{33, 40, 5.0},
                        Case{301, 217, 1.0}, Case{257, 64, 10.0}}) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " grain " << c.grain);
    const Image source = NoiseImage(c.width, c.height, 11, 256);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(threads);
      Image baseline = source;
      Layer8 layer = baseline.layer();
      HostInput in{};
      HostOutput out{};
      // Uses the same thread count as the run below, so the instruction set is the only difference
      // between the two.
      ASSERT_EQ(detail::GrainFilterTuned(&in, &out, c.grain, kLevels, kDepth, &layer, threads,
                                         Isa::Baseline),
                0);
      EXPECT_FALSE(SamePixels(baseline, source));
      Image image = source;
      // The layer still points at the baseline pixels and has to be aimed at the new copy.
      layer = image.layer();
      ASSERT_EQ(
          detail::GrainFilterTuned(&in, &out, c.grain, kLevels, kDepth, &layer, threads, isa()), 0);
      EXPECT_TRUE(SamePixels(image, baseline));
    }
  }
}

SW_TEST_EVERY_ISA(GrainFilterSets);

TEST(GrainFilter, BottomUpAndPaddedRowsGiveTheSameImage) {
  const int32_t w = 45, h = 31;
  const double grain = 2.0;
  const Image source = NoiseImage(w, h, 8, 256);
  Image expected = source;
  ASSERT_EQ(Filter(expected, grain, 1), 0);

  // Rows stored bottom-up with 12 spare bytes after each, which must stay as they are.
  const int32_t stride = w * 4 + 12;
  for (unsigned threads : {1u, 4u}) {
    for (bool bottom_up : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (bottom_up ? "bottom-up" : "top-down") << ", " << threads << " threads");
      // The 0xA5 filler makes a stray write into the spare bytes visible. A row takes 45 * 4 + 12
      // = 192 bytes.
      std::vector<uint8_t> storage(size_t(stride) * h, 0xA5);
      // Maps an image row to its place in storage. Bottom-up, row 0 starts at 30 * 192 = 5760 and
      // row 30 at 0.
      auto row_at = [&](int32_t y) {
        return storage.data() + size_t(bottom_up ? h - 1 - y : y) * stride;
      };
      for (int32_t y = 0; y < h; ++y) std::memcpy(row_at(y), &source.at(0, y), size_t(w) * 4);
      // The pointer names the image's top row in both layouts, so bottom-up it starts at the last
      // stored row and a negative stride walks back.
      Layer8 layer{reinterpret_cast<Pixel8*>(row_at(0)), bottom_up ? -stride : stride, w, h};
      HostInput in{};
      HostOutput out{};
      ASSERT_EQ(detail::GrainFilterWithThreads(&in, &out, grain, kLevels, kDepth, &layer, threads),
                0);
      for (int32_t y = 0; y < h; ++y) {
        ASSERT_EQ(std::memcmp(row_at(y), &expected.at(0, y), size_t(w) * 4), 0) << "row " << y;
        for (int32_t i = w * 4; i < stride; ++i) ASSERT_EQ(row_at(y)[i], 0xA5) << "row " << y;
      }
    }
  }
}

TEST(GrainFilter, SmallFramesStayOnTheCallingThread) {
  EXPECT_EQ(detail::GrainWorkerCount(64, 64, 3, 64), 1);
  EXPECT_EQ(detail::GrainWorkerCount(0, 0, 3, 64), 1);
  // Here the thread count is the limit: 8 bands of 270 rows are far above the minimum of 6 for
  // radius 3. With radius 300 a band needs 600 rows, and 2160 / 600 allows 3.
  EXPECT_EQ(detail::GrainWorkerCount(3840, 2160, 3, 8), 8);
  EXPECT_EQ(detail::GrainWorkerCount(3840, 2160, 3, 0), 1);  // unknown hardware: one thread
  // Bands are kept at least twice the radius tall.
  EXPECT_EQ(detail::GrainWorkerCount(3840, 2160, 300, 64), 3);
}

}  // namespace
}  // namespace speckwell::host
