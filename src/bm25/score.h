// The Okapi BM25 terms (k1 = 1.2, b = 0.75), shared by every search of the
// index so that each computes a score bit for bit alike.
#ifndef VELKORA_BM25_SCORE_H_
#define VELKORA_BM25_SCORE_H_

#include <cmath>
#include <cstdint>

namespace velkora::bm25 {

inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;

// The inverse document frequency of a term held by `df` of `n` documents;
// never negative.
inline double idf(uint64_t n, uint64_t df) {
  const double nd = static_cast<double>(n);
  const double d = static_cast<double>(df);
  const double v = std::log(((nd - d) + 0.5) / (d + 0.5) + 1.0);
  return v > 0.0 ? v : 0.0;  // also NaN
}

// One term's part of a document's score: `tf` occurrences in a document of
// `dl` tokens. It grows with tf and shrinks with dl.
inline double term_score(double tf, double dl, double idf, double avgdl) {
  return tf * (kK1 + 1.0) * idf / ((dl * kB / avgdl + (1.0 - kB)) * kK1 + tf);
}

}  // namespace velkora::bm25

#endif  // VELKORA_BM25_SCORE_H_
