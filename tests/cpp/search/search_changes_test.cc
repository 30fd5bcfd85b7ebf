// A keyword search index kept current document by document (its change set
// beside the term map, folded now and then) answers and scores as one built
// afresh from the same documents, and undoes what it recorded exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/search_index.h"
#include "util/coding.h"

namespace velkora::search {
namespace {

using Model = std::map<uint64_t, std::vector<std::string>>;  // node id -> field texts

// Words with near neighbours (one and two edits apart), long ones for the
// second typo, and words only later documents bring.
const char* kWords[] = {"pizza",    "pizzas",   "pasta",     "apple",      "apply",      "ample",
                        "strawberry", "strawbery", "strawberries", "margherita", "oven",  "ovens",
                        "delivery", "delivered", "fresh",    "frash",      "zucchini", "zuchini"};

std::string random_text(std::mt19937& rng, size_t vocabulary) {
  std::string out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % vocabulary];
  }
  return out;
}

const std::vector<std::string> kQueries = {"pizza",      "pizzas oven", "strawbery", "strawberies fresh",
                                           "margarita",  "apple pasta", "zuchinni",  "delivery frash ovens",
                                           "ample",      "nothing",     "pizza pizza apple"};

std::vector<uint64_t> node_ids(const SearchIndex& ix, const RoaringBitmap& bm) {
  std::vector<uint64_t> out;
  bm.for_each([&](uint32_t o) { out.push_back(ix.doc_ids()[o]); });
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

void expect_as_fresh(const SearchIndex& ix, const Model& model, const std::string& where) {
  std::vector<SearchDoc> docs;
  for (const auto& [id, texts] : model) docs.push_back({texts, id});
  // Built in reverse: ordinals differ, answers must not.
  std::reverse(docs.begin(), docs.end());
  const SearchIndex fresh = SearchIndex::build(ix.fields(), docs);
  ASSERT_EQ(ix.doc_count(), fresh.doc_count()) << where;
  for (const std::string& q : kQueries) {
    EXPECT_EQ(node_ids(ix, ix.search(q)), node_ids(fresh, fresh.search(q))) << where << " " << q;
    for (const auto& [id, texts] : model) {
      const double got = ix.score(q, ix.doc_index().at(id));
      const double want = fresh.score(q, fresh.doc_index().at(id));
      EXPECT_EQ(bits(got), bits(want)) << where << " " << q << " node " << id << ": " << got << " vs " << want;
    }
  }
  for (const char* term : kWords) {
    auto a = ix.get_bitmap(term);
    auto b = fresh.get_bitmap(term);
    ASSERT_EQ(a.has_value(), b.has_value()) << where << " " << term;
    if (a) EXPECT_EQ(node_ids(ix, *a), node_ids(fresh, *b)) << where << " " << term;
    for (uint32_t d : {1u, 2u}) {
      auto [abm, aterms] = ix.search_fuzzy_with_terms(term, d);
      auto [bbm, bterms] = fresh.search_fuzzy_with_terms(term, d);
      EXPECT_EQ(aterms, bterms) << where << " " << term << " " << d;
      EXPECT_EQ(node_ids(ix, abm), node_ids(fresh, bbm)) << where << " " << term << " " << d;
    }
  }
}

// One random write to index and model: a new or replaced document, or a
// removal. The vocabulary widens over time, so new terms come in.
void random_write(std::mt19937& rng, SearchIndex& ix, Model& model, size_t vocabulary) {
  const uint64_t id = 1 + rng() % 24;
  if (rng() % 4 == 0) {
    EXPECT_EQ(ix.remove_doc(id), model.erase(id) == 1);
    return;
  }
  std::vector<std::string> texts = {random_text(rng, vocabulary), random_text(rng, vocabulary)};
  ix.put_doc(id, texts);
  model[id] = std::move(texts);
}

TEST(SearchChanges, RandomWritesAnswerAndScoreAsAFreshBuild) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    Model model;
    std::vector<SearchDoc> docs;
    for (uint64_t id = 1; id <= 10; ++id) {
      model[id] = {random_text(rng, 8), random_text(rng, 8)};
      docs.push_back({model[id], id});
    }
    SearchIndex ix = SearchIndex::build({"title", "body"}, docs);
    for (int step = 0; step < 80; ++step) {
      random_write(rng, ix, model, 8 + step / 8);
      if (rng() % 10 == 0) ix.fold_added();
      if (step % 8 == 7) expect_as_fresh(ix, model, "seed " + std::to_string(seed) + " step " + std::to_string(step));
    }
    ix.fold_added();
    EXPECT_EQ(ix.added_docs(), 0u);
    expect_as_fresh(ix, model, "seed " + std::to_string(seed) + " folded");
  }
}

TEST(SearchChanges, UndoTakesBackWritesAndFolds) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    Model model;
    std::vector<SearchDoc> docs;
    for (uint64_t id = 1; id <= 10; ++id) {
      model[id] = {random_text(rng, 10), random_text(rng, 10)};
      docs.push_back({model[id], id});
    }
    SearchIndex ix = SearchIndex::build({"title", "body"}, docs);
    for (int i = 0; i < 6; ++i) random_write(rng, ix, model, 12);  // changes before recording
    const Model at_start = model;
    const size_t added = ix.added_docs();
    const size_t removed = ix.removed_docs();
    ix.record_changes();
    for (int step = 0; step < 30; ++step) {
      random_write(rng, ix, model, 18);
      if (step % 9 == 4) ix.fold_added();
    }
    ix.undo_changes();
    EXPECT_FALSE(ix.recording());
    EXPECT_EQ(ix.added_docs(), added) << seed;
    EXPECT_EQ(ix.removed_docs(), removed) << seed;
    expect_as_fresh(ix, at_start, "seed " + std::to_string(seed) + " undone");
    // Writing goes on from there.
    model = at_start;
    for (int step = 0; step < 10; ++step) random_write(rng, ix, model, 18);
    expect_as_fresh(ix, model, "seed " + std::to_string(seed) + " after undo");
  }
}

TEST(SearchChanges, AddedDocumentsAreWrittenAsAFoldWouldWriteThem) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    Model model;
    std::vector<SearchDoc> docs;
    for (uint64_t id = 1; id <= 10; ++id) {
      model[id] = {random_text(rng, 8), random_text(rng, 8)};
      docs.push_back({model[id], id});
    }
    SearchIndex ix = SearchIndex::build({"title", "body"}, docs);
    // New documents only (some without a term), folded now and then.
    for (uint64_t id = 11; id <= 60; ++id) {
      model[id] = {random_text(rng, 8 + id / 6), id % 9 == 0 ? "" : random_text(rng, 18)};
      ix.put_doc(id, model[id]);
      if (rng() % 16 == 0) ix.fold_added();
    }
    const std::string where = "seed " + std::to_string(seed);
    ASSERT_TRUE(ix.writable()) << where;
    std::string merged;
    ASSERT_TRUE(ix.write_binary(&merged).ok()) << where;
    SearchIndex folded = ix;
    folded.fold_added();
    std::string want;
    ASSERT_TRUE(folded.write_binary(&want).ok()) << where;
    EXPECT_EQ(merged, want) << where;
    ByteReader in(merged);
    auto loaded = SearchIndex::read_binary(&in);
    ASSERT_TRUE(loaded.ok()) << where;
    EXPECT_EQ(loaded->pending_changes(), 0u) << where;
    expect_as_fresh(*loaded, model, where + " loaded");
    // A removed document is not written: a build over the rest is due.
    ASSERT_TRUE(ix.remove_doc(11));
    EXPECT_FALSE(ix.writable()) << where;
    EXPECT_FALSE(ix.write_binary(&merged).ok()) << where;
  }
}

TEST(SearchChanges, FoldAndRebuildThresholds) {
  std::vector<SearchDoc> docs;
  for (uint64_t id = 0; id < 2000; ++id) docs.push_back({{"pizza number " + std::to_string(id)}, id});
  SearchIndex ix = SearchIndex::build({"title"}, docs);
  // Added documents fold past 3% of the documents: 62 of 2,062.
  uint64_t id = 2000;
  while (!ix.wants_fold()) ix.put_doc(id++, std::vector<std::string>{"pasta " + std::to_string(id)});
  EXPECT_EQ(id, 2062u);
  ix.fold_added();
  EXPECT_EQ(ix.added_docs(), 0u);
  EXPECT_EQ(ix.search("pasta").cardinality(), 62u);
  // Removed documents wait for a build over the rest past a quarter of
  // them: 413 removed of 2,062 leave 1,649.
  uint64_t gone = 0;
  while (!ix.wants_rebuild()) ASSERT_TRUE(ix.remove_doc(gone++));
  EXPECT_EQ(gone, 413u);
  EXPECT_EQ(ix.search("pizza").cardinality(), 2000u - 413u);
  // Not written while changes are pending.
  std::string out;
  EXPECT_FALSE(ix.write_binary(&out).ok());
}

}  // namespace
}  // namespace velkora::search
