#ifndef TAMSORN_TESTS_STORAGE_FAILING_SYNC_VFS_H_
#define TAMSORN_TESTS_STORAGE_FAILING_SYNC_VFS_H_

#include <sqlite3.h>

#include <string>

namespace tamsorn::testing {

// A SQLite VFS in front of the default one that fails a write-ahead log's
// next flush on demand, as a disk whose fdatasync reports an error would.
// Everything written before the flush stays written, as it would in the
// page cache. While it lives it is the default VFS, so every connection the
// process opens goes through it.
class FailingSyncVfs {
 public:
  FailingSyncVfs() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.zName = "failing-sync";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~FailingSyncVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, /*makeDflt=*/1);
  }
  FailingSyncVfs(const FailingSyncVfs&) = delete;
  FailingSyncVfs& operator=(const FailingSyncVfs&) = delete;

  // The next flush of a write-ahead log fails with SQLITE_IOERR_FSYNC.
  void fail_next_log_sync() { fail_next_log_sync_ = true; }
  // True until that flush came.
  bool failure_pending() const { return fail_next_log_sync_; }

 private:
  // Our part of an open file; the default VFS's part follows it.
  struct File {
    sqlite3_file base;
    FailingSyncVfs* owner;
    bool is_log;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real(); }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out,
                  int flags, int* out_flags) {
    auto* self = static_cast<FailingSyncVfs*>(vfs->pAppData);
    File* file = Of(out);
    file->owner = self;
    file->is_log = (flags & SQLITE_OPEN_WAL) != 0;
    int rc =
        self->real_->xOpen(self->real_, name, file->real(), flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    file->base.pMethods = file->real()->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static int Sync(sqlite3_file* file, int flags) {
    File* self = Of(file);
    if (self->is_log && self->owner->fail_next_log_sync_) {
      self->owner->fail_next_log_sync_ = false;
      return SQLITE_IOERR_FSYNC;
    }
    return Real(file)->pMethods->xSync(Real(file), flags);
  }

  // The rest goes to the default VFS's file as it is.
  static int Close(sqlite3_file* f) {
    return Real(f)->pMethods->xClose(Real(f));
  }
  static int Read(sqlite3_file* f, void* buffer, int amount,
                  sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
  }
  static int Write(sqlite3_file* f, const void* buffer, int amount,
                   sqlite3_int64 offset) {
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
  }
  static int Lock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xLock(Real(f), level);
  }
  static int Unlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
  }
  static int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
  }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
  }
  static int ShmMap(sqlite3_file* f, int page, int size, int extend,
                    void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) {
    Real(f)->pMethods->xShmBarrier(Real(f));
  }
  static int ShmUnmap(sqlite3_file* f, int delete_flag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag);
  }
  static int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount,
                   void** out) {
    return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      &Close,
      &Read,
      &Write,
      &Truncate,
      &Sync,
      &FileSize,
      &Lock,
      &Unlock,
      &CheckReservedLock,
      &FileControl,
      &SectorSize,
      &DeviceCharacteristics,
      &ShmMap,
      &ShmLock,
      &ShmBarrier,
      &ShmUnmap,
      &Fetch,
      &Unfetch,
  };

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  bool fail_next_log_sync_ = false;
};

}  // namespace tamsorn::testing

#endif  // TAMSORN_TESTS_STORAGE_FAILING_SYNC_VFS_H_
