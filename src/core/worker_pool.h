#ifndef TAMSORN_CORE_WORKER_POOL_H_
#define TAMSORN_CORE_WORKER_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>

namespace tamsorn {

// The number of worker threads for the process-wide pool, given the values
// of "RAYON_NUM_THREADS" and "RAYON_RS_NUM_CPUS" (null when unset) and the
// CPUs available. A positive count in the first variable wins; 0 there means
// the CPU count; a positive count in the second comes next; anything else
// (unset, unparsable, 0) leaves the CPU count.
std::size_t pool_thread_count(const char* num_threads, const char* rs_num_cpus,
                              std::size_t cpus);

// Worker threads on which loops run in parallel, the calling thread taking
// part.
//
// A child process made by fork() inherits the pool's state but none of its
// threads, and oneTBB cannot be trusted there: a scheduler forked while its
// workers were busy can hang the child. So in any process other than the
// one that made it, the pool runs everything on the calling thread.
class WorkerPool {
 public:
  // The process-wide pool, made at first use with pool_thread_count() from
  // the environment and available_cpus(). It is never destroyed, so that
  // no exit path waits on its threads.
  static WorkerPool& global();

  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t threads() const;

  // Calls body(begin, end) for blocks that together cover [0, n) once, each
  // at most `block` long, in no fixed order and on any of the pool's
  // threads; returns when every block is done.
  void for_each_block(
      std::size_t n, std::size_t block,
      const std::function<void(std::size_t, std::size_t)>& body);

  // Runs `work` as a member of the pool, so that the parallel algorithms of
  // oneTBB that it calls use the pool's threads: on the calling thread, or,
  // when every slot of the pool is taken, on one of its threads while the
  // caller waits.
  void run(const std::function<void()>& work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsorn

#endif  // TAMSORN_CORE_WORKER_POOL_H_
