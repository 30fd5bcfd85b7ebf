// The condition arm of the step executor: every field condition filters the
// candidates in place with the meaning of CondEval, reading only the
// members the condition names.
#include "query/compare.h"
#include "query/executor_arms.h"
#include "query/member_reader.h"

namespace velkora::query {

void filter_by_condition(const core::CoreDB& db, const Step& step, std::vector<uint64_t>* cands) {
  if (cands->empty()) return;
  const CondEval cond(step);
  MemberNeeds needs;
  needs.add_condition(step);
  MemberReader rows(db, *cands, needs);
  size_t kept = 0;
  const size_t n = cands->size();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = (*cands)[i];
    if (cond.eval_lazy([&rows, i] { return rows.row(i); })) (*cands)[kept++] = id;
  }
  cands->resize(kept);
}

}  // namespace velkora::query
