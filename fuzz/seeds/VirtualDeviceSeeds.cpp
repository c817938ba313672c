// Seeds of the device-file target: files the device manager itself wrote for
// devices of the harness model: points of several types with values, settings
// and connections (one of them longer than any fixed entry), a device of the
// older value form rewritten at its next save, and a bare new device.
#include <jansson.h>

#include <string>
#include <utility>
#include <vector>

#include "FuzzDevices.h"
#include "FuzzSeeds.h"

namespace {

const char* kId = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
const char* kPeer = "7d2e3f4a-5b6c-4d7e-8f90-1a2b3c4d5e6f";

// The file of a device made from JSON text, after the given connections and a save.
std::string Saved(const std::string& json, const std::vector<std::pair<std::string, std::string>>& links) {
  fuzz::Devices& devices = fuzz::TheDevices();
  devices.Clear(1);
  json_t* j = json_loads(json.c_str(), 0, nullptr);
  VirtualDevice* d = nullptr;
  int rc = VirtualManager_CreateDevice("F", j, &d);
  json_decref(j);
  if (rc != 0 || d == nullptr) return "";
  for (const auto& [point, destination] : links) VirtualDevice_ConnectPoint(d, point.c_str(), destination.c_str());
  std::string text = VirtualDevice_SaveFile(d, VIRTUALPOINT_DIRTY_SETTINGS) == 0 ? fuzz::FileText(d) : "";
  devices.Clear(1);
  return text;
}

void Write() {
  if (!fuzz::TheDevices().ok) return;
  const std::string points =
      "[{\"name\":\"Temp\",\"direction\":1,\"type\":11,\"unit\":\"C\",\"description\":\"Supply\"},"
      "{\"name\":\"Set\",\"direction\":0,\"type\":11,\"value\":\"DOUBLE(21.5)\",\"default\":\"DOUBLE(20)\"},"
      "{\"name\":\"On\",\"direction\":0,\"type\":1,\"pulse\":\"UI8(1)\",\"mcp\":true},"
      "{\"name\":\"Text\",\"direction\":1,\"type\":16,\"value\":\"STRING(hello)\"},"
      "{\"name\":\"a.b\",\"direction\":0,\"type\":6}]";
  std::string full = std::string("{\"id\":\"") + kId + "\",\"name\":\"Boiler\",\"model\":\"F\",\"rights\":\"\"," +
                     "\"bindings\":{\"page\":1},\"data\":{\"points\":" + points + "}," +
                     "\"values\":{\"Set\":{\"value\":\"DOUBLE(22.25)\",\"settings\":{\"min\":5,\"max\":30}}}}";
  fuzz::WriteSeed("VirtualDevice", "points",
                  Saved(full, {{"Temp", std::string(kPeer) + ".T"},
                               {"Temp", std::string(kId) + ".Set"},
                               {"On", std::string(kPeer) + "." + std::string(540, 'n')},
                               {"a.b", std::string(kPeer) + ".x.y"}}));
  // The older form: a value as a plain text, rewritten as an object.
  std::string old = std::string("{\"id\":\"") + kId + "\",\"name\":\"Old\",\"data\":{\"points\":" + points +
                    "},\"values\":{\"Temp\":\"DOUBLE(1.5)\",\"On\":\"UI8(0)\"},\"connections\":[\"Temp>" + kPeer +
                    ".U\"]}";
  fuzz::WriteSeed("VirtualDevice", "older-values", Saved(old, {}));
  fuzz::WriteSeed("VirtualDevice", "bare",
                  Saved(std::string("{\"id\":\"") + kId + "\",\"name\":\"Bare\",\"data\":{}}", {}));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
