// The spot-price blocks in the real program: a bundle signed at test time
// carries a SpotpriceSelector feeding a BooleanOutput point and a Spotprice
// feeding a DecimalOutput point; the blocks' store asks the price stand-in
// (HTTPS, checked against a test CA in /etc) for today, and the selector's
// point follows the prices it serves. (The Spotprice figure follows the
// store's statistics, renewed at each wall-clock minute: not waited for here.)
#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <ctime>
#include <string>

#include "Communication/ComKey.h"
#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "EnergyRig.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kApp = "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d";
const char* kBundle = "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9";
const char* kPublisher = "0f1e2d3c-4b5a-4697-8877-665544332211";

// Today's local day (its file name in *file): every quarter costs its index in öre.
std::string Today(std::string* file) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char name[64];
  snprintf(name, sizeof name, "days/%04d-%02d-%02d_SE4.json", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  *file = name;
  return PriceDay(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, [](int i) { return i; });
}

std::string Block(int id, int type, const std::string& constants, const std::string& input = "") {
  char uuid[40];
  snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid +
         "\",\"constant\":" + constants + (input.empty() ? "" : ",\"input\":[" + input + "]") + "}";
}

std::string App() {
  return std::string("{\"version\":3,\"id\":\"") + kApp + "\",\"name\":\"Prices\",\"block\":[" +
         Block(1, 1403, "{\"Quarters\":96}") + "," +
         Block(2, 3, "{\"Scope\":3,\"Name\":\"Cheap\"}",
               "{\"type\":\"BOOL\",\"name\":\"Input\",\"output\":\"Output\",\"block\":1}") +
         "," + Block(3, 1401, "{\"Type\":7}") + "," +
         Block(4, 5, "{\"Scope\":3,\"Name\":\"Average\"}",
               "{\"type\":\"DEC\",\"name\":\"Input\",\"output\":\"Price\",\"block\":3}") +
         "]}";
}

}  // namespace

TEST(LogicsEnergyProgram, ASelectorPointFollowsTheServedPrices) {
  ASSERT_TRUE(BecomeSubreaper());
  ZoneGuard zone("Europe/Stockholm");  // the program's default rule for the same zone
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();
  const std::string& certs = EnergyCertificates();
  ASSERT_FALSE(certs.empty());
  std::string ca;
  ASSERT_TRUE(ReadFile(certs + "/ca.pem", &ca));
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.box.Etc("ssl/certs") + "'"));
  ASSERT_TRUE(WriteFile(rig.box.Etc("ssl/certs/ca-certificates.crt"), ca));
  TestOwner owner(3, "owner@example.test");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"),
                               "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                                   ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}"));
  const ClientSigner* sig = &owner.signer();

  HttpsStandIn prices;  // inside the program's network namespace
  ASSERT_TRUE(prices.Start("price_standin.py"));
  std::string dayFile;
  std::string body = Today(&dayFile);
  ASSERT_TRUE(prices.Put(dayFile, body));

  std::string keys = rig.dir.file("keys");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + keys + "' '" + rig.box.StorageFile("bundles") + "'"));
  ASSERT_TRUE(MakeOpensslKey(keys, "publisher", 1024));
  TestKeyPair publisher;
  ASSERT_TRUE(ReadFile(keys + "/publisher.priv.der", &publisher.der));
  ASSERT_EQ(0, ComKey_InitializePtr(&publisher.key));
  ASSERT_EQ(0, ComKey_FromBytes(publisher.key, (const uint8_t*)publisher.der.data(), publisher.der.size()));
  std::string cpk = rig.auth->MasterSigned(publisher, kPublisher, 0);
  ASSERT_FALSE(cpk.empty());
  ASSERT_TRUE(WriteFile(keys + "/publisher.cpk", cpk));
  ASSERT_TRUE(WriteFile(keys + "/app.logic", App()));
  json_t* recipe = json_pack("{s:s, s:{s:s, s:s, s:s}, s:[{s:s, s:s}], s:s, s:s}", "out",
                             rig.box.StorageFile("bundles/prices.bundle").c_str(), "manifest", "uuid", kBundle, "name",
                             "Prices", "version", "1.0.0", "entries", "name", "logic/Prices.logic", "src",
                             (keys + "/app.logic").c_str(), "cpk", (keys + "/publisher.cpk").c_str(), "key",
                             (keys + "/publisher.pem").c_str());
  char* text = json_dumps(recipe, 0);
  ASSERT_TRUE(WriteFile(keys + "/recipe.json", text));
  free(text);
  json_decref(recipe);
  std::string printed;
  ASSERT_EQ(0, RunCommand(std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR +
                              "/TuvoCore/Libs/Bundles/makebundle.py '" + keys + "/recipe.json'",
                          &printed))
      << printed;

  ASSERT_TRUE(rig.StartAndConnect({"spotprice-server=" + prices.Base("127.0.0.1")})) << rig.box.Output();
  SessionTarget devices = rig.Core("STRING(VirtualDevice)");
  auto get = [&](const char* name) {
    ClientReply r;
    rig.client.Request(devices, "point", std::string("{\"cmd\":\"get\",\"id\":\"") + kApp + "." + name + "\"}", &r,
                       3000, sig);
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : std::string();
  };
  // Every priced quarter of today is selected, so the current one is: the
  // point turns true once the store has today's prices from the stand-in.
  std::string cheap;
  bool on = rig.WaitFor(
      [&] {
        cheap = get("Cheap");
        return cheap.find("BOOL(True)") != std::string::npos;
      },
      60000);
  EXPECT_TRUE(on) << cheap << "\n" << rig.box.Output();
  EXPECT_NE(std::string::npos, get("Average").find("DOUBLE(")) << get("Average");  // the point exists
  EXPECT_TRUE(rig.box.Quit(20000));
}
