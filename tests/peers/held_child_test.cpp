// The held child: runs its body only once released, and a child never released ends on its own, even while
// children forked after it hold copies of its pipe.
#include "peers/crash_child.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenvia::test_peers {
namespace {

TEST(HeldChild, RunsItsBodyOnlyOnceReleased) {
  Signal ran;
  HeldChild child([&] {
    ran.notify();
    return 7;
  });
  child.release();
  EXPECT_TRUE(ran.wait());
  EXPECT_EQ(child.wait(), 7);
  EXPECT_EQ(child.wait(), -1);  // waited for once
}

TEST(HeldChild, ChildrenNeverReleasedEndWithoutRunningWhateverTheOrder) {
  std::vector<HeldChild> children;
  for (int i = 0; i < 3; ++i) children.emplace_back([] { return 0; });
  children[2].release();
  // The first is told to end while the later ones, one of them still held, keep copies of its pipe.
  EXPECT_EQ(children[0].wait(), 91);
  EXPECT_EQ(children[2].wait(), 0);
  // children[1] is ended by its destructor.
}

}  // namespace
}  // namespace brenvia::test_peers
