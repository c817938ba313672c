// Fuzz target: sensor curve files "sensors/<name>.json" as a stored file or a
// client's install hands them over.
//
// Input: the bytes of the curve file. It is written as "sensors/fz.json" and
// loaded (SensorCurve_LoadByName); when it is a JSON object it is also
// installed under "inst" over a curve already loaded there.
// Checked beyond "no fault": an accepted curve holds 2 to 65535 entries, a
// finite start, step, last output and values, a measurement the JSON writer
// takes; written back as a curve file it loads to the same curve, and its
// install then loads to the same curve again. A refused install keeps the old
// file and the loaded table; an accepted one replaces the table at once. A
// lookup of a finite raw value gives a finite output.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "File/File.h"
#include "FuzzSupport.h"
#include "Hardware/SensorCurve.h"
#include "WAllocator/WAllocator.h"

namespace {

const char* const kOld = R"({"start":-50,"step":10,"values":[803.1,842.7,882.2],"measurement":"Ohm"})";

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "SensorCurve: %s\n%s\n", what, detail.c_str());
  abort();
}

void Setup() {
  fuzz::Setup();
  if (chdir(fuzz::Storage().c_str()) != 0) abort();
  mkdir("sensors", 0755);
}

bool Same(const SensorCurve& a, const SensorCurve& b) {
  return a.start == b.start && a.step == b.step && a.count == b.count && strcmp(a.measurement, b.measurement) == 0 &&
         memcmp(a.values, b.values, a.count * sizeof(float)) == 0;
}

// The curve as a curve file's JSON.
json_t* Written(const SensorCurve& c) {
  json_t* values = json_array();
  for (int i = 0; i < c.count; i++) json_array_append_new(values, json_real(c.values[i]));
  return json_pack("{s:f,s:f,s:o,s:s}", "start", (double)c.start, "step", (double)c.step, "values", values,
                   "measurement", c.measurement);
}

std::string ReadAll(const char* path) {
  uint32_t size = 0;
  char* bytes = (char*)File_ReadAllToHeap(path, SENSORCURVE_FILE_MAX, &size);
  std::string out(bytes != nullptr ? bytes : "", size);
  WAllocator_Free(bytes);
  return out;
}

void CheckAccepted(const SensorCurve& c, const std::string& input) {
  if (c.count < SENSORCURVE_MIN_VALUES || c.values == nullptr) Fail("an accepted curve has too few values", input);
  if (!std::isfinite(c.start) || !std::isfinite(c.step) || !std::isfinite(c.start + (float)(c.count - 1) * c.step))
    Fail("an accepted curve has a non-finite start, step or end", input);
  for (int i = 0; i < c.count; i++)
    if (!std::isfinite(c.values[i])) Fail("an accepted curve has a non-finite value", input);
  const float probes[] = {c.values[0], c.values[c.count - 1], (c.values[0] + c.values[c.count - 1]) / 2, 0.0f,
                          c.values[c.count / 2]};
  for (float x : probes)
    if (std::isfinite(x) && !std::isfinite(SensorCurve_Lookup(&c, x))) Fail("a lookup gave a non-finite output", input);

  json_t* back = Written(c);
  if (back == nullptr) Fail("an accepted curve cannot be written as JSON", input);
  char* text = json_dumps(back, JSON_COMPACT);
  if (text == nullptr) Fail("an accepted curve cannot be written as JSON", input);
  if (File_WriteAtomicTmp("sensors/back.json", text, (int64_t)strlen(text)) != 0) abort();
  SensorCurve again{};
  if (SensorCurve_LoadByName("back", &again) != 0) Fail("the written-back curve does not load", text);
  if (!Same(c, again)) Fail("the written-back curve loads to another curve", text);
  WAllocator_Free(again.values);
  free(text);
  json_decref(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size > 1 << 16) return 0;
  const std::string input((const char*)data, size);
  if (File_WriteAtomicTmp("sensors/fz.json", input.data(), (int64_t)input.size()) != 0) abort();
  SensorCurve loaded{};
  if (SensorCurve_LoadByName("fz", &loaded) == 0) {
    CheckAccepted(loaded, input);
    WAllocator_Free(loaded.values);
  }

  json_t* json = json_loadb(input.data(), input.size(), 0, nullptr);
  if (json_is_object(json)) {
    // An installed and loaded curve the install may replace.
    json_t* old = json_loads(kOld, 0, nullptr);
    if (SensorCurve_Install("inst", old) != 0) abort();
    json_decref(old);
    SensorCurve* registered = SensorCurve_GetByName("inst");
    if (registered == nullptr) abort();
    const std::string before = ReadAll("sensors/inst.json");
    SensorCurve parsed{};
    int parses = SensorCurve_Parse(json, "inst", &parsed);
    int rc = SensorCurve_Install("inst", json);
    if ((rc == 0) != (parses == 0)) Fail("install and parse disagree", input);
    if (rc != 0) {
      if (ReadAll("sensors/inst.json") != before) Fail("a refused install changed the file", input);
      if (registered->count != 3 || registered->start != -50.0f) Fail("a refused install changed the table", input);
    } else {
      CheckAccepted(*registered, input);
      if (!Same(*registered, parsed)) Fail("the installed table is not the parsed one", input);
      SensorCurve again{};
      if (SensorCurve_LoadByName("inst", &again) != 0) Fail("the installed file does not load", input);
      if (!Same(again, parsed)) Fail("the installed file loads to another curve", input);
      WAllocator_Free(again.values);
    }
    if (parses == 0) WAllocator_Free(parsed.values);
  }
  json_decref(json);
  return 0;
}
