#ifndef TAMSORN_STORAGE_THREAD_ORDER_H_
#define TAMSORN_STORAGE_THREAD_ORDER_H_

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
inline void happens_before(void* edge) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(edge);
#else
  (void)edge;
#endif
}

inline void happens_after(void* edge) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(edge);
#else
  (void)edge;
#endif
}

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_THREAD_ORDER_H_
