// Fuzz target: the one-time migration of legacy booking folders at the booking
// service's start, over a card laid out from the input: legacy folders
// "bvs/<id>/" with their three files, and at each one's calendar folder
// "calendars/<id>" nothing, a real calendar (its "calendar.json" from the
// input), a file, or a link planted to a decoy outside the storage root (a
// folder that looks like a calendar with work left to do, a file, nothing).
//
// Input: byte 0: bit 0 "calendars" itself is a link to an outside folder of
// decoy calendars, bit 1 "bvs" itself is a link to an outside folder holding
// the legacy folders. Then up to 4 entries, each a header byte and four blobs
// (big-endian u16 length and the bytes; length 0 leaves the file out):
// "schedule.json", "customer.json", "bookings.json", "calendar.json".
// Header bits 0-1 the id (one of four), bit 2 the legacy folder's name in upper
// case, bits 3-5 what stands at the calendar folder (0 and 7 nothing, 1 a link
// to a decoy folder, 2 a link to a decoy file, 3 a real calendar folder holding
// the fourth blob, 4 a regular file, 5 a dangling link, 6 a link to another
// calendar's folder inside the root), bit 6 a valid "schedule.json" for the id
// in place of the first blob, bit 7 the legacy folder a link to an outside copy.
// Checked beyond "no fault": nothing outside the storage root changes (every
// entry listed without following links, with its mode, content or target);
// the legacy folders stay as they were; a second start changes nothing in
// "calendars"; a calendar the migration connected is marked migrated.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BVS/BVSService.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "FuzzSupport.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

const char* const kIds[4] = {"cccccccc-1111-4222-8333-444444444441", "cccccccc-1111-4222-8333-444444444442",
                             "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b", "4d6c7a93-155a-44b1-8d63-6881381473a6"};
const char kCustomer[] = "dddddddd-1111-4222-8333-444444444444";
const char kRes1[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kRes2[] = "aaaaaaaa-0000-4000-8000-000000000002";

void Mismatch(const char* what) {
  fprintf(stderr, "BVSMigrate: %s\n", what);
  abort();
}

const std::string& Outside() {
  static const std::string outside = fuzz::Root() + "/outside";
  return outside;
}

std::vector<std::string> s_Tree;
std::string s_TreeBase;

int AddEntry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string line = std::to_string(st->st_mode) + " " + (path + s_TreeBase.size());
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target);
    line += " -> " + std::string(target, n > 0 ? (size_t)n : 0);
  } else if (S_ISREG(st->st_mode)) {
    line += " = " + fuzz::ReadWhole(path);
  }
  s_Tree.push_back(line);
  return 0;
}

// Every entry below dir, links not followed, sorted (a file replaced by the
// same content lists the same).
std::string Tree(const std::string& dir) {
  s_Tree.clear();
  s_TreeBase = dir;
  if (nftw(dir.c_str(), AddEntry, 16, FTW_PHYS) != 0) return "<none>";
  std::sort(s_Tree.begin(), s_Tree.end());
  std::string out;
  for (const std::string& line : s_Tree) out += line + "\n";
  return out;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void RemoveTree(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(dir.c_str());
    return;
  }
  nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void Put(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) abort();
}

// A folder that looks like a calendar with work left to do: a broken
// description to set aside, a journal to apply, scratch copies to remove.
void Decoy(const std::string& dir) {
  MakeDir(dir);
  Put(dir + "/calendar.json", "{broken");
  Put(dir + "/.journal", "{\"txid\":null,\"revision\":1,\"renames\":[],\"removes\":[\"a.ics\"]}");
  Put(dir + "/a.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250301T100000Z\r\nEND:VEVENT\r\n"
                      "END:VCALENDAR\r\n");
  Put(dir + "/.t0", "scratch");
  Put(dir + "/calendar.tmp", "{}");
}

void Link(const std::string& target, const std::string& at) {
  if (symlink(target.c_str(), at.c_str()) != 0) abort();
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::string Blob() {
    size_t n = (size_t)Byte() << 8;
    n |= Byte();
    if (n > size - at) n = size - at;
    std::string s((const char*)data + at, n);
    at += n;
    return s;
  }
};

std::string Upper(std::string s) {
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// A description that holds a "bas" object (links are not read through).
bool HasConnection(const char* id) {
  const std::string path = std::string("calendars/") + id + "/calendar.json";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  json_t* d = json_load_file(path.c_str(), 0, nullptr);
  bool has = json_is_object(json_object_get(d, "bas"));
  json_decref(d);
  return has;
}

void Start() {
  if (DeviceCalendarService_Initialize() != 0) Mismatch("the calendar service did not start");
  if (BVSService_Initialize() != 0) Mismatch("the booking service did not start");
  BVSService_Dispose();
  DeviceCalendarService_Dispose();
}

void Card() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::Setup();
  if (chdir(fuzz::Storage().c_str()) != 0) abort();
  // Out of the storage root before it is removed at exit.
  atexit([] {
    if (chdir("/") != 0) {
    }
  });
  if (StateMachineWorker_Initialize() != 0 || Services_InitializeGlobal() < 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Card();
  RemoveTree("calendars");
  RemoveTree("bvs");
  RemoveTree(Outside());
  MakeDir(Outside());
  MakeDir(Outside() + "/legacy");
  Reader in{data, size};
  const uint8_t flags = in.Byte();
  if (flags & 1) {
    MakeDir(Outside() + "/cals");
    for (const char* id : kIds) Decoy(Outside() + "/cals/" + id);
    Link(Outside() + "/cals", "calendars");
  } else {
    MakeDir("calendars");
  }
  if (flags & 2) {
    Link(Outside() + "/legacy", "bvs");
  } else {
    MakeDir("bvs");
  }
  const std::string legacyRoot = (flags & 2) ? Outside() + "/legacy" : std::string("bvs");
  bool used[4] = {false, false, false, false};
  bool linked[4] = {false, false, false, false};
  for (int entry = 0; entry < 4 && in.More(); entry++) {
    const uint8_t h = in.Byte();
    const int index = h & 3;
    const std::string schedule = in.Blob(), customer = in.Blob(), bookings = in.Blob(), description = in.Blob();
    if (used[index]) continue;
    used[index] = true;
    const std::string id = kIds[index];
    const std::string name = (h & 4) ? Upper(id) : id;
    // The legacy folder, in the storage root or outside behind a link.
    std::string folder = legacyRoot + "/" + name;
    if ((h & 0x80) && !(flags & 2)) {
      folder = Outside() + "/legacy/" + name;
      Link(folder, "bvs/" + name);
    }
    MakeDir(folder);
    const std::string settings = (h & 0x40) ? "{\"version\":1,\"id\":\"" + name + "\",\"customer\":\"" + kCustomer +
                                                  "\",\"resources\":[\"" + kRes1 + "\",\"" + kRes2 +
                                                  "\"],\"daysAhead\":14}"
                                            : schedule;
    if (!settings.empty()) Put(folder + "/schedule.json", settings);
    if (!customer.empty()) Put(folder + "/customer.json", customer);
    if (!bookings.empty()) Put(folder + "/bookings.json", bookings);
    if (flags & 1) continue;  // every calendar folder is behind the planted "calendars"
    const std::string at = "calendars/" + id;
    const std::string decoy = Outside() + "/cal-" + id;
    switch ((h >> 3) & 7) {
      case 1:
        Decoy(decoy);
        Link(decoy, at);
        linked[index] = true;
        break;
      case 2:
        Put(decoy, "{\"version\":1,\"revision\":0}");
        Link(decoy, at);
        linked[index] = true;
        break;
      case 3:
        MakeDir(at);
        if (!description.empty()) Put(at + "/calendar.json", description);
        break;
      case 4:
        Put(at, "not a folder");
        break;
      case 5:
        Link(Outside() + "/missing-" + id, at);
        linked[index] = true;
        break;
      case 6:
        Link(kIds[(index + 1) & 3], at);
        linked[index] = true;
        break;
      default:
        break;
    }
  }
  const std::string outside = Tree(Outside());
  const std::string legacy = Tree("bvs");
  // Which calendars held a connection before the start (an older file may hold
  // one without the migrated mark; the migration leaves those alone).
  bool connected[4] = {false, false, false, false};
  for (int i = 0; i < 4 && !(flags & 1); i++) connected[i] = HasConnection(kIds[i]);

  Start();
  if (Tree(Outside()) != outside) Mismatch("the migration changed something outside the storage root");
  if (Tree("bvs") != legacy) Mismatch("the migration changed a legacy folder");
  const std::string calendars = Tree("calendars");
  for (int i = 0; i < 4; i++) {
    if (!linked[i]) continue;
    struct stat st;
    if (lstat((std::string("calendars/") + kIds[i]).c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      Mismatch("a planted link was replaced");
  }
  // A calendar the migration connected is marked migrated, so no later start redoes it.
  for (int i = 0; i < 4 && !(flags & 1); i++) {
    if (linked[i] || connected[i] || !HasConnection(kIds[i])) continue;
    json_t* d = json_load_file((std::string("calendars/") + kIds[i] + "/calendar.json").c_str(), 0, nullptr);
    if (!json_is_true(json_object_get(d, "migrated")))
      Mismatch("a calendar connected by the migration is not marked migrated");
    json_decref(d);
  }

  Start();
  if (Tree("calendars") != calendars) Mismatch("a second start changed the calendars");
  if (Tree(Outside()) != outside) Mismatch("a second start changed something outside the storage root");
  if (Tree("bvs") != legacy) Mismatch("a second start changed a legacy folder");
  return 0;
}
