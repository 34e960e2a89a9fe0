/*
 * Exercises the queue as a circular doubly linked ring whose head is an element like the others,
 * only without a payload to read. Items are allocated through Q_Alloc, linked by Q_Insert or
 * Q_Key_Insert, and then read back by a walk that returns the keys in order and checks the
 * neighbour links on the way. An element that has neighbours must be unlinked before it is freed,
 * because Q_Free releases the block without repairing the links that point to it.
 */
#include <dset/queue.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
  int key;
};

Item* NewItem(int key) {
  auto* item = static_cast<Item*>(Q_Alloc(sizeof(Item)));
  item->key = key;
  return item;
}

// Keys of the elements of a queue, visited forward from the head; also
// checks the ring invariant at every step.
std::vector<int> Keys(void* head) {
  std::vector<int> keys;
  // The walk starts after the head and stops on reaching it again, so the head's key is not read;
  // a head from Q_Create has zero payload bytes.
  for (void* e = Q_Next(head); e != head; e = Q_Next(e)) {
    EXPECT_EQ(Q_Prev(Q_Next(e)), e);
    EXPECT_EQ(Q_Next(Q_Prev(e)), e);
    keys.push_back(static_cast<Item*>(e)->key);
  }
  return keys;
}

// Includes the start element, so it suits a ring cut off from its head. The start must be an Item,
// and the test comes at the end of the loop because e equals start on the first pass.
std::vector<int> RingKeys(void* start) {
  std::vector<int> keys;
  void* e = start;
  do {
    EXPECT_EQ(Q_Prev(Q_Next(e)), e);
    keys.push_back(static_cast<Item*>(e)->key);
    e = Q_Next(e);
  } while (e != start);
  return keys;
}

// Q_Remove rewrites the head's next link, which the loop condition reads again, so the loop ends
// once the head links to itself.
void FreeAll(void* head) {
  while (Q_Next(head) != head) Q_Free(Q_Remove(Q_Next(head)));
  Q_Free(head);
}

// A negative result makes Q_Key_Insert walk on. Zero stops it, which is why a new element lands in
// front of its equals.
int CompareKeys(void* existing, void* element) {
  return static_cast<Item*>(existing)->key - static_cast<Item*>(element)->key;
}

TEST(Queue, NewQueueIsALoneHead) {
  void* head = Q_Create();
  EXPECT_EQ(Q_Next(head), head);
  EXPECT_EQ(Q_Prev(head), head);
  EXPECT_TRUE(Keys(head).empty());
  Q_Free(head);
}

TEST(Queue, AppendKeepsOrderAndReturnsSecondArgument) {
  void* head = Q_Create();
  Item* x = NewItem(1);
  // Inserting before the head appends, since the head's predecessor in the ring is the last
  // element.
  EXPECT_EQ(Q_Insert(head, x), x);
  Q_Insert(head, NewItem(2));
  Item* z = NewItem(3);
  Q_Insert(head, z);
  EXPECT_EQ(Keys(head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Q_Prev(head), z);
  FreeAll(head);
}

TEST(Queue, InsertLoneElementBeforeEitherArgument) {
  void* head = Q_Create();
  Item* a = NewItem(1);
  Item* c = NewItem(3);
  Q_Insert(head, a);
  Q_Insert(head, c);
  Q_Insert(NewItem(2), c);  // lone first argument lands before c as well
  EXPECT_EQ(Keys(head), (std::vector<int>{1, 2, 3}));
  FreeAll(head);
}

TEST(Queue, RemoveLeavesElementLoneAndRingClosed) {
  void* head = Q_Create();
  Item* only = NewItem(7);
  EXPECT_EQ(Q_Remove(only), only);  // lone: nothing changes
  EXPECT_EQ(Q_Next(only), only);
  Q_Insert(head, only);
  Item* b = NewItem(8);
  Q_Insert(head, b);
  EXPECT_EQ(Q_Remove(only), only);
  EXPECT_EQ(Q_Next(only), only);
  EXPECT_EQ(Q_Prev(only), only);
  EXPECT_EQ(Keys(head), (std::vector<int>{8}));
  Q_Free(only);
  Q_Free(Q_Remove(b));
  EXPECT_EQ(Q_Next(head), head);
  Q_Free(head);
}

TEST(Queue, KeyInsertOrdersAndPutsEqualsInFront) {
  void* head = Q_Create();
  // The head is its own successor here, so the search ends without calling the comparison, which
  // would read a key the head does not have.
  Q_Key_Insert(head, NewItem(5), CompareKeys);  // into an empty queue
  Q_Key_Insert(head, NewItem(1), CompareKeys);
  Q_Key_Insert(head, NewItem(9), CompareKeys);
  // The ring is head, 1, 5, 9, so two steps from the head reach the 5 already present.
  Item* first5 = static_cast<Item*>(Q_Next(Q_Next(head)));
  Item* second5 = NewItem(5);
  EXPECT_EQ(Q_Key_Insert(head, second5, CompareKeys), second5);
  EXPECT_EQ(Keys(head), (std::vector<int>{1, 5, 5, 9}));
  EXPECT_EQ(Q_Next(Q_Next(head)), second5);  // the new equal element comes first
  EXPECT_EQ(Q_Next(second5), first5);
  FreeAll(head);
}

TEST(Queue, SplitCutsARunIntoItsOwnRingAndInsertPutsItBack) {
  void* head = Q_Create();
  Item* items[4];
  for (int i = 0; i < 4; ++i) Q_Insert(head, items[i] = NewItem(i + 1));
  // head -> 1 -> 2 -> 3 -> 4: cut 1..3 out.
  EXPECT_EQ(Q_Split(items[0], items[2]), items[0]);
  EXPECT_EQ(Keys(head), (std::vector<int>{4}));
  EXPECT_EQ(RingKeys(items[0]), (std::vector<int>{1, 2, 3}));
  // The predecessor of 4 is now the head, so the whole run 1, 2, 3 goes between them.
  Q_Insert(items[3], items[0]);  // back in front of 4
  EXPECT_EQ(Keys(head), (std::vector<int>{1, 2, 3, 4}));
  // A one-element split unlinks like Q_Remove.
  Q_Split(items[1], items[1]);
  EXPECT_EQ(Q_Next(items[1]), items[1]);
  EXPECT_EQ(Keys(head), (std::vector<int>{1, 3, 4}));
  Q_Free(items[1]);
  FreeAll(head);
}

TEST(Queue, InsertWithinOneRingSplitsIt) {
  void* head = Q_Create();
  Item* items[4];
  for (int i = 0; i < 4; ++i) Q_Insert(head, items[i] = NewItem(i + 1));
  // a = items[0], b = items[2]: rings a..b's predecessor and b..a's predecessor.
  Q_Insert(items[0], items[2]);
  // Q_Insert exchanges the predecessors of its arguments. In head, 1, 2, 3, 4 that makes 2 lead to
  // 1 and the head lead to 3, giving two closed rings.
  EXPECT_EQ(RingKeys(items[0]), (std::vector<int>{1, 2}));
  EXPECT_EQ(Keys(head), (std::vector<int>{3, 4}));
  // The run joins at the tail, after 4, and not at its former place.
  Q_Insert(head, items[0]);  // join again
  EXPECT_EQ(Keys(head), (std::vector<int>{3, 4, 1, 2}));
  FreeAll(head);
}

TEST(Queue, ReallocKeepsNeighboursLinked) {
  void* head = Q_Create();
  Item* a = NewItem(1);
  Item* b = NewItem(2);
  Item* c = NewItem(3);
  Q_Insert(head, a);
  Q_Insert(head, b);
  Q_Insert(head, c);
  // Grow the middle element far enough that the allocator has to move it.
  auto* moved = static_cast<Item*>(Q_Realloc(b, 1 << 20));
  // From here on only the returned pointer may be used for this element; b may name a released
  // block. The neighbours must have been relinked to the new address.
  EXPECT_EQ(moved->key, 2);
  EXPECT_EQ(Q_Next(a), moved);
  EXPECT_EQ(Q_Prev(c), moved);
  EXPECT_EQ(Keys(head), (std::vector<int>{1, 2, 3}));
  FreeAll(head);
}

TEST(Queue, ReallocOfLoneElementStaysLone) {
  Item* lone = NewItem(4);
  auto* moved = static_cast<Item*>(Q_Realloc(lone, 1 << 20));
  EXPECT_EQ(moved->key, 4);
  EXPECT_EQ(Q_Next(moved), moved);
  EXPECT_EQ(Q_Prev(moved), moved);
  Q_Free(moved);
  // An empty head has no neighbours to update. If the block moves, its own two links must be
  // rewritten, or Q_Next would return the old address.
  void* head = Q_Realloc(Q_Create(), 1 << 20);  // head of an empty queue
  EXPECT_EQ(Q_Next(head), head);
  Q_Free(head);
}

TEST(Queue, PayloadsAreAlignedForDoublesAndPointers) {
  for (int len : {0, 1, 3, 8, 17}) {
    void* e = Q_Alloc(len);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % alignof(double), 0u) << len;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % alignof(void*), 0u) << len;
    EXPECT_EQ(Q_Next(e), e);
    Q_Free(e);
  }
}

TEST(Queue, NoAbortAllocatorsReturnNullOnExhaustion) {
  // A negative length is refused before malloc is called, so this failure does not depend on the
  // memory available.
  EXPECT_EQ(Q_Alloc_no_abort(-1), nullptr);
  void* head = Q_Create_no_abort();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(Q_Next(head), head);
  Q_Free(head);
}

TEST(QueueDeathTest, AllocAbortsWithPerrorLine) {
  // The pattern ends at the colon because the reason text after it comes from the system. Each
  // statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(Q_Alloc(-1), "Q_Alloc: ");
  EXPECT_DEATH(Q_Realloc(Q_Create(), -1), "Q_Realloc: ");
}

}  // namespace
