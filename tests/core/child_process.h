#ifndef TAMSORN_TESTS_CORE_CHILD_PROCESS_H_
#define TAMSORN_TESTS_CORE_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tamsorn {

// Runs `body` in a child made by fork() and reports how it ended: "exit N",
// "signal N", or "hung" when it was still running after `limit` (it is then
// killed). A hang therefore fails a test instead of stalling it.
inline std::string run_in_child(const std::function<int()>& body,
                                std::chrono::seconds limit) {
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace tamsorn

#endif  // TAMSORN_TESTS_CORE_CHILD_PROCESS_H_
