// An index from a key's hash to positions in an array, in one flat table: a lookup reads the
// table's slots from one place, then the record, where a node-based hash map reads its bucket
// array, the node before the wanted one and that node, each likely elsewhere in memory. The
// caller compares the records at the positions found with its key; positions may share a hash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tilara {

class THashIndex {
 public:
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  [[nodiscard]] std::size_t size() const { return size_; }

  void insert(std::size_t hash, std::size_t position) {
    // At most half the slots in use, so a probe meets a free slot soon.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(slots_, hash, position);
    ++size_;
  }

  // Calls fn(position) for every position inserted with `hash`.
  template <class Fn>
  void forEach(std::size_t hash, Fn&& fn) const {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].stored != 0; i = (i + 1) & mask) {
      if (slots_[i].hash == hash) fn(slots_[i].stored - 1);
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t stored = 0;  // the position plus one; 0: a free slot
  };

  static void place(std::vector<Slot>& table, std::size_t hash, std::size_t position) {
    const std::size_t mask = table.size() - 1;
    std::size_t i = hash & mask;
    while (table[i].stored != 0) i = (i + 1) & mask;
    table[i] = {hash, position + 1};
  }

  void grow() {
    constexpr std::size_t kFirstSlots = 16;
    std::vector<Slot> bigger(std::max(kFirstSlots, slots_.size() * 2));
    for (const Slot& slot : slots_) {
      if (slot.stored != 0) place(bigger, slot.hash, slot.stored - 1);
    }
    slots_ = std::move(bigger);
  }

  std::vector<Slot> slots_;  // a power of two in size
  std::size_t size_ = 0;
};

}  // namespace tilara
