/*
 * Keeps a full-text index that grows by appending and answers queries from it. put() tokenizes a
 * text, gives each new token a term id and appends one posting per distinct term; remove() lowers
 * the counts and marks the document dead, so scoring must skip dead numbers. compact() later
 * rewrites the tables under new numbers, which is why document numbers and term ids must not be
 * held across a removal outside a recording. A search adds up scores in a shared buffer that must
 * be all zero again when it returns.
 */
#include "bm25/index.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bm25/postings.h"
#include "bm25/score.h"
#include "bm25/tokenizer.h"
#include "util/coding.h"

namespace velkora::bm25 {
namespace {

// Removed documents are purged once they outnumber the live ones (and are
// more than a handful), so dead postings cost at most the live ones' size.
constexpr uint64_t kMinDeadToCompact = 1024;

// Best first; equal scores by ascending node id.
bool better(const Bm25Hit& a, const Bm25Hit& b) { return a.score > b.score || (a.score == b.score && a.id < b.id); }

// Calls `fn(term id)` for each id of one document's encoded term list.
template <typename Fn>
void for_each_term_id(std::string_view bytes, Fn&& fn) {
  // Ids are stored as gaps: 2, 3, 4 read back as 2, 5, 9. A damaged varint ends the walk quietly.
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  uint64_t id = 0;
  while (p < end) {
    uint64_t delta;
    p = get_varint_ptr(p, end, &delta);
    if (p == nullptr) return;
    id += delta;
    fn(static_cast<uint32_t>(id));
  }
}

}  // namespace

Bm25Index::Bm25Index(std::string field) : field_(std::move(field)) {}

Bm25Index Bm25Index::build(std::string field, std::span<const Bm25Doc> docs) {
  Bm25Index index(std::move(field));
  index.doc_ids_.reserve(docs.size());
  index.doc_lengths_.reserve(docs.size());
  index.doc_terms_end_.reserve(docs.size());
  index.doc_index_.reserve(docs.size());
  for (const Bm25Doc& d : docs) index.put(d.id, d.text);
  return index;
}

uint32_t Bm25Index::intern(std::string_view token) {
  // A term's id is its position in terms_, so the map entry and the slot must be added together.
  auto [it, inserted] = term_ids_.try_emplace(absl::string_view(token.data(), token.size()), static_cast<uint32_t>(terms_.size()));
  if (inserted) {
    terms_.emplace_back();
    if (recording_) recording_->added_terms.emplace_back(token);
  }
  return it->second;
}

void Bm25Index::put(uint64_t id, std::string_view text) {
  // Must come first: it may run compact(), which renumbers documents and terms, so ids taken
  // before it would be stale.
  remove(id);
  std::vector<uint32_t> ids;
  for_each_token(text, [&](std::string_view token) { ids.push_back(intern(token)); });
  std::sort(ids.begin(), ids.end());

  const auto doc = static_cast<uint32_t>(doc_ids_.size());
  uint32_t prev_term = 0;
  // With sorted ids 2, 5, 5, 9 the loop appends postings with frequencies 1, 2, 1 and writes the
  // gaps 2, 3, 4 to doc_terms_; the length recorded below is 4, repeats included.
  for (size_t i = 0; i < ids.size();) {
    size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    Term& t = terms_[ids[i]];
    // The first posting since recording began on an older term's list.
    if (recording_ && ids[i] < recording_->terms && (t.list.empty() || t.last_doc < recording_->docs)) {
      // The append below moves last_doc to recording_->docs or beyond, so a list is saved once per
      // recording, before its first change.
      recording_->lists.push_back({ids[i], t.last_doc, t.list.size()});
    }
    const uint32_t tf = static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX));
    append_posting(&t.list, t.last_doc, Posting{doc, tf});
    t.last_doc = doc;
    ++t.df;
    put_varint(&doc_terms_, ids[i] - prev_term);
    prev_term = ids[i];
    i = j;
  }
  const auto length = static_cast<uint32_t>(std::min<size_t>(ids.size(), UINT32_MAX));
  doc_ids_.push_back(id);
  doc_lengths_.push_back(length);
  live_.push_back(true);
  doc_terms_end_.push_back(doc_terms_.size());
  doc_index_.emplace(id, doc);
  ++doc_count_;
  total_tokens_ += length;
}

bool Bm25Index::remove(uint64_t id) {
  auto it = doc_index_.find(id);
  if (it == doc_index_.end()) return false;
  const uint32_t doc = it->second;
  doc_index_.erase(it);
  const uint64_t begin = doc == 0 ? 0 : doc_terms_end_[doc - 1];
  // The document's own term list tells which frequencies to lower, so neither its text nor the
  // posting lists are read.
  for_each_term_id(std::string_view(doc_terms_).substr(begin, doc_terms_end_[doc] - begin),
                   [this](uint32_t term) { --terms_[term].df; });
  total_tokens_ -= std::min<uint64_t>(total_tokens_, doc_lengths_[doc]);
  --doc_count_;
  live_[doc] = false;
  ++dead_;
  if (recording_) {
    // A document added during the recording needs no entry, as undo cuts it off with the tail.
    if (doc < recording_->docs) recording_->removed.push_back(doc);
  } else if (dead_ >= kMinDeadToCompact && dead_ > doc_count_) {
    // Starting from 2000 live documents, the 1001st removal tips the balance but stays under the
    // minimum; the 1024th, leaving 976, gets here. It is put off while recording, since a rewrite
    // would void the saved numbers and byte sizes.
    compact();
  }
  return true;
}

void Bm25Index::record_changes() {
  if (recording_) return;
  Recording& r = recording_.emplace();
  r.docs = doc_ids_.size();
  r.doc_terms = doc_terms_.size();
  r.terms = static_cast<uint32_t>(terms_.size());
  r.doc_count = doc_count_;
  r.total_tokens = total_tokens_;
  r.dead = dead_;
}

void Bm25Index::forget_changes() {
  if (!recording_) return;
  recording_.reset();
  // Carries out the rewrite that remove() held back during the recording.
  if (dead_ >= kMinDeadToCompact && dead_ > doc_count_) compact();
}

void Bm25Index::undo_changes() {
  if (!recording_) return;
  Recording r = std::move(*recording_);
  recording_.reset();
  auto terms_of = [this](size_t doc, auto&& fn) {
    const uint64_t begin = doc == 0 ? 0 : doc_terms_end_[doc - 1];
    for_each_term_id(std::string_view(doc_terms_).substr(begin, doc_terms_end_[doc] - begin), fn);
  };
  // Documents added since and still live leave the frequencies and the
  // map; those removed since come back (in that order: a node may have
  // both).
  for (size_t d = r.docs; d < doc_ids_.size(); ++d) {
    // Its terms were taken off the frequencies when it was removed.
    if (!live_[d]) continue;
    terms_of(d, [this](uint32_t t) { --terms_[t].df; });
    doc_index_.erase(doc_ids_[d]);
  }
  for (uint32_t d : r.removed) {
    terms_of(d, [this](uint32_t t) { ++terms_[t].df; });
    live_[d] = true;
    // A node replaced while recording, say number 3 by number 10, lost its entry for 10 above and
    // points to 3 again.
    doc_index_[doc_ids_[d]] = d;
  }
  // Truncation waits until here because the first loop reads the term lists and frequencies that
  // are now cut off.
  doc_ids_.resize(r.docs);
  doc_lengths_.resize(r.docs);
  live_.resize(r.docs);
  doc_terms_end_.resize(r.docs);
  doc_terms_.resize(r.doc_terms);
  for (const Recording::List& l : r.lists) {
    terms_[l.term].list.resize(l.bytes);
    terms_[l.term].last_doc = l.last_doc;
  }
  for (const std::string& t : r.added_terms) term_ids_.erase(absl::string_view(t));
  terms_.resize(r.terms);
  doc_count_ = r.doc_count;
  total_tokens_ = r.total_tokens;
  dead_ = r.dead;
  // Summaries may cover postings that were just cut off.
  bounds_.clear();
}

void Bm25Index::compact() {
  bounds_.clear();
  // New numbers: live documents keep their order.
  std::vector<uint32_t> renumber(doc_ids_.size(), UINT32_MAX);
  // With live flags 1, 0, 1, 1 the new numbers are 0, none, 1, 2.
  uint32_t next_doc = 0;
  for (size_t d = 0; d < doc_ids_.size(); ++d) {
    if (live_[d]) renumber[d] = next_doc++;
  }
  // New term ids: terms still held by a document, in their old order (so
  // each document's ascending term list stays ascending).
  std::vector<uint32_t> new_term(terms_.size(), UINT32_MAX);
  std::vector<Term> terms;
  terms.reserve(terms_.size());
  for (size_t t = 0; t < terms_.size(); ++t) {
    Term& old = terms_[t];
    if (old.df == 0) continue;
    new_term[t] = static_cast<uint32_t>(terms.size());
    Term& fresh = terms.emplace_back();
    PostingCursor cursor(old.list);
    Posting p;
    while (cursor.next(&p)) {
      const uint32_t doc = renumber[p.doc_id];
      if (doc == UINT32_MAX) continue;
      append_posting(&fresh.list, fresh.last_doc, Posting{doc, p.tf});
      fresh.last_doc = doc;
    }
    fresh.df = old.df;
    // Gives the old list's memory back before the next term is rewritten; clear() would keep the
    // capacity.
    std::string().swap(old.list);
  }
  for (auto it = term_ids_.begin(); it != term_ids_.end();) {
    const uint32_t t = new_term[it->second];
    if (t == UINT32_MAX) {
      // flat_hash_map's erase by iterator returns nothing, so the iterator steps on before its
      // entry goes.
      term_ids_.erase(it++);
    } else {
      it->second = t;
      ++it;
    }
  }
  terms_ = std::move(terms);

  std::vector<uint64_t> doc_ids;
  std::vector<uint32_t> doc_lengths;
  std::string doc_terms;
  std::vector<uint64_t> doc_terms_end;
  doc_ids.reserve(doc_count_);
  doc_lengths.reserve(doc_count_);
  doc_terms_end.reserve(doc_count_);
  uint64_t begin = 0;
  for (size_t d = 0; d < doc_ids_.size(); ++d) {
    const uint64_t end = doc_terms_end_[d];
    if (live_[d]) {
      doc_ids.push_back(doc_ids_[d]);
      doc_lengths.push_back(doc_lengths_[d]);
      uint32_t prev = 0;
      // A live document's terms have a nonzero frequency, so new_term is set for each; the gaps
      // are written afresh because dropped terms have closed up the ids.
      for_each_term_id(std::string_view(doc_terms_).substr(begin, end - begin), [&](uint32_t old) {
        const uint32_t t = new_term[old];
        put_varint(&doc_terms, t - prev);
        prev = t;
      });
      doc_terms_end.push_back(doc_terms.size());
      doc_index_[doc_ids_[d]] = renumber[d];
    }
    begin = end;
  }
  doc_ids_ = std::move(doc_ids);
  doc_lengths_ = std::move(doc_lengths);
  doc_terms_ = std::move(doc_terms);
  doc_terms_end_ = std::move(doc_terms_end);
  live_.assign(doc_ids_.size(), true);
  dead_ = 0;
  // All zero between searches, so it can be dropped; the next search sizes it for the new numbers.
  std::vector<double>().swap(scratch_);
}

uint32_t Bm25Index::doc_frequency(std::string_view term) const {
  auto it = term_ids_.find(absl::string_view(term.data(), term.size()));
  return it == term_ids_.end() ? 0 : terms_[it->second].df;
}

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, size_t limit) const {
  if (limit == 0) return {};
  std::vector<Bm25Hit> hits = score_all(query);
  if (limit < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(), better);
    hits.resize(limit);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

std::vector<uint32_t> Bm25Index::query_terms(std::string_view query) const {
  std::vector<uint32_t> ids;
  for_each_token(query, [&](std::string_view token) {
    auto it = term_ids_.find(absl::string_view(token.data(), token.size()));
    // A term whose last document was removed keeps its id until compact(), with frequency 0.
    if (it == term_ids_.end() || terms_[it->second].df == 0) return;
    if (std::find(ids.begin(), ids.end(), it->second) == ids.end()) ids.push_back(it->second);
  });
  return ids;
}

void Bm25Index::accumulate(std::string_view query, std::vector<uint32_t>* touched) const {
  // Also keeps the average length below from dividing by zero.
  if (doc_count_ == 0) return;
  struct QueryTerm {
    const Term* term;
    double idf;
  };
  std::vector<QueryTerm> qterms;
  for (uint32_t id : query_terms(query)) qterms.push_back({&terms_[id], idf(doc_count_, terms_[id].df)});
  if (qterms.empty()) return;

  const double avgdl = static_cast<double>(total_tokens_) / static_cast<double>(doc_count_);
  // Only ever grows here: new slots start at zero, and old ones were zeroed by the previous
  // caller.
  if (scratch_.size() < doc_ids_.size()) scratch_.resize(doc_ids_.size(), 0.0);
  for (const QueryTerm& q : qterms) {
    PostingCursor cursor(q.term->list);
    Posting p;
    while (cursor.next(&p)) {
      const auto doc = static_cast<size_t>(p.doc_id);
      if (!live_[doc]) continue;
      const double tf = p.tf;
      const double dl = doc_lengths_[doc];
      const double s = term_score(tf, dl, q.idf, avgdl);
      // A live posting's idf is positive (its term's df is at most the
      // document count), so a zero accumulator means "not yet scored".
      if (scratch_[doc] == 0.0) touched->push_back(static_cast<uint32_t>(doc));
      scratch_[doc] += s;
    }
  }
}

std::vector<Bm25Hit> Bm25Index::score_all(std::string_view query) const {
  std::vector<uint32_t> touched;
  accumulate(query, &touched);
  std::vector<Bm25Hit> hits;
  hits.reserve(touched.size());
  for (uint32_t doc : touched) {
    hits.push_back({doc_ids_[doc], scratch_[doc]});
    // Restores the all-zero state; a score left here would be added to the next query's and keep
    // the document off its touched list.
    scratch_[doc] = 0.0;
  }
  return hits;
}

}  // namespace velkora::bm25
