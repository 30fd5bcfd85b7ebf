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
// Undoable changes: random joins and leaves made with mark_erased and
// push_back, then undone latest first, give back the list and every slot.
TEST(MemberList, UndoneChangesRestoreOrderAndSlots) {
  std::mt19937_64 rng(77);
  Tracked t;
  for (uint64_t id = 0; id < 200; ++id) t.join(id);
  for (uint64_t id = 0; id < 200; id += 3) t.leave(id);
  const std::vector<uint64_t> before = t.list.to_vector();
  const auto slots_before = t.slots;
  struct Change {
    bool push;
    size_t slot;
  };
  std::vector<Change> undo;
  std::vector<uint64_t> model = before;
  for (int step = 0; step < 300; ++step) {
    if (rng() % 2 == 0 && !model.empty()) {
      const uint64_t id = model[rng() % model.size()];
      auto slot = t.list.mark_erased(id, t.slots.count(id) ? t.slots[id] : 0);
      ASSERT_TRUE(slot);
      undo.push_back({false, *slot});
      std::erase(model, id);
    } else {
      const uint64_t id = 1000 + static_cast<uint64_t>(step);
      t.list.push_back(id);
      undo.push_back({true, 0});
      model.push_back(id);
    }
    ASSERT_EQ(t.list.to_vector(), model);
  }
  for (auto c = undo.rbegin(); c != undo.rend(); ++c) {
    if (c->push) {
      t.list.pop_back();
    } else {
      t.list.revive(c->slot);
    }
  }
  EXPECT_EQ(t.list.to_vector(), before);
  for (const auto& [id, slot] : slots_before) EXPECT_TRUE(t.list.holds_at(slot, id)) << id;
  // Settling squeezes as erase would have, reporting the moved slots.
  for (uint64_t id : before) {
    if (id % 2 == 1) ASSERT_TRUE(t.list.mark_erased(id, slots_before.at(id)));
  }
  t.list.settle([&](uint64_t m, size_t s) { t.slots[m] = s; });
  size_t live = 0;
  for (uint64_t id : before) {
    if (id % 2 == 1) continue;
    EXPECT_TRUE(t.list.holds_at(t.slots.at(id), id)) << id;
    ++live;
  }
  EXPECT_EQ(t.list.size(), live);
}

}  // namespace velkora::core
