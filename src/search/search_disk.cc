/*
 * Turns a search index into one binary record and back. Writing checks the limits first, then
 * streams header, field names, document ids, field lengths, term map, postings, field entries and
 * position entries through a part buffer to the caller's sink. Documents not yet folded are merged
 * in on the way, which takes two identical walks because lengths go ahead of their bytes. Reading
 * takes the same sections in the same order and keeps lengths, term map and postings as views into
 * bytes that the index shares ownership of. The term check runs before the loaded index is handed
 * out, so a damaged record ends in an error.
 */
#include "search/search_disk.h"

#include <algorithm>
#include <utility>

#include "search/search_index.h"
#include "search/term_entries.h"
#include "search/term_map.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/utf8.h"

namespace velkora::search {
namespace {

constexpr std::string_view kMagic = "VLSRCH02";
// Compared for equality on reading: a record of another version is refused, not converted.
constexpr uint32_t kRecordVersion = 2;

// The reader gives an empty optional when a field runs past its bytes. This turns that into an
// error the assign-or-return macros can pass on.
template <class T>
Result<T> need(std::optional<T> v) {
  if (!v) return unexpected_end();
  return *v;
}

// Bytes that cannot start a multi-byte sequence, such as 0xC0, 0xC1 or a stray continuation byte,
// give 1, so they are reported as invalid and not as cut short.
size_t announced_length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

}  // namespace

Error unexpected_end() { return Error(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"); }

std::string utf8_error_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    int32_t cp;
    const size_t len = next_code_point(s.substr(i), &cp);
    if (cp < 0) {
      // Incomplete means that the input ends inside a sequence whose first byte announced more. A
      // lead byte announcing three at index 5, with two bytes consumed up to the end, is
      // "incomplete ... from index 5"; the same two bytes followed by others are "invalid".
      if (i + len == s.size() && len < announced_length(static_cast<uint8_t>(s[i]))) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return {};
}

Result<std::string> read_string(ByteReader* in) {
  VK_ASSIGN_OR_RETURN(const uint16_t len, need(in->u16()));
  VK_ASSIGN_OR_RETURN(const std::string_view bytes, need(in->bytes(len)));
  if (!utf8_valid(bytes)) return Error::invalid_data(utf8_error_text(bytes));
  // Copied out, so the result does not depend on the reader's bytes staying alive.
  return std::string(bytes);
}

Result<storage::RoaringBitmap> read_bitmap(ByteReader* in) {
  VK_ASSIGN_OR_RETURN(const uint32_t len, need(in->u32()));
  VK_ASSIGN_OR_RETURN(const std::string_view bytes, need(in->bytes(len)));
  return storage::RoaringBitmap::deserialize(bytes);
}

void write_bitmap(std::string* out, const storage::RoaringBitmap& bm) {
  // The length goes out before the bytes, so portable_size() has to agree with what serialize_to()
  // appends; read_bitmap takes exactly that many.
  put_u32(out, static_cast<uint32_t>(bm.portable_size()));
  bm.serialize_to(out);
}

// ---- The record ----------------------------------------------------------------

Status SearchIndex::write_binary(std::string* out) const {
  // This sink cannot fail, so an error comes from the checks, the merge or an interrupt. After an
  // interrupt midway `out` may already hold the first parts of a record.
  return write_binary([out](std::string_view part) {
    out->append(part);
    return Status();
  });
}

Status SearchIndex::write_binary(PartSink sink) const {
  // The checks come before the first part, so an index refused here leaves the sink untouched.
  // Counts and name lengths are stored as u16, and the casts below would cut larger values: 65536
  // would be written as 0.
  if (!writable()) return Error::invalid_input("search index has changes not folded into its term map");
  if (fields_.size() > 65535) return Error::invalid_input("search index has more than 65535 fields");
  for (const std::string& f : fields_) {
    if (f.size() > kMaxSearchNameBytes) return Error::invalid_input("search index field name longer than 65535 bytes");
  }
  for (const auto& [term, _] : field_bitmaps_) {
    if (term.size() > kMaxSearchNameBytes) return Error::invalid_input("search index term longer than 65535 bytes");
  }
  for (const auto& [term, _] : position_bitmaps_) {
    if (term.size() > kMaxSearchNameBytes) return Error::invalid_input("search index term longer than 65535 bytes");
  }
  // Added documents: the term map a fold would make, and the length of its
  // postings, made before the first part; the postings are merged again as
  // they are written.
  const bool merged = has_changes() || added_docs() != 0;
  std::string merged_map;
  uint64_t merged_len = 0;
  if (merged) {
    TermMapBuilder builder;
    bool stopped = false;
    std::string entry_bytes;
    const bool walked = walk_merged([&](std::string_view term, std::string_view entry, const RoaringBitmap* added) {
      // The walk offers no way to stop from inside, so after an interrupt the flag makes the
      // remaining calls return at once.
      if (stopped || (stopped = interrupt::poll(64))) return;
      // A term's offset is the length of the postings before it. Entries of 20, 30 and 10 bytes
      // get offsets 0, 20 and 50, and merged_len ends at 60.
      if (!builder.insert(term, merged_len).ok()) fatal("velkora: search index terms out of order");
      if (added == nullptr) {
        merged_len += entry.size();
        return;
      }
      entry_bytes.clear();
      append_merged(entry, added, &entry_bytes);
      merged_len += entry_bytes.size();
    });
    // Tested before finish(), as an interrupted walk has put only part of the terms into the
    // builder.
    if (stopped) return interrupt::error();
    if (!walked) return Error::invalid_input("search index has changes not folded into its term map");
    merged_map = builder.finish();
  }
  PartBuffer part(sink);
  // Small fields are appended straight to the buffer's bytes, and spill() or pass() hand data on.
  // Either can fail, so their status is checked each time.
  std::string* out = part.bytes();
  out->append(kMagic);
  put_u32(out, kRecordVersion);
  put_u16(out, static_cast<uint16_t>(fields_.size()));
  for (const std::string& f : fields_) {
    put_u16(out, static_cast<uint16_t>(f.size()));
    out->append(f);
  }
  put_u32(out, static_cast<uint32_t>(doc_ids_.size()));
  for (uint64_t id : doc_ids_) {
    put_u64(out, id);
    VK_RETURN_IF_ERROR(part.spill());
  }
  VK_RETURN_IF_ERROR(part.pass(lengths_.view));
  // The added rows follow the stored ones without a gap, in the same layout of one u16 per field,
  // so a reader sees a single table for all the documents.
  for (size_t i = 0; i < added_lengths_.size(); ++i) {
    put_u16(out, added_lengths_[i]);
    // Spills after every 4096 values, which is 8192 bytes.
    if (i % 4096 == 4095) VK_RETURN_IF_ERROR(part.spill());
  }
  if (!merged) {
    put_u64(out, term_map_.view.size());
    VK_RETURN_IF_ERROR(part.pass(term_map_.view));
    put_u64(out, postings_.view.size());
    VK_RETURN_IF_ERROR(part.pass(postings_.view));
  } else {
    put_u64(out, merged_map.size());
    VK_RETURN_IF_ERROR(part.pass(merged_map));
    // Frees the merged map before the postings are merged a second time.
    std::exchange(merged_map, {});
    // The length is already fixed here, so the second walk has to produce exactly as many bytes as
    // the first one counted.
    put_u64(out, merged_len);
    uint64_t written = 0;
    Status failed;
    walk_merged([&](std::string_view, std::string_view entry, const RoaringBitmap* added) {
      if (!failed.ok()) return;
      if (interrupt::poll(64)) {
        failed = interrupt::error();
        return;
      }
      // Measured before spill(), which may empty the buffer and would upset the count.
      const size_t had = out->size();
      append_merged(entry, added, out);
      written += out->size() - had;
      failed = part.spill();
    });
    VK_RETURN_IF_ERROR(failed);
    // With a wrong length in front, a reader would look for the field entries in the wrong place.
    if (written != merged_len) return Error::invalid_data("search index postings changed while they were written");
  }
  // Terms in byte order: the same index gives the same bytes in every
  // process. Entries that lie in order and have nothing added pass as they
  // are.
  auto write_entries = [&](const TermEntries& entries, const auto& map) -> Status {
    if (map.empty() && entries.in_order()) {
      put_u32(out, entries.count());
      return part.pass(entries.bytes());
    }
    // The count stands ahead of the entries, so the merge runs once to count and once to write.
    uint32_t count = 0;
    merge_entries(entries, map, [&](std::string_view, uint16_t, std::string_view) { ++count; });
    put_u32(out, count);
    Status st;
    merge_entries(entries, map, [&](std::string_view term, uint16_t key, std::string_view bm) {
      if (!st.ok()) return;
      put_u16(out, static_cast<uint16_t>(term.size()));
      out->append(term);
      // The key width belongs to the kind of entry, one byte for fields and two for positions, and
      // read_binary asks for the same widths in the same order.
      if (entries.key_bytes() == 1) {
        out->push_back(static_cast<char>(key));
      } else {
        put_u16(out, key);
      }
      put_u32(out, static_cast<uint32_t>(bm.size()));
      out->append(bm);
      st = interrupt::poll(64) ? interrupt::error() : part.spill();
    });
    return st;
  };
  VK_RETURN_IF_ERROR(write_entries(field_entries_, field_bitmaps_));
  VK_RETURN_IF_ERROR(write_entries(position_entries_, position_bitmaps_));
  return part.flush();
}

namespace {

// Inserts or replaces the entry of `key` in a list kept ascending by key.
template <class Key>
void put_entry(std::vector<std::pair<Key, storage::RoaringBitmap>>* list, Key key, storage::RoaringBitmap bm) {
  // Finds the first key not below `key`. In a list with keys 1 and 4, key 3 goes in before 4,
  // while key 4 has its bitmap replaced.
  auto it = std::lower_bound(list->begin(), list->end(), key, [](const auto& e, Key k) { return e.first < k; });
  if (it != list->end() && it->first == key) {
    it->second = std::move(bm);
  } else {
    list->emplace(it, key, std::move(bm));
  }
}

// Entries whose terms repeat apart (not written by this build), read one
// by one as the record states them (a later (term, key) replaces an
// earlier one), then laid out in order.
template <class Key>
Result<TermEntries> read_scattered(ByteReader* in, uint32_t count) {
  absl::flat_hash_map<std::string, std::vector<std::pair<Key, storage::RoaringBitmap>>> map;
  for (uint32_t k = 0; k < count; ++k) {
    if (interrupt::poll(64)) return interrupt::error();
    VK_ASSIGN_OR_RETURN(std::string term, read_string(in));
    std::optional<Key> key;
    if constexpr (sizeof(Key) == 1) {
      key = in->u8();
    } else {
      key = in->u16();
    }
    if (!key) return unexpected_end();
    VK_ASSIGN_OR_RETURN(storage::RoaringBitmap bm, read_bitmap(in));
    put_entry(&map[term], *key, std::move(bm));
  }
  std::vector<const std::string*> terms;
  terms.reserve(map.size());
  // The pointers refer to keys inside the map, which must not gain or lose terms until the writer
  // is done.
  for (const auto& [term, list] : map) terms.push_back(&term);
  std::sort(terms.begin(), terms.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // The writer is fed terms in byte order and keys ascending; the sort provides the first,
  // put_entry the second.
  TermEntries::Writer writer(sizeof(Key));
  for (const std::string* term : terms) {
    for (const auto& [key, bm] : map.at(*term)) writer.add(*term, key, bm);
  }
  return writer.finish();
}

// The entries of one kind, in place when they lie together per term.
template <class Key>
Result<TermEntries> read_entries(ByteReader* in, const std::shared_ptr<const void>& owner) {
  VK_ASSIGN_OR_RETURN(const uint32_t count, need(in->u32()));
  // The cursor just after the count. The attempt to read in place may move the reader, and the
  // fallback has to start again from the first entry.
  const ByteReader at = *in;
  VK_ASSIGN_OR_RETURN(std::optional<TermEntries> entries, TermEntries::read(in, count, sizeof(Key), owner));
  if (entries) return std::move(*entries);
  *in = at;
  return read_scattered<Key>(in, count);
}

}  // namespace

Result<SearchIndex> SearchIndex::read_binary(ByteReader* in) {
  // The record copied (its length is known once it is read): the rest of
  // the bytes, kept as long as the index.
  auto copy = std::make_shared<const std::string>(*ByteReader(*in).bytes(in->remaining()));
  ByteReader own(*copy);
  VK_ASSIGN_OR_RETURN(SearchIndex ix, read_binary(&own, copy));
  // The caller's cursor moves only once the whole record has been read; on an error it stays where
  // it was.
  in->skip(own.pos());
  return ix;
}

// `owner` must keep alive the bytes that `in` runs over, because the index holds views into them.
Result<SearchIndex> SearchIndex::read_binary(ByteReader* in, std::shared_ptr<const void> owner) {
  SearchIndex ix;
  VK_ASSIGN_OR_RETURN(const std::string_view magic, need(in->bytes(kMagic.size())));
  if (magic != kMagic) return Error::invalid_data("bad search index magic");
  VK_ASSIGN_OR_RETURN(const uint32_t version, need(in->u32()));
  if (version != kRecordVersion) return Error::invalid_data("search index version mismatch");
  VK_ASSIGN_OR_RETURN(const uint16_t nfields, need(in->u16()));
  // Each name takes at least its two length bytes, so a false count cannot reserve more than the
  // remaining bytes could hold.
  ix.fields_.reserve(std::min<size_t>(nfields, in->remaining() / 2));
  for (uint16_t f = 0; f < nfields; ++f) {
    VK_ASSIGN_OR_RETURN(std::string name, read_string(in));
    ix.fields_.push_back(std::move(name));
  }
  VK_ASSIGN_OR_RETURN(const uint32_t ndocs, need(in->u32()));
  // Dividing what remains avoids an overflowing product, and once it passes the read below cannot
  // come back empty. With 20 bytes left, at most 2 ids fit.
  if (in->remaining() / 8 < ndocs) return unexpected_end();
  ix.doc_ids_.resize(ndocs);
  const std::string_view ids = *in->bytes(size_t{ndocs} * 8);
  for (uint32_t d = 0; d < ndocs; ++d) ix.doc_ids_[d] = load_u64(ids.data() + size_t{d} * 8);
  // The same check for rows of `nfields` values: 26 bytes and 3 fields allow 4 documents, which
  // take 24. Without fields there is nothing to divide by and the table is empty.
  if (nfields > 0 && in->remaining() / 2 / nfields < ndocs) return unexpected_end();
  ix.lengths_ = Bytes{owner, *in->bytes(size_t{ndocs} * nfields * 2)};
  ix.lengths_docs_ = ndocs;
  VK_ASSIGN_OR_RETURN(const uint64_t map_len, need(in->u64()));
  if (map_len > in->remaining()) return unexpected_end();
  ix.term_map_ = Bytes{owner, *in->bytes(map_len)};
  VK_ASSIGN_OR_RETURN(const uint64_t postings_len, need(in->u64()));
  if (postings_len > in->remaining()) return unexpected_end();
  ix.postings_ = Bytes{owner, *in->bytes(postings_len)};
  VK_ASSIGN_OR_RETURN(ix.field_entries_, read_entries<uint8_t>(in, owner));
  VK_ASSIGN_OR_RETURN(ix.position_entries_, read_entries<uint16_t>(in, owner));
  VK_RETURN_IF_ERROR(ix.check_terms());
  ix.doc_index_.reserve(ndocs);
  // If an id occurs twice, the later ordinal wins.
  for (uint32_t d = 0; d < ndocs; ++d) ix.doc_index_.insert_or_assign(ix.doc_ids_[d], d);
  // A record holds no pending changes, so the boundaries between stored and added documents all
  // sit at `ndocs`.
  ix.doc_count_ = ndocs;
  ix.mapped_docs_ = ndocs;
  ix.entries_docs_ = ndocs;
  ix.map_valid_ = true;
  return ix;
}

// A loaded index is used only when its term map passes its checks (the
// checksum included) and every term's postings entry is a well-formed
// bitmap inside `postings`; otherwise the caller rebuilds the index.
Status SearchIndex::check_terms() const {
  VK_ASSIGN_OR_RETURN(const TermMap map, TermMap::open(term_map_.view));
  // The entries lie back to back, one per term in term order: walked in
  // file order, each must hold a well-formed bitmap and the last end the
  // postings; the term map (its checksum holds) has as many terms.
  const std::string_view postings = postings_.view;
  uint64_t entries = 0;
  for (size_t at = 0; at < postings.size(); ++entries) {
    if (interrupt::poll(256)) return interrupt::error();
    // Subtracting from the size keeps the test free of overflow, since `at` is below it here.
    // Entries of 20 and 12 bitmap bytes move `at` from 0 to 24 to 40, and the map must then have 2
    // terms.
    if (postings.size() - at < 4) return Error::invalid_data("search index postings entry out of range");
    const uint32_t len = load_u32(postings.data() + at);
    if (postings.size() - at - 4 < len) return Error::invalid_data("search index postings entry out of range");
    VK_RETURN_IF_ERROR(storage::validate_portable_roaring(postings.substr(at + 4, len)));
    at += 4 + size_t{len};
  }
  if (entries != map.key_count()) return Error::invalid_data("search index postings do not match its terms");
  return {};
}

}  // namespace velkora::search
