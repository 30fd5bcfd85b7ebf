// The read side of a vector source: one vector by node id, and an in-memory
// map of node id to vector that implements it.
#ifndef VELKORA_STORAGE_VECTOR_ACCESS_H_
#define VELKORA_STORAGE_VECTOR_ACCESS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velkora::vector {

// A borrowed, contiguous run of 32-bit floats. The data is at least 4-byte
// aligned; no further alignment may be assumed.
using VectorView = std::span<const float>;

// Asks for the whole of a vector's data ahead of its use.
[[gnu::always_inline]] inline void prefetch_vector(VectorView v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  for (size_t off = 0; off < v.size_bytes(); off += 64) __builtin_prefetch(p + off);
}

// The same for a vector read once in a long scan: it is kept out of the
// outer caches, which stay for the look-up tables.
[[gnu::always_inline]] inline void prefetch_vector_once(VectorView v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  for (size_t off = 0; off < v.size_bytes(); off += 64) __builtin_prefetch(p + off, 0, 0);
}

// How the vector graph and the distance code read vectors. Implementations
// hand out views into their own storage, without copying; a view stays valid
// until the source is next changed.
class VectorAccess {
 public:
  virtual ~VectorAccess() = default;

  // The vector of node `id`, or none when the source holds no vector for it.
  virtual std::optional<VectorView> get(uint64_t id) const = 0;

  // A hint that get(id) follows soon: may start fetching what the look-up
  // reads. No effect on results.
  virtual void prefetch(uint64_t /*id*/) const {}

 protected:
  VectorAccess() = default;
  VectorAccess(const VectorAccess&) = default;
  VectorAccess& operator=(const VectorAccess&) = default;
};

// Owned vectors by node id; iterated in the map's (undefined) order.
class MemoryVectors final : public VectorAccess {
 public:
  using Map = absl::flat_hash_map<uint64_t, std::vector<float>>;

  MemoryVectors() = default;
  explicit MemoryVectors(Map map) : map_(std::move(map)) {}

  std::optional<VectorView> get(uint64_t id) const override {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return VectorView(it->second);
  }
  void prefetch(uint64_t id) const override { map_.prefetch(id); }
  void put(uint64_t id, std::vector<float> v) { map_.insert_or_assign(id, std::move(v)); }
  void erase(uint64_t id) { map_.erase(id); }
  const Map& map() const { return map_; }
  size_t size() const { return map_.size(); }

 private:
  Map map_;
};

}  // namespace velkora::vector

#endif  // VELKORA_STORAGE_VECTOR_ACCESS_H_
