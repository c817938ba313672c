// The MCP server of the real program. An AI agent is the MCP SDK's own Client
// (Node, tests/support/mcp_client.mjs) whose JSON-RPC messages the test wraps
// in the "mcp" envelope and carries with the test client over an encrypted
// session to the service's channel, attaching the manifest when the server
// asks for it. Manifests are laid out and signed by the apps' side
// (mcp_manifest.py with openssl) under the verified owner's key. The devices
// are "RPLAB" devices the owner makes with "create" ("rp-dev" registers the
// model).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "Mcp/McpService.h"
#include "McpTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

const char* kId = "6d1a8c2e-4b3f-4a5d-9e7c-1f2a3b4c5d6e";
const std::string kMcp = MCPSERVICE_UUID;

std::string Compact(const json_t* j) {
  char* t = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string out = t != nullptr ? t : "";
  free(t);
  return out;
}

class McpProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BecomeSubreaper());
    ASSERT_TRUE(rig.SetUp());
    ASSERT_TRUE(owner.ok() && stranger.ok());
    std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                       ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
    ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc));
  }
  void Start(const std::vector<std::string>& extra = {"rp-dev=seed"}) {
    ASSERT_TRUE(rig.StartAndConnect(extra)) << rig.box.Output();
    ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
    network = ComValue_ToString_ex(&rig.network);
  }
  // A request on the service's channel of the encrypted session: the reply
  // as it travels ("" when none).
  std::string Service(const std::string& method, const std::string& json, const ClientSigner* signer = nullptr) {
    ClientReply r;
    rig.client.EncryptedRequest(ParseValue("UUID(" + kMcp + ")"), method, json, &r, 5000, signer);
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  std::string Devices(const std::string& method, const std::string& json) {
    ClientReply r;
    rig.client.EncryptedRequest(ParseValue("STRING(VirtualDevice)"), method, json, &r, 5000, &owner.signer());
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  std::string Services(const std::string& method, const std::string& json) {
    ClientReply r;
    rig.client.EncryptedRequest(ParseValue("STRING(Services)"), method, json, &r, 5000, &owner.signer());
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : "";
  }
  std::string Manifest() {
    if (manifest.empty())
      manifest = SignManifest("{\"v\":1,\"manifestId\":\"" + std::string(kId) + "\",\"version\":1,\"signerId\":\"" +
                                  owner.uuidText() + "\",\"sites\":[{\"name\":\"home\",\"network\":\"" + network +
                                  "\"}],\"tokens\":[{\"hash\":\"" + Sha256Hex(McpSecret()) +
                                  "\",\"scope\":3,\"label\":\"agent\"},{\"hash\":\"" + Sha256Hex(McpSecret(1)) +
                                  "\",\"scope\":1,\"label\":\"reader\"}]}",
                              *owner.pair());
    return manifest;
  }
  std::string Envelope(const std::string& token, const std::string& rpc, bool withManifest) {
    return "{\"v\":2,\"token\":\"" + token + "\",\"manifestVersion\":1,\"rpc\":" + rpc +
           (withManifest ? ",\"manifest\":" + Manifest() : std::string()) + "}";
  }
  // One JSON-RPC message through the envelope, the manifest attached once
  // the server asks for it; the whole reply.
  std::string Mcp(const std::string& token, const std::string& rpc) {
    std::string reply = Service("mcp", Envelope(token, rpc, false));
    if (reply.find("\"manifestNeeded\"") != std::string::npos) reply = Service("mcp", Envelope(token, rpc, true));
    return reply;
  }
  // Runs the SDK client in the mode; its RESULT lines as (what, value) JSON.
  std::vector<std::pair<std::string, std::string>> Agent(const std::string& token, const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> results;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return results;
    std::vector<std::string> argv = {"/usr/bin/node", std::string(TUVO_TESTS_DIR) + "/support/mcp_client.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.stdinFd = in[0];
    o.stdoutFd = out[1];
    o.cwd = std::string(TUVO_TESTS_DIR) + "/support";
    pid_t pid = Spawn(argv, o);
    close(in[0]);
    close(out[1]);
    std::string pending;
    uint64_t end = SteadyMs() + 60000;
    bool done = false;
    while (!done && pid > 0 && SteadyMs() < end) {
      struct pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) {
        rig.Pump();
        continue;
      }
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, (size_t)n);
      size_t nl;
      while (!done && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "DONE") {
          done = true;
        } else if (line.rfind("SEND ", 0) == 0) {
          sent.push_back(line.substr(5));
          std::string reply = Mcp(token, line.substr(5));
          json_t* j = json_loads(reply.c_str(), 0, nullptr);
          json_t* rpc = json_object_get(json_object_get(j, "data"), "rpc");
          std::string answer = "RECV" + (rpc != nullptr ? " " + Compact(rpc) : std::string()) + "\n";
          json_decref(j);
          if (write(in[1], answer.data(), answer.size()) != (ssize_t)answer.size()) done = true;
        } else if (line.rfind("RESULT ", 0) == 0) {
          json_t* j = json_loads(line.substr(7).c_str(), 0, nullptr);
          const char* what = json_string_value(json_object_get(j, "what"));
          results.emplace_back(what != nullptr ? what : "", Compact(json_object_get(j, "value")));
          json_decref(j);
        }
      }
    }
    close(in[1]);
    close(out[0]);
    int status = 0;
    if (pid > 0 && !WaitChildExit(pid, &status, 10000)) kill(pid, SIGKILL);
    return results;
  }
  std::string Result(const std::vector<std::pair<std::string, std::string>>& r, const std::string& what, int nth = 0) {
    for (const auto& e : r)
      if (e.first == what && nth-- == 0) return e.second;
    return "";
  }
  // The "text" of a tool's result.
  static std::string Text(const std::string& value) {
    json_t* j = json_loads(value.c_str(), 0, nullptr);
    const char* t = json_string_value(json_object_get(j, "text"));
    std::string out = t != nullptr ? t : "";
    json_decref(j);
    return out;
  }
  std::string Log() { return FileText(rig.box.StorageFile("N_cur.log")); }

  TestOwner owner{3, "owner@example.test"};
  TestOwner stranger{4, "stranger@example.test"};
  ControllerRig rig;
  std::string network, manifest;
  std::vector<std::string> sent;
};

TEST_F(McpProgramTest, AnAgentReadsAndWritesExposedPointsThroughTheSdk) {
  Start();
  const std::string full = McpToken(kId, McpSecret()), reader = McpToken(kId, McpSecret(1));
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
  // Listed, disabled by default; a disabled service takes no "mcp".
  std::string list = Services("list", "{}");
  EXPECT_NE(std::string::npos, list.find("\"" + kMcp + "\",\"name\":\"MCP\",\"icon\":\"0000000\",\"enabled\":false}"))
      << list;
  EXPECT_EQ("{\"code\":-1}", Service("mcp", Envelope(full, ping, true)));
  ASSERT_NE(std::string::npos, Services("enable", "{\"id\":\"" + kMcp + "\"}").find("\"code\":0"));

  // The device "lab" with one exposed point.
  std::string created = Devices("create",
                                "{\"model\":\"RPLAB\",\"name\":\"lab\",\"data\":{\"points\":[{\"name\":\"T\",\"type\":11,"
                                "\"direction\":0,\"unit\":\"C\",\"description\":\"Hall\",\"mcp\":true,\"value\":\"DOUBLE(21.5)\"}]}}");
  ASSERT_NE(std::string::npos, created.find("\"code\":0")) << created;
  json_t* c = json_loads(created.c_str(), 0, nullptr);
  std::string labId = json_string_value(json_object_get(json_object_get(c, "data"), "id")) != nullptr
                          ? json_string_value(json_object_get(json_object_get(c, "data"), "id"))
                          : "";
  json_decref(c);
  ASSERT_EQ(36u, labId.size());

  // The envelope's refusals.
  EXPECT_EQ("{\"code\":-403,\"data\":{\"reason\":\"badFormat\"}}",
            Service("mcp", "{\"v\":1,\"token\":\"" + full + "\",\"manifestVersion\":1,\"rpc\":" + ping + "}"));
  EXPECT_EQ("{\"code\":-403,\"data\":{\"reason\":\"badEncoding\"}}",
            Service("mcp", "{\"v\":2,\"manifestVersion\":1,\"rpc\":" + ping + "}"));
  EXPECT_EQ("{\"code\":-403,\"data\":{\"reason\":\"manifestNeeded\",\"manifestId\":\"" + std::string(kId) + "\",\"have\":0}}",
            Service("mcp", Envelope(full, ping, false)));
  EXPECT_FALSE(FileExists(rig.box.StorageFile("apps/" + kMcp + "/tokens.json")));
  EXPECT_EQ("{\"code\":0,\"data\":{\"rpc\":{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}}}",
            Service("mcp", Envelope(full, ping, true)));
  EXPECT_TRUE(FileExists(rig.box.StorageFile("apps/" + kMcp + "/tokens.json")));
  EXPECT_EQ("{\"code\":0,\"data\":{}}",
            Service("mcp", Envelope(full, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", false)));
  std::string unknown = Service("mcp", Envelope(full, "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}", false));
  EXPECT_NE(std::string::npos, unknown.find("\"code\":-32602")) << unknown;
  EXPECT_EQ("{\"code\":-403,\"data\":{\"reason\":\"scope\",\"manifestId\":\"" + std::string(kId) + "\"}}",
            Service("mcp", Envelope(reader,
                                    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":"
                                    "\"write_point\",\"arguments\":{\"point\":\"lab/T\",\"value\":1}}}",
                                    false)));

  // The SDK, read-only token: three tools; the full token: five and the texts.
  auto read = Agent(reader, {"read"});
  EXPECT_EQ("{\"serverInfo\":{\"name\":\"VQX01\",\"version\":\"2.5.48\"},\"protocolVersion\":\"2025-06-18\"}",
            Result(read, "server"))
      << Result(read, "error");
  EXPECT_EQ("[\"list_devices\",\"list_points\",\"read_point\"]", Result(read, "tools"));
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(std::string::npos, sent[0].find("\"protocolVersion\":\"2025-11-25\"")) << sent[0];
  auto r = Agent(full, {"full"});
  EXPECT_EQ("", Result(r, "error"));
  EXPECT_EQ("[\"list_devices\",\"list_points\",\"read_point\",\"write_point\",\"pulse_point\"]", Result(r, "tools"));
  EXPECT_EQ("lab  1 points\n", Text(Result(r, "list_devices")));
  EXPECT_EQ("lab: 1 points\nT  in  DOUBLE C  21.5000  Hall\n", Text(Result(r, "list_points")));
  EXPECT_EQ("21.5000 C", Text(Result(r, "read_point")));
  std::string first = Result(r, "write_point"), second = Result(r, "write_point", 1);
  EXPECT_NE(std::string::npos, first.find("\"written\":22")) << first;
  EXPECT_NE(std::string::npos, first.find("\"unchanged\":false")) << first;
  EXPECT_NE(std::string::npos, second.find("\"unchanged\":true")) << second;
  EXPECT_TRUE(rig.WaitFor(
      [&] {
        return FileText(rig.box.StorageFile("virtual/" + labId + ".RPLAB")).find("DOUBLE(22.0000)") != std::string::npos;
      },
      5000));

  // A second "lab": its label carries four characters of its uuid.
  // (named like the first, so it is made under an id of its own)
  created = Devices("create",
                    "{\"model\":\"RPLAB\",\"name\":\"lab\",\"id\":\"4e5f6a7b-8c9d-4e0f-9a1b-2c3d4e5f6a7b\",\"data\":{\"points\":[{\"name\":\"N\",\"type\":7,\"mcp\":true},"
                    "{\"name\":\"U\",\"type\":1,\"mcp\":true},{\"name\":\"P\",\"type\":9,\"pulse\":\"BOOL(True)\","
                    "\"default\":\"BOOL(False)\",\"mcp\":true}]}}");
  c = json_loads(created.c_str(), 0, nullptr);
  const char* secondId = json_string_value(json_object_get(json_object_get(c, "data"), "id"));
  std::string label = std::string("lab#") + (secondId != nullptr ? std::string(secondId).substr(0, 4) : "");
  json_decref(c);
  auto s = Agent(full, {"second", label});
  EXPECT_EQ("lab  1 points\n" + label + "  3 points\n", Text(Result(s, "list_devices")));
  EXPECT_EQ("\"" + label + "/N\" takes an integer value (I32).", Text(Result(s, "write_point")));
  EXPECT_EQ("Could not parse a UI8 value for \"" + label + "/U\".", Text(Result(s, "write_point", 1)));
  EXPECT_NE(std::string::npos, Result(s, "pulse_point").find("\"pulsed\":true")) << Result(s, "pulse_point");

  // Stopping the service forgets the cached manifest.
  ASSERT_NE(std::string::npos, Services("disable", "{\"id\":\"" + kMcp + "\"}").find("\"code\":0"));
  ASSERT_NE(std::string::npos, Services("enable", "{\"id\":\"" + kMcp + "\"}").find("\"code\":0"));
  EXPECT_EQ("{\"code\":-403,\"data\":{\"reason\":\"manifestNeeded\",\"manifestId\":\"" + std::string(kId) + "\",\"have\":0}}",
            Service("mcp", Envelope(full, ping, false)));
  EXPECT_TRUE(rig.box.Quit(20000));
}

TEST_F(McpProgramTest, OwnersSeeAndBlockManifests) {
  // A state file that holds an array is reported and ignored.
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.box.StorageFile("apps/" + kMcp) + "'"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("apps/" + kMcp + "/tokens.json"), "[]"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("apps/" + kMcp + "/config.json"), "{\"version\":1,\"enabled\":true,\"app\":{}}"));
  Start();
  EXPECT_TRUE(rig.WaitFor(
      [&] {
        return Log().find("tokens.json is not usable (not an object): starting from a fresh manifest state") !=
               std::string::npos;
      },
      5000))
      << Log();
  const ClientSigner* sig = &owner.signer();
  const std::string full = McpToken(kId, McpSecret());
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
  ASSERT_NE(std::string::npos, Mcp(full, ping).find("\"code\":0"));
  std::string status = Service("status", "{}", sig);
  EXPECT_NE(std::string::npos, status.find("\"code\":0,\"data\":{\"enabled\":true,\"tools\":0,\"manifests\":[{\"manifestId\":\"" +
                                           std::string(kId) + "\",\"version\":1,\"signerId\":\"" + owner.uuidText() +
                                           "\",\"sites\":1,\"tokens\":2,\"blocked\":false"))
      << status;

  const std::string unseen = "0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f";
  EXPECT_EQ("{\"code\":-403}", Service("block", "{\"manifestId\":\"" + unseen + "\"}", &stranger.signer()));
  EXPECT_EQ("{\"code\":-403}", Service("block", "{\"manifestId\":\"" + unseen + "\"}"));
  EXPECT_EQ("{\"code\":-2,\"data\":{\"error\":\"manifestId required\"}}", Service("block", "{}", sig));
  EXPECT_EQ("{\"code\":-3,\"data\":{\"error\":\"manifestId is not a uuid\"}}",
            Service("block", "{\"manifestId\":\"00000000-0000-0000-0000-000000000000\"}", sig));
  EXPECT_EQ("{\"code\":0,\"data\":{\"manifestId\":\"" + unseen + "\",\"blocked\":true}}",
            Service("block", "{\"manifestId\":\"" + unseen + "\"}", sig));
  json_t* state = json_load_file(rig.box.StorageFile("apps/" + kMcp + "/tokens.json").c_str(), 0, nullptr);
  std::string rows = Compact(json_object_get(state, "manifests"));
  json_decref(state);
  EXPECT_NE(std::string::npos, rows.find("{\"manifestId\":\"" + unseen +
                                         "\",\"signerId\":\"00000000-0000-0000-0000-000000000000\",\"version\":0,"
                                         "\"blocked\":true,\"firstSeen\":"))
      << rows;
  EXPECT_NE(std::string::npos, rows.find("\"calls\":0}")) << rows;
  // Uncached rows show null counts.
  status = Service("status", "{}", sig);
  EXPECT_NE(std::string::npos, status.find("\"sites\":null,\"tokens\":null,\"blocked\":true")) << status;

  // Blocking the manifest in use refuses its token until it is unblocked.
  EXPECT_EQ("{\"code\":0,\"data\":{\"manifestId\":\"" + std::string(kId) + "\",\"blocked\":true}}",
            Service("block", "{\"manifestId\":\"" + std::string(kId) + "\"}", sig));
  EXPECT_EQ("{\"code\":-403,\"data\":{\"reason\":\"blocked\",\"manifestId\":\"" + std::string(kId) + "\"}}",
            Service("mcp", Envelope(full, ping, true)));
  EXPECT_EQ("{\"code\":0,\"data\":{\"manifestId\":\"" + std::string(kId) + "\",\"blocked\":false}}",
            Service("unblock", "{\"manifestId\":\"" + std::string(kId) + "\"}", sig));
  EXPECT_NE(std::string::npos, Mcp(full, ping).find("\"code\":0,\"data\":{\"rpc\""));
  // Nothing torn or left over next to the state file.
  EXPECT_FALSE(FileExists(rig.box.StorageFile("apps/" + kMcp + "/tokens.json.tmp")));
  EXPECT_TRUE(rig.box.Quit(20000));
}

}  // namespace
