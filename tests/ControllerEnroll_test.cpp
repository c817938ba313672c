// Local enrolment of the real program: a press opens the enrolment window, an
// app that read the setup code meets the controller on the code's network
// through the router stand-in, runs the PAKE and claims it.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <string>

#include "Communication/ComID.h"
#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "EnrollTestApp.h"
#include "OwnerTrustTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char kNamespace[] = "6f1c2a3e-4d5b-4c6a-9e7f-2b3c4d5e6f70";

// The network id by Python's uuid module.
std::string PythonUuid5(const std::string& code) {
  std::string out;
  Sh(std::string(TUVO_TEST_PYTHON) + " -c \"import uuid; print(uuid.uuid5(uuid.UUID('" + kNamespace + "'), '" + code +
         "'))\"",
     &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

ComValue Value(const std::string& text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text.c_str(), &v);
  return v;
}

// An app on a test client of its own, carrying the protocol on the temporary network.
class NetApp {
 public:
  NetApp(ControllerRig* rig, const ComValue& network) : rig_(rig), network_(network) {
    client.SetPump([this] { rig_->Pump(); });
    client.SetHandler([this](const WireMessage& m) {
      if (m.network.type != ComValue_Type_UUID || ComValue_Compare(&m.network, &network_) != 0) return false;
      if (m.function.type == ComValue_Type_STRING && m.MethodText().rfind("Ot", 0) == 0) {
        inbox.push_back(m);
        return true;
      }
      return false;
    });
  }
  bool Connect() {
    if (!client.Connect(rig_->router.port())) return false;
    client.Join(network_);
    client.Poll(50);
    return true;
  }
  // Replies wait on key checks and fsynced saves of an ASan build: allow a loaded machine.
  EnrollOut Send(const std::string& name, const Bytes& payload, int waitMs = 20000) {
    WireMessage m;
    m.type = kTypeUnAck;
    m.network = network_;
    m.dst = rig_->device;
    m.function = Value("STRING(OwnerTrust)");
    m.channel = Value("UI8(0)");
    m.SetMethod(name);
    m.body = std::string(1, '\x01') + std::string(payload.begin(), payload.end());
    client.peer().Send(m, 2000);
    return Take(waitMs);
  }
  EnrollOut Take(int waitMs = 20000) {
    EnrollOut o;
    client.WaitUntil([&] { return !inbox.empty(); }, waitMs);
    if (inbox.empty()) return o;
    WireMessage m = inbox.front();
    inbox.pop_front();
    src = m.src;
    o.any = true;
    o.name = m.MethodText();
    if (!m.body.empty() && m.body[0] == 1) o.body.assign(m.body.begin() + 1, m.body.end());
    return o;
  }
  std::string ShortId() const {
    ComID id;
    if (ComID_FromComValue(&id, &src) != 0) return std::string();
    return ComID_ToShortString(&id);
  }
  TestClient client;
  std::deque<WireMessage> inbox;
  ComValue src{};

 private:
  ControllerRig* rig_;
  ComValue network_;
};

class EnrollSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.SetUp());
    ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  }
  void Press() {
    std::string staged = rig.box.Tmp(".press"), path = rig.box.Tmp("tuvo-button-press");
    ASSERT_TRUE(WriteFile(staged, ""));
    ASSERT_EQ(0, rename(staged.c_str(), path.c_str()));
  }
  // Waits for the code file; its text without the newline.
  std::string CodeFile(int ms = 5000) {
    std::string text;
    rig.WaitFor([&] { return ReadFile(rig.box.Tmp("tuvo-setup-code"), &text) && !text.empty(); }, ms);
    return text;
  }
  std::string Log() const { return rig.box.Output(); }
  ControllerRig rig;
};

bool IsCode(const std::string& text) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (text.size() != 20 || text[19] != '\n') return false;
  for (int i = 0; i < 19; i++) {
    if (i % 5 == 4) {
      if (text[i] != '-') return false;
    } else if (alphabet.find(text[i]) == std::string::npos) {
      return false;
    }
  }
  return true;
}

TEST_F(EnrollSandboxTest, AnAppWithTheCodeClaimsTheControllerAndMovesItToAnotherNetwork) {
  EXPECT_EQ("fac3d540-beed-564b-9e0b-24de55183186", PythonUuid5("0123456789ABCDEF"));
  Press();
  std::string file = CodeFile();
  ASSERT_TRUE(IsCode(file)) << "[" << file << "]\n" << Log();
  struct stat st;
  ASSERT_EQ(0, stat(rig.box.Tmp("tuvo-setup-code").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::string code;
  for (char c : file)
    if (c != '-' && c != '\n') code += c;
  EXPECT_EQ(std::string::npos, Log().find(code.substr(0, 4) + "-" + code.substr(4, 4) + " ")) << "never in a log line";
  ComValue network = Value("UUID(" + PythonUuid5(code) + ")");
  ASSERT_EQ(ComValue_Type_UUID, network.type);

  NetApp net(&rig, network);
  ASSERT_TRUE(net.Connect());
  EnrollApp app([&](const std::string& name, const Bytes& payload) { return net.Send(name, payload); });
  // The first OtParams binds this app; the short id of the PAKE context is the reply's source.
  EnrollOut params = app.Send("OtParams", {});
  ASSERT_EQ("OtParamsRsp", params.name) << Log();
  ASSERT_EQ(21u, params.body.size());
  EXPECT_EQ(16, params.body[0]);
  EXPECT_EQ(Bytes({0, 0, 0x27, 0x10}), Bytes(params.body.end() - 4, params.body.end()));
  EXPECT_EQ(ValueText(rig.device), ValueText(net.src));

  // A second app on the network is ignored now.
  NetApp other(&rig, network);
  ASSERT_TRUE(other.Connect());
  EXPECT_FALSE(other.Send("OtParams", {}, 1500).any);

  EnrollOut status = app.Pake(code, net.ShortId());
  ASSERT_EQ("OtStatus", status.name) << Log();
  EXPECT_EQ(Bytes({0}), status.body);
  EXPECT_TRUE(app.proverAccepted);
  EnrollOut attest = net.Take();
  ASSERT_EQ("OtAttest", attest.name);
  EXPECT_EQ(29u, attest.body.size() + 1);
  Bytes plain;
  uint64_t counter = 99;
  ASSERT_TRUE(app.Open(attest, &plain, &counter));
  EXPECT_EQ(0u, counter);
  EXPECT_EQ(Bytes({0, 0, 0, 0}), plain);

  TestOwner owner(3, "owner@example.test");
  ASSERT_TRUE(owner.ok());
  EnrollOut ack = app.Request("OtClaim", ToBytes(owner.record()));
  ASSERT_EQ("OtClaimAck", ack.name) << Log();
  ASSERT_TRUE(app.Open(ack, &plain, &counter));
  EXPECT_EQ(1u, counter);
  Bytes expected = {0};
  expected.insert(expected.end(), owner.uuid(), owner.uuid() + 16);
  EXPECT_EQ(expected, plain);
  Bytes again = app.Ask("OtClaim", ToBytes(owner.record()), "OtClaimAck");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(2, again[0]);

  // The owner is the controller's now.
  ClientReply r;
  rig.client.Request(rig.Core(), "Discover", "{}", &r);
  std::string discovered = ReplyData(r);
  EXPECT_NE(std::string::npos, discovered.find("\"pending\"")) << discovered;
  EXPECT_NE(std::string::npos, discovered.find(owner.uuidText())) << discovered;
  const std::string mcp = "8200f645-7da6-4d0b-a9e0-135bcc22aaeb";
  rig.client.Request(rig.Core("STRING(Services)"), "enable", "{\"id\":\"" + mcp + "\"}", &r, 3000, &owner.signer());
  EXPECT_EQ(-403, r.code) << "in the clear: " << r.json;
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << Log();
  rig.client.EncryptedRequest(ParseValue("STRING(Services)"), "enable", "{\"id\":\"" + mcp + "\"}", &r, 5000,
                              &owner.signer());
  EXPECT_EQ(0, r.code) << r.json;
  rig.client.Request(rig.Core("STRING(Services)"), "enable", "{\"id\":\"" + mcp + "\"}", &r);
  EXPECT_EQ(-403, r.code) << r.json;
  TestOwner stranger(4, "stranger@example.test");
  rig.client.Request(rig.Core("STRING(Services)"), "enable", "{\"id\":\"" + mcp + "\"}", &r, 3000,
                     &stranger.signer());
  EXPECT_EQ(-403, r.code) << r.json;

  Bytes info = app.Ask("OtInfo", {}, "OtInfoRsp");
  ASSERT_GT(info.size(), 40u);
  EXPECT_EQ("a3d1e733000000000000" "0254564f0001", ToHex(info.data(), 16));
  EXPECT_EQ(1, info[32]);
  EXPECT_EQ(0x33, info.back());

  // Moving the controller: acknowledged, then the program restarts on the new network.
  const std::string moved = "4f8e2d1c-7b6a-4c5d-9e8f-0a1b2c3d4e5f";
  Bytes id = FromHex("4f8e2d1c7b6a4c5d9e8f0a1b2c3d4e5f");
  EXPECT_EQ(Bytes({0}), app.Ask("OtSetNetwork", id, "OtSetNetworkAck"));
  EXPECT_TRUE(rig.WaitFor(
      [&] {
        std::string config;
        return ReadFile(rig.box.StorageFile("config.json"), &config) &&
               config.find("UUID(" + moved + ")") != std::string::npos;
      },
      10000))
      << Log();
}

TEST_F(EnrollSandboxTest, AWrongCodeIsAnsweredAndBacksOffAndTheWindowTakesEverythingWhenItCloses) {
  Press();
  std::string file = CodeFile();
  ASSERT_TRUE(IsCode(file)) << Log();
  std::string code;
  for (char c : file)
    if (c != '-' && c != '\n') code += c;
  ComValue network = Value("UUID(" + PythonUuid5(code) + ")");
  NetApp net(&rig, network);
  ASSERT_TRUE(net.Connect());
  EnrollApp app([&](const std::string& name, const Bytes& payload) { return net.Send(name, payload); });
  std::string wrong = code;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ASSERT_EQ("OtParamsRsp", app.Send("OtParams", {}).name) << Log();
  EnrollOut status = app.Pake(wrong, net.ShortId());
  ASSERT_EQ("OtStatus", status.name);
  EXPECT_EQ(Bytes({1}), status.body);
  EnrollOut busy = app.Send("OtParams", {});
  EXPECT_EQ("OtStatus", busy.name);
  EXPECT_EQ(Bytes({2}), busy.body);
  // OtPake1 out of turn: silence.
  EXPECT_FALSE(net.Send("OtPake1", Bytes(65, 4), 1500).any);

  // A second press rebuilds the window with a new code; the old file is gone.
  ASSERT_TRUE(rig.box.Quit());
  std::string text;
  EXPECT_FALSE(ReadFile(rig.box.Tmp("tuvo-setup-code"), &text)) << "the stop takes the code file";
}

}  // namespace
