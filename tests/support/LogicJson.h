#pragma once
// JSON text of logic applications for the block tests: blocks with a uuid
// made from their id, input entries and the application around them.
#include <string>

#include "LogicRig.h"

namespace tuvotest {

// A block; constants is the text of its "constant" object ("" none), extra
// further members (",\"persistent\":{...}").
inline std::string LogicBlockJson(int id, int type, const std::string& constants = "", const std::string& inputs = "",
                                  const std::string& extra = "") {
  std::string s = "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" +
                  BlockUuid(id) + "\"";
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

// --- scenarios: passes at chosen times, inputs set before a pass, outputs checked after it -----------
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace tuvotest {

// The "Output" of an input block: "1"/"0" (or any byte) for BOOL, a number for
// DEC, a text for STRING, by the kind the block has.
struct LogicSet {
  int id;
  std::string value;
};
// An output pin of any kind, compared as a byte, a number (1e-9) or a text.
struct LogicExpect {
  int id;
  const char* pin;
  std::string value;
};
struct LogicStep {
  double at;
  std::vector<LogicSet> set;
  std::vector<LogicExpect> expect;
};

inline void LogicApply(LogicRig& rig, Logic* logic, const LogicSet& s, const std::string& where) {
  if (uint8_t* b = (uint8_t*)rig.Out(logic, s.id, "BOOL", "Output")) {
    *b = (uint8_t)atoi(s.value.c_str());
  } else if (double* d = (double*)rig.Out(logic, s.id, "DEC", "Output")) {
    *d = strtod(s.value.c_str(), nullptr);
  } else {
    EXPECT_TRUE(rig.SetString(logic, s.id, s.value.c_str())) << where << ": no input block #" << s.id;
  }
}

inline void LogicCheck(LogicRig& rig, Logic* logic, const LogicExpect& e, const std::string& where) {
  std::string at = where + ", block #" + std::to_string(e.id) + " " + e.pin;
  if (uint8_t* b = (uint8_t*)rig.Out(logic, e.id, "BOOL", e.pin)) {
    EXPECT_EQ(e.value, std::to_string(*b)) << at;
  } else if (double* d = (double*)rig.Out(logic, e.id, "DEC", e.pin)) {
    EXPECT_NEAR(strtod(e.value.c_str(), nullptr), *d, 1e-9) << at;
  } else {
    EXPECT_EQ(e.value, rig.String(logic, e.id, e.pin)) << at;
  }
}

inline void LogicRun(LogicRig& rig, Logic* logic, const std::vector<LogicStep>& steps, const std::string& what) {
  for (const LogicStep& step : steps) {
    std::string where = what + " at " + std::to_string(step.at) + " s";
    for (const LogicSet& s : step.set) LogicApply(rig, logic, s, where);
    rig.Pass(logic, step.at);
    for (const LogicExpect& e : step.expect) LogicCheck(rig, logic, e, where);
  }
}

}  // namespace tuvotest

namespace tuvotest {

// Passes every dt seconds from `from` to `to`; each mark's sets and checks
// join the pass at its time (marks must lie on the grid).
inline std::vector<LogicStep> LogicGrid(double from, double to, double dt, const std::vector<LogicStep>& marks) {
  std::vector<LogicStep> steps;
  int n = (int)std::lround((to - from) / dt);
  for (int i = 0; i <= n; i++) {
    LogicStep step{from + i * dt, {}, {}};
    for (const LogicStep& m : marks) {
      if (std::fabs(m.at - step.at) > 1e-9) continue;
      step.set.insert(step.set.end(), m.set.begin(), m.set.end());
      step.expect.insert(step.expect.end(), m.expect.begin(), m.expect.end());
    }
    steps.push_back(step);
  }
  return steps;
}

}  // namespace tuvotest
