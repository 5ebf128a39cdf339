/*
 * Keeps a per-thread flag that, once set, stays set for that thread.
 */
#include "python/thread_end.h"

namespace tamsorn::python {
namespace {

thread_local bool ending = false;

}  // namespace

bool thread_is_ending() { return ending; }

void note_thread_ending() { ending = true; }

}  // namespace tamsorn::python
