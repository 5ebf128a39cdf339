#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tamsorn {

namespace {

constexpr char kAlreadyOpen[] = "Database already open. Cannot acquire lock.";

std::string IoError(int error) {
  return std::string("I/O error: ") + std::strerror(error);
}

using FileKey = std::pair<dev_t, ino_t>;

// The files this process holds, each with the descriptors that must stay
// open until its holder lets go (see Register's caller).
struct Registry {
  std::mutex mutex;
  std::map<FileKey, std::vector<int>> held;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: used at exit
  return *registry;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(
    const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        "I/O error: file name contained an unexpected NUL byte");
  }
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.mutex);

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 &&
      registry.held.contains({st.st_dev, st.st_ino})) {
    return std::unexpected(kAlreadyOpen);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError(errno));
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(IoError(error));
  }
  auto held = registry.held.find({st.st_dev, st.st_ino});
  if (held != registry.held.end()) {
    // The path was renamed onto a file held here since the check above.
    // Closing this descriptor would drop the holder's SQLite locks, so it
    // stays open until the holder closes.
    held->second.push_back(fd);
    return std::unexpected(kAlreadyOpen);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(kAlreadyOpen);
    return std::unexpected(IoError(error));
  }
  registry.held.emplace(FileKey{st.st_dev, st.st_ino}, std::vector<int>{});
  return FileLock(fd, st.st_dev, st.st_ino);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.mutex);
  ::close(fd_);
  auto held = registry.held.find({device_, inode_});
  for (int fd : held->second) ::close(fd);
  registry.held.erase(held);
}

}  // namespace tamsorn
