// The device protocol of the real program: a client on "STRING(VirtualDevice)"
// of the Core session, through the router stand-in, signing as the verified
// owner wherever a method needs more than list or read. The program owns the
// models "process", "LOGIC" and "IO", and the board's "IO" device under the
// controller's own id.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

class DeviceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.SetUp());
    ASSERT_TRUE(owner.ok());
    std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                       ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
    ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc));
    ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
    target = rig.Core("STRING(VirtualDevice)");
    ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  }
  // The reply as it travels ("" when none came), over the encrypted session.
  std::string Call(const std::string& method, const std::string& json, bool sign = true, int timeoutMs = 3000) {
    ClientReply r;
    rig.client.EncryptedRequest(ParseValue("STRING(VirtualDevice)"), method, json, &r, timeoutMs,
                                sign ? &owner.signer() : nullptr);
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  // The same in the clear.
  std::string Clear(const std::string& method, const std::string& json) {
    ClientReply r;
    rig.client.Request(target, method, json, &r, 3000, &owner.signer());
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  std::string Hash(const std::string& reply, const char* key) {
    json_t* j = json_loads(reply.c_str(), 0, nullptr);
    json_t* data = json_object_get(j, "data");
    std::string out = json_is_string(json_object_get(data, key)) ? json_string_value(json_object_get(data, key)) : "";
    json_decref(j);
    return out;
  }

  // The list's hashes as an independent reader computes them (Python's zlib):
  // "hash" over the devices' id, type, model and name (compact, sorted keys),
  // "pointsHash" running over each device's "pointHash" text. "" on failure.
  std::string ListHashes(const std::string& list) {
    TempDir tmp;
    if (!WriteFile(tmp.file("list.json"), list)) return "";
    std::string out;
    const std::string script =
        "import json,sys,zlib\n"
        "d=json.load(open(sys.argv[1]))['data']['devices']\n"
        "k=('id','type','model','name')\n"
        "h=zlib.crc32(json.dumps([{x:e[x] for x in k} for e in d],separators=(',',':'),sort_keys=True,"
        "ensure_ascii=False).encode())\n"
        "p=0\n"
        "for e in d: p=zlib.crc32(e['pointHash'].encode(),p)\n"
        "print('%x %x'%(h,p),end='')\n";
    if (!WriteFile(tmp.file("hash.py"), script)) return "";
    if (RunCommand(std::string(TUVO_TEST_PYTHON) + " -B '" + tmp.file("hash.py") + "' '" + tmp.file("list.json") + "'",
                   &out) != 0)
      return "";
    return out;
  }

  TestOwner owner{3, "owner@example.test"};
  ControllerRig rig;
  SessionTarget target;
};

TEST_F(DeviceSessionTest, TheMethodsAnswerTheClient) {
  // The models in the order they registered: the device manager's own, the
  // logic engine's, the board's, then Shelly's and Modbus's once their
  // services started (in the order the registry reached them).
  std::string models;
  rig.WaitFor(
      [&] {
        models = Call("model", "{\"cmd\":\"list\"}");
        return models.find("\"MBS\"") != std::string::npos && models.find("\"SHELLY\"") != std::string::npos;
      },
      10000);
  const std::string fixed =
      "{\"code\":0,\"data\":[{\"type\":\"process\",\"model\":\"process\",\"name\":\"Process controller\"},"
      "{\"type\":\"process\",\"model\":\"LOGIC\",\"name\":\"Logic application\"},"
      "{\"type\":\"device\",\"model\":\"IO\",\"name\":\"I/O Controller\"},";
  EXPECT_EQ(fixed, models.substr(0, fixed.size())) << models;
  EXPECT_NE(std::string::npos, models.find("{\"type\":\"device\",\"model\":\"SHELLY\",\"name\":\"Shelly Device\"}")) << models;
  EXPECT_NE(std::string::npos, models.find("{\"type\":\"device\",\"model\":\"MBS\",\"name\":\"Modbus Device\"}")) << models;
  EXPECT_EQ(5u, CountOf(models, "\"model\":")) << models;
  EXPECT_EQ("{\"code\":-1,\"data\":{}}", Call("model", "{}"));
  EXPECT_EQ("{\"code\":-2}", Call("model", "{\"cmd\":\"get\",\"model\":\"x\"}"));
  EXPECT_EQ("{\"code\":-3}", Call("model", "{\"cmd\":\"x\"}"));
  EXPECT_EQ("{\"code\":0,\"data\":[]}", Call("points", "{\"cmd\":\"get\"}"));
  // The Shelly service starts a scan of at least 25 s; its namespace has no private subnet.
  EXPECT_EQ("{\"code\":0,\"data\":{\"done\":false,\"devices\":[]}}", Call("scan", "{}"));
  // The one device is the board's, under the controller's id; its point hash
  // is the one its point list carries, and the list's two hashes are what an
  // independent reader computes from the list.
  std::string list = Call("list", "{}");
  std::string hash = Hash(list, "hash"), points = Hash(list, "pointsHash");
  ASSERT_FALSE(hash.empty()) << list;
  ASSERT_FALSE(points.empty()) << list;
  std::string pointList = Call("point", "{\"cmd\":\"list\",\"id\":\"" RIG_DEVICE_ID "\"}");
  std::string deviceHash = Hash(pointList, "hash");
  ASSERT_FALSE(deviceHash.empty()) << pointList;
  EXPECT_EQ("{\"code\":0,\"data\":{\"hash\":\"" + hash + "\",\"pointsHash\":\"" + points +
                "\",\"devices\":[{\"id\":\"" RIG_DEVICE_ID "\",\"type\":\"device\",\"model\":\"IO\","
                "\"name\":\"I/O Controller\",\"pointHash\":\"" + deviceHash + "\"}]}}",
            list);
  EXPECT_EQ(hash + " " + points, ListHashes(list));
  EXPECT_EQ("{\"code\":0,\"data\":{\"version\":1,\"status\":\"alive\",\"hash\":\"" + hash +
                "\",\"pointsHash\":\"" + points + "\",\"match\":false}}",
            Call("heartbeat", "{}"));
  // Both hashes sent back match; one alone, or a stale one, does not.
  EXPECT_EQ("{\"code\":0,\"data\":{\"version\":1,\"status\":\"alive\",\"hash\":\"" + hash +
                "\",\"pointsHash\":\"" + points + "\",\"match\":true}}",
            Call("heartbeat", "{\"hash\":\"" + hash + "\",\"pointsHash\":\"" + points + "\"}"));
  EXPECT_NE(std::string::npos, Call("heartbeat", "{\"hash\":\"" + hash + "\"}").find("\"match\":false"));
  EXPECT_NE(std::string::npos,
            Call("heartbeat", "{\"hash\":\"" + hash + "\",\"pointsHash\":\"0\"}").find("\"match\":false"));
  EXPECT_EQ("{\"code\":-1}", Call("create", "{}"));
  EXPECT_EQ("{\"code\":-2}", Call("create", "{\"model\":\"x\"}"));
  EXPECT_EQ("{\"code\":-3}", Call("create", "{\"model\":\"process\",\"data\":{}}"));
  // No reply: a pushed value, and a point of a device on another controller.
  const std::string away = "7d2e3f4a-5b6c-4d7e-8f90-1a2b3c4d5e6f.T";
  EXPECT_EQ("", Call("value", "{\"src\":\"" + away + "\",\"value\":\"UI8(1)\"}", true, 600));
  EXPECT_EQ("", Call("point", "{\"cmd\":\"get\",\"id\":\"" + away + "\"}", true, 600));

  // Process definitions.
  const std::string id = "0f1e2d3c-4b5a-4968-8776-655443322110";
  const std::string process = "{\"process\":{\"v\":1,\"id\":\"" + id + "\",\"rev\":1,\"name\":\"Heating\",\"blocks\":[],\"connections\":[]}}";
  EXPECT_EQ("{\"code\":0,\"data\":{\"rev\":1}}", Call("processSave", process));
  EXPECT_EQ("{\"code\":1,\"data\":{\"rev\":1}}", Call("processSave", process));
  EXPECT_EQ("{\"code\":0,\"data\":{\"processes\":[{\"id\":\"" + id + "\",\"rev\":1,\"name\":\"Heating\"}]}}",
            Call("processList", "{}"));
  EXPECT_NE(std::string::npos, Call("processGet", "{\"id\":\"" + id + "\"}").find("\"name\":\"Heating\""));
  EXPECT_EQ("{\"code\":0,\"data\":{}}",
            Call("processDelete", "{\"id\":\"" + id + "\",\"rev\":2,\"tombstone\":true}"));
  EXPECT_NE(std::string::npos, Call("processList", "{}").find("\"deleted\":true"));

  // Signed but in the clear, what reads is answered and what changes is refused.
  EXPECT_NE(std::string::npos, Clear("processList", "{}").find("\"deleted\":true"));
  EXPECT_EQ("{\"code\":-403}", Clear("processSave", process));
  EXPECT_EQ("{\"code\":-403}", Clear("create", "{\"model\":\"process\",\"data\":{}}"));
  EXPECT_NE(std::string::npos, Clear("processGet", "{\"id\":\"" + id + "\"}").find("\"deleted\":true"));

  // Unsigned, nothing above list and read passes.
  EXPECT_EQ("{\"code\":-403}", Call("create", "{\"model\":\"process\",\"data\":{}}", false));
  EXPECT_EQ("{\"code\":-403}", Call("processSave", process, false));
  EXPECT_EQ("{\"code\":-403}", Call("processDelete", "{\"id\":\"" + id + "\",\"rev\":3}", false));
}

}  // namespace
