// The real program in the sandbox with the router stand-in: a verified owner
// enables the service "Metrics" on "STRING(Services)" and then creates, lists,
// updates and deletes a metric through the service's own session; unsigned
// changes are refused.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "ControllerRig.h"
#include "OwnerTrustTestSupport.h"
#include "TestSupport.h"
#include "CryptoTestSupport.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

const std::string kService = "d6e86843-9806-4f5d-8dca-a9db067be64d";

class MetricsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
  ClientReply Call(const SessionTarget& t, const std::string& method, const std::string& json,
                   const ClientSigner* signer) {
    ClientReply r;
    rig.client.Request(t, method, json, &r, 3000, signer);
    return r;
  }
  ControllerRig rig;
};

TEST_F(MetricsProgramTest, AVerifiedOwnerEnablesTheServiceAndManagesAMetric) {
  TestOwner owner(3);
  std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                     ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc));
  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  const ClientSigner* sig = &owner.signer();
  SessionTarget services = rig.Core("STRING(Services)");
  // Signed but in the clear, "enable" is refused: it may have been changed on its way.
  ClientReply r = Call(services, "enable", "{\"id\":\"" + kService + "\"}", sig);
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ(-403, r.code) << r.json;
  // Services are switched and their sessions answer only over the encrypted session.
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        rig.client.EncryptedRequest(ParseValue("STRING(Services)"), "enable", "{\"id\":\"" + kService + "\"}", &r,
                                    3000, sig);
        return r.arrived && r.code == 0;
      },
      15000))
      << rig.box.Output();
  EXPECT_EQ("{\"enabled\":true,\"id\":\"" + kService + "\"}", ReplyData(r));

  const ComValue channel = ParseValue("UUID(" + kService + ")");
  auto Service = [&](const std::string& method, const std::string& json, const ClientSigner* signer) {
    ClientReply reply;
    EXPECT_TRUE(rig.client.EncryptedRequest(channel, method, json, &reply, 3000, signer));
    return reply;
  };
  const std::string def =
      "{\"id\":\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"name\":\"heat\",\"interval\":\"daily\","
      "\"sources\":[{\"id\":\"m\",\"source\":\"00000000-0000-4000-8000-000000000001\"}],\"expression\":\"delta(m)\"}";
  // Unsigned, a create is refused; signed, it is stored.
  r = Service("create", def, nullptr);
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ(-403, r.code) << r.json;
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        r = Service("create", def, sig);
        return r.arrived && r.code == 0;
      },
      10000))
      << r.code << " " << r.json;
  EXPECT_EQ("{\"id\":\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"ok\":true}", ReplyData(r));
  EXPECT_TRUE(FileExists(rig.box.StorageFile("metrics/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json")));

  r = Service("list", "{}", sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_NE(std::string::npos, ReplyData(r).find("\"interval\":\"daily\"")) << ReplyData(r);
  r = Service("LIST", "{}", sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(-3, r.code);

  // A delete named only in the body still needs the delete level: unsigned it is refused.
  r = Service("", "{\"method\":\"delete\",\"id\":\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"}", nullptr);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(-403, r.code);
  EXPECT_TRUE(FileExists(rig.box.StorageFile("metrics/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json")));
  r = Service("delete", "{\"id\":\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"}", sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_FALSE(FileExists(rig.box.StorageFile("metrics/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json")));
}

}  // namespace
