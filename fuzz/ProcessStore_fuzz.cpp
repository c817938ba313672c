// Fuzz target: the process store's files as a damaged card or a restored
// backup hands them over, and "processSave" bodies as a client sends them.
//
// Input: byte 0 bit 0 clear: the rest is the stored file
// "virtual/processes/<id>.json" (bit 1 also leaves a stray scratch copy; bit 2
// puts it outside the store, the id's file a link to it).
// Set: the rest is the body of a "processSave" request, read as the client
// protocol reads JSON bodies.
// Checked beyond "no fault": a stored file that reads is listed with its id,
// rev and name; what reads is saved into an empty store and reads back byte
// for byte (the file is its compact text, the same as the file it came from
// when that was compact); a link in the store is neither read through, listed
// nor written through; an accepted save writes exactly the compact text of
// the sent definition and reads back as sent; a refused or stale save leaves
// the stored file as it was; a file that does not read stays byte for byte.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "VirtualDevice/ProcessStore.h"

namespace {

const char kId[] = "0f7b1fae-fb55-4c0b-b3b4-000000000001";

void Mismatch(const char* what) {
  fprintf(stderr, "ProcessStore: %s\n", what);
  abort();
}

// The store's storage root, below the made root (on tmpfs where there is one:
// every save syncs).
void Card() {
  static bool done = false;
  if (done) return;
  done = true;
  static std::string root;
  char pattern[] = "/dev/shm/tuvo-fuzz-ps-XXXXXX";
  const char* made = mkdtemp(pattern);
  root = made != nullptr ? made : fuzz::Root() + "/card";
  if (made == nullptr && mkdir(root.c_str(), 0755) != 0) abort();
  atexit([] {
    if (chdir("/") != 0) {
    }
    std::string command = "rm -rf '" + root + "'";
    if (system(command.c_str()) != 0) {
    }
  });
  if (chdir(root.c_str()) != 0 || ProcessStore_Initialize() != 0) abort();
}

std::string FilePath(const char* id, const char* ext = ".json") {
  return std::string(PROCESSSTORE_FOLDER "/") + id + ext;
}

void Put(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

std::string Get(const std::string& path) { return fuzz::ReadWhole(path, "<none>"); }

void Empty() {
  DIR* d = opendir(PROCESSSTORE_FOLDER);
  if (d == nullptr) abort();
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlink((std::string(PROCESSSTORE_FOLDER "/") + e->d_name).c_str());
  }
  closedir(d);
}

std::string Compact(const json_t* j) {
  char* t = j != nullptr ? json_dumps(j, JSON_COMPACT) : nullptr;
  if (t == nullptr) return "<none>";
  std::string s = t;
  free(t);
  return s;
}

// The stored object of an id through "processGet", or NULL.
json_t* Read(const char* id) {
  json_t* body = json_pack("{s:s}", "id", id);
  json_t* out = nullptr;
  int rc = ProcessStore_Get(body, &out);
  json_decref(body);
  if (rc != 0) {
    json_decref(out);
    return nullptr;
  }
  if (!json_is_object(out)) Mismatch("processGet succeeded without an object");
  return out;
}

int Save(json_t* process, json_t** out) {
  json_t* body = json_pack("{s:O}", "process", process);
  int rc = ProcessStore_Save(body, out);
  json_decref(body);
  return rc;
}

// One save: an accepted one writes the compact text and reads back the same;
// any other leaves the id's file as it was.
void SaveChecked(json_t* process) {
  const char* id = json_string_value(json_object_get(process, "id"));
  const bool idValid = ProcessStore_IsValidId(id) == 1;
  const std::string before = idValid ? Get(FilePath(id)) : "";
  json_t* out = nullptr;
  int rc = Save(process, &out);
  if (rc == -3 && json_string_length(json_object_get(out, "field")) == 0) Mismatch("a refusal names no field");
  json_decref(out);
  if (rc != 0) {
    if (idValid && Get(FilePath(id)) != before) Mismatch("a save that was not accepted changed the stored file");
    return;
  }
  if (!idValid) Mismatch("a save of an invalid id was accepted");
  const std::string text = Compact(process);
  const std::string stored = Get(FilePath(id));
  if (stored != text) Mismatch("an accepted save did not store the compact definition");
  json_t* back = Read(id);
  if (back == nullptr) Mismatch("a saved definition does not read back");
  if (Compact(back) != text) Mismatch("a saved definition reads back differently");
  json_decref(back);
  if (access(FilePath(id, ".tmp").c_str(), F_OK) == 0) Mismatch("a save left its scratch file");
  // The same revision again is stale and writes nothing.
  out = nullptr;
  if (Save(process, &out) != 1) Mismatch("the same revision was not refused as stale");
  if (json_integer_value(json_object_get(out, "rev")) != json_integer_value(json_object_get(process, "rev")))
    Mismatch("a stale save answers another revision");
  json_decref(out);
  if (Get(FilePath(id)) != stored) Mismatch("a stale save changed the stored file");
}

void Listed(const json_t* stored) {
  json_t* out = nullptr;
  if (ProcessStore_List(nullptr, &out) != 0) Mismatch("processList failed");
  json_t* list = json_object_get(out, "processes");
  if (json_array_size(list) != 1) Mismatch("a readable file is not listed once");
  json_t* e = json_array_get(list, 0);
  json_t* rev = json_object_get(stored, "rev");
  if (strcmp(json_string_value(json_object_get(e, "id")), kId) != 0 ||
      json_integer_value(json_object_get(e, "rev")) != (json_is_integer(rev) ? json_integer_value(rev) : 0))
    Mismatch("a listed entry has another id or rev");
  if (json_is_true(json_object_get(stored, "deleted")) != json_is_true(json_object_get(e, "deleted")))
    Mismatch("a tombstone is listed as a definition or the other way round");
  const char* name = json_string_value(json_object_get(stored, "name"));
  if (!json_is_true(json_object_get(e, "deleted")) &&
      strcmp(json_string_value(json_object_get(e, "name")), name != nullptr ? name : "") != 0)
    Mismatch("a listed entry has another name");
  json_decref(out);
}

// The id's file is a link to a file outside the store: never read through,
// and a save replaces the link.
void Linked(const std::string& bytes) {
  const std::string outside = "outside.json";
  Put(outside, bytes);
  if (symlink("../../outside.json", FilePath(kId).c_str()) != 0) abort();
  json_t* stored = Read(kId);
  if (stored != nullptr) Mismatch("a link in the store was read through");
  json_t* out = nullptr;
  ProcessStore_List(nullptr, &out);
  if (json_array_size(json_object_get(out, "processes")) != 0) Mismatch("a link in the store is listed");
  json_decref(out);
  json_t* process = json_loads(("{\"v\":1,\"id\":\"" + std::string(kId) +
                                "\",\"name\":\"n\",\"rev\":2147483647,\"blocks\":[]}").c_str(), 0, nullptr);
  SaveChecked(process);
  json_decref(process);
  if (Get(outside) != bytes) Mismatch("a save wrote through a link in the store");
  unlink(outside.c_str());
}

void StoredFile(const std::string& bytes, bool stray) {
  Put(FilePath(kId), bytes);
  if (stray) Put(FilePath(kId, ".tmp"), "{\"half");
  json_t* stored = Read(kId);
  if (stored == nullptr) {
    json_t* out = nullptr;
    ProcessStore_List(nullptr, &out);
    if (json_array_size(json_object_get(out, "processes")) != 0) Mismatch("an unreadable file is listed");
    json_decref(out);
    // A save of a new revision over it is the client's way out; until then the file stays.
    if (Get(FilePath(kId)) != bytes) Mismatch("an unreadable file was changed by reading it");
    return;
  }
  Listed(stored);
  if (Get(FilePath(kId)) != bytes) Mismatch("a stored file was changed by reading it");
  // Saved into an empty store, whatever read comes back byte for byte.
  Empty();
  SaveChecked(stored);
  json_decref(stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  Card();
  if (size == 0 || size > 2 * PROCESSSTORE_FILE_MAX) return 0;
  Empty();
  std::string rest((const char*)data + 1, size - 1);
  if ((data[0] & 1) == 0 && (data[0] & 4) != 0) {
    Linked(rest);
  } else if ((data[0] & 1) == 0) {
    StoredFile(rest, (data[0] & 2) != 0);
  } else {
    // As the client protocol reads a body.
    json_error_t error;
    json_t* body = json_loadb(rest.data(), rest.size(), 0, &error);
    json_t* process = json_object_get(body, "process");
    if (json_is_object(process)) {
      SaveChecked(process);
    } else {
      json_t* out = nullptr;
      if (ProcessStore_Save(body, &out) != -3) Mismatch("a body without a process object was not refused");
      json_decref(out);
    }
    json_decref(body);
  }
  Empty();
  return 0;
}
