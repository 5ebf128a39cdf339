#ifndef TAMSORN_PYTHON_THREAD_END_H_
#define TAMSORN_PYTHON_THREAD_END_H_

#include <cxxabi.h>

#include <utility>

namespace tamsorn::python {

// Up to Python 3.13, once the interpreter is finalising, a thread that asks
// for the interpreter lock again (a daemon thread still inside Python code
// at exit) is ended where it waits, by pthread_exit; from 3.14 on it waits
// forever instead. pthread_exit unwinds the thread's stack as a forced
// unwind (abi::__forced_unwind) through every C++ frame on it. It must pass
// through: a handler that swallows it makes the C++ runtime abort the whole
// process, and a noexcept frame on its way ends the process too.
//
// On that way out the thread does not hold the interpreter lock, while the
// finalising thread does and frees objects. So nothing may touch a Python
// object then: the references that the unwound frames hold are left
// unreleased, like those of the ended thread's own Python frames, which the
// interpreter never releases either. What else the frames own (C++ memory,
// an instance's borrow, whose flag is atomic and lies in an instance that
// those unreleased references keep alive) is released as usual.

// Goes before a function with a handler of abi::__forced_unwind. The unwind
// is no C++ exception, so the handler's reference is bound to no object; a
// build with the sanitizer's null check would report that binding, which is
// the C++ runtime's own way of letting such an unwind be seen and passed on.
#define TAMSORN_HANDLES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// True once this thread is being ended so.
bool thread_is_ending();

// Marks this thread as being ended.
void note_thread_ending();

// Runs `call`, a call into the interpreter that may run Python code: a
// conversion's or an iteration's own methods, the finalizers of a
// collection that allocating a container or an exception may start, or
// those of an object of the caller's that a release frees. Such code may
// end the thread; this notes that, so that the references held by the
// frames it then unwinds are left alone.
template <typename Call>
TAMSORN_HANDLES_FORCED_UNWIND decltype(auto) calling_python(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const abi::__forced_unwind&) {
    note_thread_ending();
    throw;
  }
}

}  // namespace tamsorn::python

#endif  // TAMSORN_PYTHON_THREAD_END_H_
