// Lane types of the per-pixel math. Every pixel formula is written once as a
// template over the lane count N: N = 1 is the plain path, one pixel at a
// time; larger N computes N neighbouring pixels of a row at once. Branches of
// the formulas become masks; each lane rounds exactly as the one-pixel form.
//
// Instruction sets: the vector kernels are compiled twice, for baseline x86-64
// and for x86-64-v3, in translation units of their own. Templates and inline
// functions instantiated there would otherwise be emitted under the same
// symbol names in both, and the linker could keep the x86-64-v3 copy for the
// baseline code. So everything in this header and in the headers built on it
// lives in an inline namespace named after the instruction set: such a unit
// defines SW_ISA_NAMESPACE before its first include; every other unit gets
// `base`. Code outside still writes speckwell::RgbToHls and so on.
#pragma once

#include <cstdint>
#include <cstring>
#include <experimental/simd>
#include <limits>

#include "frame/host_interface.h"

#ifndef SW_ISA_NAMESPACE
#define SW_ISA_NAMESPACE base
#endif

// The lane functions are small and called per pixel: always inlined, so that
// one kernel's row loop keeps its values in registers.
#define SW_LANES_INLINE [[gnu::always_inline]] inline
// The same for the lambdas handed to Choose.
#define SW_LAMBDA_INLINE __attribute__((always_inline))

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

namespace stdx = std::experimental;

template <int N>
using Floats = stdx::fixed_size_simd<float, N>;
template <int N>
using Doubles = stdx::fixed_size_simd<double, N>;
template <int N>
using Ints = stdx::fixed_size_simd<int32_t, N>;
template <int N>
using Words = stdx::fixed_size_simd<uint32_t, N>;  // unsigned: wraps modulo 2^32

// a where the mask holds, b elsewhere. The mask may come from lanes of any
// element type with the same count.
template <typename V, typename M>
SW_LANES_INLINE V Select(const M& mask, const V& a, const V& b) {
  V result = b;
  stdx::where(typename V::mask_type(mask), result) = a;
  return result;
}

// then_fn() where the mask holds and else_fn() elsewhere, each computed only
// if some lane needs it: for one lane an ordinary branch, for a group whose
// lanes all agree only one side, otherwise both sides and a blend. The two
// sides must be free of side effects.
template <typename M, typename Then, typename Else>
SW_LANES_INLINE auto Choose(const M& mask, const Then& then_fn, const Else& else_fn) {
  if constexpr (M::size() == 1) {
    return mask[0] ? then_fn() : else_fn();
  } else {
    if (stdx::all_of(mask)) return then_fn();
    if (stdx::none_of(mask)) return else_fn();
    return Select(mask, then_fn(), else_fn());
  }
}

// To double: exact.
template <int N>
SW_LANES_INLINE Doubles<N> Widen(const Floats<N>& x) {
  return stdx::static_simd_cast<Doubles<N>>(x);
}
// To float: rounds to nearest.
template <int N>
SW_LANES_INLINE Floats<N> Narrow(const Doubles<N>& x) {
  return stdx::static_simd_cast<Floats<N>>(x);
}
template <int N>
SW_LANES_INLINE Floats<N> ToFloats(const Ints<N>& x) {
  return stdx::static_simd_cast<Floats<N>>(x);
}
template <int N>
SW_LANES_INLINE Doubles<N> ToDoubles(const Ints<N>& x) {
  return stdx::static_simd_cast<Doubles<N>>(x);
}
template <int N>
SW_LANES_INLINE Ints<N> ToInts(const Words<N>& x) {
  return stdx::static_simd_cast<Ints<N>>(x);  // modulo 2^32
}
template <int N>
SW_LANES_INLINE Words<N> ToWords(const Ints<N>& x) {
  return stdx::static_simd_cast<Words<N>>(x);  // modulo 2^32
}

// One double step on float operands, rounded to float: to float(to double(a)
// op to double(b)) for op +, -, * or /. A double carries 53 bits, more than
// 2 * 24 + 2, so rounding the exact result first to double and then to float
// gives the same float as rounding it once, which is what the float operation
// does (also for infinities, not-a-number and results below the normal
// range). The formulas' steps of this form are therefore computed in float,
// the same bits without two conversions per lane. The operands must be floats
// exactly: a float variable, a small integer, 0.5, 2.0, 60.0, 360.0 and so on.
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleSum(const Floats<N>& a, const Floats<N>& b) { return a + b; }
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleDifference(const Floats<N>& a, const Floats<N>& b) { return a - b; }
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleProduct(const Floats<N>& a, const Floats<N>& b) { return a * b; }
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleQuotient(const Floats<N>& a, const Floats<N>& b) { return a / b; }

// Truncation toward zero per lane with the meaning of the one-value
// TruncateToInt32: a value that does not fit (NaN, infinities, magnitudes of
// 2^31 and more) gives INT32_MIN. Such lanes are zeroed before the conversion,
// so no lane converts a value outside the range.
template <typename V>
SW_LANES_INLINE Ints<V::size()> TruncateFitting(const V& x, const typename V::mask_type& fits) {
  using I = Ints<V::size()>;
  if (stdx::all_of(fits)) return stdx::static_simd_cast<I>(x);
  const I t = stdx::static_simd_cast<I>(Select(fits, x, V(0)));
  return Select(fits, t, I(std::numeric_limits<int32_t>::min()));
}
template <int N>
SW_LANES_INLINE Ints<N> TruncateToInt32(const Doubles<N>& x) {
  return TruncateFitting(x, x > -2147483649.0 && x < 2147483648.0);
}
template <int N>
SW_LANES_INLINE Ints<N> TruncateToInt32(const Floats<N>& x) {
  return TruncateFitting(x, x >= -2147483648.0f && x < 2147483648.0f);
}

// 0, 1, ..., N - 1 plus `first`.
template <int N>
SW_LANES_INLINE Ints<N> Iota(int32_t first) {
  return Ints<N>([](auto i) { return static_cast<int32_t>(i); }) + first;
}

// Pixels as 32-bit words: alpha in bits 0-7, red 8-15, green 16-23, blue
// 24-31, the byte order of Pixel8 in memory on a little-endian machine.
static_assert(sizeof(Pixel8) == 4);

template <int N>
SW_LANES_INLINE Words<N> LoadPixels(const Pixel8* pixels) {
  uint32_t words[N];
  std::memcpy(words, pixels, sizeof(words));
  return Words<N>(words, stdx::element_aligned);
}

template <int N>
SW_LANES_INLINE void StorePixels(Pixel8* pixels, const Words<N>& value) {
  uint32_t words[N];
  value.copy_to(words, stdx::element_aligned);
  std::memcpy(pixels, words, sizeof(words));
}

SW_LANES_INLINE uint32_t PixelWord(const Pixel8& p) {
  return static_cast<uint32_t>(p.alpha) | (static_cast<uint32_t>(p.red) << 8) |
         (static_cast<uint32_t>(p.green) << 16) | (static_cast<uint32_t>(p.blue) << 24);
}
SW_LANES_INLINE Pixel8 WordPixel(uint32_t w) {
  return Pixel8{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                static_cast<uint8_t>(w >> 24)};
}

template <int N>
SW_LANES_INLINE Ints<N> AlphaOf(const Words<N>& p) { return ToInts(p & 0xFFu); }
template <int N>
SW_LANES_INLINE Ints<N> RedOf(const Words<N>& p) { return ToInts((p >> 8) & 0xFFu); }
template <int N>
SW_LANES_INLINE Ints<N> GreenOf(const Words<N>& p) { return ToInts((p >> 16) & 0xFFu); }
template <int N>
SW_LANES_INLINE Ints<N> BlueOf(const Words<N>& p) { return ToInts(p >> 24); }

// The low byte of each value, as a pixel's bytes are stored.
template <int N>
SW_LANES_INLINE Words<N> PackPixels(const Ints<N>& alpha, const Ints<N>& red, const Ints<N>& green,
                           const Ints<N>& blue) {
  return (ToWords(alpha) & 0xFFu) | ((ToWords(red) & 0xFFu) << 8) |
         ((ToWords(green) & 0xFFu) << 16) | (ToWords(blue) << 24);
}

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
