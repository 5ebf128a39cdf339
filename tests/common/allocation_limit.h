#ifndef TAMSORN_TESTS_COMMON_ALLOCATION_LIMIT_H_
#define TAMSORN_TESTS_COMMON_ALLOCATION_LIMIT_H_

namespace tamsorn::testing {

// Allocations that fail on demand, for tests of what a failure at each
// allocation leaves behind. A test program built with allocation_limit.cc
// replaces operator new, which counts the allocations of a thread while an
// AllocationLimit lives on it. Memory from malloc (SQLite's) is not counted.
class AllocationLimit {
 public:
  // Lets the calling thread make `successes` more allocations, then makes
  // each further one throw std::bad_alloc.
  explicit AllocationLimit(long successes);
  // Lifts the limit.
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // True once an allocation was refused.
  bool reached() const;
};

}  // namespace tamsorn::testing

#endif  // TAMSORN_TESTS_COMMON_ALLOCATION_LIMIT_H_
