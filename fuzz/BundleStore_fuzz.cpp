// Fuzz target: the bundle store and its session "STRING(Bundles)" over a card
// that a power cut, a hand or a planted link left behind: bundle files (whole,
// cut short, of another bundle than their name says, or junk) under any name,
// staged and kept-aside leftovers, links at the store's folders and files;
// then the session's requests, installs of uploads and restarts.
//
// Input: steps of four bytes, s a1 a2 a3:
//   s % 6 == 0: with the store stopped, put content a1 % 7 at card name a2
//               (4: a copy cut short after a3 of each 256 bytes; 6: a second
//               name of the file at card name a3)
//   s % 6 == 1: with the store stopped, plant a link at place a1 to outside target a2
//   s % 6 == 2: a request: method a1, bundle id a2
//   s % 6 == 3: an upload finished: content a1 % 5 staged, installed as a
//               create (a2 bit 0 clear) or as an update of id a2 >> 1
//   s % 6 == 4: a restart
//   s % 6 == 5: while the store runs, a link at one of the places it meets
//               without holding a bundle there (staging folder, icons, order,
//               scratch and staged names) to outside target a2
// Requests are signed by the harness's Verified owner; bundles by a publisher
// its master key signed.
// Checked beyond "no fault": nothing outside the storage root changes; every
// listed bundle was read from a regular file of its own directly in
// "bundles", which holds that bundle whole (the bytes of one the harness
// built with its id); no two listed bundles share a file; a restart lists
// every bundle listed before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Bundles/Bundles.h"
#include "Communication/ComMessage.h"
#include "FuzzBundles.h"
#include "Logics/LogicsService.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Quorvane/Oled/OledService.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"

namespace fs = std::filesystem;

namespace {

const char* kA = "a0a1a2a3-a4a5-4a6a-8a7a-a8a9aaabacad";
const char* kB = "b0b1b2b3-b4b5-4b6b-8b7b-b8b9babbbcbd";
const char* kC = "c0c1c2c3-c4c5-4c6c-8c7c-c8c9cacbcccd";
const char* kStaged = "bundles/.staging/upload-00000000000000ff.bundle";

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "BundleStore: %s\n%s\n", what, detail.c_str());
  abort();
}

std::string Bytes(const std::string& path) { return fuzz::ReadWhole(path, "<missing>"); }

struct Card {
  std::string base, root, outside;
  std::string whole[4];  // A 1.0.0, A 2.0.0, B, C
  std::string outsideBefore;
  uint8_t owner[16] = {0};
};

std::string Manifest(const char* id, const char* version, const fuzz::BundleEntries& entries) {
  json_t* files = json_array();
  for (const auto& e : entries)
    json_array_append_new(files, json_pack("{s:s, s:s}", "path", e.first.c_str(), "sha256",
                                           fuzz::Sha256Hex(e.second).c_str()));
  json_t* m = json_pack("{s:s, s:s, s:s, s:o}", "uuid", id, "name", "n", "version", version, "files", files);
  char* text = json_dumps(m, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(m);
  return s;
}

std::string BuildBundle(const std::string& scratch, const char* id, const char* version, bool icon) {
  fuzz::BundleEntries entries = {
      {std::string("logic/") + id + ".logic",
       std::string("{\"version\":3,\"enabled\":false,\"id\":\"L-") + id + "-" + version + "\"}"}};
  if (icon) entries.push_back({"icon.svg", std::string("<svg>") + id + "</svg>"});
  if (!fuzz::WriteSignedBundle(scratch, Manifest(id, version, entries), entries)) Fail("cannot build a bundle");
  return Bytes(scratch);
}

// Every name, kind and content below a folder, links shown as their targets.
std::string Listing(const std::string& folder) {
  std::vector<std::string> rows;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string row = p.string();
    if (fs::is_symlink(p, ec)) {
      row += " -> " + fs::read_symlink(p, ec).string();
    } else if (fs::is_regular_file(p, ec)) {
      row += " = " + Bytes(row);
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot write", path);
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) Fail("short write", path);
  fclose(f);
}

Card& TheCard() {
  static Card* card = nullptr;
  if (card != nullptr) return *card;
  card = new Card();
  Card& c = *card;
  fuzz::Setup();
  fuzz::BundleKeys& keys = fuzz::TheBundleKeys();
  c.base = fuzz::Storage();
  c.root = c.base + "/card";
  c.outside = c.base + "/outside";
  atexit([] {
    if (chdir("/") != 0) {
    }
  });
  fs::create_directories(c.root);
  fs::create_directories(c.outside + "/dir");
  c.whole[0] = BuildBundle(c.base + "/a1", kA, "1.0.0", true);
  c.whole[1] = BuildBundle(c.base + "/a2", kA, "2.0.0", true);
  c.whole[2] = BuildBundle(c.base + "/b", kB, "1.0.0", true);
  c.whole[3] = BuildBundle(c.base + "/c", kC, "1.0.0", false);
  Write(c.outside + "/victim", "precious");
  Write(c.outside + "/a1.bundle", c.whole[0]);
  Write(c.outside + "/dir/keep", "kept");
  Write(c.outside + "/dir/" + std::string(kA) + ".svg", "not the icon");
  c.outsideBefore = Listing(c.outside);

  // The trust anchor and the Verified owner whose requests pass every gate.
  fs::create_directories(fuzz::Root() + "/etc/tuvo/certs");
  if (chdir(c.root.c_str()) != 0 ||
      ComPublicKey_SetMasterRecord((const uint8_t*)keys.masterRecord.data(), keys.masterRecord.size()) != 0 ||
      OwnerTrust_Initialize() != 0)
    Fail("set-up");
  static ComPrivateKey account;
  ComPublicKey ownerPublic;
  if (ComPrivateKey_Initialize(&account, nullptr, COMKEY_TYPE_ACCOUNT) < 0 ||
      ComPrivateKey_Generate(&account, 1, "0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60", COMKEY_TYPE_ACCOUNT) != 0 ||
      ComPublicKey_Initialize(&ownerPublic, nullptr, COMKEY_TYPE_ACCOUNT) < 0 ||
      ComPrivateKey_ExportPublicKey(&account, &ownerPublic) != 0 || OwnerTrust_SetPendingOwner(&ownerPublic) != 0 ||
      ComPublicKey_Sign(&ownerPublic, 0, &keys.masterPrivate.uuid, ComPrivateKey_SoftUnlock(&keys.masterPrivate)) != 0 ||
      OwnerTrust_SetVerifiedOwner(&ownerPublic) != 0)
    Fail("the owner's set-up");
  memcpy(c.owner, account.uuid.data, 16);
  ComPublicKey_Dispose(&ownerPublic);
  // The logic engine runs as far as this harness needs it (no device manager
  // takes its applications as devices here).
  if (StateMachineWorker_Initialize() != 0 || Services_InitializeGlobal() != 0 || OledService_Initialize() != 0)
    Fail("services");
  LogicsService_Initialize();
  if (g_LogicsService == nullptr) Fail("the logic engine");
  return c;
}

// --- the card ------------------------------------------------------------------------------------

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      std::string("bundles/") + kA + ".bundle",
      std::string("bundles/") + kB + ".bundle",
      std::string("bundles/") + kC + ".bundle",
      "bundles/x.bundle",
      "bundles/y.BUNDLE",
      std::string("bundles/.staging/replaced-") + kA + ".bundle",
      std::string("bundles/.staging/") + kA + ".svg",
      "bundles/_order.json",
      kStaged,
  };
  return names;
}

// Places a link may stand; the first three may hold a bundle, the rest not.
const std::vector<std::string>& Places() {
  static const std::vector<std::string> places = {
      "bundles",
      std::string("bundles/") + kA + ".bundle",
      "bundles/x.bundle",
      "bundles/.staging",
      std::string("bundles/.staging/") + kA + ".svg",
      std::string("bundles/.staging/") + kB + ".svg",
      std::string("bundles/.staging/") + kB + ".tmp",
      "bundles/_order.json",
      "bundles/_order.tmp",
      std::string("bundles/.staging/replaced-") + kA + ".bundle",
      kStaged,
  };
  return places;
}
const size_t kBundlePlaces = 3;

// The harness's own writes stay on the card: nothing is made through a link
// that an earlier step planted above the name.
bool ParentsAreFolders(const std::string& name) {
  for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
    std::error_code ec;
    fs::path level = name.substr(0, at);
    if (fs::is_symlink(level, ec)) return false;
    if (!fs::exists(level, ec)) fs::create_directory(level, ec);
    if (!fs::is_directory(level, ec)) return false;
  }
  return true;
}

bool Clear(const std::string& name) {
  if (!ParentsAreFolders(name)) return false;
  std::error_code ec;
  fs::remove_all(name, ec);  // a link itself, never what it leads to
  return true;
}

void Put(const std::string& name, const std::string& bytes) {
  if (Clear(name)) Write(name, bytes);
}

void Plant(const std::string& place, uint8_t target) {
  Card& c = TheCard();
  static const char* targets[] = {"/dir", "/victim", "/a1.bundle"};
  if (!Clear(place)) return;
  if (symlink((c.outside + targets[target % 3]).c_str(), place.c_str()) != 0) Fail("cannot plant a link", place);
}

// --- the store -----------------------------------------------------------------------------------

bool g_running = false;

void Stop() {
  if (!g_running) return;
  // Content is withdrawn as a delete does, so nothing of one input reaches the next.
  while (g_Bundles != nullptr && g_Bundles->bundles.count > 0)
    Bundles_UnregisterLogicsAndRemove((Bundle*)LinkedList_GetFirst(&g_Bundles->bundles));
  Bundles_Dispose();
  g_running = false;
}

void Run() {
  if (g_running) return;
  if (Bundles_Initialize() != 0 || g_Bundles == nullptr) Fail("the store did not start");
  g_running = true;
}

std::set<std::string> ListedIds() {
  std::set<std::string> ids;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != nullptr; n = n->next)
    ids.insert(((Bundle*)n->item)->id);
  return ids;
}

void CheckListed() {
  Card& c = TheCard();
  std::set<std::string> paths;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != nullptr; n = n->next) {
    Bundle* b = (Bundle*)n->item;
    if (b->path == nullptr) Fail("a listed bundle has no file", b->id);
    std::string path = b->path;
    if (path.rfind("bundles/", 0) != 0 || path.find('/', 8) != std::string::npos)
      Fail("a listed bundle's file is not directly in bundles", path);
    struct stat st;
    if (lstat("bundles", &st) != 0 || !S_ISDIR(st.st_mode) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      Fail("a listed bundle's file is not a file of the store", path);
    if (!paths.insert(path).second) Fail("two listed bundles share a file", path);
    std::string bytes = Bytes(path);
    bool whole = (strcmp(b->id, kA) == 0 && (bytes == c.whole[0] || bytes == c.whole[1])) ||
                 (strcmp(b->id, kB) == 0 && bytes == c.whole[2]) || (strcmp(b->id, kC) == 0 && bytes == c.whole[3]);
    if (!whole) Fail("a listed bundle's file does not hold that bundle whole", std::string(b->id) + " in " + path);
  }
}

void Request(uint8_t method, uint8_t which) {
  Card& c = TheCard();
  static const char* methods[] = {"list", "read", "getIcon", "getBundle", "setOrder", "delete"};
  static const char* ids[] = {kA, kB, kC, "x"};
  const char* id = ids[which % 4];
  json_t* body = method % 6 == 4 ? json_pack("{s:[s, s, s]}", "order", id, kA, kB) : json_pack("{s:s}", "id", id);
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
  ComMessage_SetMethodString(&m, methods[method % 6]);
  m.cryptography.RSA_Signed = 1;
  m.cryptography.RSA_Validated = 1;
  memcpy(m.cryptography.signerId, c.owner, 16);
  m.cryptography.AES_Decrypted = 1;  // as the session hands on what it decrypted
  json_t* out = nullptr;
  int rc = Bundles_JSONMessageReceived(g_Bundles, &m, body, &out, 0);
  if (rc == -403) Fail("the owner's request was refused");
  json_decref(out);
  json_decref(body);
  ComMessage_Dispose(&m);
}

// A finished download: its file as the download makes it (never through a
// link at its name), then the upload task's install.
void Install(uint8_t content, uint8_t how, uint8_t cut) {
  Card& c = TheCard();
  static const char* ids[] = {kA, kB, kC, "x"};
  std::string bytes = content % 5 < 4 ? c.whole[content % 5] : c.whole[1].substr(0, c.whole[1].size() * cut / 256);
  // The upload made its staging folder, or would not have started.
  if (!ParentsAreFolders(kStaged)) return;
  struct stat st;
  if (lstat(kStaged, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(kStaged);
  int fd = open(kStaged, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) Fail("short staged write");
  close(fd);
  BundleUpload* u = (BundleUpload*)WAllocator_Calloc(sizeof(BundleUpload));
  u->url = strdup_("https://files/upload");
  snprintf(u->stagingPath, sizeof u->stagingPath, "%s", kStaged);
  u->update = how & 1;
  if (u->update) u->targetId = strdup_(ids[(how >> 1) % 4]);
  if (u->url == nullptr || (u->update && u->targetId == nullptr) || LinkedList_AddLast(&g_Bundles->uploads, u) != 0)
    Fail("no memory for an upload");
  BundleUpload_Install(u);
  if (u->status == BundleUpload_Working) Fail("an install left its upload working");
}

void Restart() {
  std::set<std::string> before = ListedIds();
  Stop();
  Run();
  std::set<std::string> after = ListedIds();
  for (const std::string& id : before)
    if (after.count(id) == 0) Fail("a listed bundle is gone after a restart", id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Card& c = TheCard();
  if (size > 4 * 64) return 0;
  for (size_t at = 0; at + 4 <= size; at += 4) {
    uint8_t s = data[at] % 6, a1 = data[at + 1], a2 = data[at + 2], a3 = data[at + 3];
    switch (s) {
      case 0: {
        Stop();
        const std::string& name = Names()[a2 % Names().size()];
        if (a1 % 7 == 6) {
          // A second name of the file at another card name: a move or a
          // kept-aside copy that a power cut stopped halfway.
          const std::string& first = Names()[a3 % Names().size()];
          struct stat st;
          if (first != name && lstat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Clear(name) &&
              link(first.c_str(), name.c_str()) != 0)
            Fail("cannot make a second name", name);
          break;
        }
        std::string bytes = a1 % 7 < 4   ? c.whole[a1 % 7]
                            : a1 % 7 == 4 ? c.whole[1].substr(0, c.whole[1].size() * a3 / 256)
                                          : std::string("PK\x03\x04 not a zip");
        Put(name, bytes);
        break;
      }
      case 1:
        Stop();
        Plant(Places()[a1 % Places().size()], a2);
        break;
      case 2:
        Run();
        Request(a1, a2);
        break;
      case 3:
        Run();
        Install(a1, a2, a3);
        break;
      case 4:
        Run();
        Restart();
        break;
      case 5:
        Run();
        Plant(Places()[kBundlePlaces + a1 % (Places().size() - kBundlePlaces)], a2);
        break;
    }
    if (Listing(c.outside) != c.outsideBefore) Fail("something outside the storage root changed", Listing(c.outside));
    if (g_running) CheckListed();
  }
  if (g_running) Restart();
  if (g_running) CheckListed();
  Stop();
  std::error_code ec;
  fs::remove_all("bundles", ec);
  if (Listing(c.outside) != c.outsideBefore) Fail("something outside the storage root changed", Listing(c.outside));
  return 0;
}
