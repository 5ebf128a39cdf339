#ifndef TAMSORN_TESTS_COMMON_RECORD_LISTS_H_
#define TAMSORN_TESTS_COMMON_RECORD_LISTS_H_

#include <cstddef>
#include <vector>

#include "storage/record.h"
#include "storage/record_list.h"

namespace tamsorn {

// A record list holding copies of `records`, in order.
inline RecordList ListOf(const std::vector<Record>& records) {
  RecordList list;
  for (const Record& record : records) list.push_back(record);
  return list;
}

// Copies of every record of `list`, in order.
inline std::vector<Record> Listed(const RecordList& list) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < list.size(); ++i) records.push_back(list.at(i));
  return records;
}

}  // namespace tamsorn

#endif  // TAMSORN_TESTS_COMMON_RECORD_LISTS_H_
