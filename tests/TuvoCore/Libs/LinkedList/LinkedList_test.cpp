// LinkedList checked against a std::deque model: after every operation the
// node chain, `count`, `last` (only from two items on) and `changed` must agree.
#include "LinkedList/LinkedList.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "WAllocator/WAllocator.h"

namespace {

int g_Items[8];  // stored pointers; identity is what counts
void* It(int i) { return &g_Items[i]; }

enum OpKind { ADD_FIRST, ADD_LAST, ADD, INSERT_BEFORE, REMOVE_FIRST, REMOVE_LAST, REMOVE_AT, REMOVE, MOVE_START,
              MOVE_END, CLEAR, FAIL_NEXT };

struct Op {
  OpKind kind;
  int item;   // index into g_Items
  int index;  // list index (ADD, INSERT_BEFORE node index, REMOVE_AT)
};

struct Model {
  std::deque<void*> items;
  bool failNext = false;

  static int Find(const std::deque<void*>& d, void* p) {
    for (size_t i = 0; i < d.size(); i++)
      if (d[i] == p) return (int)i;
    return -1;
  }
};

// Applies op to both; returns a description of any disagreement.
std::string Apply(LinkedList* list, Model* m, const Op& op) {
  bool fail = m->failNext;
  m->failNext = false;
  if (op.kind == FAIL_NEXT) {
    m->failNext = true;
    return "";
  }
  if (fail) WAllocator_FailAfter(0);
  list->changed = 0;
  std::deque<void*> before = m->items;
  long got = 0, want = 0;
  bool mutates = false;
  bool moved = false;  // a move that may leave the same sequence (duplicates)
  void* p = It(op.item);
  int n = (int)m->items.size();
  switch (op.kind) {
    case ADD_FIRST:
      got = LinkedList_AddFirst(list, p);
      want = fail ? -1 : 0;
      if (!fail) m->items.push_front(p);
      break;
    case ADD_LAST:
      got = LinkedList_AddLast(list, p);
      want = fail ? -1 : 0;
      if (!fail) m->items.push_back(p);
      break;
    case ADD:
      got = LinkedList_Add(list, p, op.index);
      if (op.index > n || op.index < 0) want = -2;  // negative: refused like too large
      else if (fail) want = -1;
      else m->items.insert(m->items.begin() + op.index, p);
      break;
    case INSERT_BEFORE: {
      LinkedListNode* node = list->first;
      for (int i = 0; i < op.index; i++) node = node->next;
      got = LinkedList_InsertBefore(list, node, p);
      want = fail ? -1 : 0;
      if (!fail) m->items.insert(m->items.begin() + op.index, p);
      break;
    }
    case REMOVE_FIRST:
      got = (long)(intptr_t)LinkedList_RemoveFirst(list);
      if (n > 0) { want = (long)(intptr_t)m->items.front(); m->items.pop_front(); }
      break;
    case REMOVE_LAST:
      got = (long)(intptr_t)LinkedList_RemoveLast(list);
      if (n > 0) { want = (long)(intptr_t)m->items.back(); m->items.pop_back(); }
      break;
    case REMOVE_AT:
      got = (long)(intptr_t)LinkedList_RemoveAt(list, op.index);
      if (op.index >= 0 && op.index < n) {
        want = (long)(intptr_t)m->items[op.index];
        m->items.erase(m->items.begin() + op.index);
      }
      break;
    case REMOVE: {
      got = (long)(intptr_t)LinkedList_Remove(list, p);
      int i = Model::Find(m->items, p);
      if (i >= 0) { want = (long)(intptr_t)p; m->items.erase(m->items.begin() + i); }
      break;
    }
    case MOVE_START: {
      got = LinkedList_MoveToStart(list, p);
      int i = Model::Find(m->items, p);
      if (i < 0) want = 1;
      else if (fail) want = -1;  // and the item stays where it was
      else { m->items.erase(m->items.begin() + i); m->items.push_front(p); }
      break;
    }
    case MOVE_END: {
      got = LinkedList_MoveToEnd(list, p);
      int i = Model::Find(m->items, p);
      if (i < 0) want = 1;
      else if (i == n - 1) want = 0;  // already last: no allocation, no change
      else if (fail) want = -1;
      else { m->items.erase(m->items.begin() + i); m->items.push_back(p); moved = true; }
      break;
    }
    case CLEAR:
      LinkedList_Clear(list);
      m->items.clear();
      break;
    case FAIL_NEXT:
      break;
  }
  WAllocator_FailAfter(-1);
  mutates = m->items != before || (op.kind == MOVE_START && want == 0) || moved;
  std::string err;
  if (got != want) err += " result " + std::to_string(got) + " want " + std::to_string(want) + ";";
  if (op.kind != CLEAR && mutates != (list->changed == 1))
    err += " changed " + std::to_string(list->changed) + ";";
  return err;
}

std::string CheckInvariants(const LinkedList* list, const Model& m) {
  std::string err;
  if (list->count != (int32_t)m.items.size()) err += " count;";
  LinkedListNode* prev = NULL;
  LinkedListNode* node = list->first;
  size_t i = 0;
  for (; node != NULL && i <= m.items.size(); i++, prev = node, node = node->next) {
    if (node->prev != prev) err += " prev link at " + std::to_string(i) + ";";
    if (i < m.items.size() && node->item != m.items[i]) err += " item at " + std::to_string(i) + ";";
  }
  if (i != m.items.size()) err += " chain length " + std::to_string(i) + ";";
  if (m.items.size() < 2) {
    if (list->last != NULL) err += " last set with fewer than two items;";
  } else if (list->last != prev) {
    err += " last is not the end of the chain;";
  }
  void* wantLast = m.items.empty() ? NULL : m.items.back();
  void* wantFirst = m.items.empty() ? NULL : m.items.front();
  if (LinkedList_GetLast(list) != wantLast) err += " GetLast;";
  if (LinkedList_GetFirst(list) != wantFirst) err += " GetFirst;";
  if (LinkedList_GetLastNode(list) != (m.items.empty() ? NULL : prev)) err += " GetLastNode;";
  for (int k = -1; k <= (int)m.items.size(); k++) {
    void* want = (k >= 0 && k < (int)m.items.size()) ? m.items[k] : NULL;
    if (LinkedList_Get(list, k) != want) err += " Get(" + std::to_string(k) + ");";
  }
  for (int k = 0; k < 8; k++)
    if (LinkedList_IndexOf(list, It(k)) != Model::Find(m.items, It(k))) err += " IndexOf(" + std::to_string(k) + ");";
  return err;
}

struct Case {
  const char* name;
  std::vector<Op> ops;
};

const Case kCases[] = {
    {"one item keeps last NULL", {{ADD_LAST, 0, 0}}},
    {"second AddFirst creates last", {{ADD_FIRST, 0, 0}, {ADD_FIRST, 1, 0}, {ADD_FIRST, 2, 0}}},
    {"insert before first of three, then append",
     {{ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {ADD_LAST, 3, 0}, {INSERT_BEFORE, 0, 0}, {ADD_LAST, 4, 0}}},
    {"insert before the only item", {{ADD_LAST, 1, 0}, {INSERT_BEFORE, 0, 0}, {ADD_LAST, 2, 0}}},
    {"insert before an inner node", {{ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {ADD_LAST, 3, 0}, {INSERT_BEFORE, 0, 2}}},
    {"remove second of two clears last", {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {REMOVE, 1, 0}, {ADD_LAST, 2, 0}}},
    {"remove first of two clears last", {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {REMOVE_FIRST, 0, 0}, {ADD_FIRST, 2, 0}}},
    {"remove middle of three keeps last", {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {REMOVE_AT, 0, 1}}},
    {"remove last walks back",
     {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {REMOVE_LAST, 0, 0}, {REMOVE_LAST, 0, 0},
      {REMOVE_LAST, 0, 0}, {REMOVE_LAST, 0, 0}, {ADD_LAST, 3, 0}}},
    {"add at every position and out of range",
     {{ADD, 0, 0}, {ADD, 1, 1}, {ADD, 2, 1}, {ADD, 3, 3}, {ADD, 4, 5}, {ADD, 5, 2}, {ADD, 6, -1}}},
    {"remove at out of range", {{ADD_LAST, 0, 0}, {REMOVE_AT, 0, 1}, {REMOVE_AT, 0, -1}, {REMOVE_AT, 0, 0}}},
    {"duplicates: search finds the first",
     {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {ADD_LAST, 0, 0}, {REMOVE, 0, 0}, {REMOVE, 0, 0}, {REMOVE, 0, 0}}},
    {"move to start and end",
     {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {MOVE_START, 2, 0}, {MOVE_START, 2, 0},
      {MOVE_END, 2, 0}, {MOVE_END, 2, 0}, {MOVE_START, 5, 0}, {MOVE_END, 5, 0}, {MOVE_END, 0, 0}}},
    {"move within two and one items",
     {{ADD_LAST, 0, 0}, {MOVE_START, 0, 0}, {MOVE_END, 0, 0}, {ADD_LAST, 1, 0}, {MOVE_START, 1, 0},
      {MOVE_END, 1, 0}}},
    {"failed allocations leave the list as it was",
     {{FAIL_NEXT, 0, 0}, {ADD_FIRST, 0, 0}, {ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {FAIL_NEXT, 0, 0}, {ADD_LAST, 2, 0},
      {FAIL_NEXT, 0, 0}, {ADD, 2, 1}, {FAIL_NEXT, 0, 0}, {INSERT_BEFORE, 2, 0}, {FAIL_NEXT, 0, 0}, {ADD_FIRST, 2, 0}}},
    // A failed MoveToStart must not drop the item from the list.
    {"failed move to start keeps the item",
     {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {FAIL_NEXT, 0, 0}, {MOVE_START, 2, 0},
      {FAIL_NEXT, 0, 0}, {MOVE_START, 1, 0}, {FAIL_NEXT, 0, 0}, {MOVE_START, 0, 0}}},
    {"failed move to end keeps the item, already-last needs no memory",
     {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {FAIL_NEXT, 0, 0}, {MOVE_END, 0, 0}, {FAIL_NEXT, 0, 0}, {MOVE_END, 1, 0}}},
    {"clear then reuse", {{ADD_LAST, 0, 0}, {ADD_LAST, 1, 0}, {ADD_LAST, 2, 0}, {CLEAR, 0, 0}, {ADD_FIRST, 3, 0},
                          {ADD_FIRST, 4, 0}}},
    {"empty list answers", {{REMOVE_FIRST, 0, 0}, {REMOVE_LAST, 0, 0}, {REMOVE, 0, 0}, {REMOVE_AT, 0, 0}}},
};

class LinkedListSequence : public ::testing::TestWithParam<Case> {};

TEST_P(LinkedListSequence, MatchesModel) {
  LinkedList list;
  LinkedList_Initialize(&list);
  Model m;
  const Case& c = GetParam();
  for (size_t i = 0; i < c.ops.size(); i++) {
    std::string err = Apply(&list, &m, c.ops[i]);
    err += CheckInvariants(&list, m);
    ASSERT_EQ(err, "") << "after op " << i;
  }
  LinkedList_Dispose(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.changed, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkedListSequence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

// Long seeded random sequences reach combinations the table does not spell out.
TEST(LinkedList, RandomSequencesMatchModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++) {
    LinkedList list;
    LinkedList_Initialize(&list);
    Model m;
    for (int i = 0; i < 400; i++) {
      Op op;
      op.kind = (OpKind)(rng() % 12);
      if (op.kind == CLEAR && rng() % 8 != 0) op.kind = ADD_LAST;
      op.item = (int)(rng() % 8);
      int n = (int)m.items.size();
      op.index = (int)(rng() % (n + 2)) - (rng() % 10 == 0 ? 1 : 0);
      if (op.kind == INSERT_BEFORE) {
        if (n == 0) op.kind = ADD_FIRST;
        else op.index = (int)(rng() % n);
      }
      std::string err = Apply(&list, &m, op);
      err += CheckInvariants(&list, m);
      ASSERT_EQ(err, "") << "round " << round << " op " << i << " kind " << op.kind;
    }
    LinkedList_Dispose(&list);
  }
}

TEST(LinkedList, CreateMakesAnUnlinkedNode) {
  LinkedListNode* node = LinkedList_Create(It(3));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->item, It(3));
  EXPECT_EQ(node->prev, nullptr);
  EXPECT_EQ(node->next, nullptr);
  WAllocator_Free(node);
  WAllocator_FailAfter(0);
  EXPECT_EQ(LinkedList_Create(It(3)), nullptr);
  WAllocator_FailAfter(-1);
}

}  // namespace
