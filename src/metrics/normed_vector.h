#ifndef TAMSORN_METRICS_NORMED_VECTOR_H_
#define TAMSORN_METRICS_NORMED_VECTOR_H_

#include <cstdint>

namespace tamsorn {

// A stored vector as a batch of metric calls takes it: its components and
// `norm`, the square root of its own sum of squares as CosineMetric::norm
// forms it. A cosine whose pairing covers every component of the vector
// sums exactly those squares, so a batch takes the root from here instead
// of summing them again for every query.
//
// Sixteen bytes, so that a scan reads little besides the components; the
// length is a 32-bit count (the record list refuses longer vectors). A
// plain aggregate without member functions on purpose: the kernels
// compiled with -mavx2 read it (see metric_kernels.h).
struct NormedVector {
  const float* data;
  std::uint32_t size;
  float norm;
};

}  // namespace tamsorn

#endif  // TAMSORN_METRICS_NORMED_VECTOR_H_
