#include "EventHooks/EventHooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WAllocator/WAllocator.h"

namespace {

// A listener that records its calls and answers a fixed result; it may act on
// the hooks from inside its callback.
struct Listener {
  std::string name;
  int32_t answer = 0;
  std::vector<std::string>* trace = nullptr;
  EventHookEntry* entry = nullptr;
  std::function<void(EventHooks*)> action;
};

int32_t Record(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* argument) {
  Listener* l = (Listener*)entry->context;
  l->trace->push_back(l->name + ":" + std::to_string(event) + (argument != nullptr ? "+" : ""));
  int32_t answer = l->answer;
  if (l->action) l->action(hooks);
  return answer;
}

class EventHooksTest : public ::testing::Test {
 protected:
  void SetUp() override { EventHooks_Initialize(&hooks_, this); }
  void TearDown() override {
    if (!disposed_) EventHooks_Dispose(&hooks_);
  }

  Listener* Add(const std::string& name, int32_t answer, int32_t event = EVENTHOOKS_ALL_EVENTS) {
    listeners_.push_back(std::make_unique<Listener>());
    Listener* l = listeners_.back().get();
    l->name = name;
    l->answer = answer;
    l->trace = &trace_;
    l->entry = EventHooks_HookEvent(&hooks_, event, l, Record);
    EXPECT_NE(l->entry, nullptr);
    return l;
  }

  EventHooks hooks_;
  bool disposed_ = false;
  std::vector<std::string> trace_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

struct CombineCase {
  std::vector<int32_t> answers;
  int32_t want;
};

class EventHooksCombine : public EventHooksTest, public ::testing::WithParamInterface<CombineCase> {};

TEST_P(EventHooksCombine, MostNegativeElseLargest) {
  for (size_t i = 0; i < GetParam().answers.size(); i++) Add("L" + std::to_string(i), GetParam().answers[i]);
  EXPECT_EQ(EventHooks_NewEvent(&hooks_, 3, nullptr), GetParam().want);
  EXPECT_EQ(trace_.size(), GetParam().answers.size());
}

INSTANTIATE_TEST_SUITE_P(Table, EventHooksCombine,
                         ::testing::Values(CombineCase{{}, 0}, CombineCase{{2, -1, 5, -3}, -3}, CombineCase{{2, 5}, 5},
                                           CombineCase{{5, 2}, 5}, CombineCase{{0, 0}, 0}, CombineCase{{-1}, -1},
                                           CombineCase{{-3, 7, -1}, -3}, CombineCase{{7, 0, -2, 9}, -2}));

TEST_F(EventHooksTest, FiltersByEventAndKeepsOrder) {
  Add("two", 0, 2);
  Add("all", 0);
  Add("eight", 0, 8);
  int arg = 0;
  EventHooks_NewEvent(&hooks_, 2, &arg);
  EventHooks_NewEvent(&hooks_, 8, nullptr);
  EventHooks_NewEvent(&hooks_, 5, nullptr);
  EXPECT_EQ(trace_, (std::vector<std::string>{"two:2+", "all:2+", "all:8", "eight:8", "all:5"}));
  EXPECT_EQ(hooks_.owner, this);
}

TEST_F(EventHooksTest, CallbackUnhooksItsOwnEntry) {
  Add("a", 0);
  Listener* b = Add("b", 0);
  Add("c", 0);
  b->action = [b](EventHooks* h) { EventHooks_Unhook(h, b->entry); };
  EventHooks_NewEvent(&hooks_, 1, nullptr);
  EventHooks_NewEvent(&hooks_, 1, nullptr);
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:1", "c:1"}));
  EXPECT_EQ(hooks_.entries.count, 2);
}

// Unhooking the registration that comes next must neither call nor touch it
// after it is freed (ASan reports a use after free otherwise).
TEST_F(EventHooksTest, CallbackUnhooksTheNextEntry) {
  Listener* a = Add("a", 1);
  Listener* b = Add("b", -9);
  Add("c", 2);
  a->action = [b](EventHooks* h) { EventHooks_Unhook(h, b->entry); };
  EXPECT_EQ(EventHooks_NewEvent(&hooks_, 1, nullptr), 2);
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:1", "c:1"}));
  EXPECT_EQ(hooks_.entries.count, 2);
}

TEST_F(EventHooksTest, CallbackUnhooksEveryOtherEntry) {
  Listener* a = Add("a", 0);
  Listener* b = Add("b", 0);
  Listener* c = Add("c", 0);
  b->action = [a, b, c](EventHooks* h) {
    EventHooks_Unhook(h, c->entry);
    EventHooks_Unhook(h, a->entry);
    EventHooks_Unhook(h, b->entry);
  };
  EventHooks_NewEvent(&hooks_, 4, nullptr);
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:4", "b:4"}));
  EXPECT_EQ(hooks_.entries.count, 0);
  EXPECT_EQ(EventHooks_NewEvent(&hooks_, 4, nullptr), 0);
}

// A nested event on the same hooks whose callback unhooks the entry the outer
// delivery goes to next.
TEST_F(EventHooksTest, NestedEventUnhooksOuterNext) {
  Listener* a = Add("a", 0, 1);
  Listener* b = Add("b", 0, 2);
  Listener* c = Add("c", 0, 1);
  a->action = [](EventHooks* h) { EventHooks_NewEvent(h, 2, nullptr); };
  b->action = [b, c](EventHooks* h) {
    EventHooks_Unhook(h, c->entry);
    EventHooks_Unhook(h, b->entry);
  };
  EventHooks_NewEvent(&hooks_, 1, nullptr);
  EXPECT_EQ(trace_, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(hooks_.entries.count, 1);
  EXPECT_EQ(hooks_.firing, nullptr);
}

// The owner (with its hooks inside) is disposed and freed by a callback: the
// delivery stops there and touches none of the freed memory.
struct Owner {
  EventHooks hooks;
  int dummy;
};

TEST(EventHooksOwner, CallbackDisposesTheOwner) {
  Owner* owner = (Owner*)WAllocator_Calloc(sizeof(Owner));
  ASSERT_NE(owner, nullptr);
  EventHooks_Initialize(&owner->hooks, owner);
  static int calls;
  calls = 0;
  auto counting = [](EventHooks*, int32_t, EventHookEntry*, void*) -> int32_t {
    calls++;
    return 3;
  };
  auto disposing = [](EventHooks* h, int32_t, EventHookEntry*, void*) -> int32_t {
    Owner* o = (Owner*)h->owner;
    EventHooks_Dispose(&o->hooks);
    WAllocator_Free(o);
    return -4;
  };
  EventHooks_Hook(&owner->hooks, nullptr, counting);
  EventHooks_Hook(&owner->hooks, nullptr, disposing);
  EventHooks_Hook(&owner->hooks, nullptr, counting);
  EXPECT_EQ(EventHooks_NewEvent(&owner->hooks, 8, nullptr), -4);
  EXPECT_EQ(calls, 1);
}

TEST(EventHooksOwner, NestedDeliveryDisposesTheOwner) {
  Owner* owner = (Owner*)WAllocator_Calloc(sizeof(Owner));
  ASSERT_NE(owner, nullptr);
  EventHooks_Initialize(&owner->hooks, owner);
  auto outer = [](EventHooks* h, int32_t event, EventHookEntry*, void*) -> int32_t {
    if (event == 1) return EventHooks_NewEvent(h, 2, nullptr);
    return 0;
  };
  auto disposing = [](EventHooks* h, int32_t event, EventHookEntry*, void*) -> int32_t {
    if (event != 2) return 0;
    Owner* o = (Owner*)h->owner;
    EventHooks_Dispose(&o->hooks);
    WAllocator_Free(o);
    return 6;
  };
  EventHooks_Hook(&owner->hooks, nullptr, outer);
  EventHooks_Hook(&owner->hooks, nullptr, disposing);
  EXPECT_EQ(EventHooks_NewEvent(&owner->hooks, 1, nullptr), 6);
}

TEST_F(EventHooksTest, HookWithoutMemoryLeavesNothing) {
  for (int grant = 0; grant < 2; grant++) {
    WAllocator_FailAfter(grant);
    EXPECT_EQ(EventHooks_Hook(&hooks_, nullptr, Record), nullptr) << grant;
    WAllocator_FailAfter(-1);
    EXPECT_EQ(hooks_.entries.count, 0);
  }
}

TEST_F(EventHooksTest, DisposeFreesWithoutCalling) {
  Add("a", 0);
  Add("b", 0);
  EventHooks_Dispose(&hooks_);
  disposed_ = true;
  EXPECT_TRUE(trace_.empty());
  EXPECT_EQ(hooks_.entries.count, 0);
  EXPECT_EQ(EventHooks_NewEvent(&hooks_, 1, nullptr), 0);
}

}  // namespace
