#include "search/search_disk.h"

#include <algorithm>
#include <utility>

#include "search/search_index.h"
#include "search/term_map.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/utf8.h"

namespace velkora::search {
namespace {

constexpr std::string_view kMagic = "VLSRCH02";
constexpr uint32_t kRecordVersion = 2;

template <class T>
Result<T> need(std::optional<T> v) {
  if (!v) return unexpected_end();
  return *v;
}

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
  return std::string(bytes);
}

Result<storage::RoaringBitmap> read_bitmap(ByteReader* in) {
  VK_ASSIGN_OR_RETURN(const uint32_t len, need(in->u32()));
  VK_ASSIGN_OR_RETURN(const std::string_view bytes, need(in->bytes(len)));
  return storage::RoaringBitmap::deserialize(bytes);
}

void write_bitmap(std::string* out, const storage::RoaringBitmap& bm) {
  put_u32(out, static_cast<uint32_t>(bm.portable_size()));
  bm.serialize_to(out);
}

// ---- The record ----------------------------------------------------------------

Status SearchIndex::write_binary(std::string* out) const {
  return write_binary([out](std::string_view part) {
    out->append(part);
    return Status();
  });
}

Status SearchIndex::write_binary(PartSink sink) const {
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
      if (stopped || (stopped = interrupt::poll(64))) return;
      if (!builder.insert(term, merged_len).ok()) fatal("velkora: search index terms out of order");
      if (added == nullptr) {
        merged_len += entry.size();
        return;
      }
      entry_bytes.clear();
      append_merged(entry, added, &entry_bytes);
      merged_len += entry_bytes.size();
    });
    if (stopped) return interrupt::error();
    if (!walked) return Error::invalid_input("search index has changes not folded into its term map");
    merged_map = builder.finish();
  }
  PartBuffer part(sink);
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
  for (const std::vector<uint16_t>& lengths : field_lengths_) {
    for (size_t f = 0; f < fields_.size(); ++f) put_u16(out, f < lengths.size() ? lengths[f] : 0);
    VK_RETURN_IF_ERROR(part.spill());
  }
  if (!merged) {
    put_u64(out, term_map_.size());
    VK_RETURN_IF_ERROR(part.pass(term_map_));
    put_u64(out, postings_.size());
    VK_RETURN_IF_ERROR(part.pass(postings_));
  } else {
    put_u64(out, merged_map.size());
    VK_RETURN_IF_ERROR(part.pass(merged_map));
    std::exchange(merged_map, {});
    put_u64(out, merged_len);
    uint64_t written = 0;
    Status failed;
    walk_merged([&](std::string_view, std::string_view entry, const RoaringBitmap* added) {
      if (!failed.ok()) return;
      if (interrupt::poll(64)) {
        failed = interrupt::error();
        return;
      }
      const size_t had = out->size();
      append_merged(entry, added, out);
      written += out->size() - had;
      failed = part.spill();
    });
    VK_RETURN_IF_ERROR(failed);
    if (written != merged_len) return Error::invalid_data("search index postings changed while they were written");
  }
  // Terms in byte order: the same index gives the same bytes in every
  // process.
  auto sorted_terms = [](const auto& map) {
    std::vector<const std::string*> terms;
    terms.reserve(map.size());
    for (const auto& [term, list] : map) terms.push_back(&term);
    std::sort(terms.begin(), terms.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    return terms;
  };
  size_t count = 0;
  for (const auto& [term, list] : field_bitmaps_) count += list.size();
  put_u32(out, static_cast<uint32_t>(count));
  for (const std::string* t : sorted_terms(field_bitmaps_)) {
    if (interrupt::poll(64)) return interrupt::error();
    const std::string& term = *t;
    for (const auto& [field, bm] : field_bitmaps_.at(term)) {
      put_u16(out, static_cast<uint16_t>(term.size()));
      out->append(term);
      out->push_back(static_cast<char>(field));
      write_bitmap(out, bm);
      VK_RETURN_IF_ERROR(part.spill());
    }
  }
  count = 0;
  for (const auto& [term, list] : position_bitmaps_) count += list.size();
  put_u32(out, static_cast<uint32_t>(count));
  for (const std::string* t : sorted_terms(position_bitmaps_)) {
    if (interrupt::poll(64)) return interrupt::error();
    const std::string& term = *t;
    for (const auto& [bucket, bm] : position_bitmaps_.at(term)) {
      put_u16(out, static_cast<uint16_t>(term.size()));
      out->append(term);
      put_u16(out, bucket);
      write_bitmap(out, bm);
      VK_RETURN_IF_ERROR(part.spill());
    }
  }
  return part.flush();
}

namespace {

// Inserts or replaces the entry of `key` in a list kept ascending by key.
template <class Key>
void put_entry(std::vector<std::pair<Key, storage::RoaringBitmap>>* list, Key key, storage::RoaringBitmap bm) {
  auto it = std::lower_bound(list->begin(), list->end(), key, [](const auto& e, Key k) { return e.first < k; });
  if (it != list->end() && it->first == key) {
    it->second = std::move(bm);
  } else {
    list->emplace(it, key, std::move(bm));
  }
}

}  // namespace

Result<SearchIndex> SearchIndex::read_binary(ByteReader* in) {
  SearchIndex ix;
  // Stopped, the bitmaps read so far (millions of small blocks) are freed
  // away from the call.
  const interrupt::ReleaseIfStopped release_ix(ix);
  VK_ASSIGN_OR_RETURN(const std::string_view magic, need(in->bytes(kMagic.size())));
  if (magic != kMagic) return Error::invalid_data("bad search index magic");
  VK_ASSIGN_OR_RETURN(const uint32_t version, need(in->u32()));
  if (version != kRecordVersion) return Error::invalid_data("search index version mismatch");
  VK_ASSIGN_OR_RETURN(const uint16_t nfields, need(in->u16()));
  ix.fields_.reserve(std::min<size_t>(nfields, in->remaining() / 2));
  for (uint16_t f = 0; f < nfields; ++f) {
    VK_ASSIGN_OR_RETURN(std::string name, read_string(in));
    ix.fields_.push_back(std::move(name));
  }
  VK_ASSIGN_OR_RETURN(const uint32_t ndocs, need(in->u32()));
  if (in->remaining() / 8 < ndocs) return unexpected_end();
  ix.doc_ids_.reserve(ndocs);
  ix.doc_index_.reserve(ndocs);
  for (uint32_t d = 0; d < ndocs; ++d) {
    const uint64_t id = *in->u64();
    ix.doc_ids_.push_back(id);
    ix.doc_index_[id] = d;
  }
  if (nfields > 0 && in->remaining() / 2 / nfields < ndocs) return unexpected_end();
  ix.field_lengths_.reserve(ndocs);
  for (uint32_t d = 0; d < ndocs; ++d) {
    std::vector<uint16_t> lengths(nfields);
    for (uint16_t f = 0; f < nfields; ++f) lengths[f] = *in->u16();
    ix.field_lengths_.push_back(std::move(lengths));
  }
  VK_ASSIGN_OR_RETURN(const uint64_t map_len, need(in->u64()));
  if (map_len > in->remaining()) return unexpected_end();
  ix.term_map_ = std::string(*in->bytes(map_len));
  VK_ASSIGN_OR_RETURN(const uint64_t postings_len, need(in->u64()));
  if (postings_len > in->remaining()) return unexpected_end();
  ix.postings_ = std::string(*in->bytes(postings_len));
  VK_ASSIGN_OR_RETURN(const uint32_t nfield_bitmaps, need(in->u32()));
  for (uint32_t k = 0; k < nfield_bitmaps; ++k) {
    if (interrupt::poll(64)) return interrupt::error();
    VK_ASSIGN_OR_RETURN(std::string term, read_string(in));
    VK_ASSIGN_OR_RETURN(const uint8_t field, need(in->u8()));
    VK_ASSIGN_OR_RETURN(storage::RoaringBitmap bm, read_bitmap(in));
    put_entry(&ix.field_bitmaps_[term], field, std::move(bm));
  }
  VK_ASSIGN_OR_RETURN(const uint32_t npos_bitmaps, need(in->u32()));
  for (uint32_t k = 0; k < npos_bitmaps; ++k) {
    if (interrupt::poll(64)) return interrupt::error();
    VK_ASSIGN_OR_RETURN(std::string term, read_string(in));
    VK_ASSIGN_OR_RETURN(const uint16_t bucket, need(in->u16()));
    VK_ASSIGN_OR_RETURN(storage::RoaringBitmap bm, read_bitmap(in));
    put_entry(&ix.position_bitmaps_[term], bucket, std::move(bm));
  }
  ix.doc_count_ = ndocs;
  ix.mapped_docs_ = ndocs;
  VK_RETURN_IF_ERROR(ix.check_terms());
  ix.map_valid_ = true;
  return ix;
}

// A loaded index is used only when its term map passes its checks (the
// checksum included) and every term's postings entry is a well-formed
// bitmap inside `postings`; otherwise the caller rebuilds the index.
Status SearchIndex::check_terms() const {
  VK_ASSIGN_OR_RETURN(const TermMap map, TermMap::open(term_map_));
  Status bad;
  const bool walked = map.for_each([&](std::string_view, uint64_t offset) {
    if (!bad.ok()) return;
    if (interrupt::poll(64)) {
      bad = interrupt::error();
      return;
    }
    std::string_view entry(postings_);
    if (offset > entry.size() || entry.size() - offset < 4) {
      bad = Error::invalid_data("search index postings entry out of range");
      return;
    }
    const uint32_t len = load_u32(entry.data() + offset);
    entry.remove_prefix(offset + 4);
    if (entry.size() < len) {
      bad = Error::invalid_data("search index postings entry out of range");
      return;
    }
    bad = storage::validate_portable_roaring(entry.substr(0, len));
  });
  if (!walked) return Error::invalid_data("damaged term map");
  return bad;
}

}  // namespace velkora::search
