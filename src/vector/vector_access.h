// The read side of a vector source: one vector by node id.
#ifndef VELKORA_VECTOR_VECTOR_ACCESS_H_
#define VELKORA_VECTOR_VECTOR_ACCESS_H_

#include <cstdint>
#include <optional>
#include <span>

namespace velkora::vector {

// A borrowed, contiguous run of 32-bit floats. The data is at least 4-byte
// aligned; no further alignment may be assumed.
using VectorView = std::span<const float>;

// How the vector graph and the distance code read vectors. Implementations
// hand out views into their own storage, without copying; a view stays valid
// until the source is next changed.
class VectorAccess {
 public:
  virtual ~VectorAccess() = default;

  // The vector of node `id`, or none when the source holds no vector for it.
  virtual std::optional<VectorView> get(uint64_t id) const = 0;

 protected:
  VectorAccess() = default;
  VectorAccess(const VectorAccess&) = default;
  VectorAccess& operator=(const VectorAccess&) = default;
};

}  // namespace velkora::vector

#endif  // VELKORA_VECTOR_VECTOR_ACCESS_H_
