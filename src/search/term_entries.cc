/*
 * Parses, looks up and builds a flat buffer of (term, key, bitmap) entries without copying or
 * decoding the bitmaps. Reading checks the whole run once and notes where each term's group
 * starts; look-ups then binary-search those offsets and walk the group, trusting the lengths
 * already checked. The writer produces the same layout from entries handed over in term order, and
 * finishing it gives the buffer to a table that owns it.
 */
#include "search/term_entries.h"

#include <algorithm>

#include "search/search_disk.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace velkora::search {
namespace {

// One entry at `at` of entries known to be whole: its term, key and
// bitmap, and where the next begins.
struct Entry {
  std::string_view term;
  uint16_t key;
  std::string_view bitmap;
  size_t next;
};

// Does no bounds checks, so `at` must be the start of an entry that read() accepted or the Writer
// made. With a one-byte key, the term "cat" and a 20-byte bitmap, the key is at at+5, the bitmap
// at at+10 and the next entry at at+30.
Entry entry_at(std::string_view bytes, size_t at, size_t key_bytes) {
  Entry e;
  const size_t term_len = load_u16(bytes.data() + at);
  e.term = bytes.substr(at + 2, term_len);
  const size_t key_at = at + 2 + term_len;
  // The cast keeps a key such as 200 from being sign-extended to 65480 where char is signed.
  e.key = key_bytes == 1 ? static_cast<uint8_t>(bytes[key_at]) : load_u16(bytes.data() + key_at);
  const size_t len = load_u32(bytes.data() + key_at + key_bytes);
  e.bitmap = bytes.substr(key_at + key_bytes + 4, len);
  e.next = key_at + key_bytes + 4 + len;
  return e;
}

}  // namespace

Result<std::optional<TermEntries>> TermEntries::read(ByteReader* in, uint32_t count, size_t key_bytes,
                                                     std::shared_ptr<const void> owner) {
  // The bytes from here on, seen through a copy of the reader.
  const std::string_view rest = *ByteReader(*in).bytes(in->remaining());
  TermEntries out(key_bytes);
  out.count_ = count;
  bool grouped = true;
  std::string_view prev_term;
  uint16_t prev_key = 0;
  // Read straight off the bytes: a million entries are read per opening.
  const char* const base = rest.data();
  const size_t size = rest.size();
  size_t at = 0;
  for (uint32_t k = 0; k < count; ++k) {
    if (interrupt::poll(256)) return interrupt::error();
    const size_t entry = at;
    // `at` never passes `size`, so the subtraction cannot wrap, whereas at + len could on a narrow
    // size_t.
    if (size - at < 2) return unexpected_end();
    const size_t term_len = load_u16(base + at);
    at += 2;
    if (size - at < term_len) return unexpected_end();
    const std::string_view term(base + at, term_len);
    at += term_len;
    if (!utf8_valid(term)) return Error::invalid_data(utf8_error_text(term));
    if (size - at < key_bytes) return unexpected_end();
    const uint16_t key = key_bytes == 1 ? static_cast<uint8_t>(base[at]) : load_u16(base + at);
    at += key_bytes;
    if (size - at < 4) return unexpected_end();
    const size_t len = load_u32(base + at);
    at += 4;
    if (size - at < len) return unexpected_end();
    VK_RETURN_IF_ERROR(storage::validate_portable_roaring(std::string_view(base + at, len)));
    at += len;
    // The k == 0 test matters when the first term is empty: it would equal the initial prev_term
    // and get no start.
    if (k == 0 || term != prev_term) {
      if (k != 0 && term < prev_term) out.in_order_ = false;
      out.starts_.push_back(entry);
    } else if (key <= prev_key) {
      grouped = false;
    }
    prev_term = term;
    prev_key = key;
  }
  // Skipped before the None returns, so the caller finds `in` past the entries; on an error `in`
  // has not moved.
  in->skip(at);
  if (!grouped) return std::optional<TermEntries>();
  out.owner_ = std::move(owner);
  out.bytes_ = rest.substr(0, at);
  if (!out.in_order_) {
    // Terms in another order (an older writer's): the table is sorted, and
    // a term met twice is read one entry at a time.
    const std::string_view bytes = out.bytes_;
    auto term_at = [bytes](uint64_t at) { return bytes.substr(at + 2, load_u16(bytes.data() + at)); };
    std::sort(out.starts_.begin(), out.starts_.end(),
              [&](uint64_t a, uint64_t b) { return term_at(a) < term_at(b); });
    // A term met in two places, as in a, b, a, forces a descending step, so only the unsorted case
    // needs this check; sorting makes the two starts neighbours.
    for (size_t t = 1; t < out.starts_.size(); ++t) {
      if (term_at(out.starts_[t]) == term_at(out.starts_[t - 1])) return std::optional<TermEntries>();
    }
  }
  return std::optional<TermEntries>(std::move(out));
}

std::string_view TermEntries::term(size_t t) const {
  return bytes_.substr(starts_[t] + 2, load_u16(bytes_.data() + starts_[t]));
}

std::optional<size_t> TermEntries::find(std::string_view term) const {
  auto it = std::lower_bound(starts_.begin(), starts_.end(), term, [this](uint64_t at, std::string_view t) {
    return bytes_.substr(at + 2, load_u16(bytes_.data() + at)) < t;
  });
  if (it == starts_.end()) return std::nullopt;
  const size_t t = static_cast<size_t>(it - starts_.begin());
  if (this->term(t) != term) return std::nullopt;
  return t;
}

// Follows the byte order rather than starts_, so it also works when the groups are not stored in
// term order.
void TermEntries::for_each_entry(size_t t, absl::FunctionRef<bool(uint16_t, std::string_view)> fn) const {
  const std::string_view want = term(t);
  for (size_t at = starts_[t]; at < bytes_.size();) {
    const Entry e = entry_at(bytes_, at, key_bytes_);
    if (e.term != want || fn(e.key, e.bitmap)) return;
    at = e.next;
  }
}

void TermEntries::Writer::start(std::string_view term, uint16_t key) {
  // Compares with the term at the last recorded start, so further keys of one term add no start.
  const bool new_term = starts_.empty() ||
                        std::string_view(bytes_).substr(last_term_ + 2, load_u16(bytes_.data() + last_term_)) != term;
  if (new_term) {
    last_term_ = bytes_.size();
    starts_.push_back(last_term_);
  }
  // The term must fit the u16 length, at most 65,535 bytes.
  put_u16(&bytes_, static_cast<uint16_t>(term.size()));
  bytes_.append(term);
  if (key_bytes_ == 1) {
    bytes_.push_back(static_cast<char>(key));
  } else {
    put_u16(&bytes_, key);
  }
  ++count_;
}

void TermEntries::Writer::add(std::string_view term, uint16_t key, const storage::RoaringBitmap& bm) {
  start(term, key);
  put_u32(&bytes_, static_cast<uint32_t>(bm.portable_size()));
  bm.serialize_to(&bytes_);
}

void TermEntries::Writer::add_bytes(std::string_view term, uint16_t key, std::string_view bitmap) {
  start(term, key);
  put_u32(&bytes_, static_cast<uint32_t>(bitmap.size()));
  bytes_.append(bitmap);
}

TermEntries TermEntries::Writer::finish() {
  TermEntries out(key_bytes_);
  // The view is taken only after the string has reached its final place, since moving a short
  // string can move its characters; starts_ holds offsets and stays valid.
  auto owned = std::make_shared<const std::string>(std::move(bytes_));
  out.bytes_ = *owned;
  out.owner_ = std::move(owned);
  out.starts_ = std::move(starts_);
  out.count_ = count_;
  return out;
}

}  // namespace velkora::search
