#ifndef TAMSORN_BENCH_HNSWLIB_PEER_H_
#define TAMSORN_BENCH_HNSWLIB_PEER_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace tamsorn {

// hnswlib's graph index under the Euclidean metric (its squared form),
// behind an interface that names none of its types. Its header goes into
// one translation unit only, compiled for AVX2 like our metric kernels, so
// that the peer's distance runs on the same instruction set as ours while
// the rest of the benchmark is compiled as the engine ships.
class HnswlibPeer {
 public:
  // Indexes `rows` row-major vectors of `dimensions` floats, row i as
  // label i, with hnswlib's M = `m` (lists capped at m and 2m).
  HnswlibPeer(const float* rows_data, std::size_t rows, std::size_t dimensions,
              std::size_t m, std::size_t ef_construction);
  ~HnswlibPeer();

  // The labels of the best `k` rows that a search with size `ef` finds,
  // best first.
  std::vector<std::size_t> search(const float* query, std::size_t k,
                                  std::size_t ef);

  // The neighbour-list entries that every search so far has examined.
  long examined() const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

}  // namespace tamsorn

#endif  // TAMSORN_BENCH_HNSWLIB_PEER_H_
