#ifndef TAMSORN_STORAGE_FILE_LOCK_H_
#define TAMSORN_STORAGE_FILE_LOCK_H_

#include <sys/types.h>

#include <cstdint>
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
//
// A flock belongs to the open file description, which a child made by
// fork() shares with its parent. The lock stays the parent's: the child's
// copies of the descriptors are closed as it starts, so that a child that
// lives on never keeps the file locked once the parent lets go, and in the
// child the lock reports itself inherited. The child's registry still lists
// the file until the inherited holder goes; after that the child may open
// the file itself, as soon as the parent's lock allows.
class FileLock {
 public:
  // Opens (creating it rw-rw-rw- less the umask) and locks `path`. The error
  // is the text of the failure: "Database already open. Cannot acquire
  // lock." or "I/O error: " and the system's description.
  static std::expected<FileLock, std::string> acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  // True in a process forked from the one that took the lock: the file is
  // that process's, and nothing here may change it.
  bool inherited() const;

 private:
  FileLock(dev_t device, ino_t inode, std::uint64_t generation)
      : device_(device), inode_(inode), generation_(generation) {}

  bool engaged_ = true;  // false once moved from
  dev_t device_;
  ino_t inode_;
  std::uint64_t generation_;  // of the process that took the lock
};

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_FILE_LOCK_H_
