// The condition arm of the step executor: every field condition filters the
// candidates in place with the meaning of CondEval, reading only the
// members the condition names.
#include <algorithm>
#include <span>

#include "query/compare.h"
#include "query/executor_arms.h"
#include "query/member_reader.h"
#include "util/interrupt.h"

namespace velkora::query {

namespace {

// Rows are read in runs of this many to begin with, doubling after each
// run, so that a small limit reads little and a large one few runs.
constexpr size_t kFirstRun = 1024;

}  // namespace

void filter_by_condition(const core::CoreDB& db, const Step& step, std::vector<uint64_t>* cands,
                         std::optional<uint64_t> limit) {
  if (cands->empty()) return;
  const CondEval cond(step);
  MemberNeeds needs;
  needs.add_condition(step);
  const size_t n = cands->size();
  const size_t want = limit && *limit < n ? static_cast<size_t>(*limit) : n;
  size_t kept = 0;
  size_t begin = 0;
  size_t run = limit ? std::max<size_t>(kFirstRun, want) : n;
  while (begin < n && kept < want && !interrupt::stopped()) {
    const size_t len = std::min(run, n - begin);
    // Kept ids go to positions at or before the one read, as the reader allows.
    MemberReader rows(db, std::span<const uint64_t>(cands->data() + begin, len), needs);
    for (size_t i = 0; i < len && kept < want; ++i) {
      if (interrupt::poll(interrupt::kDoc)) break;
      const uint64_t id = (*cands)[begin + i];
      if (cond.eval_lazy([&rows, i] { return rows.row(i); })) (*cands)[kept++] = id;
    }
    begin += len;
    run *= 2;
  }
  cands->resize(kept);
}

}  // namespace velkora::query
