// Compiled with -mavx2 (see bench/CMakeLists.txt): hnswlib picks its SIMD
// distance at compile time, from the instruction sets the compiler may use.
// This is benchmark code only; nothing of it ships.
#include "hnswlib_peer.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef USE_AVX
#error "hnswlib_peer.cc must be compiled with -mavx2 so that hnswlib uses AVX"
#endif

namespace tamsorn {

struct HnswlibPeer::Index {
  Index(std::size_t dimensions, std::size_t rows, std::size_t m,
        std::size_t ef_construction)
      : space(dimensions), graph(&space, rows, m, ef_construction) {}

  hnswlib::L2Space space;
  hnswlib::HierarchicalNSW<float> graph;
};

HnswlibPeer::HnswlibPeer(const float* rows_data, std::size_t rows,
                         std::size_t dimensions, std::size_t m,
                         std::size_t ef_construction)
    : index_(std::make_unique<Index>(dimensions, rows, m, ef_construction)) {
  // For lengths that are multiples of 16, hnswlib's L2 space uses its
  // 16-wide kernel, which is the AVX one only when it was compiled with
  // USE_AVX and the CPU runs AVX. A peer silently on SSE would flatter us.
  if (dimensions % 16 == 0 &&
      index_->space.get_dist_func() != hnswlib::L2SqrSIMD16ExtAVX) {
    std::fprintf(stderr, "hnswlib is not using its AVX distance\n");
    std::abort();
  }
  for (std::size_t i = 0; i < rows; ++i) {
    index_->graph.addPoint(rows_data + i * dimensions, i);
  }
}

HnswlibPeer::~HnswlibPeer() = default;

std::vector<std::size_t> HnswlibPeer::search(const float* query, std::size_t k,
                                             std::size_t ef) {
  index_->graph.setEf(ef);
  auto queue = index_->graph.searchKnn(query, k);
  std::vector<std::size_t> labels;
  for (; !queue.empty(); queue.pop()) labels.push_back(queue.top().second);
  std::reverse(labels.begin(), labels.end());  // the queue gives worst first
  return labels;
}

long HnswlibPeer::examined() const {
  return index_->graph.metric_distance_computations;
}

}  // namespace tamsorn
