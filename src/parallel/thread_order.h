#ifndef TAMSORN_PARALLEL_THREAD_ORDER_H_
#define TAMSORN_PARALLEL_THREAD_ORDER_H_

#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tamsorn {

// oneTBB orders its tasks inside its own library, which a build with
// ThreadSanitizer does not instrument: what a thread wrote before it handed
// work to a task happens before the task, and a task happens before whoever
// waits for it, but ThreadSanitizer sees none of it. These two calls state
// such an edge to it: whatever a thread did before happens_before(edge)
// happens before whatever a thread does after a later happens_after(edge),
// so that it reports only the races that oneTBB does not order. Elsewhere
// they are nothing.
inline void happens_before(const void* edge) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(edge));
#else
  (void)edge;
#endif
}

inline void happens_after(const void* edge) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(edge));
#else
  (void)edge;
#endif
}

// A function for oneTBB to hand to other threads, copying it on the way:
// each copy comes after the one that it is made from, and a call after the
// copy that it is made on, so the captures, and whatever their thread did
// before it made the first copy, are ordered before the call. The edges are
// the copies' own addresses, which the thread that calls one knows without
// reading what another thread wrote.
template <class F>
class HandedOver {
 public:
  explicit HandedOver(const F& f) : f_(f) { happens_before(this); }
  HandedOver(const HandedOver& from) : f_(after(from)) { happens_before(this); }
  HandedOver& operator=(const HandedOver&) = delete;

  template <class... Args>
  void operator()(Args&&... args) const {
    happens_after(this);
    f_(std::forward<Args>(args)...);
  }

 private:
  static const F& after(const HandedOver& from) {
    happens_after(&from);
    return from.f_;
  }

  F f_;
};

}  // namespace tamsorn

#endif  // TAMSORN_PARALLEL_THREAD_ORDER_H_
