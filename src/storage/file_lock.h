#ifndef TAMSORN_STORAGE_FILE_LOCK_H_
#define TAMSORN_STORAGE_FILE_LOCK_H_

#include <sys/types.h>

#include <expected>
#include <string>

namespace tamsorn {

// Holds a database file open under an exclusive, non-waiting flock for as
// long as it lives.
//
// Closing *any* descriptor of a file releases every POSIX lock that the
// process holds on it, SQLite's included. So a second holder in this process
// must be refused before it opens a descriptor of its own: a process-wide
// registry of the files held here is consulted first.
class FileLock {
 public:
  // Opens (creating it rw-rw-rw- less the umask) and locks `path`. The error
  // is the text of the failure: "Database already open. Cannot acquire
  // lock." or "I/O error: " and the system's description.
  static std::expected<FileLock, std::string> acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  FileLock(int fd, dev_t device, ino_t inode)
      : fd_(fd), device_(device), inode_(inode) {}

  int fd_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_FILE_LOCK_H_
