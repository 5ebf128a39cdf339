#ifndef TAMSORN_INDEX_HNSW_H_
#define TAMSORN_INDEX_HNSW_H_

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/hnsw_heap.h"
#include "index/hnsw_links.h"
#include "index/hnsw_visited.h"

namespace tamsorn {

// The six parameters of a graph index. None is validated: every
// combination is accepted, and the comments of HnswIndex say what the
// extreme values do.
struct HnswConfig {
  std::size_t m;                // neighbours a new node links to per layer
  std::size_t m_max;            // cap of a neighbour list on layers 1 and up
  std::size_t m_max0;           // cap of a neighbour list on layer 0
  std::size_t ef_construction;  // result-set size while a node is added
  std::size_t ef_search;        // result-set size the owner passes to search
  float ml;                     // level multiplier
};

// Which metric values mean closer. The index compares values only through
// this and never transforms them, so the values it hands back are exactly
// those of the caller's distance function.
enum class Preference : std::uint8_t { kSmallerIsCloser, kLargerIsCloser };

// A metric value and the node it belongs to.
struct ScoredNode {
  float value;
  std::size_t node;
};

// One search hit.
struct HnswHit {
  std::size_t node;
  float value;
};

// How the index reaches the caller's vectors: node number to vector, and
// the metric over (measured-from, measured-to). The lookup must be cheap
// and free of side effects: besides once per measurement, the layer search
// calls it to start loading a vector it is about to measure.
template <class F>
concept VectorLookup = requires(F& f, std::size_t node) {
  { f(node) } -> std::convertible_to<std::span<const float>>;
};
template <class F>
concept VectorDistance = requires(F& f, std::span<const float> v) {
  { f(v, v) } -> std::convertible_to<float>;
};

// U in [0, 1): the top 23 bits of one 32-bit random output, times 2^-23.
float uniform_from_bits(std::uint32_t bits);

// floor(-ln(u) * ml) in single precision, saturated to std::size_t: NaN
// and negative values give 0, +infinity gives the largest std::size_t.
std::size_t level_from_uniform(float u, float ml);

// A hierarchical navigable small-world graph over node numbers that its
// owner chooses. The index stores no vectors and knows no metric: every
// insert and search is handed the vector in question, a function yielding
// any node's vector, the metric and its preference, and keeps none of them.
//
// Three orders over (value, node) pairs decide every choice. The candidate
// queues take the closest pair first and, when neither value is closer than
// the other (equal, or either NaN), the larger node number. A result set
// counts the farther pair as its farthest, ties again to the larger node
// number. Selection sorts stably, closest first, on the value alone; NaN
// values sort after every number.
//
// Limits that keep every input safe:
//  - A level above kMaxLevel is lowered to it. A draw of U = 0 gives an
//    infinite level, and a huge `ml` huge ones; each level costs one list
//    per node and one walked layer per later insert and search.
//  - A cap (`m_max`, `m_max0`) of 0 empties a list whenever a link is
//    added to it, as a cap of 0 says; keeping every entry instead would let
//    lists grow without bound and be re-measured on every link.
//  - A node number that the index holds already is refused: the insert
//    changes nothing. Nodes are never removed, and replacing a node's lists
//    would strand links to layers it no longer has.
//  - Nodes beyond 2^32 - 1 are refused likewise; lists hold 32-bit slots.
//
// An insert that fails, because the caller's lookup or metric throws or
// memory runs out, passes the exception on and leaves the index as it was.
//
// Inserts need the index alone; searches only read it and may run side by
// side on different threads.
class HnswIndex {
 public:
  static constexpr std::size_t kMaxLevel = 32;

  explicit HnswIndex(HnswConfig config);

  const HnswConfig& config() const { return config_; }
  std::optional<std::size_t> entry_point() const;
  std::size_t max_layer() const { return max_layer_; }
  std::size_t size() const { return levels_.size(); }
  // The level of `node`, or nothing when the index does not hold it.
  std::optional<std::size_t> level(std::size_t node) const;
  // The neighbour list of `node` on `layer` (empty when it has none there).
  std::vector<std::size_t> neighbors(std::size_t node, std::size_t layer) const;

  // A level for a new node, from the calling thread's generator.
  std::size_t random_layer() const;

  // Sorts `candidates` closest first (stably, NaN last) and returns the node
  // numbers of the first `m`.
  static std::vector<std::size_t> select_neighbors(
      std::span<ScoredNode> candidates, std::size_t m, Preference preference);

  // Adds `node`, whose vector is `vector`, at a random level. `get_vector`
  // must answer for `node` too: pruning measures it from its neighbours.
  template <VectorLookup GetVector, VectorDistance DistanceFn>
  void insert(std::size_t node, std::span<const float> vector,
              GetVector&& get_vector, DistanceFn&& distance_fn,
              Preference preference) {
    insert_at_level(random_layer(), node, vector, get_vector, distance_fn,
                    preference);
  }

  // `insert` with the level chosen by the caller, so that a graph of known
  // shape can be built.
  template <VectorLookup GetVector, VectorDistance DistanceFn>
  void insert_at_level(std::size_t level, std::size_t node,
                       std::span<const float> vector, GetVector&& get_vector,
                       DistanceFn&& distance_fn, Preference preference) {
    with_closer(preference, [&]<class Closer>(Closer) {
      insert_impl<Closer>(std::min(level, kMaxLevel), node, vector, get_vector,
                          distance_fn);
    });
  }

  // The best `k` nodes that a search with result-set size max(ef, k) keeps,
  // best first, each with its metric value from `query`.
  template <VectorLookup GetVector, VectorDistance DistanceFn>
  std::vector<HnswHit> search(std::span<const float> query, std::size_t k,
                              std::size_t ef, GetVector&& get_vector,
                              DistanceFn&& distance_fn,
                              Preference preference) const {
    return with_closer(preference, [&]<class Closer>(Closer) {
      return search_impl<Closer>(query, k, ef, get_vector, distance_fn);
    });
  }

 private:
  // Nodes are kept in dense slots, in insertion order, so that lists are
  // small and the visited set is an array, whatever numbers the owner uses.
  using Slot = LinkLists::Slot;
  static constexpr std::size_t kMaxSlots = std::numeric_limits<Slot>::max();

  struct SlotPair {
    float value;
    Slot slot;
  };
  // A pair and where it stood in the sequence it came from.
  struct PlacedPair {
    SlotPair pair;
    std::uint32_t place;
  };

  struct SmallerIsCloser {
    static bool closer(float a, float b) { return a < b; }
  };
  struct LargerIsCloser {
    static bool closer(float a, float b) { return a > b; }
  };

  // True when `a` ranks before `b`: its value is closer by `Closer`, or
  // neither value is closer (equal, or either NaN) and its node number is
  // the larger.
  template <class Closer>
  struct RanksFirst {
    const HnswIndex* index;
    bool operator()(const SlotPair& a, const SlotPair& b) const {
      if (Closer::closer(a.value, b.value)) return true;
      if (Closer::closer(b.value, a.value)) return false;
      return index->number_of(a.slot) > index->number_of(b.slot);
    }
  };
  template <class Closer>
  struct Farther {
    static bool closer(float a, float b) { return Closer::closer(b, a); }
  };
  // The candidate queues take the closest pair first; a result set keeps
  // its farthest pair on top.
  template <class Closer>
  using ComesOutFirst = RanksFirst<Closer>;
  template <class Closer>
  using CountsFarther = RanksFirst<Farther<Closer>>;

  template <class Fn>
  static decltype(auto) with_closer(Preference preference, Fn&& fn) {
    if (preference == Preference::kLargerIsCloser) {
      return fn(LargerIsCloser{});
    }
    return fn(SmallerIsCloser{});
  }

  // The selection order: a stable sort, closest first. NaN has no place
  // among the numbers, so it goes last; that keeps the order strict and
  // weak, as a sort needs.
  template <class Closer>
  static bool selected_before(float a, float b) {
    return !std::isnan(a) && (std::isnan(b) || Closer::closer(a, b));
  }
  template <class Closer, class Pair>
  static void sort_closest_first(std::span<Pair> pairs) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) {
                       return selected_before<Closer>(a.value, b.value);
                     });
  }
  // Brings the first `count` pairs of the selection order to the front of
  // `pairs`, in that order, and leaves the rest in no particular order: the
  // front of what sorting them would give, for less work when few are
  // wanted. Each pair's place in `pairs` stands in for stability.
  template <class Closer>
  static void select_closest_first(std::span<SlotPair> pairs,
                                   std::size_t count);

  // The list of `slot` on `layer`; empty above the node's level.
  std::span<const Slot> list(Slot slot, std::size_t layer) const {
    if (layer == 0) return layer0_.get(slot);
    if (layer > levels_[slot]) return {};
    return upper_.get(upper_first_[slot] + layer - 1);
  }
  // Where that list lies in memory, for a prefetch; `slot` has the layer.
  const void* list_address(Slot slot, std::size_t layer) const {
    if (layer == 0) return layer0_.address(slot);
    return upper_.address(upper_first_[slot] + layer - 1);
  }
  // Which list of which store holds the list of `slot` on `layer`.
  std::pair<LinkLists*, std::size_t> list_place(Slot slot, std::size_t layer);

  std::size_t number_of(Slot slot) const {
    return numbers_.empty() ? slot : numbers_[slot];
  }
  void keep_number(Slot slot, std::size_t node);

  template <class GetVector>
  std::span<const float> vector_of(GetVector& get_vector, Slot slot) const {
    return get_vector(number_of(slot));
  }

  // Measures nodes from one vector: the one inserted or searched for.
  template <class GetVector, class DistanceFn>
  struct Measurer {
    const HnswIndex& index;
    std::span<const float> from;
    GetVector& get_vector;
    DistanceFn& distance_fn;

    float operator()(Slot slot) const {
      return distance_fn(from, index.vector_of(get_vector, slot));
    }
    // Starts loading the vector of `slot` from memory while other work
    // goes on; the walks measure nodes in an order the hardware cannot
    // guess.
    void prefetch(Slot slot) const {
      __builtin_prefetch(index.vector_of(get_vector, slot).data());
    }
  };

  template <class Closer, class Measure>
  Slot greedy_descent(const Measure& measure, Slot start, std::size_t top,
                      std::size_t bottom) const;
  // A list as an insert leaves it: the list of `owner` on `layer`, its
  // first `kept` entries followed by `length` of the plan's entries from
  // `first`.
  struct PlannedList {
    Slot owner;
    std::size_t layer;
    std::size_t kept;
    std::size_t first;
    std::size_t length;
  };
  // Every list that an insert writes, worked out before it writes any.
  struct Plan {
    std::vector<PlannedList> lists;
    std::vector<Slot> entries;
  };

  // What layer searches, prunings and inserts work in. Each thread keeps
  // its own from one call to the next, so that once it has searched a graph
  // as large as this one, a search allocates nothing.
  struct Buffers {
    std::vector<SlotPair> candidates;
    std::vector<SlotPair> results;
    std::vector<Slot> fresh;
    std::vector<SlotPair> pruning;
    std::vector<PlacedPair> placed;
    Plan plan;
  };
  static Buffers& buffers_for_thread() {
    thread_local Buffers buffers;
    return buffers;
  }

  template <class Closer, class Measure>
  std::span<SlotPair> search_layer(const Measure& measure, Slot entry,
                                   std::size_t layer, std::size_t ef) const;
  template <class Closer, class GetVector, class DistanceFn>
  void plan_link(Slot owner, std::size_t layer, Slot added,
                 GetVector& get_vector, DistanceFn& distance_fn,
                 Plan& plan) const;
  template <class Closer, class GetVector, class DistanceFn>
  const Plan& plan_links(Slot slot, std::size_t level,
                         std::span<const float> vector, GetVector& get_vector,
                         DistanceFn& distance_fn) const;
  void add_node(Slot slot, std::size_t node, std::size_t level,
                const Plan& plan);
  void forget_node(Slot slot, std::size_t node, std::size_t numbers,
                   std::size_t upper_lists);
  template <class Closer, class GetVector, class DistanceFn>
  void insert_impl(std::size_t level, std::size_t node,
                   std::span<const float> vector, GetVector& get_vector,
                   DistanceFn& distance_fn);
  template <class Closer, class GetVector, class DistanceFn>
  std::vector<HnswHit> search_impl(std::span<const float> query, std::size_t k,
                                   std::size_t ef, GetVector& get_vector,
                                   DistanceFn& distance_fn) const;

  HnswConfig config_;
  std::optional<Slot> entry_;
  std::size_t max_layer_ = 0;
  // Slot -> node number; left empty while every node's number is its
  // slot, as when the owner numbers nodes 0, 1, 2, ... in insertion order
  // (the engine does), which spares a walk the lookup.
  std::vector<std::size_t> numbers_;
  std::unordered_map<std::size_t, Slot> slots_;  // node number -> slot
  std::vector<std::uint8_t> levels_;             // slot -> level
  LinkLists layer0_;                             // list `slot`: on layer 0
  // The lists of layers 1 to a node's level, list upper_first_[slot] first;
  // most nodes have none.
  LinkLists upper_;
  std::vector<std::size_t> upper_first_;
};

// Walks down from `start` through layers `top` to `bottom`, on each moving
// to the closest node of the current node's list while one is strictly
// closer, and returns where it ends.
template <class Closer, class Measure>
HnswIndex::Slot HnswIndex::greedy_descent(const Measure& measure, Slot start,
                                          std::size_t top,
                                          std::size_t bottom) const {
  Slot cur = start;
  for (std::size_t layer = top + 1; layer-- > bottom;) {
    float cur_value = measure(cur);
    for (bool moved = true; moved;) {
      moved = false;
      // The pass walks the whole list of the node it started from.
      for (Slot e : list(cur, layer)) {
        const float value = measure(e);
        if (Closer::closer(value, cur_value)) {
          cur_value = value;
          cur = e;
          moved = true;
        }
      }
    }
  }
  return cur;
}

// Best-first search of one layer from `entry`, keeping up to `ef` pairs (at
// least one). Returns the result set in the order it holds its pairs, in
// the thread's buffers: valid until its next layer search.
template <class Closer, class Measure>
std::span<HnswIndex::SlotPair> HnswIndex::search_layer(const Measure& measure,
                                                       Slot entry,
                                                       std::size_t layer,
                                                       std::size_t ef) const {
  VisitedSet visited = VisitedSet::for_thread(static_cast<Slot>(size()));
  Buffers& buffers = buffers_for_thread();
  Heap<SlotPair, ComesOutFirst<Closer>> candidates({this}, buffers.candidates);
  Heap<SlotPair, CountsFarther<Closer>> results({this}, buffers.results);
  std::vector<Slot>& fresh = buffers.fresh;  // the unvisited entries of a list
  visited.test_and_mark(entry);
  const SlotPair start{measure(entry), entry};
  candidates.push(start);
  results.push(start);
  while (!candidates.empty()) {
    const SlotPair c = candidates.pop();
    if (Closer::closer(results.top().value, c.value)) break;
    // The next candidate's list is likely read next: start loading it.
    if (!candidates.empty()) {
      __builtin_prefetch(list_address(candidates.top().slot, layer));
    }
    // Mark first, then measure: the marks are read in one tight pass, and
    // only the vectors still to be measured start loading, together. Lists
    // hold no node twice, so this measures exactly what an entry-by-entry
    // walk would, in the same order.
    // The unvisited entries go through a plain pointer: the byte-sized marks
    // may alias anything, and a vector's own fields would be reloaded after
    // every mark.
    const std::span<const Slot> entries = list(c.slot, layer);
    if (fresh.size() < entries.size()) fresh.resize(entries.size());
    Slot* const first_fresh = fresh.data();
    Slot* last_fresh = first_fresh;
    for (Slot e : entries) {
      if (!visited.test_and_mark(e)) *last_fresh++ = e;
    }
    const std::span<const Slot> unvisited(first_fresh, last_fresh);
    for (Slot e : unvisited) measure.prefetch(e);
    for (Slot e : unvisited) {
      const float value = measure(e);
      if (Closer::closer(value, results.top().value) || results.size() < ef) {
        candidates.push({value, e});
        results.push({value, e});
        if (results.size() > ef) results.pop();
      }
    }
  }
  return buffers.results;
}

template <class Closer>
void HnswIndex::select_closest_first(std::span<SlotPair> pairs,
                                     std::size_t count) {
  count = std::min(count, pairs.size());
  std::vector<PlacedPair>& placed = buffers_for_thread().placed;
  placed.clear();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    placed.push_back({pairs[i], static_cast<std::uint32_t>(i)});
  }
  std::partial_sort(placed.begin(), placed.begin() + count, placed.end(),
                    [](const PlacedPair& a, const PlacedPair& b) {
                      if (selected_before<Closer>(a.pair.value, b.pair.value))
                        return true;
                      if (selected_before<Closer>(b.pair.value, a.pair.value))
                        return false;
                      return a.place < b.place;
                    });
  for (std::size_t i = 0; i < count; ++i) pairs[i] = placed[i].pair;
}

// Plans the list of `owner` on `layer` with `added` appended. When that
// makes the list longer than the layer's cap, the list is planned instead
// as its cap's closest entries, closest first, every entry (`added` last,
// as if appended) measured anew from `owner`.
template <class Closer, class GetVector, class DistanceFn>
void HnswIndex::plan_link(Slot owner, std::size_t layer, Slot added,
                          GetVector& get_vector, DistanceFn& distance_fn,
                          Plan& plan) const {
  const std::size_t cap = layer == 0 ? config_.m_max0 : config_.m_max;
  const std::span<const Slot> entries = list(owner, layer);
  const std::size_t first = plan.entries.size();
  if (entries.size() < cap) {
    plan.entries.push_back(added);
    plan.lists.push_back({owner, layer, entries.size(), first, 1});
    return;
  }
  Heap<SlotPair, ComesOutFirst<Closer>> queue({this},
                                              buffers_for_thread().pruning);
  auto measure = [&](Slot x) {
    return distance_fn(vector_of(get_vector, owner), vector_of(get_vector, x));
  };
  for (Slot x : entries) queue.push({measure(x), x});
  queue.push({measure(added), added});
  for (std::size_t kept = 0; kept < cap && !queue.empty(); ++kept) {
    plan.entries.push_back(queue.pop().slot);
  }
  plan.lists.push_back({owner, layer, 0, first, plan.entries.size() - first});
}

// Works out the lists that adding `slot` at `level` writes: its own, on
// each layer it shares with the graph, and those of its new neighbours.
// Reads the index alone; the plan lies in the thread's buffers.
template <class Closer, class GetVector, class DistanceFn>
const HnswIndex::Plan& HnswIndex::plan_links(Slot slot, std::size_t level,
                                             std::span<const float> vector,
                                             GetVector& get_vector,
                                             DistanceFn& distance_fn) const {
  Plan& plan = buffers_for_thread().plan;
  plan.lists.clear();
  plan.entries.clear();
  if (!entry_) return plan;
  const Measurer<GetVector, DistanceFn> measure{*this, vector, get_vector,
                                                distance_fn};
  const std::size_t top = max_layer_;
  Slot cur = *entry_;
  if (level < top) cur = greedy_descent<Closer>(measure, cur, top, level + 1);
  // A layer's links change lists of that layer alone, so planning them all
  // before writing any finds what linking layer by layer would.
  for (std::size_t layer = std::min(level, top) + 1; layer-- > 0;) {
    const std::span<SlotPair> found =
        search_layer<Closer>(measure, cur, layer, config_.ef_construction);
    const std::size_t keep = std::min(config_.m, found.size());
    // The closest pair is the next layer's entry, also when none is kept.
    select_closest_first<Closer>(found, std::max<std::size_t>(keep, 1));
    plan.lists.push_back({slot, layer, 0, plan.entries.size(), keep});
    for (std::size_t i = 0; i < keep; ++i) {
      plan.entries.push_back(found[i].slot);
    }
    for (std::size_t i = 0; i < keep; ++i) {
      plan_link<Closer>(found[i].slot, layer, slot, get_vector, distance_fn,
                        plan);
    }
    cur = found.front().slot;
  }
  return plan;
}

// The caller's functions, which may throw, run while the insert only plans
// its lists, and the memory they need is taken before any is written. When
// a step fails, what the insert grew is cut back: the index is as it was.
template <class Closer, class GetVector, class DistanceFn>
void HnswIndex::insert_impl(std::size_t level, std::size_t node,
                            std::span<const float> vector,
                            GetVector& get_vector, DistanceFn& distance_fn) {
  if (size() >= kMaxSlots || slots_.contains(node)) return;
  const Slot slot = static_cast<Slot>(size());
  const std::size_t numbers = numbers_.size();
  const std::size_t upper_lists = upper_.size();
  try {
    // Pruning ranks the new node by its number: that is kept first.
    keep_number(slot, node);
    add_node(slot, node, level,
             plan_links<Closer>(slot, level, vector, get_vector, distance_fn));
  } catch (...) {
    forget_node(slot, node, numbers, upper_lists);
    throw;
  }
}

template <class Closer, class GetVector, class DistanceFn>
std::vector<HnswHit> HnswIndex::search_impl(std::span<const float> query,
                                            std::size_t k, std::size_t ef,
                                            GetVector& get_vector,
                                            DistanceFn& distance_fn) const {
  if (!entry_ || k == 0) return {};
  const Measurer<GetVector, DistanceFn> measure{*this, query, get_vector,
                                                distance_fn};
  Slot cur = *entry_;
  if (max_layer_ >= 1)
    cur = greedy_descent<Closer>(measure, cur, max_layer_, 1);
  const std::span<SlotPair> found =
      search_layer<Closer>(measure, cur, 0, std::max(ef, k));
  select_closest_first<Closer>(found, k);
  std::vector<HnswHit> hits(std::min(k, found.size()));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    hits[i] = {number_of(found[i].slot), found[i].value};
  }
  return hits;
}

}  // namespace tamsorn

#endif  // TAMSORN_INDEX_HNSW_H_
