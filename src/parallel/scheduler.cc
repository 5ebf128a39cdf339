/*
 * Records the process id on the first call and compares later calls against it.
 */
#include "parallel/scheduler.h"

#include <unistd.h>

namespace tamsorn {

bool parallel_scheduler_usable() {
  static const pid_t owner = getpid();
  return getpid() == owner;
}

}  // namespace tamsorn
