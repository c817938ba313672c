// Fuzz target: the service registry over an "apps" folder as a card or a
// restored backup hands it over, and what its session "STRING(Services)" and
// the services' own sessions ask of it afterwards, on a card that refuses
// writes for a while.
//
// Input: text lines. Up to a line "==": "<n>\t<content>" is the stored file
// "apps/<uuid n>/config.json" of service n (0 to 3; a byte 0x1e in the content
// stands for a line break, as the writer's indented form has them), "<n>=<name>" its display
// name (an "%N" in it stands for N two-byte characters). Then the four
// services are registered, service n with the default "enabled" n & 1, and
// each line is one operation:
//   enable <n> | disable <n>    the registry session's method, signed by the Verified owner;
//   write <n> <JSON body>       "write_config" on the service's own session (may carry "rights");
//   read <n> | list             "read_config" / the registry's "list";
//   rights <n> <text>           the core session's way to set a service's ACL;
//   tick <ms>                   the registry task that much later;
//   fail <n> | pass <n>         the service's saves fail (a folder on its scratch name) / work again.
// Services differ in their Configure: 0 keeps the settings, 1 adds a key, 2
// refuses a body holding "refuse", 3 has none; a "nostart" key fails Start.
// Checked beyond "no fault": an answer of 0 finds its change in the file at
// once; the "list" reply has every service, under its own name; after the
// failing saves are let through and the registry is started again, every
// service holds the state of its last answer of 0 when no refused change came
// after it (up to the normalisation a later start may have added).
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "FuzzDevices.h"
#include "FuzzOwner.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

const int kSlots = 4;
const char* const kIds[kSlots] = {"0f4d1c1e-8a70-4c55-9d7a-1b2c3d4e5f60", "6b1e9a52-3c4d-4e8f-a1b2-c3d4e5f60718",
                                  "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d", "d4c3b2a1-0f9e-4d8c-b7a6-958473625140"};

[[noreturn]] void Fail(const char* what, int slot, const std::string& a = "", const std::string& b = "") {
  fprintf(stderr, "Services: %s (service %d)\n--- expected\n%s\n--- found\n%s\n", what, slot, a.c_str(), b.c_str());
  abort();
}

std::string Text(const json_t* o) {
  char* t = o != nullptr ? json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
  std::string s = t != nullptr ? t : "<none>";
  free(t);
  return s;
}

// Settings as a restart compares them: a later start may have added its
// service's own normalisation ("normalised") since the answer.
std::string Comparable(const json_t* app) {
  json_t* copy = json_deep_copy(app);
  json_object_del(copy, "normalised");
  std::string t = Text(copy);
  json_decref(copy);
  return t;
}

std::string Comparable(const std::string& text) {
  json_t* app = json_loads(text.c_str(), 0, nullptr);
  std::string t = Comparable(app);
  json_decref(app);
  return t;
}

std::string Expand(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '%' && i + 1 < name.size() && isdigit((unsigned char)name[i + 1])) {
      int n = atoi(name.c_str() + i + 1);
      while (i + 1 < name.size() && isdigit((unsigned char)name[i + 1])) i++;
      for (int k = 0; k < n && k < 100; k++) out += "\xc3\xa4";
    } else {
      out += name[i];
    }
  }
  return out;
}

std::string ConfigPath(int slot) { return std::string("apps/") + kIds[slot] + "/config.json"; }

json_t* Stored(int slot) { return json_load_file(ConfigPath(slot).c_str(), 0, nullptr); }

json_t* Configure(void* context, json_t* app) {
  int slot = (int)(intptr_t)context;
  if (slot == 1 && json_is_object(app)) json_object_set_new(app, "normalised", json_true());
  if (slot == 2 && json_object_get(app, "refuse") != nullptr) {
    json_decref(app);
    return nullptr;
  }
  return app;
}

int Start(void* context) {
  int slot = (int)(intptr_t)context;
  Service* s = nullptr;
  if (Services_Get(kIds[slot], &s) != 0) return 0;
  json_t* app = Service_GetConfig(s);
  int r = json_object_get(app, "nostart") != nullptr ? -7 : 0;
  json_decref(app);
  return r;
}

int Stop(void*) { return 0; }

struct Expected {
  int enabled = -1;  // -1: no answer of 0 stands
  std::string app;   // empty: none stands
};

struct Run {
  fuzz::Owner* owner;
  uint64_t now = 0;
  Expected expected[kSlots];
  std::string blocked[kSlots];

  Service* Get(int slot) {
    Service* s = nullptr;
    return Services_Get(kIds[slot], &s) == 0 ? s : nullptr;
  }

  int Ask(const char* method, json_t* body, json_t** out, Service* service) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method);
    m.cryptography.AES_Decrypted = 1;
    owner->Sign(&m);
    int r = service != nullptr ? Service_MessageReceived(service, &m, body, out, now)
                               : Services_JSONMessageReceived(g_Services, &m, body, out, now);
    ComMessage_Dispose(&m);
    return r;
  }

  void Settled(int slot, int r, const char* what) {
    Service* s = Get(slot);
    if (r != 0 || s == nullptr) {
      expected[slot].enabled = -1;
      expected[slot].app.clear();
      return;
    }
    json_t* doc = Stored(slot);
    std::string memory = Text(json_object_get(s->config, "app"));
    std::string file = Text(json_object_get(doc, "app"));
    if (memory != file) Fail(what, slot, memory, file);
    expected[slot].app = file;
    json_t* e = json_object_get(doc, "enabled");
    expected[slot].enabled = json_is_boolean(e) ? json_is_true(e) : -1;
    json_decref(doc);
  }

  void Switch(int slot, int on) {
    json_t* body = json_pack("{s:s}", "id", kIds[slot]);
    json_t* out = nullptr;
    int r = Ask(on ? "enable" : "disable", body, &out, nullptr);
    json_decref(body);
    json_decref(out);
    if (r != 0) {
      expected[slot].enabled = -1;  // a refused change may be written with a later save
      expected[slot].app.clear();
      return;
    }
    json_t* doc = Stored(slot);
    json_t* e = json_object_get(doc, "enabled");
    if (!json_is_boolean(e) || json_is_true(e) != (on != 0)) Fail("an answered switch is not in the file", slot,
                                                                   on ? "true" : "false", Text(doc));
    json_decref(doc);
    // The settings may still owe a start's normalisation: only the switch is
    // the answer's.
    expected[slot].enabled = on;
  }

  void Write(int slot, const std::string& rest) {
    Service* s = Get(slot);
    if (s == nullptr) return;
    json_t* body = json_loadb(rest.data(), rest.size(), JSON_DECODE_ANY, nullptr);
    json_t* out = nullptr;
    const char* held = Service_GetRightsString(s);
    std::string before = held != nullptr ? held : "";
    int r = Ask("write_config", body, &out, s);
    json_decref(body);
    held = Service_GetRightsString(s);
    if (r != 0 && before != (held != nullptr ? held : ""))
      Fail("a refused ACL in the settings is in force", slot, before, Text(s->config));
    if (r == 0 && Text(out) != Text(json_object_get(s->config, "app")))
      Fail("write_config answered other settings than it holds", slot, Text(out), Text(s->config));
    json_decref(out);
    Settled(slot, r, "answered settings are not in the file");
  }

  void List() {
    json_t* out = nullptr;
    if (Ask("list", nullptr, &out, nullptr) != 0 || !json_is_array(out)) Fail("list refused", -1);
    LinkedList* list = Services_GetList();
    if ((int)json_array_size(out) != list->count) Fail("list left a service out", -1, "", Text(out));
    int i = 0;
    for (LinkedListNode* n = list->first; n != nullptr; n = n->next, i++) {
      const char* name = json_string_value(json_object_get(json_array_get(out, (size_t)i), "name"));
      if (name == nullptr || strcmp(name, ((Service*)n->item)->name) != 0)
        Fail("list names a service otherwise", i, ((Service*)n->item)->name, name != nullptr ? name : "<none>");
    }
    json_decref(out);
  }

  void Block(int slot, bool on) {
    std::string scratch = ConfigPath(slot) + ".tmp";
    if (on && blocked[slot].empty() && mkdir(scratch.c_str(), 0755) == 0) blocked[slot] = scratch;
    if (!on && !blocked[slot].empty()) {
      rmdir(blocked[slot].c_str());
      blocked[slot].clear();
    }
  }

  void Line(const std::string& line) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    int slot = rest.empty() ? -1 : rest[0] - '0';
    std::string tail = rest.size() > 2 ? rest.substr(2) : "";
    if (verb == "list") {
      List();
      return;
    }
    if (verb == "tick") {
      long ms = atol(rest.c_str());
      now += ms > 0 && ms < 100000 ? (uint64_t)ms : 1000;
      if (g_Services->task == nullptr) abort();
      Services_Work(g_Services->task, now);
      return;
    }
    if (slot < 0 || slot >= kSlots) return;
    if (verb == "enable" || verb == "disable") {
      Switch(slot, verb == "enable");
    } else if (verb == "write") {
      Write(slot, tail);
    } else if (verb == "read") {
      Service* s = Get(slot);
      json_t* out = nullptr;
      if (s != nullptr) Ask("read_config", nullptr, &out, s);
      json_decref(out);
    } else if (verb == "rights") {
      Service* s = Get(slot);
      if (s == nullptr) return;
      const char* held = Service_GetRightsString(s);
      std::string before = held != nullptr ? held : "";
      int r = Service_SetRightsString(s, tail.c_str());
      held = Service_GetRightsString(s);
      if (r != 0 && before != (held != nullptr ? held : ""))
        Fail("a refused ACL is in force", slot, before, Text(s->config));
      Settled(slot, r, "an answered ACL is not in the file");
    } else if (verb == "fail") {
      Block(slot, true);
    } else if (verb == "pass") {
      Block(slot, false);
    }
  }
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path) == 0 ? 0 : -1; }

void Empty() {
  if (access("apps", F_OK) == 0 && nftw("apps", RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) abort();
}

void RegisterAll(const std::string names[kSlots]) {
  for (int n = 0; n < kSlots; n++) {
    Service* s = nullptr;
    if (Services_Register(kIds[n], names[n].c_str(), "5881095", (uint8_t)(n & 1), &s) != 0) continue;
    s->context = (void*)(intptr_t)n;
    s->Configure = n == 3 ? nullptr : Configure;
    s->Start = Start;
    s->Stop = Stop;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Devices& devices = fuzz::TheDevices();
  static fuzz::Owner* owner = new fuzz::Owner();
  if (!devices.ok || !owner->ok) abort();
  if (size > 65536) return 0;
  Empty();
  mkdir("apps", 0755);
  std::string input((const char*)data, size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= input.size();) {
    size_t nl = input.find('\n', at);
    if (nl == std::string::npos) nl = input.size();
    lines.push_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  std::string names[kSlots] = {"Alpha", "Beta", "Gamma", "Delta"};
  size_t i = 0;
  for (; i < lines.size() && lines[i] != "=="; i++) {
    const std::string& l = lines[i];
    if (l.size() < 2 || l[0] < '0' || l[0] >= '0' + kSlots) continue;
    int n = l[0] - '0';
    if (l[1] == '=') {
      // Names are the registrants' own texts: valid UTF-8, of any length.
      std::string name = Expand(l.substr(2));
      json_t* valid = json_string(name.c_str());
      if (valid != nullptr) names[n] = name;
      json_decref(valid);
    } else if (l[1] == '\t') {
      std::string folder = std::string("apps/") + kIds[n];
      mkdir(folder.c_str(), 0755);
      std::string content = l.substr(2);
      for (char& c : content)
        if (c == '\x1e') c = '\n';
      FILE* f = fopen(ConfigPath(n).c_str(), "wb");
      if (f == nullptr) abort();
      if (!content.empty() && fwrite(content.data(), 1, content.size(), f) != content.size()) abort();
      fclose(f);
    }
  }
  if (Services_InitializeGlobal() != 0) abort();
  RegisterAll(names);
  Run run;
  run.owner = owner;
  for (i++; i < lines.size() && i < 256; i++) run.Line(lines[i]);

  // The card takes writes again; started again, every service holds what its
  // last standing answer said.
  for (int n = 0; n < kSlots; n++) run.Block(n, false);
  Services_DisposeGlobal();
  if (Services_InitializeGlobal() != 0) abort();
  RegisterAll(names);
  for (int n = 0; n < kSlots; n++) {
    const Expected& e = run.expected[n];
    if (e.enabled < 0 && e.app.empty()) continue;
    Service* s = run.Get(n);
    if (s == nullptr) Fail("an answered service did not register again", n);
    if (e.enabled >= 0 && s->enabled != e.enabled)
      Fail("the answered switch is lost after a restart", n, e.enabled ? "enabled" : "disabled", Text(s->config));
    if (!e.app.empty() && Comparable(json_object_get(s->config, "app")) != Comparable(e.app))
      Fail("the answered settings are lost after a restart", n, e.app, Text(s->config));
  }
  run.List();
  Services_DisposeGlobal();
  Empty();
  // The worker frees a deleted task at its turn: one round of turns per input
  // keeps them from piling up over a run.
  uint64_t now = fuzz::g_devicesNow;
  for (uint32_t k = 0, turns = (uint32_t)g_StateMachineWorker.tasks.count; k <= turns; k++)
    StateMachineWorker_Work(&now);
  return 0;
}
