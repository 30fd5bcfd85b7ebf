#include "text_index/gin.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "text_index/trigram.h"
#include "util/utf8.h"
#include "util/interrupt.h"

namespace velkora::text_index {
namespace {

Error cut_short() { return Error(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"); }

// Appends ids in order, each once, until `limit` are listed.
class IdCollector {
 public:
  explicit IdCollector(std::optional<size_t> limit) : limit_(limit) {}
  bool full() const { return limit_ && out_.size() >= *limit_; }
  void add(uint64_t id) {
    if (seen_.insert(id).second) out_.push_back(id);
  }
  std::vector<uint64_t> take() { return std::move(out_); }

 private:
  std::optional<size_t> limit_;
  absl::flat_hash_set<uint64_t> seen_;
  std::vector<uint64_t> out_;
};

}  // namespace

GINIndex GINIndex::build(std::span<const std::pair<uint64_t, std::string>> docs, std::string field) {
  GINIndex index;
  index.field_ = std::move(field);
  absl::flat_hash_map<uint64_t, uint32_t> ordinal_of;
  // Ordinals per key, gathered first and turned into bitmaps once.
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> lists;
  for (const auto& [id, text] : docs) {
    if (interrupt::poll(64)) break;
    const std::vector<uint32_t> keys = trigram_keys(text);
    if (keys.empty()) continue;
    auto [it, added] = ordinal_of.try_emplace(id, static_cast<uint32_t>(index.ids_.size()));
    if (added) index.ids_.push_back(id);
    const uint32_t ord = it->second;
    for (uint32_t k : keys) {
      std::vector<uint32_t>& list = lists[k];
      if (list.empty() || list.back() != ord) list.push_back(ord);
    }
    ++index.doc_count_;
  }
  index.postings_.reserve(lists.size());
  for (auto& [k, list] : lists) {
    storage::RoaringBitmap bm(list);
    bm.run_optimize();
    index.postings_.emplace(k, std::move(bm));
  }
  return index;
}

void GINIndex::insert_doc(uint64_t id, std::string_view text) {
  const std::vector<uint32_t> keys = trigram_keys(text);
  if (keys.empty()) return;
  const auto ord = static_cast<uint32_t>(ids_.size());
  ids_.push_back(id);
  for (uint32_t k : keys) postings_[k].add(ord);
  ++doc_count_;
}

std::vector<uint64_t> GINIndex::all_ids(std::optional<size_t> limit) const {
  IdCollector out(limit);
  for (uint64_t id : ids_) {
    if (out.full()) break;
    out.add(id);
  }
  return out.take();
}

std::vector<uint64_t> GINIndex::ilike(std::string_view pattern, std::optional<size_t> limit) const {
  const std::vector<std::string> trigrams = dedup_trigrams(extract_pattern_trigrams(pattern));
  if (trigrams.empty()) return all_ids(limit);
  std::vector<uint32_t> keys;
  keys.reserve(trigrams.size());
  for (const std::string& t : trigrams) keys.push_back(trigram_key(t));
  return candidates(keys, limit);
}

std::vector<uint64_t> GINIndex::candidates(std::span<const uint32_t> keys, std::optional<size_t> limit) const {
  if (keys.empty()) return all_ids(limit);
  if (limit && *limit == 0) return {};
  auto first = postings_.find(keys[0]);
  if (first == postings_.end()) return {};
  std::optional<storage::RoaringBitmap> running;
  const storage::RoaringBitmap* set = &first->second;
  for (size_t i = 1; i < keys.size(); ++i) {
    auto it = postings_.find(keys[i]);
    if (it == postings_.end()) return {};
    if (!running) {
      running = *set & it->second;
    } else {
      *running &= it->second;
    }
    set = &*running;
    if (set->empty()) return {};
  }
  IdCollector out(limit);
  for (storage::RoaringBitmap::Iter it(*set); it.valid() && !out.full(); it.next()) {
    if (it.value() < ids_.size()) out.add(ids_[it.value()]);
  }
  return out.take();
}

Status GINIndex::write_binary(std::string* out, uint32_t version) const {
  if (field_.size() > UINT16_MAX) {
    return Error(ErrorKind::kInvalidInput, "GIN field name is longer than 65535 bytes");
  }
  put_u16(out, static_cast<uint16_t>(field_.size()));
  out->append(field_);
  put_u32(out, version);
  put_u64(out, ids_.size());
  for (uint64_t id : ids_) put_u64(out, id);
  put_u32(out, static_cast<uint32_t>(postings_.size()));
  std::string bytes;
  for (const auto& [key, bm] : postings_) {
    bytes.clear();
    bm.serialize_to(&bytes);
    put_u32(out, key);
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    out->append(bytes);
  }
  return {};
}

Result<std::pair<std::string, GINIndex>> GINIndex::read_binary(ByteReader& in, uint32_t expected) {
  auto name_len = in.u16();
  if (!name_len) return cut_short();
  auto name = in.bytes(*name_len);
  if (!name) return cut_short();
  if (!utf8_valid(*name)) return Error(ErrorKind::kInvalidData, "stream did not contain valid UTF-8");
  auto version = in.u32();
  if (!version) return cut_short();
  if (*version != expected) {
    return Error(ErrorKind::kInvalidData,
                 "gin.bin version " + std::to_string(*version) + " != expected " + std::to_string(expected));
  }
  auto count = in.u64();
  if (!count) return cut_short();
  // A count the remaining bytes cannot hold is refused before reserving.
  if (*count > in.remaining() / 8) return cut_short();
  GINIndex index;
  index.field_ = std::string(*name);
  index.ids_.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) index.ids_.push_back(*in.u64());
  auto postings = in.u32();
  if (!postings) return cut_short();
  for (uint32_t i = 0; i < *postings; ++i) {
    auto key = in.u32();
    auto len = key ? in.u32() : std::nullopt;
    auto bytes = len ? in.bytes(*len) : std::nullopt;
    if (!bytes) return cut_short();
    auto bm = storage::RoaringBitmap::deserialize(*bytes);
    if (!bm.ok()) return Error(ErrorKind::kInvalidData, std::move(bm).error().message);
    index.postings_.insert_or_assign(*key, std::move(bm).value());
  }
  index.doc_count_ = index.ids_.size();
  std::string field = index.field_;
  return std::make_pair(std::move(field), std::move(index));
}

}  // namespace velkora::text_index
