// Queue checked against a std::deque model after every operation.
#include "wQueue/wQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "WAllocator/WAllocator.h"

namespace {

int g_Items[6];

enum Kind { ENQ, POP, PEEK, CLEAR, ENQ_FAIL };
struct Op {
  Kind kind;
  int item;
};

class QueueModel {
 public:
  QueueModel() { Queue_Init(&q_); }
  ~QueueModel() { Queue_Clear(&q_); }

  // Returns "" when queue and model agree after op.
  std::string Step(const Op& op) {
    std::string err;
    void* p = &g_Items[op.item];
    switch (op.kind) {
      case ENQ: {
        QueueNode* n = Queue_Enqueue(&q_, p);
        if (n == NULL || n->item != p) err += " enqueue;";
        if (n != NULL && q_.tail != n) err += " tail not the new node;";
        if (n != NULL && model_.empty() && q_.head != n) err += " head not the new node;";
        model_.push_back(p);
        break;
      }
      case ENQ_FAIL: {
        QueueNode* oldTail = q_.tail;
        WAllocator_FailAfter(0);
        QueueNode* n = Queue_Enqueue(&q_, p);
        WAllocator_FailAfter(-1);
        if (n != NULL) err += " enqueue without memory gave a node;";
        if (q_.tail != oldTail) err += " failed enqueue moved tail;";
        break;
      }
      case POP: {
        QueueNode* oldTail = q_.tail;
        void* got = Queue_Pop(&q_);
        void* want = model_.empty() ? NULL : model_.front();
        if (!model_.empty()) model_.pop_front();
        if (got != want) err += " pop;";
        // Emptied by this pop: tail is left as it was (stale), head decides.
        if (want != NULL && model_.empty() && q_.tail != oldTail) err += " tail touched by the last pop;";
        break;
      }
      case PEEK: {
        void* want = model_.empty() ? NULL : model_.front();
        if (Queue_Peek(&q_) != want) err += " peek;";
        break;
      }
      case CLEAR:
        Queue_Clear(&q_);
        model_.clear();
        if (q_.head != NULL || q_.tail != NULL || q_.count != 0) err += " clear left fields;";
        break;
    }
    return err + Check();
  }

 private:
  std::string Check() const {
    std::string err;
    if (q_.count != (int32_t)model_.size()) err += " count;";
    const QueueNode* n = q_.head;
    const QueueNode* last = NULL;
    size_t i = 0;
    for (; n != NULL && i <= model_.size(); i++, last = n, n = n->next)
      if (i < model_.size() && n->item != model_[i]) err += " item " + std::to_string(i) + ";";
    if (i != model_.size()) err += " chain length;";
    if (q_.head != NULL && q_.tail != last) err += " tail is not the newest node;";
    return err;
  }

  Queue q_;
  std::deque<void*> model_;
};

struct Case {
  const char* name;
  std::vector<Op> ops;
};

const Case kCases[] = {
    {"fifo order", {{ENQ, 0}, {ENQ, 1}, {ENQ, 2}, {PEEK, 0}, {POP, 0}, {POP, 0}, {ENQ, 3}, {POP, 0}, {POP, 0}}},
    {"pop empty", {{POP, 0}, {PEEK, 0}, {ENQ, 1}, {POP, 0}, {POP, 0}}},
    // After the last pop tail still names the freed node; the next enqueue must
    // not link through it.
    {"refill after emptying", {{ENQ, 0}, {POP, 0}, {ENQ, 1}, {ENQ, 2}, {POP, 0}, {POP, 0}, {ENQ, 3}, {PEEK, 0}}},
    {"same item twice", {{ENQ, 4}, {ENQ, 4}, {POP, 0}, {PEEK, 0}, {POP, 0}}},
    {"failed enqueue changes nothing", {{ENQ_FAIL, 0}, {ENQ, 1}, {ENQ_FAIL, 2}, {POP, 0}, {ENQ_FAIL, 3}, {ENQ, 4}}},
    {"clear and reuse", {{ENQ, 0}, {ENQ, 1}, {CLEAR, 0}, {POP, 0}, {ENQ, 2}, {PEEK, 0}}},
};

class QueueSequence : public ::testing::TestWithParam<Case> {};

TEST_P(QueueSequence, MatchesModel) {
  QueueModel m;
  const Case& c = GetParam();
  for (size_t i = 0; i < c.ops.size(); i++) ASSERT_EQ(m.Step(c.ops[i]), "") << "after op " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, QueueSequence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

TEST(Queue, RandomSequencesMatchModel) {
  std::mt19937 rng(777);
  for (int round = 0; round < 20; round++) {
    QueueModel m;
    for (int i = 0; i < 300; i++) {
      Op op{(Kind)(rng() % 5), (int)(rng() % 6)};
      if (op.kind == CLEAR && rng() % 6 != 0) op.kind = ENQ;
      ASSERT_EQ(m.Step(op), "") << "round " << round << " op " << i;
    }
  }
}

}  // namespace
