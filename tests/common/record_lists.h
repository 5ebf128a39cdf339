#ifndef TAMSORN_TESTS_COMMON_RECORD_LISTS_H_
#define TAMSORN_TESTS_COMMON_RECORD_LISTS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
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

// A copy of the record at `position` of `list`.
inline Record RecordAt(const RecordList& list, std::size_t position) {
  const std::span<const float> vector = list.vector(position);
  const JsonValue* metadata = list.metadata(position);
  return Record{
      std::string(list.id(position)),
      std::vector<float>(vector.begin(), vector.end()),
      metadata != nullptr ? std::optional(*metadata) : std::nullopt,
      list.timestamp(position),
  };
}

// Copies of every record of `list`, in order.
inline std::vector<Record> Listed(const RecordList& list) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < list.size(); ++i)
    records.push_back(RecordAt(list, i));
  return records;
}

}  // namespace tamsorn

#endif  // TAMSORN_TESTS_COMMON_RECORD_LISTS_H_
