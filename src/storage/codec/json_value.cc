#include "storage/codec/json_value.h"

#include <algorithm>

namespace tamsorn {

JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.value_ = value;
  return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t value) {
  JsonValue v;
  v.value_ = value;
  return v;
}

JsonValue JsonValue::negative_integer(std::int64_t value) {
  JsonValue v;
  v.value_ = value;
  return v;
}

JsonValue JsonValue::floating(double value) {
  JsonValue v;
  v.value_ = value;
  return v;
}

JsonValue JsonValue::string(std::string value) {
  JsonValue v;
  v.value_ = std::move(value);
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.value_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(Object members) {
  // A stable sort keeps repeated keys in the order given, so the last of
  // each run is the one that was given last; std::string compares bytes as
  // unsigned, which is the order the compact text needs.
  std::stable_sort(
      members.begin(), members.end(),
      [](const Member& a, const Member& b) { return a.first < b.first; });
  auto kept = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = it + 1;
    if (next != members.end() && next->first == it->first) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  members.erase(kept, members.end());
  JsonValue v;
  v.value_ = std::move(members);
  return v;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* members = std::get_if<Object>(&value_);
  if (members == nullptr) return nullptr;
  auto it = std::lower_bound(
      members->begin(), members->end(), key,
      [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members->end() || it->first != key) return nullptr;
  return &it->second;
}

}  // namespace tamsorn
