#ifndef TAMSORN_TESTS_COMMON_RECORD_LISTS_H_
#define TAMSORN_TESTS_COMMON_RECORD_LISTS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "storage/record.h"
#include "storage/record_list.h"

namespace tamsorn {

// Shows a record in a failure message in its stored form (by its id alone
// if it has none).
inline void PrintTo(const Record& record, std::ostream* out) {
  auto stored = to_vec(record);
  *out << (stored ? *stored : record.id);
}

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

// The positions of `list` whose view holds another norm than the one its
// vector has, bit for bit: none when every norm came and went with its
// vector.
inline std::vector<std::size_t> StaleNorms(const RecordList& list) {
  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const float kept = list.vector_run(i, 1)[0].norm;
    const float norm = CosineMetric::norm(list.vector(i));
    if (std::bit_cast<std::uint32_t>(kept) !=
        std::bit_cast<std::uint32_t>(norm)) {
      stale.push_back(i);
    }
  }
  return stale;
}

// The positions of `list` whose vector does not begin where the vector
// before it ended, though the arena block that one lies in had room for it:
// none when the vectors lie back to back in list order. `block` is the
// arena's block size in components, a whole number of pages, and so is
// every vector longer than that.
inline std::vector<std::size_t> OutOfListOrder(const RecordList& list,
                                               std::size_t block) {
  std::vector<std::size_t> out;
  const float* end = nullptr;
  std::size_t room = 0;  // components left in the block of the last vector
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::span<const float> vector = list.vector(i);
    if (vector.empty()) continue;
    if (vector.size() <= room) {
      if (vector.data() != end) out.push_back(i);
      room -= vector.size();
    } else {
      room = std::max(block, vector.size()) - vector.size();
    }
    end = vector.data() + vector.size();
  }
  return out;
}

}  // namespace tamsorn

#endif  // TAMSORN_TESTS_COMMON_RECORD_LISTS_H_
