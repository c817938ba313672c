// The two commands as a person uses them: RouterStandIn as its own process, a
// cloud client (the controller's) connected to it, and TuvoClient sending one
// request and printing the reply.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Bridge/Bridge.h"
#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "portability/portability.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviSession.h"

using namespace tuvotest;

namespace {

int Echo(void*, ComMessage* m, json_t*, json_t** out, uint64_t) {
  *out = json_pack("{s:s}", "echo", m->method.type == ComValue_Type_STRING ? m->method.payload.text : "");
  return 7;
}

class StandInTools : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreeLoopbackPort(SOCK_STREAM);
    ASSERT_TRUE(router.Start({TUVO_BINARY_DIR "/tests/RouterStandIn", "--port", std::to_string(port)},
                             dir.file("router.log")));
    ASSERT_TRUE(WaitTcpListening(port));
    StateMachineWorker_Initialize();
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    uint8_t b[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};
    ComValue_SetUUID(&device, b);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port, &device), 0);
    ComValue fn;
    ComValue_SetString(&fn, "Echo", 0);
    CloudClientSession* s = nullptr;
    ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudClient->defaultNetwork, &fn, nullptr, nullptr, &s), 0);
    s->session->jsonReceived = Echo;
  }
  void TearDown() override {
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    router.Stop();
  }
  void Pass() {
    uint64_t now = SystemMonotonicMS(nullptr);
    CloudClient_Work(g_CloudClient, nullptr, now);
    BridgeHandler_Work(now);
    usleep(1000);
  }
  // Runs a command while the controller side keeps working; its exit code.
  int RunTool(const std::vector<std::string>& argv, std::string* out) {
    std::string path = dir.file("tool.out");
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = freopen(path.c_str(), "w", stdout);
      (void)f;
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = -1;
    for (int i = 0; i < 10000; i++) {
      Pass();
      if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ReadFile(path, out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  TempDir dir;
  uint16_t port = 0;
  ServerProcess router;
  ComValue device;
};

TEST_F(StandInTools, AHeartbeatShowsInTheRouterLogAndTheClientCommandGetsItsReply) {
  uint64_t end = SystemMonotonicMS(nullptr) + 3000;
  while (SystemMonotonicMS(nullptr) < end && router.Log().find("heartbeat from") == std::string::npos) Pass();
  EXPECT_NE(router.Log().find("heartbeat from UUID(a3d1e733-0000-0000-0000-0254564f0001)"), std::string::npos)
      << router.Log();
  std::string out;
  EXPECT_EQ(RunTool({TUVO_BINARY_DIR "/tests/TuvoClient", "--port", std::to_string(port), "--device",
                     "a3d1e733-0000-0000-0000-0254564f0001", "--function", "Echo", "ping", "{}"},
                    &out),
            0);
  EXPECT_EQ(out, "{\"code\":7,\"data\":{\"echo\":\"ping\"}}\n");
  // Without a device the request goes to the whole default network.
  EXPECT_EQ(RunTool({TUVO_BINARY_DIR "/tests/TuvoClient", "--port", std::to_string(port), "--function",
                     "STRING(Echo)", "any"},
                    &out),
            0);
  EXPECT_EQ(out, "{\"code\":7,\"data\":{\"echo\":\"any\"}}\n");
  // A session nobody has: no reply, exit code 2.
  EXPECT_EQ(RunTool({TUVO_BINARY_DIR "/tests/TuvoClient", "--port", std::to_string(port), "--timeout", "300",
                     "--function", "Nobody", "x"},
                    &out),
            2);
}

}  // namespace
