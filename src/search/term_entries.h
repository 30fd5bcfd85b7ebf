// The bitmaps a keyword search index keeps per term and key (a field
// index, or a position bucket) as its record stores them, read in place:
// entries of a u16 term length, the term's bytes, the key (one or two
// bytes), a u32 length and the portable bytes of a bitmap of ordinals. A
// term's entries lie together, keys ascending; a table of where each
// term's entries start, in term order, finds them without a map of all
// terms, and the whole is one buffer, freed at once.
#ifndef VELKORA_SEARCH_TERM_ENTRIES_H_
#define VELKORA_SEARCH_TERM_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "storage/roaring_bitmap.h"
#include "util/coding.h"
#include "util/status.h"

namespace velkora::search {

class TermEntries {
 public:
  // `key_bytes`: 1 (field indexes) or 2 (position buckets).
  explicit TermEntries(size_t key_bytes = 1) : key_bytes_(key_bytes) {}

  // Reads `count` entries from `in` in place; `owner` keeps the bytes.
  // Each is checked: a term of valid UTF-8 and a well-formed bitmap
  // (invalid data, or the unexpected end, as read_string and read_bitmap
  // give them). None, with `in` past the entries, when one term's entries
  // lie apart or a key repeats within a term: the caller reads those one
  // by one.
  static Result<std::optional<TermEntries>> read(ByteReader* in, uint32_t count, size_t key_bytes,
                                                 std::shared_ptr<const void> owner);

  uint32_t count() const { return count_; }
  size_t key_bytes() const { return key_bytes_; }
  // Terms in ascending order; the number of a term, none when absent.
  size_t terms() const { return starts_.size(); }
  std::string_view term(size_t t) const;
  std::optional<size_t> find(std::string_view term) const;
  // Calls fn(key, bitmap bytes) for the entries of term `t`, keys
  // ascending, until it returns true.
  void for_each_entry(size_t t, absl::FunctionRef<bool(uint16_t, std::string_view)> fn) const;
  // The entries as stored, when they lie in term order.
  bool in_order() const { return in_order_; }
  std::string_view bytes() const { return bytes_; }

  // Makes entries in term order: terms ascending, each term's keys
  // ascending.
  class Writer {
   public:
    explicit Writer(size_t key_bytes) : key_bytes_(key_bytes) {}
    void add(std::string_view term, uint16_t key, const storage::RoaringBitmap& bm);
    // The same with the bitmap's portable bytes.
    void add_bytes(std::string_view term, uint16_t key, std::string_view bitmap);
    TermEntries finish();

   private:
    void start(std::string_view term, uint16_t key);
    std::string bytes_;
    std::vector<uint64_t> starts_;
    uint32_t count_ = 0;
    size_t key_bytes_;
    size_t last_term_ = 0;  // where the last term's bytes start
  };

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  std::vector<uint64_t> starts_;  // per term, its first entry's offset in bytes_
  uint32_t count_ = 0;
  size_t key_bytes_ = 1;
  bool in_order_ = true;
};

}  // namespace velkora::search

#endif  // VELKORA_SEARCH_TERM_ENTRIES_H_
