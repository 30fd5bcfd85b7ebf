// The term dictionary: a finite-state-transducer map from byte-string keys
// to u64 values, as one byte image.
//
// Layout: a 16-byte header (u64 version 3, u64 map type 0), the compiled
// nodes, each written after every node it points to, and a trailer (u64 key
// count, u64 root address, u32 masked CRC-32C of everything before it; the
// checksum is absent in versions 1 and 2). A node's address is the position
// of its last byte, the state byte, and it is decoded backwards from there;
// address 0 stands for the empty final node. Three node forms:
//
//   next-node     [input if not common] state 0b11cccccc
//   one-trans     [output] delta sizes [input if not common] state 0b10cccccc
//   general       [final output] outputs deltas inputs [index256] sizes
//                 [count] state 0b0Fnnnnnn
//
// where c is the common-input index of the transition's byte (0: the byte
// is written), deltas count back from the node's first byte to the target,
// sizes holds the delta width (high nibble) and output width (low nibble),
// general-form arrays run from the last transition to the first, the
// 256-byte index is present above 32 transitions (version 2 and later), and
// the count byte only when n is 0 or above 63 (256 is written as 1).
//
// Every read is bounds-checked and every transition must point below the
// node holding it, so damaged bytes make look-ups fail, never crash, and
// every walk ends.
#ifndef VELKORA_SEARCH_TERM_MAP_H_
#define VELKORA_SEARCH_TERM_MAP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "util/status.h"

namespace velkora::search {

class LevenshteinAutomaton;

// Builds a map from keys given in strictly ascending byte order. Equal
// suffix nodes are shared through a small registry.
class TermMapBuilder {
 public:
  TermMapBuilder();
  ~TermMapBuilder();
  TermMapBuilder(const TermMapBuilder&) = delete;
  TermMapBuilder& operator=(const TermMapBuilder&) = delete;

  // Invalid input when `key` is not greater than the previous key.
  Status insert(std::string_view key, uint64_t value);
  // The finished image; the builder is spent.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A read-only view of a map image; the bytes must outlive the view.
class TermMap {
 public:
  // Checks the frame: at least 36 bytes, version 1 to 3, a root address
  // inside the node area (0 only for a 36-byte version-3 map), and, unless
  // `verify_checksum` is false, the version-3 checksum.
  static Result<TermMap> open(std::string_view bytes, bool verify_checksum = true);

  uint64_t version() const { return version_; }
  uint64_t key_count() const { return key_count_; }

  // The value of `key`; none when absent or when the walk meets damage.
  std::optional<uint64_t> get(std::string_view key) const;

  // Calls fn(key, value) for every key in ascending byte order. False when
  // the walk met damage (keys before it were delivered).
  bool for_each(absl::FunctionRef<void(std::string_view, uint64_t)> fn) const;

  // Calls fn(key, value) in ascending byte order for every key the
  // automaton accepts, abandoning paths it cannot accept. Keys are read as
  // UTF-8; a byte that does not belong to a valid sequence counts as one
  // character equal to no query character. False on damage, as for_each.
  bool stream_fuzzy(const LevenshteinAutomaton& aut,
                    absl::FunctionRef<void(std::string_view, uint64_t)> fn) const;

 private:
  TermMap(std::string_view bytes, uint64_t version, uint64_t nodes_end, uint64_t root, uint64_t keys)
      : bytes_(bytes), version_(version), nodes_end_(nodes_end), root_(root), key_count_(keys) {}

  template <class Step>
  bool walk(Step&& step, absl::FunctionRef<void(std::string_view, uint64_t)> fn) const;

  std::string_view bytes_;
  uint64_t version_;
  uint64_t nodes_end_;  // first trailer byte
  uint64_t root_;
  uint64_t key_count_;
};

// Whether the automaton accepts `key`, read as stream_fuzzy reads keys.
bool fuzzy_accepts(const LevenshteinAutomaton& aut, std::string_view key);

// The stored form of a CRC-32C: rotated right by 15 bits plus 0xA282EAD8.
uint32_t mask_crc(uint32_t crc);

}  // namespace velkora::search

#endif  // VELKORA_SEARCH_TERM_MAP_H_
