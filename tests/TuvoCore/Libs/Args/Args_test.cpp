#include "Args/Args.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Store {
  explicit Store(std::vector<std::string> args) : texts(std::move(args)) {
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    rc = Args_Init((int)texts.size(), argv.data());
  }
  ~Store() { Args_Dispose(); }
  std::vector<std::string> texts;
  std::vector<char*> argv;
  int rc;
};

std::vector<std::pair<std::string, std::string>> Entries() {
  std::vector<std::pair<std::string, std::string>> out;
  for (LinkedListNode* n = g_Args.entries.first; n != NULL; n = n->next) {
    ArgsEntry* e = (ArgsEntry*)n->item;
    out.emplace_back(e->name, e->value);
  }
  return out;
}

TEST(Args, SplitsAtFirstEqualsElseAtFirstColon) {
  struct Case {
    const char* arg;
    const char* name;
    const char* value;
  } cases[] = {
      {"rp-router=127.0.0.1", "rp-router", "127.0.0.1"},
      {"rp-router-port:8081", "rp-router-port", "8081"},
      {"url=http://h:80/x", "url", "http://h:80/x"},  // "=" wins, the value keeps its ":"
      {"a:b=c", "a:b", "c"},                          // "=" wins even after a ":"
      {"a:b:c", "a", "b:c"},
      {"k==v", "k", "=v"},
      {"daemon", "daemon", ""},
      {"empty=", "empty", ""},
      {"=v", "", "v"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Store s({"/bin/prog", c.arg});
    ASSERT_EQ(0, s.rc);
    auto e = Entries();
    ASSERT_EQ(3u, e.size()) << c.arg;
    EXPECT_EQ(c.name, e[2].first) << c.arg;
    EXPECT_EQ(c.value, e[2].second) << c.arg;
    EXPECT_EQ(1, Args_Exist(c.name)) << c.arg;
    EXPECT_STREQ(c.value, Args_Read(c.name)) << c.arg;
    // The process's own argument text stays as it was given.
    EXPECT_STREQ(c.arg, s.argv[1]);
  }
}

TEST(Args, AppPathComesFirstThenEveryElementWithArgvZero) {
  Store s({"/opt/TuvoController", "daemon", "rp-router=10.0.0.1"});
  auto e = Entries();
  ASSERT_EQ(4u, e.size());
  EXPECT_EQ(std::make_pair(std::string("app_path"), std::string("/opt/TuvoController")), e[0]);
  EXPECT_EQ("/opt/TuvoController", e[1].first);
  EXPECT_EQ("", e[1].second);
  EXPECT_EQ("daemon", e[2].first);
  EXPECT_STREQ("/opt/TuvoController", Args_Read("app_path"));

  Args_Init(0, nullptr);
  ASSERT_EQ(1, g_Args.entries.count);
  EXPECT_STREQ("./TuvoController", Args_Read("app_path"));
}

TEST(Args, AbsentAndBareOptionsReadAsEmpty) {
  Store s({"prog", "daemon", "x=1", "x=2", "Mode=a"});
  EXPECT_EQ(1, Args_Exist("daemon"));
  EXPECT_STREQ("", Args_Read("daemon"));
  EXPECT_EQ(0, Args_Exist("missing"));
  ASSERT_NE(nullptr, Args_Read("missing"));
  EXPECT_STREQ("", Args_Read("missing"));
  EXPECT_EQ(nullptr, Args_Get("missing"));
  EXPECT_STREQ("1", Args_Read("x"));  // the first entry wins
  EXPECT_EQ(0, Args_Exist("mode"));   // names are case-sensitive
  EXPECT_EQ(0, Args_Exist("dae"));    // whole names only
  ArgsEntry* e = Args_Get("x");
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("x", e->name);
}

TEST(Args, AddCopiesAndDisposeEmpties) {
  Store s({"prog"});
  char name[] = "key";
  char value[] = "value";
  ASSERT_EQ(0, Args_Add(name, value));
  ASSERT_EQ(0, Args_Add("novalue", NULL));
  EXPECT_EQ(-1, Args_Add(NULL, "v"));
  name[0] = 'X';
  value[0] = 'X';
  EXPECT_STREQ("value", Args_Read("key"));
  EXPECT_EQ(1, Args_Exist("novalue"));
  EXPECT_STREQ("", Args_Read("novalue"));
  Args_Dispose();
  EXPECT_EQ(0, g_Args.entries.count);
  EXPECT_EQ(0, Args_Exist("key"));
  EXPECT_STREQ("", Args_Read("app_path"));
  // A second fill replaces the first.
  Store again({"p2", "a=1"});
  Store third({"p3", "b=2"});
  EXPECT_EQ(0, Args_Exist("a"));
  EXPECT_STREQ("p3", Args_Read("app_path"));
}

}  // namespace
