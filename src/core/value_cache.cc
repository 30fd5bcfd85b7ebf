#include "core/value_cache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/string_view.h"
#include "util/release_later.h"

namespace velkora::core {
namespace {

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void ValueColumn::mark_stale(size_t slot) {
  if (slot == kind.size()) {
    // A member joining at the end: one cell more.
    kind.push_back(CellKind::kStale);
    num.push_back(kNoNumber);
    bits.push_back(0);
    ++stale;
    return;
  }
  if (slot > kind.size()) {
    const size_t old = kind.size();
    if (slot >= kind.capacity()) {
      // Room past a column filled to its list's length, so that the members
      // joining next do not each time copy the whole column.
      const size_t room = slot + 1 + slot / 8;
      kind.reserve(room);
      num.reserve(room);
      bits.reserve(room);
    }
    kind.resize(slot + 1, CellKind::kStale);
    num.resize(slot + 1, kNoNumber);
    bits.resize(slot + 1, 0);
    stale += slot + 1 - old;
    return;
  }
  if (kind[slot] != CellKind::kStale) {
    kind[slot] = CellKind::kStale;
    num[slot] = kNoNumber;
    ++stale;
  }
}

void ValueColumn::mark_dead(size_t slot) {
  if (slot >= kind.size()) return;
  if (kind[slot] == CellKind::kStale) --stale;
  kind[slot] = CellKind::kDead;
  num[slot] = kNoNumber;
}

void ValueColumn::truncate(size_t slots) {
  if (slots >= kind.size()) return;
  stale -= static_cast<size_t>(std::count(kind.begin() + static_cast<std::ptrdiff_t>(slots), kind.end(),
                                          CellKind::kStale));
  kind.resize(slots);
  num.resize(slots);
  bits.resize(slots);
}

uint32_t ValueColumn::code_of(std::string_view s) {
  // A run of one string (a state most members share) skips the hashing.
  if (last_code_ < dict_.size() && *dict_[last_code_] == s) return last_code_;
  if (auto found = codes_.find(absl::string_view(s.data(), s.size())); found != codes_.end()) {
    last_code_ = found->second;
    return found->second;
  }
  auto [it, added] = codes_.try_emplace(std::string(s), static_cast<uint32_t>(dict_.size()));
  dict_.push_back(&it->first);
  dict_bytes_ += s.size() + 64;
  last_code_ = it->second;
  return it->second;
}

std::optional<uint32_t> ValueColumn::find_code(std::string_view s) const {
  auto it = codes_.find(absl::string_view(s.data(), s.size()));
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

// The cells held: a column's spare room is not touched until cells fill it.
size_t ValueColumn::bytes() const {
  return kind.size() * (1 + sizeof(double) + sizeof(uint64_t)) + dict_bytes_;
}

std::shared_ptr<ValueColumn> ValueCache::column_locked(uint64_t coll, std::string_view field) {
  if (budget_ == 0) return nullptr;
  std::vector<Entry>& entries = by_coll_[coll];
  for (Entry& e : entries) {
    if (e.field == field) {
      e.used = ++tick_;
      return e.col;
    }
  }
  if (entries.size() >= kMaxColumns) {
    entries.erase(std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; }));
  }
  entries.push_back(Entry{std::string(field), std::make_shared<ValueColumn>(), ++tick_});
  return entries.back().col;
}

std::shared_ptr<ValueColumn> ValueCache::find_locked(uint64_t coll, std::string_view field) const {
  auto it = by_coll_.find(coll);
  if (it == by_coll_.end()) return nullptr;
  for (const Entry& e : it->second) {
    if (e.field == field) return e.col;
  }
  return nullptr;
}

std::vector<ValueCache::Entry>* ValueCache::entries_locked(uint64_t coll) {
  auto it = by_coll_.find(coll);
  return it == by_coll_.end() ? nullptr : &it->second;
}

const std::vector<ValueCache::Entry>* ValueCache::entries_locked(uint64_t coll) const {
  auto it = by_coll_.find(coll);
  return it == by_coll_.end() ? nullptr : &it->second;
}

void ValueCache::refuse_locked(uint64_t coll, std::string_view field) {
  if (auto it = by_coll_.find(coll); it != by_coll_.end()) {
    std::erase_if(it->second, [field](const Entry& e) { return e.field == field; });
    if (it->second.empty()) by_coll_.erase(it);
  }
  refused_[coll].emplace_back(field);
}

const std::vector<std::string>* ValueCache::refused_locked(uint64_t coll) const {
  auto it = refused_.find(coll);
  return it == refused_.end() ? nullptr : &it->second;
}

uint64_t ValueCache::held_bytes() const {
  uint64_t total = 0;
  for (const auto& [coll, entries] : by_coll_) {
    for (const Entry& e : entries) total += e.col->bytes();
  }
  return total;
}

bool ValueCache::over_budget_locked() const { return held_bytes() > budget_; }

void ValueCache::trim_locked(const ValueColumn* keep, std::span<const std::shared_ptr<ValueColumn>> in_use) {
  auto kept = [&](const ValueColumn* c) {
    if (c == keep) return true;
    for (const auto& u : in_use) {
      if (u.get() == c) return true;
    }
    return false;
  };
  while (over_budget_locked()) {
    Entry* oldest = nullptr;
    uint64_t oldest_coll = 0;
    for (auto& [coll, entries] : by_coll_) {
      for (Entry& e : entries) {
        if (!kept(e.col.get()) && (oldest == nullptr || e.used < oldest->used)) {
          oldest = &e;
          oldest_coll = coll;
        }
      }
    }
    if (oldest == nullptr) return;
    std::vector<Entry>& entries = by_coll_[oldest_coll];
    entries.erase(entries.begin() + (oldest - entries.data()));
    if (entries.empty()) by_coll_.erase(oldest_coll);
  }
}

void ValueCache::joined(uint64_t coll, size_t slot) {
  auto it = by_coll_.find(coll);
  if (it == by_coll_.end()) return;
  for (Entry& e : it->second) {
    // Slots past the new one were trimmed off the member list.
    e.col->truncate(slot + 1);
    e.col->mark_stale(slot);
  }
}

void ValueCache::left(uint64_t coll, size_t slot) {
  auto it = by_coll_.find(coll);
  if (it == by_coll_.end()) return;
  for (Entry& e : it->second) e.col->mark_dead(slot);
}

void ValueCache::changed(uint64_t coll, size_t slot) {
  auto it = by_coll_.find(coll);
  if (it == by_coll_.end()) return;
  for (Entry& e : it->second) e.col->mark_stale(slot);
}

void ValueCache::members_changed(uint64_t coll, std::span<const uint32_t> slots,
                                 std::span<const std::string> fields) {
  auto it = by_coll_.find(coll);
  if (it == by_coll_.end() || slots.empty()) return;
  std::vector<Entry>& entries = it->second;
  // Whether each column's field is among `fields`, found once for all the
  // slots. Many columns and many fields (a long SET list): the fields are
  // looked up among the columns by hash, not each column among the fields
  // (a comparison of names costs a few steps, hashing one some dozens).
  std::vector<uint8_t> named(entries.size(), 0);
  constexpr size_t kScanned = 8;
  if (entries.size() <= kScanned || entries.size() * fields.size() <= 64 * 64) {
    for (size_t i = 0; i < entries.size(); ++i) {
      named[i] = std::find(fields.begin(), fields.end(), entries[i].field) != fields.end();
    }
  } else {
    absl::flat_hash_map<std::string_view, size_t> by_field;
    by_field.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) by_field.emplace(entries[i].field, i);
    for (const std::string& f : fields) {
      if (auto c = by_field.find(f); c != by_field.end()) named[c->second] = 1;
    }
  }
  for (const uint32_t slot : slots) {
    for (size_t i = 0; i < entries.size(); ++i) {
      ValueColumn& col = *entries[i].col;
      const bool scalar = slot < col.size() && col.kind[slot] != CellKind::kArray &&
                          col.kind[slot] != CellKind::kObject && col.kind[slot] != CellKind::kUnread;
      if (named[i] || !scalar) col.mark_stale(slot);
    }
  }
}

void ValueCache::drop_collection(uint64_t coll) { by_coll_.erase(coll); }

void ValueCache::clear() {
  // Columns of millions of cells (a dictionary of as many strings) take
  // longer to free than a stop may: on the release worker, which holds the
  // last reference of each.
  if (!by_coll_.empty()) interrupt::release_later(std::exchange(by_coll_, {}));
  refused_.clear();
  making_stopped_ = false;
}

void ValueCache::set_budget(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  budget_ = bytes;
  if (budget_ == 0) {
    by_coll_.clear();
  } else {
    trim_locked(nullptr);
  }
}

size_t ValueCache::column_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [coll, entries] : by_coll_) n += entries.size();
  return n;
}

}  // namespace velkora::core
