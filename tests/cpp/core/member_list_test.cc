#include "core/member_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace velkora::core {
namespace {

// Random joins, leaves and re-joins against a plain vector that erases by
// search: order, size and membership agree after every step, through many
// squeezes.
TEST(MemberList, AgreesWithVectorModel) {
  std::mt19937_64 rng(301);
  MemberList list;
  std::vector<uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t id = rng() % 500;
    const bool listed = std::find(model.begin(), model.end(), id) != model.end();
    if (rng() % 3 == 0 || !listed) {
      if (listed) {  // an overwrite: leave, then join at the end
        std::erase(model, id);
        ASSERT_TRUE(list.erase(id));
      }
      model.push_back(id);
      list.push_back(id);
    } else {
      std::erase(model, id);
      ASSERT_TRUE(list.erase(id));
    }
    ASSERT_EQ(list.size(), model.size());
    ASSERT_EQ(list.contains(id), std::find(model.begin(), model.end(), id) != model.end());
    if (step % 97 == 0) ASSERT_EQ(list.to_vector(), model) << "step " << step;
  }
  EXPECT_TRUE(list == model);
  EXPECT_FALSE(list.erase(1000));
  list.shrink_to_fit();
  EXPECT_EQ(list.to_vector(), model);
}

TEST(MemberList, OverwriteLoopStaysBounded) {
  MemberList list;
  for (uint64_t id = 0; id < 1000; ++id) list.push_back(id);
  // Moving the first member to the end over and over: the tombstones are
  // squeezed away, the order stays the joining order.
  for (uint64_t round = 0; round < 100000; ++round) {
    const uint64_t id = round % 1000;
    ASSERT_TRUE(list.erase(id));
    list.push_back(id);
  }
  std::vector<uint64_t> expect(1000);
  for (uint64_t i = 0; i < 1000; ++i) expect[i] = i;
  EXPECT_EQ(list.to_vector(), expect);
  EXPECT_EQ(std::distance(list.begin(), list.end()), 1000);

  for (uint64_t id = 0; id < 1000; ++id) ASSERT_TRUE(list.erase(id));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

}  // namespace
}  // namespace velkora::core
