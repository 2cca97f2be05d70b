// Lane types of the per-pixel math. Every pixel formula is written once as a
// template over the lane count N: N = 1 is the plain path, one pixel at a
// time; larger N computes N neighbouring pixels of a row at once. Branches of
// the formulas become masks; each lane rounds exactly as the one-pixel form.
//
// Instruction sets: the vector kernels are compiled once per set, in units of
// their own, so everything in this header and in the headers built on it
// lives in the set's inline namespace (SW_ISA_NAMESPACE, core/isa.h). Code
// outside still writes speckwell::RgbToHls and so on.
#pragma once

#include <cstdint>
#include <cstring>
#include <experimental/simd>
#include <limits>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/isa.h"
#include "interface/host_interface.h"

// The lane functions are small and called per pixel: always inlined, and the
// row functions flattened, so that one kernel's row loop keeps its values in
// registers. Instrumented builds (sanitizers, fuzzing) take many minutes per
// unit with forced inlining, so they define SPECKWELL_NO_FORCED_INLINE and
// leave the choice to the compiler; inlining never changes the bytes.
#ifdef SPECKWELL_NO_FORCED_INLINE
#define SW_ALWAYS_INLINE
#define SW_FLATTEN
#define SW_LAMBDA_INLINE
#else
#define SW_ALWAYS_INLINE [[gnu::always_inline]]
#define SW_FLATTEN [[gnu::flatten]]
// The same for the lambdas handed to Choose.
#define SW_LAMBDA_INLINE __attribute__((always_inline))
#endif
#define SW_LANES_INLINE SW_ALWAYS_INLINE inline
// A loop of a few steps over lanes kept in registers, written out step by
// step so that its arrays of lanes need no memory.
#define SW_UNROLL _Pragma("GCC unroll 16")

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {

namespace stdx = std::experimental;

// N lanes of T: the standard library's simd of the ABI it picks for N values,
// a register of the instruction set when N matches its width (one value for
// N = 1). A thin class of its own so that templates can name their lane
// count (template <int N> f(Floats<N>)) and every operation gives lanes of
// the same kind back. Masks are the library's masks of the element type;
// Select, Where and MaskAs convert them between element types.
template <typename T, int N>
struct Lanes : stdx::simd<T, stdx::simd_abi::deduce_t<T, N>> {
  using Simd = stdx::simd<T, stdx::simd_abi::deduce_t<T, N>>;
  using Simd::Simd;  // broadcast, generator, load
  Lanes() = default;
  SW_LANES_INLINE Lanes(const Simd& value) : Simd(value) {}

  SW_LANES_INLINE const Simd& simd() const { return *this; }
  SW_LANES_INLINE Simd& simd() { return *this; }

#define SW_LANES_OPERATOR(op)                                                 \
  SW_ALWAYS_INLINE friend Lanes operator op(const Lanes& a, const Lanes& b) { \
    return Lanes(a.simd() op b.simd());                                       \
  }
#define SW_LANES_INTEGER_OPERATOR(op)                                                        \
  SW_ALWAYS_INLINE friend Lanes operator op(const Lanes& a,                                  \
                                            const Lanes& b) requires std::is_integral_v<T> { \
    return Lanes(a.simd() op b.simd());                                                      \
  }
  SW_LANES_OPERATOR(+)
  SW_LANES_OPERATOR(-)
  SW_LANES_OPERATOR(*)
  SW_LANES_OPERATOR(/)
  SW_LANES_INTEGER_OPERATOR(&)
  SW_LANES_INTEGER_OPERATOR(|)
  SW_LANES_INTEGER_OPERATOR(^)
#undef SW_LANES_OPERATOR
#undef SW_LANES_INTEGER_OPERATOR

  SW_ALWAYS_INLINE friend Lanes operator<<(const Lanes& a,
                                           int bits) requires std::is_integral_v<T> {
    return Lanes(a.simd() << bits);
  }
  SW_ALWAYS_INLINE friend Lanes operator>>(const Lanes& a,
                                           int bits) requires std::is_integral_v<T> {
    return Lanes(a.simd() >> bits);
  }
  SW_ALWAYS_INLINE friend Lanes operator-(const Lanes& a) { return Lanes(-a.simd()); }
  SW_ALWAYS_INLINE friend Lanes operator~(const Lanes& a) requires std::is_integral_v<T> {
    return Lanes(~a.simd());
  }
};

template <int N>
using Floats = Lanes<float, N>;
template <int N>
using Doubles = Lanes<double, N>;
template <int N>
using Ints = Lanes<int32_t, N>;
template <int N>
using Words = Lanes<uint32_t, N>;  // unsigned: wraps modulo 2^32

// A mask as the mask of lanes V (same count, any element type).
template <typename V, typename M>
SW_LANES_INLINE typename V::mask_type MaskAs(const M& mask) {
  if constexpr (std::is_same_v<M, typename V::mask_type>) {
    return mask;
  } else {
    return stdx::__proposed::static_simd_cast<typename V::Simd>(mask);
  }
}

// a where the mask holds, b elsewhere. The mask may come from lanes of any
// element type with the same count.
template <typename V, typename M>
SW_LANES_INLINE V Select(const M& mask, const V& a, const V& b) {
  V result = b;
  stdx::where(MaskAs<V>(mask), result.simd()) = a.simd();
  return result;
}

// Where(mask, v) = value: assigns the lanes the mask holds, a mask of any
// element type.
template <typename V>
struct WhereLanes {
  V& target;
  typename V::mask_type mask;
  SW_LANES_INLINE void operator=(const V& value) && {
    stdx::where(mask, target.simd()) = value.simd();
  }
};
template <typename V, typename M>
SW_LANES_INLINE WhereLanes<V> Where(const M& mask, V& target) {
  return WhereLanes<V>{target, MaskAs<V>(mask)};
}

template <typename T, int N>
SW_LANES_INLINE Lanes<T, N> Max(const Lanes<T, N>& a, const Lanes<T, N>& b) {
  return stdx::max(a.simd(), b.simd());
}
template <typename T, int N>
SW_LANES_INLINE Lanes<T, N> Min(const Lanes<T, N>& a, const Lanes<T, N>& b) {
  return stdx::min(a.simd(), b.simd());
}

// The floats whose bit patterns the words hold.
template <int N>
SW_LANES_INLINE Floats<N> FloatsFromBits(const Words<N>& bits) {
  return stdx::__proposed::simd_bit_cast<typename Floats<N>::Simd>(bits.simd());
}

// The first (Half 0) or second (Half 1) half of N lanes.
template <int Half, typename T, int N>
SW_LANES_INLINE Lanes<T, N / 2> HalfOf(const Lanes<T, N>& x) {
  return stdx::split<typename Lanes<T, N / 2>::Simd>(x.simd())[Half];
}

// One value of each colour channel, for N pixels in lanes of one type: the
// colours themselves (HlsLanes), the noise quantities a stream draws, the
// blends of two keys.
template <typename L>
struct Channels {
  L hue;
  L lightness;
  L saturation;

  // The same channels of the first (H = 0) or second (H = 1) half of the lanes.
  template <int H>
  SW_LANES_INLINE auto Half() const {
    return Channels<decltype(HalfOf<H>(hue))>{HalfOf<H>(hue), HalfOf<H>(lightness),
                                              HalfOf<H>(saturation)};
  }
};

// Lanes of another element type, each value converted as static_cast would.
template <typename To, typename T, int N>
SW_LANES_INLINE Lanes<To, N> ConvertLanes(const Lanes<T, N>& x) {
  return stdx::static_simd_cast<typename Lanes<To, N>::Simd>(x.simd());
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
  return ConvertLanes<double>(x);
}
// To float: rounds to nearest.
template <int N>
SW_LANES_INLINE Floats<N> Narrow(const Doubles<N>& x) {
  return ConvertLanes<float>(x);
}
template <int N>
SW_LANES_INLINE Floats<N> ToFloats(const Ints<N>& x) {
  return ConvertLanes<float>(x);
}
template <int N>
SW_LANES_INLINE Doubles<N> ToDoubles(const Ints<N>& x) {
  return ConvertLanes<double>(x);
}
template <int N>
SW_LANES_INLINE Ints<N> ToInts(const Words<N>& x) {
  return ConvertLanes<int32_t>(x);
}  // modulo 2^32
template <int N>
SW_LANES_INLINE Words<N> ToWords(const Ints<N>& x) {
  return ConvertLanes<uint32_t>(x);
}  // modulo 2^32

// One double step on float operands, rounded to float: to float(to double(a)
// op to double(b)) for op +, -, * or /. A double carries 53 bits, more than
// 2 * 24 + 2, so rounding the exact result first to double and then to float
// gives the same float as rounding it once, which is what the float operation
// does (also for infinities, not-a-number and results below the normal
// range). The formulas' steps of this form are therefore computed in float,
// the same bits without two conversions per lane. The operands must be floats
// exactly: a float variable, a small integer, 0.5, 2.0, 60.0, 360.0 and so on.
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleSum(const Floats<N>& a, const Floats<N>& b) {
  return a + b;
}
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleDifference(const Floats<N>& a, const Floats<N>& b) {
  return a - b;
}
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleProduct(const Floats<N>& a, const Floats<N>& b) {
  return a * b;
}
template <int N>
SW_LANES_INLINE Floats<N> FloatOfDoubleQuotient(const Floats<N>& a, const Floats<N>& b) {
  return a / b;
}

// Truncation toward zero per lane with the meaning of the one-value
// TruncateToInt32: a value that does not fit (NaN, infinities, magnitudes of
// 2^31 and more) gives INT32_MIN. Such lanes are zeroed before the conversion,
// so no lane converts a value outside the range.
template <typename T, int N>
SW_LANES_INLINE Ints<N> TruncateFitting(const Lanes<T, N>& x,
                                        const typename Lanes<T, N>::mask_type& fits) {
  if (stdx::all_of(fits)) return ConvertLanes<int32_t>(x);
  const Ints<N> t = ConvertLanes<int32_t>(Select(fits, x, Lanes<T, N>(T(0))));
  return Select(fits, t, Ints<N>(std::numeric_limits<int32_t>::min()));
}
template <int N>
SW_LANES_INLINE Ints<N> TruncateToInt32(const Doubles<N>& x) {
  return TruncateFitting(x, x > -2147483649.0 && x < 2147483648.0);
}
template <int N>
SW_LANES_INLINE Ints<N> TruncateToInt32(const Floats<N>& x) {
  return TruncateFitting(x, x >= -2147483648.0f && x < 2147483648.0f);
}

// x * c modulo 2^32 for a constant c with many bits set. Without SSE4.1 there
// is no 32-bit vector multiply, and the compiler builds a product by a known
// constant from shifts and adds: for the stream multipliers that is about
// three times slower than its general sequence of two 64-bit multiplies.
// The empty asm hides the constant's value from it.
template <int N>
SW_LANES_INLINE Words<N> TimesConstant(const Words<N>& x, uint32_t c) {
#if !defined(__SSE4_1__)
  if constexpr (N > 1) __asm__("" : "+r"(c));
#endif
  return x * Words<N>(c);
}

// Whether PermuteLanes over N lanes is a single instruction of the set; a
// caller that saves loads by permuting a loaded register takes that way only
// then, since the general form below reads one lane at a time.
template <int N>
inline constexpr bool kOneInstructionPermute =
#if defined(__AVX2__)
    N == 8 && sizeof(typename Floats<N>::Simd) == sizeof(__m256) &&
    sizeof(typename Words<N>::Simd) == sizeof(__m256i);
#else
    false;
#endif

// Lane k of the result is lane index[k] mod N of v (N a power of two).
template <int N>
SW_LANES_INLINE Floats<N> PermuteLanes(const Floats<N>& v, const Words<N>& index) {
  static_assert((N & (N - 1)) == 0);
#if defined(__AVX2__)
  if constexpr (kOneInstructionPermute<N>) {
    return typename Floats<N>::Simd(_mm256_permutevar8x32_ps(static_cast<__m256>(v.simd()),
                                                             static_cast<__m256i>(index.simd())));
  }
#endif
  return Floats<N>([&](auto k) { return v[index[k] & (N - 1)]; });
}

// 0, 1, ..., N - 1 plus `first`.
template <int N>
SW_LANES_INLINE Ints<N> Iota(int32_t first) {
  return Ints<N>([](auto i) { return static_cast<int32_t>(i); }) + first;
}

// Pixels as 32-bit words: alpha in bits 0-7, red 8-15, green 16-23, blue
// 24-31, the byte order of Pixel8 in memory on a little-endian machine.
static_assert(sizeof(Pixel8) == 4);

// The bytes of N pixels in the registers of N words.
template <int N>
using PixelBytes = stdx::simd<uint8_t, stdx::simd_abi::deduce_t<uint8_t, N * sizeof(Pixel8)>>;

// N pixels loaded (and stored) as bytes, straight into the registers of the
// words: a layer's pixels need not be aligned for words, and a copy through
// a word array is stored in pieces and read back whole, which stalls every
// load on the wider instruction sets.
template <int N>
SW_LANES_INLINE Words<N> LoadPixels(const Pixel8* pixels) {
  static_assert(sizeof(PixelBytes<N>) == sizeof(typename Words<N>::Simd));
  return stdx::__proposed::simd_bit_cast<typename Words<N>::Simd>(
      PixelBytes<N>(reinterpret_cast<const uint8_t*>(pixels), stdx::element_aligned));
}

template <int N>
SW_LANES_INLINE void StorePixels(Pixel8* pixels, const Words<N>& value) {
  stdx::__proposed::simd_bit_cast<PixelBytes<N>>(value.simd())
      .copy_to(reinterpret_cast<uint8_t*>(pixels), stdx::element_aligned);
}

SW_LANES_INLINE uint32_t PixelWord(const Pixel8& p) {
  return static_cast<uint32_t>(p.alpha) | (static_cast<uint32_t>(p.red) << 8) |
         (static_cast<uint32_t>(p.green) << 16) | (static_cast<uint32_t>(p.blue) << 24);
}
SW_LANES_INLINE Pixel8 WordPixel(uint32_t w) {
  return Pixel8{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)};
}

template <int N>
SW_LANES_INLINE Ints<N> AlphaOf(const Words<N>& p) {
  return ToInts(p & 0xFFu);
}
template <int N>
SW_LANES_INLINE Ints<N> RedOf(const Words<N>& p) {
  return ToInts((p >> 8) & 0xFFu);
}
template <int N>
SW_LANES_INLINE Ints<N> GreenOf(const Words<N>& p) {
  return ToInts((p >> 16) & 0xFFu);
}
template <int N>
SW_LANES_INLINE Ints<N> BlueOf(const Words<N>& p) {
  return ToInts(p >> 24);
}

// The low byte of each value, as a pixel's bytes are stored.
template <int N>
SW_LANES_INLINE Words<N> PackPixels(const Ints<N>& alpha, const Ints<N>& red, const Ints<N>& green,
                                    const Ints<N>& blue) {
  return (ToWords(alpha) & 0xFFu) | ((ToWords(red) & 0xFFu) << 8) |
         ((ToWords(green) & 0xFFu) << 16) | (ToWords(blue) << 24);
}

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
