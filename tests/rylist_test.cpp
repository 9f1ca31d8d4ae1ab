/*
 * Exercises RyList and RyQueue with plain int pointers as values: order, counts, copying, node
 * hand-over, misuse and running out of memory. Expected contents are written as pointer vectors
 * and compared with what contents() gathers by walking the list, so a wrong link or count fails
 * along with a wrong value. Where a call breaks a precondition, a RecordingHook declared
 * beforehand collects the reports, and the test then checks that the container is still usable.
 * The out-of-memory test runs a table of operations and compares the state after a throw with the
 * state before.
 */
#include "rylist_t.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "recording_hook.h"

namespace {

using vexaryco_test::AllocationPause;
using vexaryco_test::RecordingHook;
using List = RyList<int*>;
using Queue = RyQueue<int*>;

// Only the addresses matter: they are five distinct values to compare, and the ints are never
// read.
int a, b, c, d, e;

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value; a failed check still marks the calling test as failed.
std::vector<int*> contents(const List& list) {
  EXPECT_TRUE(list.is_consistent());
  std::vector<int*> out;
  for (auto it = list.begin(); it != list.end(); ++it) out.push_back(*it);
  EXPECT_EQ(out.size(), list.size());
  return out;
}

List make_list(std::initializer_list<int*> values) {
  List list;
  for (int* v : values) list.append(v);
  return list;
}

Queue make_queue(std::initializer_list<int*> values) {
  Queue queue;
  for (int* v : values) queue.enqueue(v);
  return queue;
}

TEST(RyQueueTest, HandsValuesOutInArrivalOrder) {
  // The null in the middle makes the count the only way to tell a stored null from the null that
  // an empty queue returns.
  Queue queue = make_queue({&a, nullptr, &c});
  EXPECT_EQ(queue.queue_count, 3u);
  EXPECT_EQ(queue.dequeue(), &a);
  EXPECT_EQ(queue.queue_count, 2u);
  EXPECT_EQ(queue.dequeue(), nullptr);  // a null value is a value like any other
  EXPECT_EQ(queue.queue_count, 1u);
  EXPECT_EQ(queue.dequeue(), &c);
  EXPECT_EQ(queue.queue_count, 0u);
  EXPECT_TRUE(contents(queue.elements()).empty());
}

TEST(RyQueueTest, CopyHoldsNewNodesWithTheSameValues) {
  Queue source = make_queue({&a, &b, &c});
  Queue copy(source);
  EXPECT_EQ(copy.queue_count, 3u);
  // Taking from the copy must leave all three values in the source; shared nodes would show up
  // here.
  EXPECT_EQ(copy.dequeue(), &a);
  EXPECT_EQ(contents(source.elements()), (std::vector<int*>{&a, &b, &c}));
  EXPECT_EQ(contents(copy.elements()), (std::vector<int*>{&b, &c}));
}

TEST(RyQueueTest, AssignmentReplacesTheTargetsValues) {
  Queue source = make_queue({&a, &b});
  // Longer than the source, five values against two, so leftovers of the old contents would show
  // in the size.
  Queue target = make_queue({&e, &d, &c, &b, &a});
  target = source;
  EXPECT_EQ(target.queue_count, 2u);
  EXPECT_EQ(target.elements().size(), 2u);
  EXPECT_EQ(contents(target.elements()), (std::vector<int*>{&a, &b}));
  // Self-assignment: clearing the target before reading the source would leave it empty.
  const Queue& same = target;
  target = same;
  EXPECT_EQ(contents(target.elements()), (std::vector<int*>{&a, &b}));
}

TEST(RyQueueTest, DequeueOnAnEmptyQueueIsReportedOnceAndChangesNoCount) {
  RecordingHook hook;
  Queue never_filled;
  Queue emptied = make_queue({&a});
  EXPECT_EQ(emptied.dequeue(), &a);
  // Two ways of being empty: one queue never held a node, the other gave up its last one.
  for (Queue* queue : {&never_filled, &emptied}) {
    hook.clear();
    EXPECT_EQ(queue->dequeue(), nullptr);  // a value-initialised value
    ASSERT_EQ(hook.count(), 1u);
    EXPECT_EQ(hook.reports()[0].file_name(), "rylist_t.h");
    EXPECT_EQ(queue->queue_count, 0u);
    EXPECT_TRUE(contents(queue->elements()).empty());
    // Still a working queue.
    queue->enqueue(&b);
    EXPECT_EQ(queue->queue_count, 1u);
    EXPECT_EQ(queue->dequeue(), &b);
    EXPECT_EQ(queue->queue_count, 0u);
    // Still one report: refilling and emptying the queue correctly adds none.
    EXPECT_EQ(hook.count(), 1u);
  }
}

// Nodes made by the caller and handed in, and nodes handed out, mixed with
// the value operations: the order holds, the links and both counts stay right,
// and a node taken out belongs to no list (deleting it leaves the queue whole).
TEST(RyQueueTest, NodesHandedInAndOutKeepTheOrderAndTheCounts) {
  Queue queue = make_queue({&a});
  // The queue takes over the node; the test frees it only after dequeue_node has given it back.
  queue.enqueue_node(new RyItem<int*>(&b));
  queue.enqueue(&c);
  queue.enqueue_node(new RyItem<int*>(&d));
  EXPECT_EQ(queue.queue_count, 4u);
  EXPECT_EQ(contents(queue.elements()), (std::vector<int*>{&a, &b, &c, &d}));
  std::vector<int*> taken;
  while (queue.queue_count != 0) {
    RyItem<int*>* const node = queue.dequeue_node();
    // The caller owns the node from here, so its value is read before the delete. A null stops the
    // test, as the loop ends only when the count reaches 0.
    ASSERT_NE(node, nullptr);
    taken.push_back(node->value);
    delete node;
    EXPECT_EQ(queue.elements().size(), queue.queue_count);
    EXPECT_TRUE(queue.elements().is_consistent());
  }
  EXPECT_EQ(taken, (std::vector<int*>{&a, &b, &c, &d}));
  // Emptied by taking nodes, it is still a working queue.
  queue.enqueue_node(new RyItem<int*>(&e));
  EXPECT_EQ(queue.dequeue(), &e);
}

TEST(RyQueueTest, TakingANodeFromAnEmptyQueueIsReportedAndGivesNone) {
  RecordingHook hook;
  Queue queue;
  EXPECT_EQ(queue.dequeue_node(), nullptr);
  ASSERT_EQ(hook.count(), 1u);
  EXPECT_EQ(hook.reports()[0].file_name(), "rylist_t.h");
  EXPECT_EQ(queue.queue_count, 0u);
  List list;
  EXPECT_EQ(list.take_first(), nullptr);
  EXPECT_EQ(hook.count(), 2u);
  EXPECT_TRUE(contents(list).empty());
}

TEST(RyListTest, ReplaceInsertsRemovesAndHandsOver) {
  List list;
  List source = make_list({&a, &b, &c});
  // Length 0 removes nothing, so this is a pure insertion at the front.
  list.replace(0, 0, &source, nullptr);
  EXPECT_EQ(contents(list), (std::vector<int*>{&a, &b, &c}));

  List removed = make_list({&e});
  // Takes out positions 1 and 2, b and c, and appends them to what removed already holds, giving
  // e, b, c.
  list.replace(1, 2, nullptr, &removed);
  EXPECT_EQ(contents(list), (std::vector<int*>{&a}));
  EXPECT_EQ(contents(removed), (std::vector<int*>{&e, &b, &c}));
}

TEST(RyListTest, ReplaceFromItselfUsesCopiesMadeBeforeTheChange) {
  List list = make_list({&a, &b});
  // Removes b at position 1 and inserts a and b there. Copying after the removal would find only a
  // and give a, a.
  list.replace(1, 1, &list, nullptr);
  EXPECT_EQ(contents(list), (std::vector<int*>{&a, &a, &b}));
}

TEST(RyListTest, ChecksReportFromRyListTAndLeaveAValidList) {
  RecordingHook hook;
  List list = make_list({&a, &b});
  // 1 + 2 is 3, past the size of 2. The call is refused whole: b, which lies within the range,
  // stays.
  list.replace(1, 2, nullptr, nullptr);  // position + length past the end
  list.replace(3, 0, nullptr, nullptr);  // position past the end
  EXPECT_EQ(contents(list), (std::vector<int*>{&a, &b}));
  List empty;
  EXPECT_EQ(empty.first(), nullptr);
  empty.remove_first();
  EXPECT_TRUE(contents(empty).empty());
  const auto reports = hook.reports();
  // One report from each of the two replace calls, one from first and one from remove_first.
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& report : reports) EXPECT_EQ(report.file_name(), "rylist_t.h");
}

TEST(RyListTest, IteratorsOfAnEmptyAndOfAnUnchangedList) {
  List empty;
  EXPECT_TRUE(empty.begin() == empty.end());
  List list = make_list({&a});
  EXPECT_TRUE(list.end() == list.end());
  EXPECT_FALSE(list.begin() == list.end());
  auto copy = list.end();  // a copied end iterator is still the end
  EXPECT_TRUE(copy == list.end());
}

TEST(RyListTest, AdvancingPastTheEndIsReportedAndLeavesTheIteratorAtTheEnd) {
  RecordingHook hook;
  // With length 0 the iterator starts at the end, so no valid step comes before the bad ones.
  for (std::size_t length : {0u, 1u, 3u}) {
    SCOPED_TRACE(length);
    List list;
    for (std::size_t i = 0; i < length; ++i) list.append(&a);
    auto it = list.begin();
    for (std::size_t i = 0; i < length; ++i) ++it;  // onto the end: no failure
    EXPECT_TRUE(it == list.end());
    hook.clear();
    // Two steps, so that the second starts from wherever the first left the iterator; each must be
    // reported.
    ++it;
    ++it;
    EXPECT_EQ(hook.count(), 2u);
    for (const auto& report : hook.reports()) {
      EXPECT_EQ(report.file_name(), "rylist_t.h");
      // The reported line must be the one holding the check, not just any line of the right file.
      EXPECT_NE(report.source_line().find("VMB_REPORT_IF"), std::string::npos) << report.line;
    }
    EXPECT_TRUE(it == list.end()) << "the iterator left the end";
    // Rules out wrapping round to the first node. An empty list is exempt because its begin equals
    // its end.
    EXPECT_FALSE(it == list.begin() && length != 0);
  }
}

TEST(RyListTest, OutOfMemoryLeavesListsAndCountsAsTheyWere) {
  // A plain function pointer takes only lambdas without captures, so the containers are passed in
  // as parameters.
  struct Operation {
    const char* name;
    void (*apply)(Queue& queue, List& list, List& removed);
  };
  const Operation operations[] = {
      {"append", [](Queue&, List& l, List&) { l.append(&e); }},
      {"replace", [](Queue&, List& l, List& r) { l.replace(1, 1, &l, &r); }},
      {"list copy", [](Queue&, List& l, List&) { List copy(l); }},
      {"list assignment", [](Queue&, List& l, List& r) { r = l; }},
      {"enqueue", [](Queue& q, List&, List&) { q.enqueue(&e); }},
      {"queue copy", [](Queue& q, List&, List&) { Queue copy(q); }},
      {"queue assignment", [](Queue& q, List&, List&) { q = make_queue({&d, &e, &a}); }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    vexaryco_test::fail_each_allocation([&] {
      Queue queue;
      List list;
      List removed;
      {
        // Lasts to the end of this block. The setup is outside the try below, so a bad_alloc here
        // would not reach the checks.
        AllocationPause pause;
        queue = make_queue({&a, &b});
        list = make_list({&a, &b, &c});
        removed = make_list({&d});
      }
      try {
        operation.apply(queue, list, removed);
      } catch (const std::bad_alloc&) {
        // Reached only when the operation threw. Both lists are checked because replace changes
        // two at once: it draws on the list itself and moves b to removed.
        EXPECT_EQ(queue.queue_count, 2u);
        EXPECT_EQ(contents(queue.elements()), (std::vector<int*>{&a, &b}));
        EXPECT_EQ(contents(list), (std::vector<int*>{&a, &b, &c}));
        EXPECT_EQ(contents(removed), (std::vector<int*>{&d}));
      }
    });
  }
}

}  // namespace
