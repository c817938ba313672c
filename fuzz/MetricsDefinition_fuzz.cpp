// Metric definition files as a damaged card or a client's "create" leaves them:
// byte 0 picks the time zone the controller runs under (see fuzz::kZones), the rest
// is the text of "metrics/<id>.json" as the engine loads it.
//
// Checked beyond "no fault": a definition that loads is saved with
// MetricsDefinition_Save and the written file loads again to the same metric,
// its start instant included, with the same JSON object; saving that one
// writes the same file.
#include <jansson.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "Metrics/MetricsDefinition.h"
#include "TuvoCore.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
  fprintf(stderr, "MetricsDefinition: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

// Everything the definition took from its file.
std::string State(const MetricsDefinition* d) {
  char head[512];
  snprintf(head, sizeof head, "id=%s enabled=%u poll=%llu kind=%d length=%llu start=%llu late=%d offset=%llu "
           "repair=%llu type=%u unit=%s out=%s check=%d outInterval=%llu\n",
           d->id.text, d->enabled, (unsigned long long)d->pollInterval, (int)d->intervalKind,
           (unsigned long long)d->intervalLength, (unsigned long long)d->startTime, (int)d->maxLatenessIntervals,
           (unsigned long long)d->scheduleOffset, (unsigned long long)d->repairWindow, d->outputType, d->outputUnit,
           d->outputId.text, (int)d->dayCheckSource, (unsigned long long)d->outputInterval);
  std::string s = head;
  s += std::string("name=") + d->name + "\nexpression=" + d->expressionText + "\n";
  for (int i = 0; i < d->sourceCount; i++)
    s += std::string("source ") + d->sources[i].name + " " + d->sources[i].address + "\n";
  return s;
}

std::string Dump(const json_t* j) {
  char* text = json_dumps(j, JSON_INDENT(2));
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

MetricsDefinition* Load(const std::string& text) {
  json_error_t error;
  json_t* json = json_loadb(text.data(), text.size(), 0, &error);
  if (json == nullptr) return nullptr;
  MetricsDefinition* d = nullptr;
  if (MetricsDefinition_InitializePtr(json, &d) != 0) {
    json_decref(json);
    return nullptr;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::Setup();
    return chdir(fuzz::Storage().c_str()) == 0;
  }();
  if (!ready) abort();
  if (size < 1) return 0;
  g_TuvoCore.timeZoneApplied = 1;
  fuzz::SetZone(data[0]);
  MetricsDefinition* first = Load(std::string((const char*)data + 1, size - 1));
  if (first == nullptr) return 0;
  // The replies a client asks for read the definition too.
  json_decref(MetricsDefinition_ToSummaryJSON(first));
  json_decref(MetricsDefinition_ToDetailsJSON(first, 3));
  const std::string loaded = State(first);
  const std::string object = Dump(first->json);
  const std::string path = std::string(METRICS_FOLDER) + "/" + first->id.text + ".json";
  if (MetricsDefinition_Save(first) != 0) Fail("a loaded definition does not save", loaded, "");
  const std::string written = fuzz::FileBytes(path.c_str());
  MetricsDefinition_DisposePtr(&first);

  MetricsDefinition* second = Load(written);
  if (second == nullptr) Fail("what was saved does not load", loaded, written);
  const std::string reloaded = State(second);
  if (reloaded != loaded) Fail("the reloaded definition differs", loaded, reloaded);
  if (Dump(second->json) != object) Fail("the reloaded definition object differs", object, Dump(second->json));
  if (MetricsDefinition_Save(second) != 0) Fail("the reloaded definition does not save", written, "");
  const std::string again = fuzz::FileBytes(path.c_str());
  if (again != written) Fail("the second save writes another file", written, again);
  MetricsDefinition_DisposePtr(&second);
  remove(path.c_str());
  return 0;
}
