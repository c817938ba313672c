// Fuzz target: the alarm store's files as a card or a restored backup hands
// them over, and what the session "STRING(ALARMS)" and the Alarm logic blocks
// ask of the store afterwards.
//
// Input: text lines. Up to a line "==" (or "==link": the store starts with a
// link in place of "alarms"): stored files "<id>\t<content>", the
// file "alarms/<id>.alarm" (an "id" key of the content that another file
// already gives is dropped: which of two alike the store serves is the
// folder's order). After it, one operation per line:
//   list|read|write|sign|unsign|block|unblock|delete|<other> <JSON body>
//       the session's method, signed by the Verified owner;
//   create <JSON>, remove <id>, set <id> 0|1, Sign|Unsign|Block|Unblock <id>
//       the dynamic-alarm interface of a logic block;
//   tick <ms>   the task "Alarms" that much later;
//   fail <id>   the id's saves fail (a folder on its scratch name) until the end;
//   link, unlink  the folder moves outside the storage root and a link to it
//       takes its place, and back.
// An id written "#N" stands for N letters 'L', "%N" for 'w' and N two-byte
// characters (ids at the file-name limit are hard to type).
// Checked beyond "no fault": after the failing saves are let through and the
// store is disposed of, every change a reply or a result took is in the file
// (the file reads as the definition's full form), a deleted definition has no
// file, and the store started again loads every stored definition as it was.
// While the link stands nothing in the folder it leads to changes, no delete
// is answered as done nor drops its definition, and a start loads nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Alarms/Alarms.h"
#include "File/File.h"
#include "FuzzDevices.h"
#include "FuzzOwner.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& id, const std::string& a = "",
                       const std::string& b = "") {
  fprintf(stderr, "Alarms: %s (id of %zu bytes)\n--- expected\n%s\n--- found\n%s\n", what, id.size(), a.c_str(),
          b.c_str());
  abort();
}

std::string Expand(const std::string& id) {
  if (id.size() < 2 || (id[0] != '#' && id[0] != '%')) return id;
  int n = atoi(id.c_str() + 1);
  if (n < 0 || n > 300) return id;
  if (id[0] == '#') return std::string((size_t)n, 'L');
  std::string s = "w";
  for (int i = 0; i < n; i++) s += "\xc3\xa5";
  return s;
}

// Ids of a body or a create object written in the short form are expanded.
void ExpandId(json_t* o) {
  const char* id = json_string_value(json_object_get(o, "id"));
  if (id != nullptr) json_object_set_new(o, "id", json_string(Expand(id).c_str()));
}

// Where the folder goes while a link stands in its place: beside the storage
// root, on its file system.
const std::string& Outside() {
  static const std::string outside = fuzz::Storage() + "-outside";
  return outside;
}

// Every entry below dir, links not followed: name, kind and a file's bytes.
void Listing(const std::string& dir, std::string& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::set<std::string> names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    std::string p = dir + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    out += p + " " + std::to_string(st.st_mode) + "\n";
    if (S_ISDIR(st.st_mode)) {
      Listing(p, out);
    } else if (S_ISREG(st.st_mode)) {
      FILE* f = fopen(p.c_str(), "rb");
      char buffer[4096];
      size_t n;
      while (f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
      if (f != nullptr) fclose(f);
      out += "\n";
    }
  }
}

std::string FilePath(const std::string& id) { return std::string(ALARMS_FOLDER "/") + id + ".alarm"; }

// The file a definition is written to: the one it came from.
std::string FileOf(const AlarmDefinition* d) {
  return d->file != nullptr ? std::string(ALARMS_FOLDER "/") + d->file : FilePath(d->id);
}

void Empty() {
  DIR* d = opendir(ALARMS_FOLDER);
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string p = std::string(ALARMS_FOLDER "/") + e->d_name;
    if (remove(p.c_str()) != 0) {
      std::string command = "rm -rf '" + p + "'";
      if (system(command.c_str()) != 0) abort();
    }
  }
  closedir(d);
}

// The full form without "state": the state follows the conditions or the
// block at every evaluation and is written only with another change.
json_t* Form(AlarmDefinition* d) {
  json_t* o = AlarmDefinition_ToJSON(d);
  if (o == nullptr) Fail("a definition has no full form", d->id);
  json_object_del(o, "state");
  return o;
}

std::string Text(const json_t* o) {
  char* t = o != nullptr ? json_dumps(o, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
  std::string s = t != nullptr ? t : "<none>";
  free(t);
  return s;
}

struct Run {
  fuzz::Owner* owner;
  uint64_t now = 0;
  std::set<std::string> changed;   // ids a reply or a result took a change of
  std::map<std::string, std::string> deleted;  // ids "delete" answered as done, and their files
  std::map<std::string, std::string> removed;  // dynamic ids removed, their form then
  std::set<std::string> blind;  // created while the link stood: the store could not see a stored file of that id
  std::vector<std::string> blocked;            // scratch names made unwritable
  bool linked = false;
  std::string outsideBefore;  // the folder behind the link when it was put there

  void Link() {
    if (linked) return;
    if (rename(ALARMS_FOLDER, Outside().c_str()) != 0 || symlink(Outside().c_str(), ALARMS_FOLDER) != 0) abort();
    linked = true;
    outsideBefore.clear();
    Listing(Outside(), outsideBefore);
  }

  void Unlink() {
    if (!linked) return;
    std::string after;
    Listing(Outside(), after);
    if (after != outsideBefore) Fail("the folder behind the link changed", "", outsideBefore, after);
    if (unlink(ALARMS_FOLDER) != 0 || rename(Outside().c_str(), ALARMS_FOLDER) != 0) abort();
    linked = false;
  }

  void Tick() {
    if (g_Alarms->task == nullptr) abort();
    Alarms_TaskFunc(g_Alarms->task, now);
  }

  void Session(const std::string& method, const std::string& rest) {
    json_t* body = json_loadb(rest.data(), rest.size(), JSON_DECODE_ANY, nullptr);
    ExpandId(body);
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method.c_str());
    owner->Sign(&m);
    m.cryptography.AES_Decrypted = 1;  // as the session hands on what it decrypted
    json_t* out = nullptr;
    const char* id = json_string_value(json_object_get(body, "id"));
    AlarmDefinition* before = id != nullptr ? Alarms_FindDefinition(id) : nullptr;
    std::string file = before != nullptr ? FileOf(before) : "";
    int r = Alarms_JSONMessageReceived(g_Alarms, &m, body, &out, now);
    if (linked && method == "delete" && before != nullptr) {
      if (r == 0) Fail("a delete was answered as done through a link", id);
      if (Alarms_FindDefinition(id) != before) Fail("a refused delete dropped its definition", id);
    }
    if (r == 0 && id != nullptr) {
      if (method == "write" || method == "sign" || method == "unsign" || method == "block" || method == "unblock") {
        if (Alarms_FindDefinition(id) == nullptr) Fail("a change was taken for an unknown id", id);
        changed.insert(id);
      } else if (method == "delete") {
        if (Alarms_FindDefinition(id) != nullptr) Fail("a deleted definition is still served", id);
        deleted[id] = file;
        changed.erase(id);
      }
    }
    json_decref(out);
    json_decref(body);
    ComMessage_Dispose(&m);
  }

  void Dynamic(const std::string& verb, const std::string& rest) {
    std::string id = Expand(rest.substr(0, rest.find(' ')));
    int r = -1;
    if (verb == "create") {
      json_t* o = json_loadb(rest.data(), rest.size(), 0, nullptr);
      ExpandId(o);
      r = json_is_object(o) ? Alarms_CreateDefinition(o) : -1;
      const char* given = json_string_value(json_object_get(o, "id"));
      if (r == 0 && given != nullptr) {
        deleted.erase(given);
        removed.erase(given);
        if (linked) blind.insert(given);
      }
      json_decref(o);
      return;
    }
    if (verb == "remove") {
      AlarmDefinition* d = Alarms_FindDefinition(id.c_str());
      json_t* f = d != nullptr ? Form(d) : nullptr;
      std::string form = Text(f);
      json_decref(f);
      bool pending = changed.count(id) != 0;
      if (Alarms_RemoveDefinition(id.c_str()) == 0) {
        if (pending) removed[id] = form;
        changed.erase(id);
      }
      return;
    }
    if (verb == "set") {
      Alarms_SetState(id.c_str(), rest.size() > id.size() && rest.back() == '1' ? 1 : 0);
      return;
    }
    if (verb == "Sign") r = Alarms_Sign(id.c_str());
    if (verb == "Unsign") r = Alarms_Unsign(id.c_str());
    if (verb == "Block") r = Alarms_Block(id.c_str());
    if (verb == "Unblock") r = Alarms_Unblock(id.c_str());
    if (r == 0) changed.insert(id);
  }

  void Line(const std::string& line) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "tick") {
      long ms = atol(rest.c_str());
      now += ms > 0 && ms < 100000 ? (uint64_t)ms : 100;
      Tick();
    } else if (verb == "link") {
      Link();
    } else if (verb == "unlink") {
      Unlink();
    } else if (verb == "fail") {
      if (linked) return;  // the harness itself writes nothing through the link
      char scratch[FILE_ATOMIC_PATH_MAX + 8];
      if (File_ScratchName(FilePath(Expand(rest)).c_str(), 0, scratch, sizeof scratch) == 0 &&
          mkdir(scratch, 0755) == 0)
        blocked.push_back(scratch);
    } else if (verb == "create" || verb == "remove" || verb == "set" || verb == "Sign" || verb == "Unsign" ||
               verb == "Block" || verb == "Unblock") {
      Dynamic(verb, rest);
    } else if (!verb.empty()) {
      Session(verb, rest);
    }
  }
};

void StoredFile(const std::string& line, std::set<std::string>& ids) {
  size_t tab = line.find('\t');
  if (tab == std::string::npos) return;
  std::string id = Expand(line.substr(0, tab));
  std::string content = line.substr(tab + 1);
  if (!Alarms_IsValidID(id.c_str()) || ids.count(id) != 0) return;
  json_t* o = json_loadb(content.data(), content.size(), 0, nullptr);
  if (json_is_object(o)) {
    json_t* given = json_object_get(o, "id");
    if (json_is_string(given)) given = json_string(Expand(json_string_value(given)).c_str());
    else json_incref(given);
    json_object_set_new(o, "id", given);
    if (given == nullptr || !json_is_string(given) || ids.count(json_string_value(given)) != 0) json_object_del(o, "id");
    const char* effective = json_string_value(json_object_get(o, "id"));
    ids.insert(effective != nullptr ? effective : id);
    content = Text(o);
  }
  json_decref(o);
  FILE* f = fopen(FilePath(id).c_str(), "wb");
  if (f == nullptr) abort();
  if (!content.empty() && fwrite(content.data(), 1, content.size(), f) != content.size()) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Devices& devices = fuzz::TheDevices();
  static fuzz::Owner* owner = new fuzz::Owner();
  if (!devices.ok || !owner->ok) abort();
  if (size > 65536) return 0;
  unlink(ALARMS_FOLDER);  // a link left by an input that stopped short
  mkdir(ALARMS_FOLDER, 0755);
  Empty();
  std::string input((const char*)data, size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= input.size();) {
    size_t nl = input.find('\n', at);
    if (nl == std::string::npos) nl = input.size();
    lines.push_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  size_t i = 0;
  std::set<std::string> ids;
  for (; i < lines.size() && lines[i] != "==" && lines[i] != "==link"; i++)
    if (i < 8) StoredFile(lines[i], ids);
  Run run;
  run.owner = owner;
  if (i < lines.size() && lines[i] == "==link") run.Link();
  if (Alarms_Initialize() != 0) abort();
  if (run.linked && g_Alarms->definitions.count != 0) Fail("a definition was loaded through a link", "");
  for (i++; i < lines.size() && i < 256; i++) run.Line(lines[i]);

  // The folder comes back and the failing saves are let through; disposal
  // writes what is pending.
  run.Unlink();
  for (const std::string& s : run.blocked) rmdir(s.c_str());
  std::map<std::string, std::string> expected;   // every definition served, as it stands
  std::map<std::string, bool> dynamic;
  std::map<std::string, std::string> files;
  for (LinkedListNode* n = g_Alarms->definitions.first; n != nullptr; n = n->next) {
    AlarmDefinition* d = (AlarmDefinition*)n->item;
    if (expected.count(d->id) != 0) continue;  // lookups take the first
    json_t* form = Form(d);
    expected[d->id] = Text(form);
    json_decref(form);
    dynamic[d->id] = d->dynamic != 0;
    files[d->id] = FileOf(d);
  }
  Alarms_Dispose();

  auto onDisk = [](const std::string& path) {
    json_t* o = json_load_file(path.c_str(), 0, nullptr);
    json_object_del(o, "state");
    std::string t = json_is_object(o) ? Text(o) : "<unreadable>";
    json_decref(o);
    return t;
  };
  for (const std::string& id : run.changed) {
    if (expected.count(id) == 0) continue;  // removed again later
    std::string file = onDisk(files[id]);
    if (file != expected[id]) Fail("a change answered as taken is not in the file", id, expected[id], file);
  }
  // A block's alarm removed after a change: its file holds what it had then.
  for (const auto& [id, form] : run.removed) {
    if (expected.count(id) != 0) continue;  // created again: checked as it stands
    std::string file = onDisk(FilePath(id));
    if (file != form) Fail("a removed dynamic alarm lost a change", id, form, file);
  }
  for (const auto& [id, file] : run.deleted)
    if (expected.count(id) == 0 && access(file.c_str(), F_OK) == 0) Fail("a deleted definition kept its file", id);

  // Started again: every stored definition loads as it was served.
  if (Alarms_Initialize() != 0) abort();
  for (const auto& [id, form] : expected) {
    AlarmDefinition* d = Alarms_FindDefinition(id.c_str());
    if (dynamic[id]) {
      // A stored definition that a start behind the link did not load may
      // share a block's id; it is loaded now, in its own form.
      if (d != nullptr && run.blind.count(id) == 0) Fail("a dynamic definition was loaded at start", id);
      continue;
    }
    if (d == nullptr) {
      if (run.changed.count(id) != 0) Fail("a changed definition did not load again", id, form);
      continue;
    }
    json_t* again = Form(d);
    std::string text = Text(again);
    json_decref(again);
    if (text != form) Fail("a definition reads back differently after a restart", id, form, text);
  }
  for (const auto& [id, file] : run.deleted)
    if (expected.count(id) == 0 && Alarms_FindDefinition(id.c_str()) != nullptr)
      Fail("a deleted definition came back", id);
  Alarms_Dispose();
  Empty();
  // The worker frees a deleted task at its turn: one round of turns per input
  // keeps them from piling up over a run.
  uint64_t now = fuzz::g_devicesNow;
  for (uint32_t k = 0, turns = (uint32_t)g_StateMachineWorker.tasks.count; k <= turns; k++)
    StateMachineWorker_Work(&now);
  return 0;
}
