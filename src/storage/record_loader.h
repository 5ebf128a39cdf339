#ifndef TAMSORN_STORAGE_RECORD_LOADER_H_
#define TAMSORN_STORAGE_RECORD_LOADER_H_

#include <expected>
#include <string>
#include <vector>

#include "storage/record_list.h"
#include "storage/sqlite_connection.h"
#include "storage/storage_error.h"

namespace tamsorn {

struct LoadedRecords {
  RecordList records;
  // Keys, read as text, whose value holds another id (none in a file that
  // the system wrote).
  std::vector<std::string> keys_of_other_ids;
};

// Reads every row of the table "records" in one scan and decodes each value,
// giving the records in ascending byte order of their keys (the shorter key
// first on a common prefix), their vectors in memory in that order too, in
// long runs at least. The first value in that order that does not decode
// fails the whole load.
std::expected<LoadedRecords, StorageError> load_records(SqliteConnection& db);

}  // namespace tamsorn

#endif  // TAMSORN_STORAGE_RECORD_LOADER_H_
