// The Shelly service: registration, subnets from interface records, the
// pace of mDNS queries, a scan through the client protocol against emulated
// units on a /29 of the test's own network namespace, and automatic scans.
#include "Shelly/ShellyService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "Services/Services.h"
#include "Shelly/Shelly.h"
#include "ShellyRig.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

// Interface records as getifaddrs gives them.
struct Interfaces {
  std::vector<ifaddrs> list;
  std::vector<sockaddr_in> addrs;
  void Add(const char* address, const char* mask, unsigned flags = IFF_UP) {
    sockaddr_in a{}, m{};
    a.sin_family = m.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    inet_pton(AF_INET, mask, &m.sin_addr);
    addrs.push_back(a);
    addrs.push_back(m);
    ifaddrs i{};
    i.ifa_flags = flags;
    list.push_back(i);
  }
  const ifaddrs* Head() {
    addrs.reserve(addrs.size());
    for (size_t k = 0; k < list.size(); k++) {
      list[k].ifa_addr = (sockaddr*)&addrs[2 * k];
      list[k].ifa_netmask = (sockaddr*)&addrs[2 * k + 1];
      list[k].ifa_next = k + 1 < list.size() ? &list[k + 1] : nullptr;
    }
    return list.empty() ? nullptr : &list[0];
  }
};

TEST(ShellySubnets, OnlyPrivateOnesAndAtMostTheOwnSlash24) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> ifs;
    std::vector<std::string> subnets;  // "prefix first-last own"
  } cases[] = {
      {{{"192.168.1.20", "255.255.255.0"}}, {"192.168.1. 1-254 20"}},
      {{{"10.0.5.130", "255.255.255.128"}}, {"10.0.5. 129-254 130"}},
      {{{"10.20.30.40", "255.0.0.0"}}, {"10.20.30. 1-254 40"}},
      {{{"100.64.1.2", "255.192.0.0"}, {"8.8.4.4", "255.255.255.0"}, {"192.0.2.2", "255.255.255.0"}}, {}},
      {{{"172.16.0.9", "255.255.255.0"}, {"172.16.0.10", "255.255.255.0"}, {"172.32.0.1", "255.255.255.0"}},
       {"172.16.0. 1-254 9"}},
      {{{"10.77.0.1", "255.255.255.248"}}, {"10.77.0. 1-6 1"}},
      {{{"10.1.1.1", "255.255.255.255"}}, {}},
  };
  for (auto& c : cases) {
    Interfaces ifs;
    for (auto& i : c.ifs) ifs.Add(i.first, i.second);
    ShellyService s{};
    ShellyService_DetectSubnets(&s, ifs.Head());
    std::vector<std::string> got;
    for (int k = 0; k < s.subnetCount; k++)
      got.push_back(std::string(s.subnets[k].prefix) + " " + std::to_string(s.subnets[k].next) + "-" +
                    std::to_string(s.subnets[k].last) + " " + std::to_string(s.subnets[k].own));
    EXPECT_EQ(c.subnets, got) << c.ifs[0].first;
  }
  // Loopback, point-to-point and interfaces that are down are passed over.
  Interfaces skipped;
  skipped.Add("10.0.0.1", "255.255.255.0", IFF_UP | IFF_LOOPBACK);
  skipped.Add("10.0.1.1", "255.255.255.0", IFF_UP | IFF_POINTOPOINT);
  skipped.Add("10.0.2.1", "255.255.255.0", 0);
  ShellyService s{};
  EXPECT_EQ(0, ShellyService_DetectSubnets(&s, skipped.Head()));
}

class ShellyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(EnterOwnNetns(&why)) << why;
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(0, OwnerTrust_Initialize());
    rig = std::make_unique<VirtualDeviceRig>();
    ASSERT_TRUE(rig->ok());
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner.ClaimVerified());
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, ShellyService_Initialize());
    s = g_ShellyService;
    ASSERT_NE(nullptr, s);
  }
  void TearDown() override {
    ShellyService_Dispose();
    Services_DisposeGlobal();
    rig.reset();
  }
  // Service passes and worker passes at the rig's clock for about ms of real time.
  void Run(int ms) {
    for (int i = 0; i < ms / 5; i++) {
      ShellyService_Work(s, rig->now);
      uint64_t now = rig->now;
      StateMachineWorker_Work(&now);
      usleep(5000);
    }
  }
  json_t* Scan(const std::string& body) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, "scan");
    owner.Sign(&m);
    json_t* b = json_loads(body.c_str(), 0, nullptr);
    json_t* out = nullptr;
    EXPECT_EQ(0, VirtualManager_JSON_Received(g_VirtualManager, &m, b, &out, rig->now));
    json_decref(b);
    ComMessage_Dispose(&m);
    return out;
  }

  OwnerTrustRoot root;
  TestOwner owner{3};
  std::unique_ptr<VirtualDeviceRig> rig;
  ShellyService* s = nullptr;
  ShellyEmulator emu;
};

TEST_F(ShellyServiceTest, RegistersAndQueriesMdnsAtItsPace) {
  Service* service = nullptr;
  ASSERT_EQ(0, Services_Get(SHELLYSERVICE_UUID, &service));
  EXPECT_STREQ("Shelly", service->name);
  EXPECT_STREQ("0000000", service->icon);
  EXPECT_EQ(1, service->enabled);
  EXPECT_EQ(1, ShellyService_Initialize());
  ASSERT_EQ(0, Service_Start(service));
  ASSERT_EQ(1, s->browserOpen);
  ASSERT_NE(nullptr, Shelly_GetModel());
  EXPECT_EQ((void*)s, Shelly_GetModel()->context);

  // Idle: one round at once, then every 30 s.
  EXPECT_EQ(1, ShellyService_Work(s, rig->now));
  EXPECT_EQ(1u, s->queriesSent);
  EXPECT_EQ(1, ShellyService_Work(s, rig->now + 29999));
  EXPECT_EQ(1u, s->queriesSent);
  ShellyService_Work(s, rig->now + 30000);
  EXPECT_EQ(2u, s->queriesSent);
  // Scanning: every second (no subnet here: eth0's 192.0.2.2 is not private).
  rig->now += 40000;
  ShellyService_StartScan(s, rig->now);
  EXPECT_EQ(3u, s->queriesSent);
  EXPECT_EQ(0, s->subnetCount);
  EXPECT_EQ(0, ShellyService_Work(s, rig->now + 999));
  EXPECT_EQ(3u, s->queriesSent);
  ShellyService_Work(s, rig->now + 1000);
  EXPECT_EQ(4u, s->queriesSent);
  ShellyService_Work(s, rig->now + 25000);
  EXPECT_EQ(0, s->scanning);
  EXPECT_EQ(1, s->complete);
}

TEST_F(ShellyServiceTest, AClientScanFindsTheUnitsOfTheSubnetAndTheAskedAddresses) {
  ASSERT_TRUE(Ip("addr add 10.77.0.1/29 dev eth0"));
  std::string why;
  ASSERT_TRUE(NetnsIsPrivate(&why)) << why;
  ASSERT_TRUE(emu.Start(rig->dir,
                        "[{\"address\":\"10.77.0.3\",\"gen\":1,\"type\":\"SHSW-PM\",\"mac\":\"a8032abe54dc\"},"
                        "{\"address\":\"10.77.0.5\",\"gen\":2,\"model\":\"SNSW-001P16EU\",\"app\":\"Plus1PM\","
                        "\"mac\":\"B0B21C0A0B0C\",\"user\":\"admin\",\"password\":\"x\"},"
                        "{\"address\":\"10.77.1.9\",\"gen\":2,\"model\":\"SNXX-NEW\",\"mac\":\"C0C0C0C0C0C0\"}]"))
      << emu.Output();
  Service* service = nullptr;
  ASSERT_EQ(0, Services_Get(SHELLYSERVICE_UUID, &service));
  ASSERT_EQ(0, Service_Start(service));
  ShellyService_Work(s, rig->now);

  json_t* first = Scan("{\"ips\":[\"10.77.1.9\",\"\",\"10.77.1.9:80/x\",\"unit.example\"]}");
  EXPECT_EQ("{\"devices\":[],\"done\":false}", rig->Compact(first));
  json_decref(first);
  EXPECT_EQ(1, rig->LogCount("ShellyService|WRN|scan: \"ips\" entry is not an IPv4 address — ignored") >= 1);
  Run(1500);
  // The asked address went first; the /29's hosts 2 to 6 then, never the own host 1.
  std::vector<ShellyRequestLog> log = emu.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("10.77.1.9", log[0].unit);
  EXPECT_EQ(24, SHELLYSERVICE_PROBES);
  EXPECT_EQ(0, rig->LogCount("SimpleHTTPClient"));  // probes that fail log nothing
  json_t* mid = Scan("{}");
  EXPECT_TRUE(json_is_false(json_object_get(mid, "done")));
  json_t* devices = json_object_get(mid, "devices");
  ASSERT_EQ(3u, json_array_size(devices)) << rig->Compact(mid);
  std::string all = rig->Compact(devices);
  EXPECT_NE(std::string::npos,
            all.find("{\"app\":\"\",\"auth\":false,\"gen\":1,\"image\":\"shelly_1pm\",\"ip\":\"10.77.0.3\",\"mac\":"
                     "\"A8032ABE54DC\",\"model\":\"SHSW-PM\",\"name\":\"Shelly 1PM\",\"profile\":\"\",\"type\":"
                     "\"SHSW-PM\",\"vendor\":\"SHELLY\"}"))
      << all;
  EXPECT_NE(std::string::npos,
            all.find("{\"app\":\"Plus1PM\",\"auth\":true,\"gen\":2,\"image\":\"shelly_plus1pm\",\"ip\":\"10.77.0.5\","
                     "\"mac\":\"B0B21C0A0B0C\",\"model\":\"Plus1PM\",\"name\":\"Shelly Plus 1PM\""))
      << all;
  EXPECT_NE(std::string::npos, all.find("\"image\":\"shelly_generic\",\"ip\":\"10.77.1.9\"")) << all;
  json_decref(mid);
  char ip[16];
  EXPECT_EQ(1, ShellyService_LookupIP("b0b21c0a0b0c", ip, sizeof ip));
  EXPECT_STREQ("10.77.0.5", ip);
  EXPECT_EQ(0, ShellyService_LookupIP("", ip, sizeof ip));

  // Done once, after 25 s; the next call starts a new scan.
  rig->now += 25000;
  Run(200);
  json_t* last = Scan("{}");
  EXPECT_TRUE(json_is_true(json_object_get(last, "done")));
  EXPECT_EQ(3u, json_array_size(json_object_get(last, "devices")));
  json_decref(last);
  json_t* again = Scan("{}");
  EXPECT_TRUE(json_is_false(json_object_get(again, "done")));
  json_decref(again);
  EXPECT_EQ(1, s->scanning);
}

// A scan asked for while the service idles between its passes lasts 25 s from
// the call, not from the service's last pass.
TEST_F(ShellyServiceTest, AScanAskedBetweenPassesLasts25sFromTheCall) {
  Service* service = nullptr;
  ASSERT_EQ(0, Services_Get(SHELLYSERVICE_UUID, &service));
  ASSERT_EQ(0, Service_Start(service));
  EXPECT_EQ(1, ShellyService_Work(s, rig->now));  // idle: the task now sleeps 1000 ms
  rig->now += 900;
  const uint64_t asked = rig->now;
  json_t* first = Scan("{}");
  EXPECT_TRUE(json_is_false(json_object_get(first, "done")));
  json_decref(first);
  EXPECT_EQ(asked + 25000, s->scanEnd);
  ShellyService_Work(s, asked + 24999);
  json_t* early = Scan("{}");
  EXPECT_TRUE(json_is_false(json_object_get(early, "done"))) << "1 ms before 25 s from the call";
  json_decref(early);
  ShellyService_Work(s, asked + 25000);
  json_t* last = Scan("{}");
  EXPECT_TRUE(json_is_true(json_object_get(last, "done")));
  json_decref(last);
}

TEST_F(ShellyServiceTest, AnUnresolvedDeviceScansAtMostEvery300s) {
  Service* service = nullptr;
  ASSERT_EQ(0, Services_Get(SHELLYSERVICE_UUID, &service));
  ASSERT_EQ(0, Service_Start(service));
  VirtualDevice* d = nullptr;
  ASSERT_EQ(0, rig->Create("SHELLY",
                           "{\"id\":\"0b7a3c52-71f4-4d0e-9a33-5d8c1e2f3a40\",\"name\":\"U\",\"model\":\"SHELLY\","
                           "\"data\":{\"mac\":\"A8032ABE54DC\",\"gen\":1,\"type\":\"SHSW-1\"}}",
                           &d));
  EXPECT_EQ(0, ShellyService_Work(s, rig->now));
  EXPECT_EQ(1, s->scanning);
  EXPECT_EQ(1, s->automatic);
  rig->now += 25000;
  ShellyService_Work(s, rig->now);
  EXPECT_EQ(0, s->scanning);
  EXPECT_EQ(0, s->complete);  // an automatic scan waits for no report
  rig->now += 200000;
  ShellyService_Work(s, rig->now);
  EXPECT_EQ(0, s->scanning);
  rig->now += 75000;
  ShellyService_Work(s, rig->now);
  EXPECT_EQ(1, s->scanning);
}

}  // namespace
