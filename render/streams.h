// Per-pixel random numbers. Nothing carries from one pixel to the next: every
// value comes from the pixel's hashed coordinates and a key, so pixels may be
// computed alone and in any order. Integer arithmetic is unsigned 32-bit and
// wraps on purpose.
#pragma once

#include <cstdint>

#include "render/context.h"

namespace speckwell {

// Key of the grain combine stream; the phase keys (multiples of 13793) never
// equal it or the base seed 1357.
inline constexpr uint32_t kGrainCombineKey = 137;

inline uint32_t PixelHash(uint32_t v) {
  uint32_t h = v * 366119345u + 572246193u;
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
inline uint32_t CoordinateHash(int32_t position, int32_t origin) {
  return PixelHash(static_cast<uint32_t>(position) - static_cast<uint32_t>(origin));
}

inline uint32_t RandomStep(uint32_t x) { return x * 1103515245u + 12345u; }

// b / 16384 - 1 for the 15 state bits 16..30; every step is exact. Bit 31 is
// never looked at.
inline float SignedUnit(uint32_t x) {
  const uint32_t b = (x >> 16) & 0x7FFFu;
  return static_cast<float>(static_cast<double>(static_cast<float>(b)) * 0x1p-14 - 1.0);
}

// The random stream of one pixel for one key. The column hash enters before
// the first step and the row hash after it, so (a, b) and (b, a) differ.
// Draws are numbered from 1; every draw advances the state, used or not.
struct PixelStream {
  uint32_t state;

  PixelStream(uint32_t key, uint32_t hx, uint32_t hy) : state(RandomStep(key ^ hx) ^ hy) {}

  float Draw() {
    state = RandomStep(state);
    return SignedUnit(state);
  }
};

// Where a pixel sits between two phase keys at the current phase: its own
// phase shift u (draw 1 of the base-seed stream) staggers it by up to a
// quarter turn either way. t ends in [0, 1]; exactly 0 and 1 stay in the
// middle segment.
struct PhaseSegment {
  uint32_t first_key;
  uint32_t second_key;
  float t;

  PhaseSegment(const RenderContext& context, uint32_t hx, uint32_t hy) {
    PixelStream shift(context.base_seed, hx, hy);
    const float u = shift.Draw();
    float time = u + context.phase_fraction;
    if (time < 0.0f) {
      first_key = context.phase_seeds[0];
      second_key = context.phase_seeds[1];
      time = static_cast<float>(static_cast<double>(time) + 1.0);
    } else if (time > 1.0f) {
      first_key = context.phase_seeds[2];
      second_key = context.phase_seeds[3];
      time = static_cast<float>(static_cast<double>(time) - 1.0);
    } else {
      first_key = context.phase_seeds[1];
      second_key = context.phase_seeds[2];
    }
    t = time;
  }
};

// Linear blend from the first key's quantity to the second's, kept in double:
// exactly qa at t = 0 and exactly qb at t = 1.
inline double SegmentBlend(float qa, float qb, float t) {
  return (static_cast<double>(qb) - static_cast<double>(qa)) * static_cast<double>(t) +
         static_cast<double>(qa);
}

}  // namespace speckwell
