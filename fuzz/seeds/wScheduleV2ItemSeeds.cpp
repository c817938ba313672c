// Seeds of the week-schedule item target: items in the written form of the
// program itself (wScheduleV2Item_Write of items read from JSON): a weekly
// item with month ranges, excluded ranges and a moved event, a once item, an
// item without repeat, and one with dates before the year 1000.
#include <json-parser/json.h>

#include <cstdlib>
#include <string>

#include "FuzzSeeds.h"
#include "wScheduleV2/wScheduleV2Item.h"

namespace {

std::string Written(const std::string& json) {
  json_value* doc = json_parse(json.data(), json.size());
  if (doc == nullptr) return "";
  wScheduleV2Item* item = nullptr;
  std::string s;
  if (wScheduleV2Item_Initialize(nullptr, doc, &item) >= 0 && item != nullptr) {
    wString t;
    if (wString_Initialize(&t, 256) == 0 && wScheduleV2Item_Write(item, &t) == 0) s.assign(t.data, t.length);
    wString_Dispose(&t);
  }
  wScheduleV2Item_Dispose(item);
  json_value_free(doc);
  return s;
}

void Write() {
  setenv("TZ", "Europe/Stockholm", 1);
  tzset();
  const std::string uuid = "\"uuid\":\"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",";
  fuzz::WriteSeed(
      "wScheduleV2Item", "week",
      Written("{" + uuid +
              "\"title\":\"Heat \\\"x\\\"\",\"description\":\"d\\n\",\"external\":true,\"startDate\":\"2024-03-01\","
              "\"endDate\":\"2025-12-31\",\"holidays\":\"exclude\",\"priority\":-3,\"outputs\":[\"Pump\",\"Fan\"],"
              "\"value\":{\"enabled\":true,\"value\":21.5},\"excludes\":{\"range\":[{\"start\":\"2024-05-01\","
              "\"end\":\"2024-05-08\"}],\"event\":[{\"start\":\"2024-03-04 08:00:00\"},{\"start\":\"2024-03-11 "
              "08:00:00\",\"move\":\"2024-03-12 12:00:00\",\"end\":\"2024-03-12 13:00:00\"}]},\"repeat\":{\"type\":"
              "\"week\",\"every\":2,\"days\":[\"mon\",\"fri\"],\"time\":[{\"start\":\"08:00:00\",\"end\":\"10:00:00\"},"
              "{\"start\":\"18:00:00\",\"end\":\"22:30:00\"}],\"range\":[{\"start\":\"okt,1\",\"end\":\"mar,31\"}]}}"));
  fuzz::WriteSeed("wScheduleV2Item", "once",
                  Written("{" + uuid +
                          "\"title\":\"Once\",\"startDate\":\"2024-10-26\",\"endDate\":\"2024-10-28\","
                          "\"repeat\":{\"type\":\"once\",\"time\":{\"start\":\"02:30:00\",\"end\":\"03:30:00\"}}}"));
  fuzz::WriteSeed("wScheduleV2Item", "all-days",
                  Written("{" + uuid +
                          "\"startDate\":\"2024-01-01 12:00\",\"repeat\":{\"type\":\"week\",\"days\":[\"all\"],"
                          "\"time\":[{\"start\":\"00:00:00\",\"end\":\"23:59:59\"}]}}"));
  fuzz::WriteSeed("wScheduleV2Item", "no-repeat", Written("{" + uuid + "\"startDate\":\"2024-01-01\"}"));
  fuzz::WriteSeed("wScheduleV2Item", "early-dates",
                  Written("{" + uuid +
                          "\"startDate\":\"0984-01-01\",\"endDate\":\"0026-12-31\",\"excludes\":{\"range\":[{\"start\":"
                          "\"0100-02-03\",\"end\":\"0100-02-10\"}]},\"repeat\":{\"type\":\"week\",\"days\":[\"sun\"],"
                          "\"time\":[{\"start\":\"08:00:00\",\"end\":\"09:00:00\"}]}}"));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
