// Seeds of the process store target: files the store itself wrote
// (definitions of every block kind with controllers and connections, a
// tombstone, a name with non-ASCII text) and "processSave" bodies.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "VirtualDevice/ProcessStore.h"

namespace {

const char kId[] = "0f7b1fae-fb55-4c0b-b3b4-000000000001";

std::string Stored() {
  std::string bytes = fuzz::ReadWhole(std::string(PROCESSSTORE_FOLDER "/") + kId + ".json", "");
  if (bytes.empty()) exit(1);
  return bytes;
}

int Call(int (*op)(const json_t*, json_t**), const std::string& body) {
  json_t* b = json_loads(body.c_str(), 0, nullptr);
  json_t* out = nullptr;
  int rc = op(b, &out);
  json_decref(out);
  json_decref(b);
  return rc;
}

void Write() {
  char old[4096];
  if (getcwd(old, sizeof old) == nullptr) exit(1);
  std::string dir = fuzz::Root() + "/process-seeds";
  std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (system(command.c_str()) != 0 || chdir(dir.c_str()) != 0 || ProcessStore_Initialize() != 0) exit(1);
  const std::string id = std::string("\"id\":\"") + kId + "\"";
  const std::string definitions[] = {
      "{\"v\":1," + id + ",\"name\":\"Heating\",\"rev\":1,\"blocks\":[{\"kind\":\"logic\",\"device\":\"dev\","
      "\"step\":3,\"row\":0}]}",
      "{\"rev\":7,\"name\":\"Hall \\u00e5 \\\"lights\\\"\",\"v\":1," + id +
          ",\"controllers\":[\"c1\",\"5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6\"],\"blocks\":[{\"row\":2,\"point\":"
          "\"5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6.Input 1\",\"kind\":\"event\"},{\"kind\":\"action\",\"point\":\"p.y\","
          "\"row\":4095},{\"kind\":\"logic\",\"device\":\"d\",\"step\":63,\"row\":1}],\"connections\":[{\"src\":\"a\","
          "\"dst\":\"b\"},{\"dst\":\"a\",\"src\":\"b\"}]}",
      "{\"v\":1," + id + ",\"name\":\"Empty\",\"rev\":2147483647,\"blocks\":[],\"connections\":[]}",
  };
  int n = 0;
  for (const std::string& d : definitions) {
    if (Call(ProcessStore_Save, "{\"process\":" + d + "}") != 0) exit(1);
    fuzz::WriteSeed("ProcessStore", ("stored-" + std::to_string(n)).c_str(), std::string(1, 0) + Stored());
    fuzz::WriteSeed("ProcessStore", ("stored-stray-" + std::to_string(n)).c_str(), std::string(1, 2) + Stored());
    fuzz::WriteSeed("ProcessStore", ("stored-linked-" + std::to_string(n)).c_str(), std::string(1, 4) + Stored());
    fuzz::WriteSeed("ProcessStore", ("save-" + std::to_string(n)).c_str(), "\x01{\"process\":" + d + "}");
    unlink((std::string(PROCESSSTORE_FOLDER "/") + kId + ".json").c_str());
    n++;
  }
  if (Call(ProcessStore_Delete, std::string("{\"id\":\"") + kId + "\",\"rev\":9,\"tombstone\":true}") != 0) exit(1);
  fuzz::WriteSeed("ProcessStore", "tombstone", std::string(1, 0) + Stored());
  if (chdir(old) != 0) exit(1);
  command = "rm -rf '" + dir + "'";
  if (system(command.c_str()) != 0) exit(1);
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
