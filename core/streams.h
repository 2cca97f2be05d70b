// Per-pixel random numbers. Nothing carries from one pixel to the next: every
// value comes from the pixel's hashed coordinates and a key, so pixels may be
// computed alone and in any order. Integer arithmetic is unsigned 32-bit and
// wraps on purpose.
//
// Written once over N lanes of neighbouring pixels (core/lanes.h); the
// one-pixel names at the end are the same code with N = 1.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/lanes.h"

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

// Key of the grain combine stream; the phase keys (multiples of 13793) never
// equal it or the base seed 1357.
inline constexpr uint32_t kGrainCombineKey = 137;

template <int N>
SW_LANES_INLINE Words<N> PixelHash(Words<N> v) {
  Words<N> h = TimesConstant(v, 366119345u) + 572246193u;
  h ^= h >> 22;
  h *= 17u;
  h ^= h >> 9;
  h *= 1025u;
  h ^= h >> 2;
  h *= 129u;
  h ^= h >> 12;
  return h;
}

// Hash of a column or row relative to the host's origin. The difference is
// taken modulo 2^32 so that any origin is valid.
template <int N>
SW_LANES_INLINE Words<N> CoordinateHash(const Ints<N>& position, int32_t origin) {
  return PixelHash(ToWords(position) - static_cast<uint32_t>(origin));
}

inline constexpr uint32_t kStepMultiplier = 1103515245u;
inline constexpr uint32_t kStepIncrement = 12345u;

template <int N>
SW_LANES_INLINE Words<N> RandomStep(const Words<N>& x) {
  return TimesConstant(x, kStepMultiplier) + kStepIncrement;
}

// Two steps as one affine map: (x * a + c) * a + c = x * a^2 + (c * a + c),
// modulo 2^32.
inline constexpr uint32_t kTwoStepMultiplier = kStepMultiplier * kStepMultiplier;
inline constexpr uint32_t kTwoStepIncrement = kStepIncrement * kStepMultiplier + kStepIncrement;
static_assert(kTwoStepMultiplier == 0u - 1029531031u && kTwoStepIncrement == 0xD3DC167Eu);

template <int N>
SW_LANES_INLINE Words<N> TwoRandomSteps(const Words<N>& x) {
  return TimesConstant(x, kTwoStepMultiplier) + kTwoStepIncrement;
}

// b / 16384 - 1 for the 15 state bits 16..30; every step is exact. Bit 31 is
// never looked at. The formula converts b to float, then scales and
// subtracts in double; the same value comes without any conversion from the
// float 2 + b / 16384, whose bit pattern is the exponent of 2 with b in
// mantissa bits 8 to 22, minus 3: the difference of two floats within a
// factor of two of each other is exact.
template <int N>
SW_LANES_INLINE Floats<N> SignedUnit(const Words<N>& x) {
  const Words<N> two_plus = ((x >> 8) & (0x7FFFu << 8)) | 0x40000000u;
  return FloatsFromBits(two_plus) - 3.0f;
}

// The random stream of N pixels for one key each. The column hash enters
// before the first step and the row hash after it, so (a, b) and (b, a)
// differ. Draws are numbered from 1; every draw advances the state, used or not.
template <int N>
struct StreamLanes {
  Words<N> state;

  SW_ALWAYS_INLINE StreamLanes(const Words<N>& key, const Words<N>& hx, const Words<N>& hy)
      : state(RandomStep(key ^ hx) ^ hy) {}
  // A stream that continues from `start`.
  SW_ALWAYS_INLINE explicit StreamLanes(const Words<N>& start) : state(start) {}

  SW_ALWAYS_INLINE Floats<N> Draw() {
    state = RandomStep(state);
    return SignedUnit(state);
  }

  // Draws 1 and 2 in one step, the value of draw 2: for key streams, whose
  // draw 1 is never used.
  SW_ALWAYS_INLINE Floats<N> SkipAndDraw() {
    state = TwoRandomSteps(state);
    return SignedUnit(state);
  }
};

// Where a pixel sits between two phase keys at the current phase: its own
// phase shift u (draw 1 of the base-seed stream) staggers it by up to a
// quarter turn either way. t ends in [0, 1]; exactly 0 and 1 stay in the
// middle segment.
template <int N>
struct SegmentLanes {
  Words<N> first_key;
  Words<N> second_key;
  Floats<N> t;

  SW_ALWAYS_INLINE SegmentLanes(const RenderContext& context, const Words<N>& hx,
                                const Words<N>& hy) {
    StreamLanes<N> shift(Words<N>(context.base_seed), hx, hy);
    const Floats<N> u = shift.Draw();
    const Floats<N> time = u + context.phase_fraction;
    const auto before = time < 0.0f;
    const auto after = time > 1.0f;  // never together with `before`
    first_key =
        Select(before, Words<N>(context.phase_seeds[0]),
               Select(after, Words<N>(context.phase_seeds[2]), Words<N>(context.phase_seeds[1])));
    second_key =
        Select(before, Words<N>(context.phase_seeds[1]),
               Select(after, Words<N>(context.phase_seeds[3]), Words<N>(context.phase_seeds[2])));
    // The shift by one quarter turn is a double step rounded once to float
    // (FloatOfDoubleSum).
    t = time;
    Where(before, t) = FloatOfDoubleSum(time, Floats<N>(1.0f));
    Where(after, t) = FloatOfDoubleDifference(time, Floats<N>(1.0f));
  }
};

// Linear blend from the first key's quantity to the second's, kept in double:
// exactly qa at t = 0 and exactly qb at t = 1.
template <int N>
SW_LANES_INLINE Doubles<N> SegmentBlend(const Floats<N>& qa, const Floats<N>& qb,
                                        const Floats<N>& t) {
  return (Widen(qb) - Widen(qa)) * Widen(t) + Widen(qa);
}

// One pixel at a time: the same code with one lane.

SW_LANES_INLINE uint32_t PixelHash(uint32_t v) { return PixelHash(Words<1>(v))[0]; }
SW_LANES_INLINE uint32_t CoordinateHash(int32_t position, int32_t origin) {
  return CoordinateHash(Ints<1>(position), origin)[0];
}
SW_LANES_INLINE uint32_t RandomStep(uint32_t x) { return RandomStep(Words<1>(x))[0]; }
SW_LANES_INLINE float SignedUnit(uint32_t x) { return SignedUnit(Words<1>(x))[0]; }

struct PixelStream {
  uint32_t state;

  SW_ALWAYS_INLINE PixelStream(uint32_t key, uint32_t hx, uint32_t hy)
      : state(StreamLanes<1>(Words<1>(key), Words<1>(hx), Words<1>(hy)).state[0]) {}

  SW_ALWAYS_INLINE float Draw() {
    StreamLanes<1> lanes{Words<1>(state)};
    const float value = lanes.Draw()[0];
    state = lanes.state[0];
    return value;
  }
};

struct PhaseSegment {
  uint32_t first_key;
  uint32_t second_key;
  float t;

  SW_ALWAYS_INLINE PhaseSegment(const RenderContext& context, uint32_t hx, uint32_t hy) {
    const SegmentLanes<1> lanes(context, Words<1>(hx), Words<1>(hy));
    first_key = lanes.first_key[0];
    second_key = lanes.second_key[0];
    t = lanes.t[0];
  }
};

SW_LANES_INLINE double SegmentBlend(float qa, float qb, float t) {
  return SegmentBlend(Floats<1>(qa), Floats<1>(qb), Floats<1>(t))[0];
}

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
