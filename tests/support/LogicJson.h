#pragma once
// JSON text of logic applications for the block tests: blocks with a uuid
// made from their id, input entries and the application around them.
#include <cstdio>
#include <string>

namespace tuvotest {

inline std::string LogicUuid(int id) {
  char text[40];
  snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", id);
  return text;
}

// A block; constants is the text of its "constant" object ("" none), extra
// further members (",\"persistent\":{...}").
inline std::string LogicBlockJson(int id, int type, const std::string& constants = "", const std::string& inputs = "",
                                  const std::string& extra = "") {
  std::string s = "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" +
                  LogicUuid(id) + "\"";
  if (!constants.empty()) s += ",\"constant\":" + constants;
  if (!inputs.empty()) s += ",\"input\":[" + inputs + "]";
  return s + extra + "}";
}

// One input entry: pin name and type, fed by the output pin of block `from`.
inline std::string LogicWire(const char* type, const char* name, int from, const char* output = "Output") {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(from) + "}";
}

inline std::string LogicApp(const std::string& blocks) { return "{\"version\":3,\"name\":\"Blocks\",\"block\":[" + blocks + "]}"; }

// Joins with commas, skipping empty parts.
inline std::string LogicJoin(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += ",";
    s += p;
  }
  return s;
}

}  // namespace tuvotest
