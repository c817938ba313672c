#pragma once
// The real program against the cloud stand-ins: the router stand-in with the
// auth server behind it, and a test client, all inside the program's sandbox
// (ControllerSandbox). The test build reads the master public key from
// "/etc/tuvo/master.public", which the rig writes from the auth stand-in's
// master key made at test time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ControllerSandbox.h"
#include "TestSupport.h"
#include "cloud/AuthServerStandIn.h"
#include "cloud/RouterStandIn.h"
#include "cloud/TestClient.h"

namespace tuvotest {

// The device id of the program in the sandbox (eth0 02:54:56:4f:00:01).
#define RIG_DEVICE_ID "a3d1e733-0000-0000-0000-0254564f0001"

class ControllerRig {
 public:
  ControllerRig();
  ~ControllerRig();

  // Sandbox, router, auth server (unless withAuth is false) and the master
  // record. false on failure.
  bool SetUp(bool withAuth = true);
  // Starts the program with the router's address and the extra arguments.
  bool Start(const std::vector<std::string>& extra = {});
  // A second program beside the first (SetUp done): its own sandbox under
  // dir/second, the same network namespace, router and master record. The
  // first one's Start arguments apply, then extra. SetUpSecond makes the
  // sandbox alone (to place files before the start).
  bool SetUpSecond();
  bool StartSecond(const std::vector<std::string>& extra = {});
  // Connects the test client to the router.
  bool ConnectClient();
  // Start, the network from the configuration, the client connected, and the
  // router knowing the program's id (so that requests reach it).
  bool StartAndConnect(const std::vector<std::string>& extra = {});
  // Runs the stand-ins (and the client) until pred holds or ms passed.
  bool WaitFor(const std::function<bool()>& pred, int ms);
  void Pump();
  // The network id the program stored in its configuration, once it exists.
  bool ReadNetwork(ComValue* out, int ms = 10000);
  // The Core session of the program (function STRING(Core), its network).
  SessionTarget Core(const char* channel = nullptr);
  // The home network's Core session (network = the device id).
  SessionTarget Home();
  // "PubKey" and "Encrypt" on the target with the test client. true when the
  // encrypted session was accepted.
  bool Encrypt(const SessionTarget& t);

  TempDir dir;
  ControllerSandbox box{dir.path()};
  RouterStandIn router;
  std::unique_ptr<AuthServerStandIn> auth;
  TestClient client;
  std::unique_ptr<ControllerSandbox> second;
  ComValue device{};
  ComValue network{};
};

// The JSON of a reply's "data" member as compact text, "" without one.
std::string ReplyData(const ClientReply& r);

}  // namespace tuvotest
