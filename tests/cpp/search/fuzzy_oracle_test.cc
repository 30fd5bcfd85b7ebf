// Fuzzy term expansion over term lists and queries handed in by
// tests/test_search_fuzzy.py, which checks the answers against a brute-force
// edit-distance scan. Skipped when run on its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "search/search_index.h"

namespace velkora::search {
namespace {

// Input: a line with the number of terms, the terms (one a line), then one
// query a line as "<distance> <query>". Output: per query, its matched terms
// joined by tabs.
TEST(FuzzyOracle, ExpansionsOfGivenQueries) {
  const char* in_path = ::getenv("VELKORA_FUZZY_CASES");
  const char* out_path = ::getenv("VELKORA_FUZZY_OUT");
  if (in_path == nullptr || out_path == nullptr) GTEST_SKIP() << "driven by tests/test_search_fuzzy.py";
  std::ifstream in(in_path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const size_t n = std::stoul(line);
  std::vector<SearchDoc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    docs[i] = SearchDoc{{line}, i};
  }
  const SearchIndex ix = SearchIndex::build({"t"}, docs);
  std::ofstream out(out_path);
  while (std::getline(in, line)) {
    const uint32_t d = static_cast<uint32_t>(line[0] - '0');
    auto [bm, terms] = ix.search_fuzzy_with_terms(std::string_view(line).substr(2), d);
    for (size_t k = 0; k < terms.size(); ++k) out << (k ? "\t" : "") << terms[k];
    out << '\n';
  }
  ASSERT_TRUE(out.good());
}

}  // namespace
}  // namespace velkora::search
