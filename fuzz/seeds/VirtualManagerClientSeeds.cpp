// Seeds of the devices-session target: one request of each method family as
// an app sends it (method, line feed, the body as jansson writes it), naming
// the harness's devices and points.
#include <jansson.h>

#include <string>

#include "FuzzSeeds.h"

namespace {

const std::string kA = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kB = "6c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
const std::string kPeer = "7d2e3f4a-5b6c-4d7e-8f90-1a2b3c4d5e6f";

std::string Request(const char* method, json_t* body) {
  char* text = json_dumps(body, JSON_COMPACT);
  std::string s = std::string(method) + "\n" + (text != nullptr ? text : "{}");
  free(text);
  json_decref(body);
  return s;
}

void Write() {
  struct Seed {
    const char* name;
    const char* method;
    json_t* body;
  } seeds[] = {
      {"list", "list", json_object()},
      {"heartbeat", "heartbeat", json_pack("{s:s, s:s}", "hash", "0", "pointsHash", "1")},
      {"points", "points", json_pack("{s:s}", "cmd", "get")},
      {"point-list", "point", json_pack("{s:s, s:s}", "cmd", "list", "id", kA.c_str())},
      {"point-get", "point", json_pack("{s:s, s:s}", "cmd", "get", "id", (kA + ".C").c_str())},
      {"point-write", "point", json_pack("{s:s, s:s, s:s}", "cmd", "write", "id", (kA + ".C").c_str(), "value", "DOUBLE(2.5)")},
      {"point-set", "point",
       json_pack("{s:s, s:s, s:s, s:{s:s, s:s}}", "cmd", "set", "id", (kA + ".S").c_str(), "value", "STRING(x)",
                 "settings", "unit", "K", "rights", (kB + "#LR;").c_str())},
      {"point-pulse", "point", json_pack("{s:s, s:s}", "cmd", "pulse", "id", (kB + ".C").c_str())},
      {"connect", "connect", json_pack("{s:s, s:s}", "src", (kA + ".C").c_str(), "dst", (kB + ".P").c_str())},
      {"connect-peer", "connect", json_pack("{s:s, s:s}", "src", (kA + ".P").c_str(), "dst", (kPeer + ".T").c_str())},
      {"connect-long", "connect",
       json_pack("{s:s, s:s}", "src", (kA + ".P").c_str(), "dst", (kPeer + "." + std::string(520, 'n')).c_str())},
      {"disconnect", "disconnect", json_pack("{s:s, s:s}", "src", (kA + ".C").c_str(), "dst", (kB + ".P").c_str())},
      {"model-list", "model", json_pack("{s:s}", "cmd", "list")},
      {"model-get", "model", json_pack("{s:s, s:s}", "cmd", "get", "model", "F")},
      {"create", "create",
       json_pack("{s:s, s:s, s:s, s:{s:[{s:s, s:i, s:i}]}}", "model", "F", "name", "New", "rights", "", "data",
                 "points", "name", "Q", "direction", 1, "type", 11)},
      {"get", "get", json_pack("{s:s, s:s}", "id", kA.c_str(), "type", "device")},
      {"get-data", "get", json_pack("{s:s}", "id", kA.c_str())},
      {"set", "set", json_pack("{s:s, s:{s:[]}, s:{s:i}}", "id", kA.c_str(), "data", "points", "bindings", "x", 1)},
      {"commit", "commit", json_pack("{s:s}", "id", kA.c_str())},
      {"reset", "reset", json_pack("{s:s}", "id", kA.c_str())},
      {"delete", "delete", json_pack("{s:s}", "id", kB.c_str())},
      {"scan", "scan", json_object()},
      {"process-save", "processSave",
       json_pack("{s:s, s:s, s:i, s:[], s:[]}", "id", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "name", "P", "v", 1,
                 "blocks", "controllers")},
      {"process-list", "processList", json_object()},
  };
  for (const Seed& s : seeds) fuzz::WriteSeed("VirtualManagerClient", s.name, Request(s.method, s.body));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
