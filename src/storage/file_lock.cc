#include "storage/file_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tamsorn {

namespace {

constexpr char kAlreadyOpen[] = "Database already open. Cannot acquire lock.";

std::string io_error(int error) {
  return std::string("I/O error: ") + std::strerror(error);
}

using FileKey = std::pair<dev_t, ino_t>;

// A file this process holds: the descriptor that carries the flock (-1 in a
// forked child, which closed its copy), and descriptors that must stay open
// until the holder lets go (see acquire).
struct HeldFile {
  int lock_fd;
  std::vector<int> late_fds;

  void close_descriptors() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
    for (int fd : late_fds) ::close(fd);
    late_fds.clear();
  }
};

struct Registry {
  std::mutex mutex;
  std::map<FileKey, HeldFile> held;
};

// How many forks lie between the process that started the program and this
// one. A lock taken in an earlier generation was inherited.
std::atomic<std::uint64_t> fork_generation = 0;

Registry& the_registry();

// The registry's mutex is held across fork(), so that the child never
// starts with it locked by a thread that it does not have.
void before_fork() { the_registry().mutex.lock(); }
void after_fork_in_parent() { the_registry().mutex.unlock(); }

// Runs in the child before anything else does. Its copies of the lock
// descriptors share the parent's flocks: closing them (never unlocking,
// which would release the parent's lock) leaves the parent the only holder.
void after_fork_in_child() {
  Registry& registry = the_registry();
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  for (auto& [key, file] : registry.held) file.close_descriptors();
  registry.mutex.unlock();
}

Registry& the_registry() {
  static Registry* registry = [] {
    auto* made = new Registry;  // never destroyed: used at exit
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return made;
  }();
  return *registry;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(
    const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        "I/O error: file name contained an unexpected NUL byte");
  }
  Registry& registry = the_registry();
  std::lock_guard guard(registry.mutex);

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 &&
      registry.held.contains({st.st_dev, st.st_ino})) {
    return std::unexpected(kAlreadyOpen);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(errno));
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(io_error(error));
  }
  auto held = registry.held.find({st.st_dev, st.st_ino});
  if (held != registry.held.end()) {
    // The path was renamed onto a file held here since the check above.
    // Closing this descriptor would drop the holder's SQLite locks, so it
    // stays open until the holder closes.
    held->second.late_fds.push_back(fd);
    return std::unexpected(kAlreadyOpen);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(kAlreadyOpen);
    return std::unexpected(io_error(error));
  }
  registry.held.emplace(FileKey{st.st_dev, st.st_ino}, HeldFile{fd, {}});
  return FileLock(st.st_dev, st.st_ino,
                  fork_generation.load(std::memory_order_relaxed));
}

FileLock::FileLock(FileLock&& other) noexcept
    : engaged_(std::exchange(other.engaged_, false)),
      device_(other.device_),
      inode_(other.inode_),
      generation_(other.generation_) {}

FileLock::~FileLock() {
  if (!engaged_) return;
  Registry& registry = the_registry();
  std::lock_guard guard(registry.mutex);
  auto held = registry.held.find({device_, inode_});
  held->second.close_descriptors();
  registry.held.erase(held);
}

bool FileLock::inherited() const {
  return generation_ != fork_generation.load(std::memory_order_relaxed);
}

}  // namespace tamsorn
