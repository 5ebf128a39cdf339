#include "index/hnsw.h"

#include <random>

namespace tamsorn {

namespace {

// Each thread draws from its own generator, seeded from the operating
// system's random source, so that levels need no lock.
std::mt19937& thread_generator() {
  thread_local std::mt19937 generator = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(),
                       source(), source(), source(), source()};
    return std::mt19937(seed);
  }();
  return generator;
}

// The longest list a layer with cap `cap` can hold: a new node's own list
// holds up to m entries, at most as many as a layer search keeps, and any
// list that a link would take past the cap is pruned back to it.
std::size_t longest_list(const HnswConfig& config, std::size_t cap) {
  const std::size_t found = std::max<std::size_t>(config.ef_construction, 1);
  return std::max(std::min(config.m, found), cap);
}

}  // namespace

HnswIndex::HnswIndex(HnswConfig config)
    : config_(config),
      layer0_(longest_list(config, config.m_max0)),
      upper_(longest_list(config, config.m_max)) {}

float uniform_from_bits(std::uint32_t bits) {
  return static_cast<float>(bits >> 9) * 0x1p-23f;
}

std::size_t level_from_uniform(float u, float ml) {
  const float level = std::floor(-std::log(u) * ml);
  if (!(level > 0.0f)) return 0;  // NaN, negative or zero
  if (level >= 0x1p64f) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(level);
}

std::optional<std::size_t> HnswIndex::entry_point() const {
  if (!entry_) return std::nullopt;
  return number_of(*entry_);
}

std::optional<std::size_t> HnswIndex::level(std::size_t node) const {
  auto found = slots_.find(node);
  if (found == slots_.end()) return std::nullopt;
  return levels_[found->second];
}

std::vector<std::size_t> HnswIndex::neighbors(std::size_t node,
                                              std::size_t layer) const {
  std::vector<std::size_t> result;
  auto found = slots_.find(node);
  if (found == slots_.end()) return result;
  for (Slot s : list(found->second, layer)) result.push_back(number_of(s));
  return result;
}

std::size_t HnswIndex::random_layer() const {
  const auto bits = static_cast<std::uint32_t>(thread_generator()());
  return level_from_uniform(uniform_from_bits(bits), config_.ml);
}

std::vector<std::size_t> HnswIndex::select_neighbors(
    std::span<ScoredNode> candidates, std::size_t m, Preference preference) {
  with_closer(preference, [&]<class Closer>(Closer) {
    sort_closest_first<Closer>(candidates);
  });
  std::vector<std::size_t> selected;
  const std::size_t count = std::min(m, candidates.size());
  selected.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    selected.push_back(candidates[i].node);
  }
  return selected;
}

void HnswIndex::keep_number(Slot slot, std::size_t node) {
  if (numbers_.empty()) {
    if (node == slot) return;
    for (Slot earlier = 0; earlier < slot; ++earlier) {
      numbers_.push_back(earlier);
    }
  }
  numbers_.push_back(node);
}

// Makes room first in the lists of the nodes already there, which no
// reader can tell; then registers `slot` and makes room in its own lists,
// which `forget_node` can undo; then writes every planned list, which
// cannot fail.
void HnswIndex::add_node(Slot slot, std::size_t node, std::size_t level,
                         const Plan& plan) {
  auto make_room = [&](bool own) {
    for (const PlannedList& planned : plan.lists) {
      if ((planned.owner == slot) != own) continue;
      const auto [lists, number] = list_place(planned.owner, planned.layer);
      lists->reserve(number, planned.kept + planned.length);
    }
  };
  make_room(false);
  slots_.try_emplace(node, slot);
  levels_.push_back(static_cast<std::uint8_t>(level));
  upper_first_.push_back(level == 0 ? 0 : upper_.add(level));
  layer0_.add(1);
  make_room(true);

  const std::span<const Slot> entries = plan.entries;
  for (const PlannedList& planned : plan.lists) {
    const auto [lists, number] = list_place(planned.owner, planned.layer);
    lists->rewrite(number, planned.kept,
                   entries.subspan(planned.first, planned.length));
  }
  if (!entry_ || level > max_layer_) {
    entry_ = slot;
    max_layer_ = level;
  }
}

// Cuts every container that an insert of `node` at `slot` may have grown
// back to where it was: `numbers` numbers kept, `upper_lists` upper lists.
// The lists of `slot` moved to storage of their own, if any did, after
// every other list: add_node makes room in them last.
void HnswIndex::forget_node(Slot slot, std::size_t node, std::size_t numbers,
                            std::size_t upper_lists) {
  slots_.erase(node);
  numbers_.resize(numbers);
  levels_.resize(slot);
  upper_first_.resize(slot);
  layer0_.truncate(slot);
  upper_.truncate(upper_lists);
}

std::pair<LinkLists*, std::size_t> HnswIndex::list_place(Slot slot,
                                                         std::size_t layer) {
  if (layer == 0) return {&layer0_, slot};
  return {&upper_, upper_first_[slot] + layer - 1};
}

}  // namespace tamsorn
