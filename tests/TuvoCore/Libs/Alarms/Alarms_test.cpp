// Alarms: condition leaves and groups over real points of the device manager,
// the raise/sign/clear states on a scripted monotonic clock, the store's files
// (ids, key order, atomic replace, merge of stored dynamic alarms, throttled
// saves) and the session "STRING(ALARMS)" over two real vOvi stacks with the
// real rights gate.
#include "Alarms/Alarms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "NetTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "File/File.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "VirtualDevice/VirtualPoint.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

const char* kDev = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

std::string Leaf(const char* point, const char* op, const char* value) {
  return std::string("{\"point\":\"") + kDev + "." + point + "\",\"operator\":\"" + op + "\",\"value\":\"" + value +
         "\"}";
}

class AlarmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    rig.AddModel("MBS");
    ASSERT_EQ(0, rig.Create("MBS",
                            (std::string("{\"id\":\"") + kDev +
                             "\",\"data\":{\"points\":[{\"name\":\"B\",\"type\":9},{\"name\":\"S\",\"type\":12},"
                             "{\"name\":\"F\",\"type\":10},{\"name\":\"Out\",\"type\":10}]}}")
                                .c_str(),
                            &dev));
    ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.Path("alarms") + "'"));
  }
  void TearDown() override { Alarms_Dispose(); }
  VirtualPoint* Point(const char* name) {
    VirtualPoint* p = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(dev, name, &p)) << name;
    return p;
  }
  void Set(const char* name, const char* value) {
    ComValue v;
    ASSERT_GE(ComValue_Parse(value, &v), 0) << value;
    ASSERT_GE(VirtualPoint_SetValue(Point(name), &v), 0) << value;
  }
  int Eval(const std::string& groupJson) {
    json_t* j = json_loads(groupJson.c_str(), 0, nullptr);
    AlarmConditionGroup* g = nullptr;
    EXPECT_EQ(0, AlarmConditionGroup_Create(j, &g)) << groupJson;
    json_decref(j);
    int r = AlarmConditionGroup_Evaluate(g);
    AlarmConditionGroup_Dispose(g);
    return r;
  }
  AlarmDefinition* Make(const std::string& json) {
    json_t* j = json_loads(json.c_str(), 0, nullptr);
    AlarmDefinition* d = nullptr;
    EXPECT_EQ(0, AlarmDefinition_Create(j, &d)) << json;
    json_decref(j);
    return d;
  }
  void Tick(uint64_t now) { Alarms_TaskFunc(g_Alarms->task, now); }
  std::string File(const std::string& id) { return rig.Text("alarms/" + id + ".alarm"); }
  RigReply Call(const char* method, const std::string& body) {
    RigReply r;
    EXPECT_TRUE(rig.session.Request(true, method, body.c_str(), &r, 5000)) << method;
    EXPECT_TRUE(r.came) << method;
    return r;
  }

  VirtualDeviceRig rig;
  VirtualDevice* dev = nullptr;
  TestOwner owner{3};
};

TEST_F(AlarmsTest, LeavesAndGroups) {
  Set("B", "BOOL(True)");
  Set("S", "STRING(hello)");
  Set("F", "FLOAT(20.00005)");
  struct Case {
    std::string group;
    int expect;
  } cases[] = {
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("B", ">", "BOOL(True)") + "]}", 0},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("B", "==", "BOOL(True)") + "]}", 1},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("B", "!=", "BOOL(False)") + "]}", 1},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("S", "==", "FLOAT(0.0)") + "]}", 1},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("S", "==", "STRING(hello)") + "]}", 1},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("S", ">", "STRING(a)") + "]}", 0},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("F", "==", "FLOAT(20.0)") + "]}", 1},
      {"{\"logic\":\"AND\",\"conditions\":[" + Leaf("F", "~", "FLOAT(20.0)") + "]}", 1},
      {"{\"logic\":\"and\",\"conditions\":[" + Leaf("F", ">", "FLOAT(20)") + "," + Leaf("B", "==", "BOOL(False)") + "]}",
       0},
      {"{\"logic\":\"XOR\",\"conditions\":[" + Leaf("F", ">", "FLOAT(20)") + "," + Leaf("B", "==", "BOOL(False)") + "]}",
       1},
      {"{\"logic\":\"AND\",\"conditions\":[{\"point\":\"" + std::string(kDev) +
           ".F\",\"operator\":\"==\",\"value\":21.5}]}",
       0},  // a number is no value text: the leaf is dropped, the group is empty
      {"{\"logic\":\"OR\",\"conditions\":[" + Leaf("F", "==", "NOPE(1)") + "," + Leaf("Gone", "==", "FLOAT(1)") + "]}",
       0},
      {"{\"logic\":\"OR\",\"conditions\":[{\"logic\":\"AND\",\"conditions\":[" + Leaf("B", "==", "BOOL(True)") + "]}]}",
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, Eval(c.group)) << c.group;
  Set("F", "FLOAT(1.0)");  // points publish changes beyond their display precision only
  Set("F", "FLOAT(20.0002)");
  EXPECT_EQ(0, Eval("{\"logic\":\"AND\",\"conditions\":[" + Leaf("F", "==", "FLOAT(20.0)") + "]}"));

  // Dropped leaves and "~" as written back.
  json_t* j = json_loads(("{\"logic\":\"AND\",\"conditions\":[" + Leaf("F", "~", "FLOAT(20.0)") +
                          ",{\"point\":\"x\",\"operator\":\"==\",\"value\":21.5},5," + Leaf("F", "<", "FLOAT(x)") + "]}")
                             .c_str(),
                         0, nullptr);
  AlarmConditionGroup* g = nullptr;
  ASSERT_EQ(0, AlarmConditionGroup_Create(j, &g));
  json_decref(j);
  json_t* back = AlarmConditionGroup_ToJSON(g);
  EXPECT_EQ(std::string("{\"conditions\":[{\"operator\":\"==\",\"point\":\"") + kDev +
                ".F\",\"value\":\"FLOAT(20.00)\"}],\"logic\":\"AND\"}",
            ServiceSessionRig::Compact(back));
  json_decref(back);
  AlarmConditionGroup_Dispose(g);
}

TEST_F(AlarmsTest, GroupsStopAtTheirFirstDecidingLeafAndWritesAreNotTaken) {
  // A written value pending for the output point: a leaf over it peeks, so
  // the device still finds the write afterwards.
  ComValue w;
  ComValue_Parse("FLOAT(5.0)", &w);
  ASSERT_EQ(0, VirtualPoint_ReceivedValue(Point("Out"), &w));
  Set("B", "BOOL(True)");
  // OR: B decides, Out is never read; AND: B false decides.
  EXPECT_EQ(1, Eval("{\"logic\":\"OR\",\"conditions\":[" + Leaf("B", "==", "BOOL(True)") + "," +
                    Leaf("Out", ">", "FLOAT(1)") + "]}"));
  EXPECT_EQ(0, Eval("{\"logic\":\"AND\",\"conditions\":[" + Leaf("B", "==", "BOOL(False)") + "," +
                    Leaf("Out", ">", "FLOAT(1)") + "]}"));
  EXPECT_EQ(0, Eval("{\"logic\":\"AND\",\"conditions\":[" + Leaf("Out", ">", "FLOAT(100)") + "]}"));
  ComValue got;
  EXPECT_EQ(0, VirtualPoint_GetValue(Point("Out"), &got)) << "the pending write is still the device's to take";
  EXPECT_STREQ("FLOAT(5.00)", ComValue_ToString(&got));
}

TEST_F(AlarmsTest, StatesRaiseSignAndClear) {
  AlarmDefinition* d = Make("{\"id\":\"a\",\"delay\":5000,\"state\":true}");
  for (uint64_t t = 0; t < 5000; t += 1000) {
    AlarmDefinition_Evaluate(d, t);
    EXPECT_EQ(0, d->alarming) << t;
  }
  EXPECT_EQ(1000u, AlarmDefinition_GetRemainingDelay(d, 4000));
  AlarmDefinition_Evaluate(d, 5000);
  EXPECT_EQ(1, d->alarming);
  EXPECT_EQ(1u, d->counter);
  EXPECT_EQ(6000u, d->nextEval);
  EXPECT_EQ(1, d->dirty);
  // The state goes false: raised until signed, cleared at the next evaluation.
  AlarmDefinition_SetState(d, 0);
  AlarmDefinition_Evaluate(d, 6000);
  EXPECT_EQ(1, d->alarming);
  ASSERT_EQ(0, AlarmDefinition_Sign(d));
  EXPECT_EQ(0u, d->counter);
  AlarmDefinition_Evaluate(d, 7000);
  EXPECT_EQ(0, d->alarming);
  EXPECT_EQ(0, d->isSigned);
  EXPECT_EQ(-2, AlarmDefinition_Sign(d));
  // Blocked: no delay runs, nothing raises; a raised alarm stays.
  AlarmDefinition_SetState(d, 1);
  AlarmDefinition_Block(d);
  for (uint64_t t = 8000; t < 20000; t += 1000) AlarmDefinition_Evaluate(d, t);
  EXPECT_EQ(0, d->alarming);
  EXPECT_EQ(0, d->delayRunning);
  AlarmDefinition_Unblock(d);
  for (uint64_t t = 20000; t <= 25000; t += 1000) AlarmDefinition_Evaluate(d, t);
  EXPECT_EQ(1, d->alarming);
  AlarmDefinition_Block(d);
  AlarmDefinition_Evaluate(d, 26000);
  EXPECT_EQ(1, d->alarming) << "block clears nothing";
  // A delay of 0 raises one evaluation after it starts.
  AlarmDefinition* z = Make("{\"id\":\"z\",\"state\":true}");
  AlarmDefinition_Evaluate(z, 0);
  EXPECT_EQ(0, z->alarming);
  AlarmDefinition_Evaluate(z, 1000);
  EXPECT_EQ(1, z->alarming);
  AlarmDefinition_Dispose(z);

  // The full form in its key order, and updates.
  json_t* o = AlarmDefinition_ToJSON(d);
  char* text = json_dumps(o, JSON_COMPACT);
  EXPECT_STREQ("{\"id\":\"a\",\"dynamic\":false,\"priority\":0,\"aid\":0,\"title\":\"\",\"description\":\"\",\"delay\":"
               "5000,\"eval_interval\":1000,\"state\":true,\"alarming\":true,\"signed\":false,\"blocked\":true,"
               "\"counter\":1}",
               text);
  free(text);
  json_decref(o);
  json_t* u = json_loads("{\"id\":\"other\",\"title\":\"T\",\"delay\":\"7\",\"priority\":300}", 0, nullptr);
  EXPECT_EQ(0, AlarmDefinition_UpdateFromJSON(d, u));
  EXPECT_STREQ("a", d->id);
  EXPECT_STREQ("T", d->title);
  EXPECT_EQ(5000u, d->delay) << "a value of the wrong type keeps the old one";
  EXPECT_EQ(44, d->priority);
  json_decref(u);
  AlarmDefinition_Dispose(d);
}

TEST_F(AlarmsTest, FilesIdsAndDynamicMerges) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/boiler.alarm"), "{\"title\":\"Boiler\",\"counter\":3}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/a.b.alarm"), "{\"signed\":true}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/dyn.alarm"),
                        "{\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Old\",\"delay\":1,\"counter\":7,\"alarming\":true,"
                        "\"signed\":true,\"aid\":9}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/evil.alarm"), "{\"id\":\"../../config\",\"title\":\"x\"}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/torn.alarm.tmp"), "{\"id\":\"torn\"}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/broken.alarm"), "{\"id\":"));
  ASSERT_EQ(0, Alarms_Initialize());
  ASSERT_EQ(1, Alarms_Initialize());
  EXPECT_NE(nullptr, Alarms_FindDefinition("boiler"));
  EXPECT_NE(nullptr, Alarms_FindDefinition("a.b"));
  EXPECT_EQ(nullptr, Alarms_FindDefinition("dyn")) << "dynamic files are not loaded";
  EXPECT_EQ(nullptr, Alarms_FindDefinition("../../config"));
  EXPECT_EQ(nullptr, Alarms_FindDefinition("torn"));
  EXPECT_EQ(2, g_Alarms->definitions.count);

  // A block creates its alarm: the stored counter and acknowledgement stay,
  // its own title and delay win.
  json_t* c = json_loads("{\"id\":\"dyn\",\"dynamic\":true,\"title\":\"New\",\"description\":\"D\",\"delay\":2500}", 0,
                         nullptr);
  EXPECT_EQ(0, Alarms_CreateDefinition(c));
  EXPECT_EQ(-4, Alarms_CreateDefinition(c));
  json_decref(c);
  AlarmDefinition* d = Alarms_FindDefinition("dyn");
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("New", d->title);
  EXPECT_EQ(2500u, d->delay);
  EXPECT_EQ(7u, d->counter);
  EXPECT_EQ(1, d->isSigned);
  EXPECT_EQ(9, d->aid);
  struct Case {
    const char* json;
    int result;
  } bad[] = {{"{\"id\":\"\"}", -3},      {"{\"id\":\".\"}", -3},   {"{\"id\":\"..\"}", -3},
             {"{\"id\":\"a/b\"}", -3},   {"{\"title\":\"x\"}", -3}, {"{\"id\":5}", -3}};
  for (const Case& k : bad) {
    json_t* j = json_loads(k.json, 0, nullptr);
    EXPECT_EQ(k.result, Alarms_CreateDefinition(j)) << k.json;
    json_decref(j);
  }
  std::string longId(250, 'x');
  json_t* j = json_pack("{s:s}", "id", longId.c_str());
  EXPECT_EQ(-3, Alarms_CreateDefinition(j));
  json_decref(j);
  EXPECT_EQ(-2, Alarms_CreateDefinition(nullptr));
  EXPECT_EQ(-4, Alarms_RemoveDefinition("boiler"));
  EXPECT_EQ(-3, Alarms_RemoveDefinition("nope"));
  EXPECT_EQ(0, Alarms_GetStatus("dyn", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2, Alarms_GetStatus("nope", nullptr, nullptr, nullptr, nullptr));

  // Changes within 5000 ms make one write; the file is the full form with one-space indentation.
  Alarms_SetState("dyn", 1);
  Tick(100);  // raised and signed, state true: nothing changes
  ASSERT_EQ(0, Alarms_Unsign("dyn"));
  Tick(1200);  // the first save goes out at once
  EXPECT_NE(std::string::npos, File("dyn").find("\n \"signed\": false,\n"));
  ASSERT_EQ(0, Alarms_Sign("dyn"));
  Tick(3000);
  ASSERT_EQ(0, Alarms_Unsign("dyn"));
  ASSERT_EQ(0, Alarms_Sign("dyn"));
  Tick(5000);
  EXPECT_NE(std::string::npos, File("dyn").find("\n \"signed\": false,\n")) << "throttled: not written yet";
  Tick(6300);
  EXPECT_NE(std::string::npos, File("dyn").find("\n \"signed\": true,\n \"blocked\": false,\n \"counter\": 0\n}"))
      << File("dyn");
  EXPECT_FALSE(rig.Exists("alarms/dyn.alarm.tmp"));
  EXPECT_EQ(0u, File("dyn").find("{\n \"id\": \"dyn\",\n \"dynamic\": true,\n \"priority\": 0,\n \"aid\": 9,\n"));
  // Dispose saves what is dirty; removing a dynamic alarm keeps its file.
  ASSERT_EQ(0, Alarms_Block("boiler"));
  EXPECT_EQ(0, Alarms_RemoveDefinition("dyn"));
  EXPECT_TRUE(rig.Exists("alarms/dyn.alarm"));
  Alarms_Dispose();
  EXPECT_NE(std::string::npos, File("boiler").find("\"blocked\": true"));
  EXPECT_EQ(-1, Alarms_Sign("boiler"));

  // After a restart the counter and acknowledgement come back; a running delay starts afresh.
  ASSERT_EQ(0, Alarms_Initialize());
  d = Alarms_FindDefinition("boiler");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(3u, d->counter);
  EXPECT_EQ(1, d->blocked);
  EXPECT_EQ(0, d->delayRunning);
}

// A link put in place of "alarms" after the start, to a folder outside the
// storage root holding a copy of the files: a changed definition is not saved
// through it and the folder it leads to stays as it was.
TEST_F(AlarmsTest, ALinkInPlaceOfTheFolderIsNeverWrittenThrough) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/boiler.alarm"), "{\"title\":\"Boiler\",\"counter\":3}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/pump.alarm"), "{\"title\":\"Pump\"}"));
  ASSERT_EQ(0, Alarms_Initialize());
  ASSERT_EQ(0, RunCommand("mv '" + rig.Path("alarms") + "' '" + rig.Path("outside") + "' && ln -s outside '" +
                          rig.Path("alarms") + "'"));
  const std::string before = TreeOf(rig.Path("outside"));
  LogCapture log;
  ASSERT_EQ(0, Alarms_Block("boiler"));
  Alarms_Dispose();
  EXPECT_EQ(before, TreeOf(rig.Path("outside")));
  EXPECT_TRUE(log.Contains("Folder|mkdir(alarms) refused: a link is in the way"));
}

TEST_F(AlarmsTest, TheSessionAnswersWithItsTextsAndLevels) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/boiler.alarm"), "{\"title\":\"Boiler\",\"state\":true}"));
  ASSERT_EQ(0, Alarms_Initialize());
  json_t* c = json_loads("{\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Block\"}", 0, nullptr);
  ASSERT_EQ(0, Alarms_CreateDefinition(c));
  json_decref(c);
  ASSERT_TRUE(rig.session.Open("STRING(ALARMS)"));
  // Unowned: only list and read pass the gate.
  EXPECT_EQ(0, Call("list", "{}").code);
  EXPECT_EQ(0, Call("read", "{\"id\":\"boiler\"}").code);
  for (const char* m : {"write", "sign", "unsign", "block", "unblock", "delete", "other"})
    EXPECT_EQ(-403, Call(m, "{\"id\":\"boiler\"}").code) << m;
  const int levels[] = {0, 1, 2, 2, 2, 3, 3, 4};
  const char* names[] = {"list", "read", "write", "sign", "unsign", "block", "unblock", "delete"};
  for (int i = 0; i < 8; i++) {
    EXPECT_STREQ(names[i], g_Alarms_Methods[i].method);
    EXPECT_EQ(levels[i], g_Alarms_Methods[i].level);
  }
  EXPECT_EQ(nullptr, g_Alarms_Methods[8].method);

  ASSERT_TRUE(owner.Claim());
  rig.session.signer = owner.privateKey();
  RigReply r = Call("list", "{}");
  EXPECT_EQ("[{\"aid\":0,\"alarming\":false,\"blocked\":false,\"counter\":0,\"id\":\"boiler\",\"priority\":0,\"signed\":"
            "false,\"title\":\"Boiler\"},{\"aid\":0,\"alarming\":false,\"blocked\":false,\"counter\":0,\"id\":\"dyn\","
            "\"priority\":0,\"signed\":false,\"title\":\"Block\"}]",
            r.data);
  struct Case {
    const char* method;
    const char* body;
    int code;
    const char* data;
  } cases[] = {
      {"read", "{}", -1, "\"Missing id\""},
      {"read", "{\"id\":5}", -1, "\"Missing id\""},
      {"read", "{\"id\":\"nope\"}", -1, "\"Definition not found\""},
      {"write", "{\"id\":\"dyn\",\"title\":\"x\"}", -1, "\"Dynamic definitions are read-only\""},
      {"sign", "{\"id\":\"boiler\"}", -1, "\"Cannot sign: alarm is not active\""},
      {"delete", "{\"id\":\"dyn\"}", -1, "\"Dynamic definitions cannot be deleted\""},
      {"unsign", "{\"id\":\"boiler\"}", 0, "{\"ok\":true}"},
      {"block", "{\"id\":\"boiler\"}", 0, "{\"ok\":true}"},
      {"unblock", "{\"id\":\"boiler\"}", 0, "{\"ok\":true}"},
      {"other", "{}", -1, ""},
  };
  for (const Case& k : cases) {
    r = Call(k.method, k.body);
    EXPECT_EQ(k.code, r.code) << k.method << " " << k.body;
    EXPECT_EQ(k.data, r.data) << k.method << " " << k.body;
  }
  r = Call("write", "{\"id\":\"boiler\",\"title\":\"Hot\",\"delay\":0}");
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.data.find("\"title\":\"Hot\""));
  Tick(0);
  Tick(1000);
  EXPECT_EQ(0, Call("sign", "{\"id\":\"boiler\"}").code);
  EXPECT_EQ("{\"ok\":true}", Call("delete", "{\"id\":\"boiler\"}").data);
  EXPECT_FALSE(rig.Exists("alarms/boiler.alarm"));
  EXPECT_EQ("\"Definition not found\"", Call("read", "{\"id\":\"boiler\"}").data);

  // After disposal nothing reaches the freed store.
  void* context = g_Alarms;
  Alarms_Dispose();
  ComMessage m;
  memset(&m, 0, sizeof(m));
  ComValue_SetString(&m.method, "list", 0);
  json_t* out = nullptr;
  EXPECT_EQ(-1, Alarms_JSONMessageReceived(context, &m, nullptr, &out, 0));
  EXPECT_EQ(nullptr, out);
}

// A request that travels in the clear may have been read or rewritten on its
// way: signed by the owner or not, every method refuses it as the gate does
// and the store and its file stay as they were; encrypted, the same requests work.
TEST_F(AlarmsTest, ClearRequestsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/boiler.alarm"),
                        "{\"title\":\"Boiler\",\"alarming\":true,\"signed\":false,\"state\":true}"));
  const std::string stored = File("boiler");
  ASSERT_EQ(0, Alarms_Initialize());
  ASSERT_TRUE(rig.session.Open("STRING(ALARMS)"));
  ASSERT_TRUE(owner.Claim());
  rig.session.signer = owner.privateKey();
  auto state = [] {
    AlarmDefinition* d = Alarms_FindDefinition("boiler");
    if (d == nullptr) return std::string("gone");
    json_t* j = AlarmDefinition_ToJSON(d);
    std::string text = ServiceSessionRig::Compact(j);
    json_decref(j);
    return text;
  };
  const std::string before = state();
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {
      {"list", "{}"},
      {"read", "{\"id\":\"boiler\"}"},
      {"write", "{\"id\":\"boiler\",\"title\":\"Rewritten\"}"},
      {"sign", "{\"id\":\"boiler\"}"},
      {"unsign", "{\"id\":\"boiler\"}"},
      {"block", "{\"id\":\"boiler\"}"},
      {"unblock", "{\"id\":\"boiler\"}"},
      {"delete", "{\"id\":\"boiler\"}"},
  };
  const int logged = rig.LogCount("did not arrive decrypted");
  for (const Case& k : cases) {
    RigReply r;
    ASSERT_TRUE(rig.session.Request(false, k.method, k.body, &r, 5000)) << k.method;
    ASSERT_TRUE(r.came) << k.method;
    EXPECT_EQ(-403, r.code) << k.method;
    EXPECT_EQ("", r.data) << k.method;
    EXPECT_EQ(before, state()) << k.method;
  }
  EXPECT_EQ(logged + 8, rig.LogCount("did not arrive decrypted"));
  Tick(0);
  Tick(10000);
  EXPECT_EQ(stored, File("boiler")) << "nothing was saved";
  EXPECT_EQ(0, g_Alarms->dirty);

  for (const Case& k : cases) EXPECT_EQ(0, Call(k.method, k.body).code) << k.method;
  EXPECT_EQ("gone", state());
  EXPECT_FALSE(rig.Exists("alarms/boiler.alarm"));
}

// Every id the store accepts names a file it can save: the longest ids (a
// file name at the limit) take the same way to the disk as short ones.
TEST_F(AlarmsTest, AcknowledgementsOfEveryAcceptedIdReachTheDisk) {
  std::string wide;
  while (wide.size() + 2 <= ALARMS_ID_MAX) wide += "\xc3\xa5";
  wide += "L";  // 249 bytes, the cut of a scratch name falls inside a character
  const std::string ids[] = {"L", std::string(245, 'L'), std::string(246, 'L'), std::string(249, 'L'), wide};
  for (const std::string& id : ids) ASSERT_TRUE(WriteFile(rig.Path("alarms/" + id + ".alarm"),
                                                          "{\"alarming\":true,\"signed\":false,\"state\":true,\"title\":\"T\"}"));
  ASSERT_EQ(ALARMS_ID_MAX + 6, (int)(std::string(249, 'L') + ".alarm").size()) << "a file name at the limit";
  ASSERT_EQ(0, Alarms_Initialize());
  ASSERT_TRUE(rig.session.Open("STRING(ALARMS)"));
  ASSERT_TRUE(owner.Claim());
  rig.session.signer = owner.privateKey();
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.size());
    ASSERT_NE(nullptr, Alarms_FindDefinition(id.c_str()));
    json_t* b = json_pack("{s:s}", "id", id.c_str());
    char* body = json_dumps(b, JSON_COMPACT);
    json_decref(b);
    EXPECT_EQ("{\"ok\":true}", Call("sign", body).data);
    EXPECT_EQ("{\"ok\":true}", Call("block", body).data);
    free(body);
  }
  // The first batch goes out at the next tick: every file has both changes.
  Tick(100);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.size());
    EXPECT_NE(std::string::npos, File(id).find("\"signed\": true")) << File(id);
    EXPECT_NE(std::string::npos, File(id).find("\"blocked\": true"));
    EXPECT_EQ(0, Alarms_FindDefinition(id.c_str())->dirty);
  }
  // Unsigned again just before disposal: disposal writes it.
  for (const std::string& id : ids) ASSERT_EQ(0, Alarms_Unsign(id.c_str()));
  Alarms_Dispose();
  ASSERT_EQ(0, Alarms_Initialize());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.size());
    uint8_t alarming = 0, isSigned = 1, blocked = 0;
    ASSERT_EQ(0, Alarms_GetStatus(id.c_str(), &alarming, &isSigned, &blocked, nullptr));
    EXPECT_EQ(1, alarming);
    EXPECT_EQ(0, isSigned);
    EXPECT_EQ(1, blocked);
  }
  EXPECT_EQ(5, g_Alarms->definitions.count) << "no scratch copy was left to load";
}

// A save that fails keeps the change pending and is tried again with the next
// batch; disposal of a dynamic alarm writes what it has not saved yet.
TEST_F(AlarmsTest, AFailedSaveStaysPendingUntilItIsWritten) {
  const std::string id(249, 'L');
  ASSERT_TRUE(WriteFile(rig.Path("alarms/" + id + ".alarm"), "{\"alarming\":true,\"signed\":false,\"state\":true}"));
  ASSERT_EQ(0, Alarms_Initialize());
  char scratch[FILE_ATOMIC_PATH_MAX + 8];
  ASSERT_EQ(0, File_ScratchName(("alarms/" + id + ".alarm").c_str(), 0, scratch, sizeof scratch));
  ASSERT_EQ(0, mkdir(rig.Path(scratch).c_str(), 0755)) << "a folder on the scratch name makes every write fail";
  ASSERT_EQ(0, Alarms_Sign(id.c_str()));
  Tick(100);
  EXPECT_NE(std::string::npos, File(id).find("\"signed\":false")) << "not written";
  EXPECT_EQ(1, Alarms_FindDefinition(id.c_str())->dirty);
  EXPECT_EQ(1, g_Alarms->dirty);
  Tick(2000);  // throttled: no second try yet
  EXPECT_EQ(1, Alarms_FindDefinition(id.c_str())->dirty);
  ASSERT_EQ(0, rmdir(rig.Path(scratch).c_str()));
  Tick(5100);
  EXPECT_NE(std::string::npos, File(id).find("\"signed\": true")) << File(id);
  EXPECT_EQ(0, Alarms_FindDefinition(id.c_str())->dirty);
  EXPECT_EQ(0, g_Alarms->dirty);

  json_t* c = json_loads("{\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Block\"}", 0, nullptr);
  ASSERT_EQ(0, Alarms_CreateDefinition(c));
  ASSERT_EQ(0, Alarms_Block("dyn"));
  ASSERT_EQ(0, Alarms_RemoveDefinition("dyn"));
  EXPECT_NE(std::string::npos, File("dyn").find("\"blocked\": true"));
  ASSERT_EQ(0, Alarms_CreateDefinition(c));
  json_decref(c);
  uint8_t blocked = 0;
  ASSERT_EQ(0, Alarms_GetStatus("dyn", nullptr, nullptr, &blocked, nullptr));
  EXPECT_EQ(1, blocked);
}

// "delete" answers success only when the file is gone (a missing one counts).
TEST_F(AlarmsTest, DeleteSucceedsOnlyWhenTheFileIsGone) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/stuck.alarm"), "{\"title\":\"S\"}"));
  ASSERT_TRUE(WriteFile(rig.Path("alarms/b.alarm"), "{\"id\":\"gone\"}"));
  ASSERT_EQ(0, Alarms_Initialize());
  // What stands at the file's name cannot be removed (a folder that is not empty).
  ASSERT_EQ(0, unlink(rig.Path("alarms/stuck.alarm").c_str()));
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.Path("alarms/stuck.alarm/x") + "'"));
  ASSERT_EQ(0, unlink(rig.Path("alarms/b.alarm").c_str()));  // already gone: as good as removed
  ASSERT_TRUE(rig.session.Open("STRING(ALARMS)"));
  ASSERT_TRUE(owner.Claim());
  rig.session.signer = owner.privateKey();
  RigReply r = Call("delete", "{\"id\":\"stuck\"}");
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("\"Delete failed\"", r.data);
  EXPECT_NE(nullptr, Alarms_FindDefinition("stuck"));
  EXPECT_EQ("{\"ok\":true}", Call("delete", "{\"id\":\"gone\"}").data);
  EXPECT_EQ(nullptr, Alarms_FindDefinition("gone"));
}

// A stored file whose "id" is not its name is written back into itself:
// no second file of that id appears to load beside it at the next start.
TEST_F(AlarmsTest, AFileWhoseIdDiffersFromItsNameKeepsItsChanges) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/boiler.alarm"), "{\"id\":\"B-1\",\"alarming\":true,\"state\":true}"));
  ASSERT_EQ(0, Alarms_Initialize());
  ASSERT_EQ(0, Alarms_Sign("B-1"));
  Tick(100);
  EXPECT_NE(std::string::npos, File("boiler").find("\"signed\": true")) << File("boiler");
  EXPECT_NE(std::string::npos, File("boiler").find("\"id\": \"B-1\""));
  EXPECT_FALSE(rig.Exists("alarms/B-1.alarm"));
  ASSERT_EQ(0, Alarms_Block("B-1"));
  // A block's alarm named after that file would write B-1's file as its own.
  json_t* dynamic = json_pack("{s:s, s:b}", "id", "boiler", "dynamic", 1);
  EXPECT_EQ(-4, Alarms_CreateDefinition(dynamic));
  json_decref(dynamic);
  EXPECT_EQ(nullptr, Alarms_FindDefinition("boiler"));
  Alarms_Dispose();
  ASSERT_EQ(0, Alarms_Initialize());
  EXPECT_EQ(1, g_Alarms->definitions.count);
  uint8_t isSigned = 0, blocked = 0;
  ASSERT_EQ(0, Alarms_GetStatus("B-1", nullptr, &isSigned, &blocked, nullptr));
  EXPECT_EQ(1, isSigned);
  EXPECT_EQ(1, blocked);
  ASSERT_TRUE(rig.session.Open("STRING(ALARMS)"));
  ASSERT_TRUE(owner.Claim());
  rig.session.signer = owner.privateKey();
  EXPECT_EQ("{\"ok\":true}", Call("delete", "{\"id\":\"B-1\"}").data);
  EXPECT_FALSE(rig.Exists("alarms/boiler.alarm"));
  Alarms_Dispose();
  ASSERT_EQ(0, Alarms_Initialize());
  EXPECT_EQ(nullptr, Alarms_FindDefinition("B-1")) << "a deleted alarm does not come back";
}

// "alarms" replaced by a link to a folder outside the storage root, before
// the start or after it, or a link in place of one file, over a definition
// whose file is "<id>.alarm" and one whose file is not: nothing outside
// changes (no save, no removal, no merge read), a refused delete answers
// "Delete failed" and keeps the definition, nothing is loaded through a link,
// and once the folder is back every change reaches the file.
TEST_F(AlarmsTest, ALinkInPlaceOfTheFolderOrAFileIsNeverFollowed) {
  enum Where { kFolderAfterStart, kFolderBeforeStart, kAtTheFile };
  struct Case {
    const char* file;
    const char* content;
    const char* id;
    Where where;
  } cases[] = {
      {"boiler.alarm", "{\"title\":\"Boiler\",\"alarming\":true,\"state\":true,\"counter\":3}", "boiler",
       kFolderAfterStart},
      {"b.alarm", "{\"id\":\"B-1\",\"alarming\":true,\"state\":true,\"counter\":3}", "B-1", kFolderAfterStart},
      {"boiler.alarm", "{\"title\":\"Boiler\",\"alarming\":true,\"state\":true,\"counter\":3}", "boiler",
       kFolderBeforeStart},
      {"b.alarm", "{\"id\":\"B-1\",\"alarming\":true,\"state\":true,\"counter\":3}", "B-1", kFolderBeforeStart},
      {"boiler.alarm", "{\"title\":\"Boiler\",\"alarming\":true,\"state\":true,\"counter\":3}", "boiler", kAtTheFile},
      {"b.alarm", "{\"id\":\"B-1\",\"alarming\":true,\"state\":true,\"counter\":3}", "B-1", kAtTheFile},
  };
  const char* kDynamic = "{\"id\":\"dyn\",\"dynamic\":true,\"counter\":7,\"alarming\":true,\"signed\":true}";
  ASSERT_TRUE(owner.Claim());
  rig.session.signer = owner.privateKey();
  uint64_t now = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " where " + std::to_string(k.where));
    TempDir outside;
    const std::string folder = rig.Path("alarms");
    ASSERT_EQ(0, RunCommand("rm -rf '" + folder + "' && mkdir '" + folder + "'"));
    ASSERT_TRUE(WriteFile(folder + "/" + k.file, k.content));
    ASSERT_TRUE(WriteFile(folder + "/dyn.alarm", kDynamic));
    auto linkFolder = [&] {
      ASSERT_EQ(0, RunCommand("mv '" + folder + "'/* '" + outside.path() + "'/ && rmdir '" + folder + "' && ln -s '" +
                              outside.path() + "' '" + folder + "'"));
    };
    if (k.where == kFolderBeforeStart) {
      linkFolder();
    } else if (k.where == kAtTheFile) {
      ASSERT_EQ(0, RunCommand("cd '" + folder + "' && mv " + k.file + " dyn.alarm '" + outside.path() + "'/ && ln -s '" +
                              outside.path() + "/" + k.file + "' " + k.file + " && ln -s '" + outside.path() +
                              "/dyn.alarm' dyn.alarm"));
    }
    std::string untouched = TreeOf(outside.path());
    LogCapture log;
    ASSERT_EQ(0, Alarms_Initialize());
    ASSERT_TRUE(rig.session.Open("STRING(ALARMS)"));
    const bool loaded = k.where == kFolderAfterStart;
    EXPECT_EQ(loaded ? 1 : 0, (int)g_Alarms->definitions.count) << "nothing is loaded through a link";
    if (k.where == kFolderBeforeStart) {
      EXPECT_TRUE(log.Contains("Alarms: a link stands in place of alarms"));
    }
    if (k.where == kFolderAfterStart) {
      linkFolder();
      untouched = TreeOf(outside.path());
    }
    // A block's alarm does not take the stored state through the link.
    json_t* c = json_loads("{\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Block\"}", 0, nullptr);
    ASSERT_EQ(0, Alarms_CreateDefinition(c));
    json_decref(c);
    uint8_t isSigned = 1;
    int32_t counter = -1;
    ASSERT_EQ(0, Alarms_GetStatus("dyn", nullptr, &isSigned, nullptr, &counter));
    EXPECT_EQ(0, counter);
    EXPECT_EQ(0, isSigned);
    ASSERT_EQ(0, Alarms_Block("dyn"));
    const std::string body = std::string("{\"id\":\"") + k.id + "\"}";
    if (loaded) {
      EXPECT_EQ("{\"ok\":true}", Call("sign", body).data);
      RigReply r = Call("delete", body);
      EXPECT_EQ(-1, r.code);
      EXPECT_EQ("\"Delete failed\"", r.data);
      EXPECT_NE(nullptr, Alarms_FindDefinition(k.id)) << "a refused delete keeps the definition";
    } else {
      EXPECT_EQ("\"Definition not found\"", Call("delete", body).data);
    }
    Tick(now += 100);
    Tick(now += 5100);
    EXPECT_EQ(0, Alarms_RemoveDefinition("dyn"));
    Tick(now += 5100);
    EXPECT_EQ(untouched, TreeOf(outside.path())) << "nothing outside the root changed";

    if (k.where == kAtTheFile) {
      // The block's save replaced the link at its name with a file of its own.
      Alarms_Dispose();
      EXPECT_EQ(untouched, TreeOf(outside.path()));
      struct stat st;
      ASSERT_EQ(0, lstat((folder + "/dyn.alarm").c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_NE(std::string::npos, rig.Text("alarms/dyn.alarm").find("\"blocked\": true"));
      continue;
    }
    // The folder is back: the owed changes reach their files at the next batch.
    ASSERT_EQ(0, RunCommand("rm '" + folder + "' && mv '" + outside.path() + "' '" + folder + "' && mkdir '" +
                            outside.path() + "'"));
    Tick(now += 5100);
    EXPECT_EQ(0, g_Alarms->dirty);
    EXPECT_EQ(0, (int)g_Alarms->owed.count);
    EXPECT_NE(std::string::npos, rig.Text("alarms/dyn.alarm").find("\"blocked\": true")) << "owed, then written";
    if (loaded) {
      EXPECT_NE(std::string::npos, rig.Text(std::string("alarms/") + k.file).find("\"signed\": true"));
      EXPECT_EQ("{\"ok\":true}", Call("delete", body).data);
      EXPECT_FALSE(rig.Exists(std::string("alarms/") + k.file));
    }
    Alarms_Dispose();
  }
}

// A block's alarm removed while its last change cannot be written: the change
// stays owed, goes out with a later batch, and a block that creates the alarm
// again before that takes it back instead of the older file.
TEST_F(AlarmsTest, ARemovedAlarmsUnsavedChangeStaysOwed) {
  ASSERT_TRUE(WriteFile(rig.Path("alarms/dyn.alarm"), "{\"id\":\"dyn\",\"dynamic\":true,\"counter\":2}"));
  ASSERT_EQ(0, Alarms_Initialize());
  char scratch[FILE_ATOMIC_PATH_MAX + 8];
  ASSERT_EQ(0, File_ScratchName("alarms/dyn.alarm", 0, scratch, sizeof scratch));
  json_t* c = json_loads("{\"id\":\"dyn\",\"dynamic\":true,\"title\":\"Block\"}", 0, nullptr);
  for (bool createdAgain : {false, true}) {
    SCOPED_TRACE(createdAgain);
    ASSERT_EQ(0, Alarms_CreateDefinition(c));
    ASSERT_EQ(0, mkdir(rig.Path(scratch).c_str(), 0755)) << "a folder on the scratch name makes every write fail";
    ASSERT_EQ(0, createdAgain ? Alarms_Unblock("dyn") : Alarms_Block("dyn"));
    ASSERT_EQ(0, Alarms_RemoveDefinition("dyn"));
    EXPECT_EQ(nullptr, Alarms_FindDefinition("dyn"));
    EXPECT_EQ(1, (int)g_Alarms->owed.count);
    EXPECT_EQ(createdAgain, rig.Text("alarms/dyn.alarm").find("\"blocked\": true") != std::string::npos)
        << "not written";
    if (createdAgain) {
      ASSERT_EQ(0, Alarms_CreateDefinition(c));
      EXPECT_EQ(0, (int)g_Alarms->owed.count);
      uint8_t blocked = 1;
      int32_t counter = 0;
      ASSERT_EQ(0, Alarms_GetStatus("dyn", nullptr, nullptr, &blocked, &counter));
      EXPECT_EQ(0, blocked) << "the owed change, not the file";
      EXPECT_EQ(2, counter);
      ASSERT_EQ(0, rmdir(rig.Path(scratch).c_str()));
      Tick(60000);
      EXPECT_NE(std::string::npos, rig.Text("alarms/dyn.alarm").find("\"blocked\": false")) << rig.Text("alarms/dyn.alarm");
      EXPECT_EQ(0, Alarms_FindDefinition("dyn")->dirty);
    } else {
      Tick(100);
      EXPECT_EQ(1, (int)g_Alarms->owed.count) << "the write still fails";
      ASSERT_EQ(0, rmdir(rig.Path(scratch).c_str()));
      Tick(5200);
      EXPECT_EQ(0, (int)g_Alarms->owed.count);
      EXPECT_EQ(0, g_Alarms->dirty);
      EXPECT_NE(std::string::npos, rig.Text("alarms/dyn.alarm").find("\"blocked\": true"));
      EXPECT_NE(std::string::npos, rig.Text("alarms/dyn.alarm").find("\"counter\": 2"));
    }
  }
  json_decref(c);
}

}  // namespace
