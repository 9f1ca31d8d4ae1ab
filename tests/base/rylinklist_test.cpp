/*
 * Tests a doubly linked list through a subclass that opens its protected splices: short lists of
 * numbered nodes are built, spliced and compared front to back. Reading the values also checks the
 * back links, and a shared count of living nodes shows what a list deleted. The fixture expects
 * that count to be 0 after each test, so a test must delete any link it splices out by hand.
 */
#include "rylinklist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A node that counts how many of its kind are alive, so a test sees exactly
// which nodes a list deleted.
struct Node : RyLink {
  explicit Node(int v) : value(v) { ++alive; }
  ~Node() override { --alive; }
  int value;
  static int alive;
};
int Node::alive = 0;

// Opens the protected list operations to the tests.
class TestList : public RyLinkList {
 public:
  TestList() = default;
  TestList(const TestList& other) : RyLinkList(other) {}
  ~TestList() override = default;
  using RyLinkList::splice_out;
  using RyLinkList::splice_sequence;

  void append(int value) {
    // The node is linked by hand, so a position cached by an earlier splice must not outlive the
    // change.
    position_cache[0] = position_cache[1] = 0;
    Node* node = new Node(value);
    // On an empty list this is null and the node becomes both first and last. Its next is not set
    // here: values() stops at null and counts on RyLink starting it so.
    node->prev = last_link;
    if (last_link != nullptr) {
      last_link->next = node;
    } else {
      first_link = node;
    }
    last_link = node;
  }

  // The index counts from 0 and must be below the list's length, as the walk has no end check.
  RyLink* at(int index) const {
    RyLink* link = first_link;
    while (index-- > 0) link = link->next;
    return link;
  }

  // The values front to back, after checking that the links agree both ways.
  std::vector<int> values() const {
    std::vector<int> out;
    const RyLink* previous = nullptr;
    for (const RyLink* link = first_link; link != nullptr; link = link->next) {
      EXPECT_EQ(link->prev, previous);
      out.push_back(static_cast<const Node*>(link)->value);
      previous = link;
    }
    // On an empty list previous is still null, so last_link must be null too.
    EXPECT_EQ(last_link, previous);
    return out;
  }
};

TestList make_list(const std::vector<int>& values) {
  TestList list;
  for (int v : values) list.append(v);
  return list;
}

class RyLinkListTest : public ::testing::Test {
 protected:
  // Runs once the test's local lists are gone: a leak leaves the count above 0, a double delete
  // below it.
  void TearDown() override { EXPECT_EQ(Node::alive, 0) << "a node leaked or was deleted twice"; }
};

TEST_F(RyLinkListTest, CopyConstructedListIsEmptyAndLeavesTheSource) {
  TestList source = make_list({1, 2});
  TestList copy(source);
  EXPECT_TRUE(copy.values().empty());
  EXPECT_EQ(source.values(), (std::vector<int>{1, 2}));
}

TEST_F(RyLinkListTest, DestructorDeletesEveryLinkStillHeld) {
  {
    TestList list = make_list({1, 2, 3});
    EXPECT_EQ(Node::alive, 3);
  }
  EXPECT_EQ(Node::alive, 0);
}

TEST_F(RyLinkListTest, SpliceOutKeepsTheListRightAtEachPlace) {
  struct Case {
    int index;
    std::vector<int> left;
  };
  // First, middle and last place: taking index 1 out of {1, 2, 3} must join 1 and 3 both ways.
  for (const Case& c : {Case{0, {2, 3}}, Case{1, {1, 3}}, Case{2, {1, 2}}}) {
    SCOPED_TRACE(c.index);
    TestList list = make_list({1, 2, 3});
    RyLink* link = list.at(c.index);
    list.splice_out(link);
    EXPECT_EQ(list.values(), c.left);
    EXPECT_EQ(link->next, nullptr);
    EXPECT_EQ(link->prev, nullptr);
    // The list no longer owns a link it spliced out.
    delete link;
  }
}

TEST_F(RyLinkListTest, SpliceOutOfTheOnlyLinkEmptiesTheList) {
  TestList list = make_list({7});
  RyLink* link = list.at(0);
  list.splice_out(link);
  EXPECT_TRUE(list.values().empty());
  delete link;
}

// position counts from 0 and may equal the target's size, which appends; taken holds the replaced
// values in list order.
struct SpliceCase {
  const char* name;
  std::vector<int> target;
  std::uint64_t position;
  std::uint64_t length;
  std::vector<int> source;
  std::vector<int> expected;
  std::vector<int> taken;
};

class SpliceSequenceTest : public RyLinkListTest,
                           public ::testing::WithParamInterface<SpliceCase> {};

TEST_P(SpliceSequenceTest, ReplacesTheRangeAndHandsOverWhatItTook) {
  const SpliceCase& c = GetParam();
  for (bool with_removed : {false, true}) {
    SCOPED_TRACE(with_removed ? "into a removed list" : "deleting what it takes");
    TestList target = make_list(c.target);
    TestList source = make_list(c.source);
    TestList removed = make_list({100});  // links taken out go after what it holds
    // Counted once all three lists exist, so moving nodes between them changes nothing. InMiddle
    // starts with 4 + 1 + 1 = 6 nodes: 6 stay with a removed list, 4 without.
    const int alive_before = Node::alive;
    target.splice_sequence(c.position, c.length, &source, with_removed ? &removed : nullptr);
    EXPECT_EQ(target.values(), c.expected);
    EXPECT_TRUE(source.values().empty());
    std::vector<int> expected_removed{100};
    if (with_removed) expected_removed.insert(expected_removed.end(), c.taken.begin(), c.taken.end());
    EXPECT_EQ(removed.values(), expected_removed);
    const int deleted = with_removed ? 0 : static_cast<int>(c.taken.size());
    EXPECT_EQ(Node::alive, alive_before - deleted);
  }
}

// Each name becomes part of a test's name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceSequenceTest,
    ::testing::Values(
        SpliceCase{"AtStart", {1, 2, 3}, 0, 1, {8, 9}, {8, 9, 2, 3}, {1}},
        SpliceCase{"InMiddle", {1, 2, 3, 4}, 1, 2, {8}, {1, 8, 4}, {2, 3}},
        SpliceCase{"AtEnd", {1, 2, 3}, 2, 1, {8, 9}, {1, 2, 8, 9}, {3}},
        SpliceCase{"AppendAtEnd", {1, 2}, 2, 0, {8}, {1, 2, 8}, {}},
        SpliceCase{"LengthZeroInserts", {1, 2}, 1, 0, {8, 9}, {1, 8, 9, 2}, {}},
        SpliceCase{"EmptySourceRemoves", {1, 2, 3}, 1, 1, {}, {1, 3}, {2}},
        SpliceCase{"EmptySourceLengthZero", {1, 2}, 1, 0, {}, {1, 2}, {}},
        SpliceCase{"WholeList", {1, 2, 3}, 0, 3, {8}, {8}, {1, 2, 3}},
        SpliceCase{"WholeListByNothing", {1, 2}, 0, 2, {}, {}, {1, 2}},
        SpliceCase{"IntoEmptyList", {}, 0, 0, {8, 9}, {8, 9}, {}}),
    [](const ::testing::TestParamInfo<SpliceCase>& param_info) { return param_info.param.name; });

TEST_F(RyLinkListTest, SpliceSequenceWithNullSourceRemovesOnly) {
  TestList target = make_list({1, 2, 3});
  target.splice_sequence(0, 2, nullptr, nullptr);
  EXPECT_EQ(target.values(), (std::vector<int>{3}));
}

TEST_F(RyLinkListTest, RepeatedSplicesNearTheCachedPositionStayRight) {
  // Consecutive splices walk from the cached position; interleave positions
  // before and after it.
  TestList target = make_list({0, 1, 2, 3, 4, 5});
  // One node replaces one, so the length stays 6 and later positions still fit: position 4 turns
  // into 14, and 1 is never touched.
  for (std::uint64_t position : {4u, 2u, 5u, 0u, 3u}) {
    TestList source = make_list({10 + static_cast<int>(position)});
    target.splice_sequence(position, 1, &source, nullptr);
  }
  EXPECT_EQ(target.values(), (std::vector<int>{10, 1, 12, 13, 14, 15}));
}

}  // namespace
