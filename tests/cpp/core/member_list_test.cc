#include "core/member_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace velkora::core {
namespace {

// A member list with its members' slots kept as the database keeps them.
struct Tracked {
  MemberList list;
  std::unordered_map<uint64_t, size_t> slots;

  void join(uint64_t id) { slots[id] = list.push_back(id); }
  bool leave(uint64_t id, size_t slot) {
    const bool ok = list.erase(id, slot, [this](uint64_t m, size_t s) { slots[m] = s; });
    slots.erase(id);
    return ok;
  }
  bool leave(uint64_t id) { return leave(id, slots.at(id)); }
};

// Random joins, leaves and re-joins against a plain vector that erases by
// search: order and size agree after every step, through many squeezes.
TEST(MemberList, AgreesWithVectorModel) {
  std::mt19937_64 rng(301);
  Tracked t;
  std::vector<uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t id = rng() % 500;
    const bool listed = std::find(model.begin(), model.end(), id) != model.end();
    if (rng() % 3 == 0 || !listed) {
      if (listed) {  // an overwrite: leave, then join at the end
        std::erase(model, id);
        ASSERT_TRUE(t.leave(id));
      }
      model.push_back(id);
      t.join(id);
    } else {
      std::erase(model, id);
      ASSERT_TRUE(t.leave(id));
    }
    ASSERT_EQ(t.list.size(), model.size());
    if (step % 97 == 0) ASSERT_EQ(t.list.to_vector(), model) << "step " << step;
  }
  EXPECT_TRUE(t.list == model);
  t.list.shrink_to_fit([&t](uint64_t m, size_t s) { t.slots[m] = s; });
  EXPECT_EQ(t.list.to_vector(), model);
  // Slots still right after the last squeeze.
  for (uint64_t id : model) ASSERT_TRUE(t.leave(id));
  EXPECT_TRUE(t.list.empty());
}

TEST(MemberList, WrongSlotIsSearchedFor) {
  Tracked t;
  for (uint64_t id = 0; id < 10; ++id) t.join(id);
  EXPECT_TRUE(t.leave(7, 2));     // slot 2 holds another id
  EXPECT_TRUE(t.leave(3, 1000));  // past the end
  EXPECT_FALSE(t.leave(7, 7));    // gone already
  EXPECT_FALSE(t.leave(99, 0));   // never listed
  EXPECT_EQ(t.list.to_vector(), (std::vector<uint64_t>{0, 1, 2, 4, 5, 6, 8, 9}));
}

TEST(MemberList, OverwriteLoopStaysBounded) {
  Tracked t;
  for (uint64_t id = 0; id < 1000; ++id) t.join(id);
  // Moving the first member to the end over and over: the tombstones are
  // squeezed away, the order stays the joining order.
  for (uint64_t round = 0; round < 100000; ++round) {
    const uint64_t id = round % 1000;
    ASSERT_TRUE(t.leave(id));
    t.join(id);
  }
  std::vector<uint64_t> expect(1000);
  for (uint64_t i = 0; i < 1000; ++i) expect[i] = i;
  EXPECT_EQ(t.list.to_vector(), expect);
  EXPECT_EQ(std::distance(t.list.begin(), t.list.end()), 1000);

  for (uint64_t id = 0; id < 1000; ++id) ASSERT_TRUE(t.leave(id));
  EXPECT_TRUE(t.list.empty());
  EXPECT_EQ(t.list.begin(), t.list.end());
}

}  // namespace
}  // namespace velkora::core
