/*
 * Implements the class's constructor and methods on top of the engine. Each method with arguments
 * first binds them by count and name, then takes the instance's borrow (shared for get and search,
 * exclusive for insert and delete), and only then converts them, so Python code run by a
 * conversion cannot reach the same instance unguarded. get_all takes a shared borrow and has no
 * arguments to bind. Engine failures become RuntimeError, and results are copied into plain C++
 * values before Python objects are made from them.
 */
#include "python/methods.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search.h"
#include "core/tamsorn.h"
#include "core/tamsorn_error.h"
#include "python/arguments.h"
#include "python/borrow.h"
#include "python/instance.h"
#include "python/results.h"
#include "storage/codec/json.h"
#include "storage/codec/json_value.h"
#include "storage/record.h"

namespace tamsorn::python {
namespace {

// Parameter names in position order; the counts in the Parameters below make the leading ones
// required, so metadata is the only optional parameter.
constexpr std::string_view kPath[] = {"path"};
constexpr std::string_view kId[] = {"id"};
constexpr std::string_view kInsert[] = {"id", "vector", "metadata"};
constexpr std::string_view kSearch[] = {"query", "k"};

constexpr Parameters kConstructorParameters{"Tamsorn.__new__()", kPath, 1};
constexpr Parameters kInsertParameters{"Tamsorn.insert()", kInsert, 2};
constexpr Parameters kDeleteParameters{"Tamsorn.delete()", kId, 1};
constexpr Parameters kGetParameters{"Tamsorn.get()", kId, 1};
constexpr Parameters kSearchParameters{"Tamsorn.search()", kSearch, 2};

// count() yields a 64-bit value and search passes it on as std::size_t; this check rules out a
// narrowing where the size type is smaller.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "k is handed to the engine as a size");

// Every engine failure is raised as RuntimeError carrying the engine's own text.
PyError engine_failure(const TamsornError& error) {
  return PyError::new_error(PyExc_RuntimeError, error.to_string());
}

// The metadata text is parsed as exactly one JSON value; its errors carry
// the parser's text and position and nothing else.
PyResult<std::optional<JsonValue>> parse_metadata(
    const std::optional<std::string>& text) {
  // A missing or None metadata argument arrives here as nothing and is stored as no metadata, not
  // as JSON null.
  if (!text) return std::nullopt;
  std::expected<JsonValue, JsonError> value = parse_json(*text);
  if (!value) {
    return std::unexpected(
        PyError::new_error(PyExc_ValueError, value.error().to_string()));
  }
  return *std::move(value);
}

// Metadata as a record list holds it: a pointer, null when the record has none.
std::optional<std::string> metadata_text(const JsonValue* metadata) {
  if (metadata == nullptr) return std::nullopt;
  return to_json_text(*metadata);
}

// The same for a search result's optional metadata.
std::optional<std::string> metadata_text(
    const std::optional<JsonValue>& metadata) {
  return metadata_text(metadata ? &*metadata : nullptr);
}

// A search hit, read out of the engine before any Python object is made.
struct Hit {
  std::string id;
  float score;
  std::optional<std::string> metadata;
};

// One entry of get_all.
struct Listed {
  std::string id;
  std::optional<std::string> metadata;
};

// Builds (id, score, metadata) and stops at the first object that cannot be made, returning its
// error without building the tuple.
PyResult<PyRef> hit_tuple(const Hit& hit) {
  PyResult<PyRef> id = new_text(hit.id);
  TAMSORN_RETURN_IF_ERROR(id);
  PyResult<PyRef> score = new_float(hit.score);  // widened exactly
  TAMSORN_RETURN_IF_ERROR(score);
  PyResult<PyRef> metadata = new_optional_text(hit.metadata);
  TAMSORN_RETURN_IF_ERROR(metadata);
  std::array items{*std::move(id), *std::move(score), *std::move(metadata)};
  return new_tuple(items);
}

PyResult<PyRef> listed_tuple(const Listed& listed) {
  PyResult<PyRef> id = new_text(listed.id);
  TAMSORN_RETURN_IF_ERROR(id);
  PyResult<PyRef> metadata = new_optional_text(listed.metadata);
  TAMSORN_RETURN_IF_ERROR(metadata);
  std::array items{*std::move(id), *std::move(metadata)};
  return new_tuple(items);
}

}  // namespace

// No borrow here: the instance does not exist until the file has opened, so a failed open leaves
// no instance and raises RuntimeError.
PyResult<PyRef> construct(PyTypeObject* type, PyObject* args,
                          PyObject* kwargs) {
  PyResult<BoundArguments> arguments =
      bind_arguments(kConstructorParameters, args, kwargs);
  TAMSORN_RETURN_IF_ERROR(arguments);
  PyResult<std::string> path = arguments->text(0);
  TAMSORN_RETURN_IF_ERROR(path);
  std::expected<Tamsorn, TamsornError> engine = Tamsorn::open(*path);
  if (!engine) return std::unexpected(engine_failure(engine.error()));
  return new_instance(type, *std::move(engine));
}

PyResult<PyRef> insert(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyResult<BoundArguments> arguments =
      bind_arguments(kInsertParameters, args, kwargs);
  TAMSORN_RETURN_IF_ERROR(arguments);
  // Taken after binding, so a wrong argument count is reported even on a busy instance, and before
  // any conversion, because the vector's items may run Python code that calls this instance again
  // and would then get RuntimeError.
  PyResult<ExclusiveBorrow> borrow = ExclusiveBorrow::take(self);
  TAMSORN_RETURN_IF_ERROR(borrow);
  PyResult<std::string> id = arguments->text(0);
  TAMSORN_RETURN_IF_ERROR(id);
  PyResult<std::vector<float>> vector = arguments->floats(1);
  TAMSORN_RETURN_IF_ERROR(vector);
  PyResult<std::optional<std::string>> text = arguments->optional_text(2);
  TAMSORN_RETURN_IF_ERROR(text);
  // Parsed after id and vector are converted, so a TypeError in those comes before a ValueError
  // from bad JSON.
  PyResult<std::optional<JsonValue>> metadata = parse_metadata(*text);
  TAMSORN_RETURN_IF_ERROR(metadata);
  std::expected<void, TamsornError> inserted =
      borrow->engine().insert(*id, *std::move(vector), *std::move(metadata));
  if (!inserted) return std::unexpected(engine_failure(inserted.error()));
  return new_none();
}

PyResult<PyRef> delete_(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyResult<BoundArguments> arguments =
      bind_arguments(kDeleteParameters, args, kwargs);
  TAMSORN_RETURN_IF_ERROR(arguments);
  PyResult<ExclusiveBorrow> borrow = ExclusiveBorrow::take(self);
  TAMSORN_RETURN_IF_ERROR(borrow);
  PyResult<std::string> id = arguments->text(0);
  TAMSORN_RETURN_IF_ERROR(id);
  std::expected<void, TamsornError> deleted = borrow->engine().delete_(*id);
  if (!deleted) return std::unexpected(engine_failure(deleted.error()));
  return new_none();
}

PyResult<PyRef> get(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyResult<BoundArguments> arguments =
      bind_arguments(kGetParameters, args, kwargs);
  TAMSORN_RETURN_IF_ERROR(arguments);
  PyResult<SharedBorrow> borrow = SharedBorrow::take(self);
  TAMSORN_RETURN_IF_ERROR(borrow);
  PyResult<std::string> id = arguments->text(0);
  TAMSORN_RETURN_IF_ERROR(id);
  // A record without metadata and an id not stored both give None.
  std::optional<SearchResult> newest = borrow->engine().get(*id);
  std::optional<std::string> metadata;
  if (newest) metadata = metadata_text(newest->metadata);
  return new_optional_text(metadata);
}

PyResult<PyRef> search(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyResult<BoundArguments> arguments =
      bind_arguments(kSearchParameters, args, kwargs);
  TAMSORN_RETURN_IF_ERROR(arguments);
  PyResult<SharedBorrow> borrow = SharedBorrow::take(self);
  TAMSORN_RETURN_IF_ERROR(borrow);
  // The query is converted before k: search([1, 'x'], -1) raises the query's TypeError; with a
  // good query, k=-1 raises OverflowError unchanged, since only a TypeError gets the parameter's
  // name.
  PyResult<std::vector<float>> query = arguments->floats(0);
  TAMSORN_RETURN_IF_ERROR(query);
  PyResult<std::uint64_t> k = arguments->count(1);
  TAMSORN_RETURN_IF_ERROR(k);
  std::expected<std::vector<SearchResult>, TamsornError> results =
      borrow->engine().search(*query, *k);
  if (!results) return std::unexpected(engine_failure(results.error()));
  std::vector<Hit> hits;
  hits.reserve(results->size());
  // Ids are moved out, since results is not used after this loop.
  for (SearchResult& result : *results) {
    hits.push_back(
        {std::move(result.id), result.score, metadata_text(result.metadata)});
  }
  return new_list(std::span<const Hit>(hits), hit_tuple);
}

PyResult<PyRef> get_all(PyObject* self) {
  PyResult<SharedBorrow> borrow = SharedBorrow::take(self);
  TAMSORN_RETURN_IF_ERROR(borrow);
  // Reads the storage's record list directly rather than through an engine query; entries come in
  // index order.
  const RecordList& records = borrow->engine().storage().record_list();
  std::vector<Listed> listed;
  listed.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    listed.push_back(
        {std::string(records.id(i)), metadata_text(records.metadata(i))});
  }
  return new_list(std::span<const Listed>(listed), listed_tuple);
}

}  // namespace tamsorn::python
