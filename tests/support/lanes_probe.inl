// Body of the lane probes; the including unit sets SW_ISA_NAMESPACE first.
#include "core/hls.h"
#include "core/lanes.h"
#include "core/streams.h"
#include "support/lanes_probe.h"

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {
namespace probe {

using test::kProbeLanes;

// f.template operator()<M>(i) for groups of kProbeLanes, then single lanes.
template <typename F>
void Groups(size_t n, const F& f) {
  size_t i = 0;
  for (; n - i >= kProbeLanes; i += kProbeLanes) f.template operator()<kProbeLanes>(i);
  for (; i < n; ++i) f.template operator()<1>(i);
}

void RoundTrip(const uint32_t* pixels, uint32_t* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    const Words<M> p(pixels + i, stdx::element_aligned);
    FinishPixel(RgbToHls(p), p).copy_to(out + i, stdx::element_aligned);
  });
}

void ToHls(const uint32_t* pixels, float* hue, float* lightness, float* saturation, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    const HlsLanes<M> c = RgbToHls(Words<M>(pixels + i, stdx::element_aligned));
    c.hue.copy_to(hue + i, stdx::element_aligned);
    c.lightness.copy_to(lightness + i, stdx::element_aligned);
    c.saturation.copy_to(saturation + i, stdx::element_aligned);
  });
}

template <int M>
HlsLanes<M> LoadHls(const float* hue, const float* lightness, const float* saturation, size_t i) {
  return HlsLanes<M>{Floats<M>(hue + i, stdx::element_aligned),
                     Floats<M>(lightness + i, stdx::element_aligned),
                     Floats<M>(saturation + i, stdx::element_aligned)};
}

void ToPixel(const float* hue, const float* lightness, const float* saturation, uint32_t* out,
             size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    HlsToPixel(LoadHls<M>(hue, lightness, saturation, i)).copy_to(out + i, stdx::element_aligned);
  });
}

void Finish(const float* hue, const float* lightness, const float* saturation,
            const uint32_t* source, uint32_t* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    FinishPixel(LoadHls<M>(hue, lightness, saturation, i),
                Words<M>(source + i, stdx::element_aligned))
        .copy_to(out + i, stdx::element_aligned);
  });
}

void Wrap(const float* in, float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    WrapHue(Floats<M>(in + i, stdx::element_aligned)).copy_to(out + i, stdx::element_aligned);
  });
}

void Clamp(const float* in, float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    ClampUnit(Floats<M>(in + i, stdx::element_aligned)).copy_to(out + i, stdx::element_aligned);
  });
}

void TruncFloat(const float* in, int32_t* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    TruncateToInt32(Floats<M>(in + i, stdx::element_aligned))
        .copy_to(out + i, stdx::element_aligned);
  });
}

void TruncDouble(const double* in, int32_t* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    TruncateToInt32(Doubles<M>(in + i, stdx::element_aligned))
        .copy_to(out + i, stdx::element_aligned);
  });
}

void Unit(const uint32_t* states, float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    SignedUnit(Words<M>(states + i, stdx::element_aligned)).copy_to(out + i, stdx::element_aligned);
  });
}

inline constexpr test::LaneProbe kProbe{RoundTrip, ToHls,      ToPixel,     Finish, Wrap,
                                        Clamp,     TruncFloat, TruncDouble, Unit};

}  // namespace probe

const test::LaneProbe& VectorLaneProbe() { return probe::kProbe; }

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
