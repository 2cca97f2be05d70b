// Body of the sampling probes; the including unit sets SW_ISA_NAMESPACE first.
#include "coherent/coherent.h"
#include "coherent/sampling.h"
#include "core/lanes.h"
#include "support/sampling_probe.h"

namespace speckwell {
inline namespace SW_ISA_NAMESPACE {
namespace sampling_probe {

using test::kSamplingProbeLanes;

// f.template operator()<M>(i) for groups of kSamplingProbeLanes, then single lanes.
template <typename F>
void Groups(size_t n, const F& f) {
  size_t i = 0;
  for (; n - i >= kSamplingProbeLanes; i += kSamplingProbeLanes)
    f.template operator()<kSamplingProbeLanes>(i);
  for (; i < n; ++i) f.template operator()<1>(i);
}

template <int M>
Floats<M> At(const float* values, size_t i) {
  return Floats<M>(values + i, stdx::element_aligned);
}

void Blend(const float* p0, const float* p1, const float* p2, const float* p3, const float* t,
           float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    CubicBlend(At<M>(p0, i), At<M>(p1, i), At<M>(p2, i), At<M>(p3, i), At<M>(t, i))
        .copy_to(out + i, stdx::element_aligned);
  });
}

void Index(const int32_t* i_values, const int32_t* j_values, int32_t* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    const Words<M> li = ToWords(Ints<M>(i_values + i, stdx::element_aligned));
    const Words<M> lj = ToWords(Ints<M>(j_values + i, stdx::element_aligned));
    ToInts(LatticeIndex(li, lj)).copy_to(out + i, stdx::element_aligned);
  });
}

void Cubic(const NoiseTable& t, const float* x, const float* y, float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    SampleCubic(At<M>(x, i), At<M>(y, i), t).copy_to(out + i, stdx::element_aligned);
  });
}
void Linear(const NoiseTable& t, const float* x, const float* y, float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    SampleLinear(At<M>(x, i), At<M>(y, i), t).copy_to(out + i, stdx::element_aligned);
  });
}
void Smooth(const NoiseTable& t, const float* x, const float* y, float* out, size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    SampleSmooth(At<M>(x, i), At<M>(y, i), t).copy_to(out + i, stdx::element_aligned);
  });
}

void CubicSum(const NoiseTable& t, const float* x, const float* y, int32_t octaves, float* out,
              size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    FractalCubic(At<M>(x, i), At<M>(y, i), octaves, t).copy_to(out + i, stdx::element_aligned);
  });
}
void LinearSum(const NoiseTable& t, const float* x, const float* y, int32_t octaves, float* out,
               size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    FractalLinear(At<M>(x, i), At<M>(y, i), octaves, t).copy_to(out + i, stdx::element_aligned);
  });
}
void SmoothSum(const NoiseTable& t, const float* x, const float* y, int32_t octaves, float* out,
               size_t n) {
  Groups(n, [&]<int M>(size_t i) {
    FractalSmooth(At<M>(x, i), At<M>(y, i), octaves, t).copy_to(out + i, stdx::element_aligned);
  });
}

template <int32_t Octaves>
void CubicAlongOf(const NoiseTable& t, const float* x, float y, float* out, size_t n) {
  const FractalCubicRow<Octaves> row = FractalCubicRowAt<Octaves>(y);
  NoiseTable columns;
  TransposeNoiseTable(t, columns);
  Groups(n, [&]<int M>(size_t i) {
    FractalCubicAlong(row, At<M>(x, i), t, columns).copy_to(out + i, stdx::element_aligned);
  });
}
void CubicAlong(const NoiseTable& t, const float* x, float y, int32_t octaves, float* out,
                size_t n) {
  if (octaves == 2) {
    CubicAlongOf<2>(t, x, y, out, n);
  } else {
    CubicAlongOf<3>(t, x, y, out, n);
  }
}

inline constexpr test::SamplingProbe kProbe{Blend,    Index,     Cubic,     Linear,    Smooth,
                                            CubicSum, LinearSum, SmoothSum, CubicAlong};

}  // namespace sampling_probe

const test::SamplingProbe& VectorSamplingProbe() { return sampling_probe::kProbe; }

}  // namespace SW_ISA_NAMESPACE
}  // namespace speckwell
