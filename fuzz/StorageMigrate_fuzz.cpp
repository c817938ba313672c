// Fuzz target: the storage migration at a start, on a card and a flash as an
// older release, a damaged card or a half-finished earlier run leave them.
//
// Input: byte 0 bit 0 set: the MAC of "eth0" is known (else the device-id
// named files are skipped). Then entries, each
//   place (byte: 0 card, 1 card "certs", 2 flash "/etc", 3 "/etc/tuvo",
//          4 "/etc/tuvo/certs", 5 a folder beside both),
//   kind (byte, low 3 bits: 0 file, 1 file stretched past 1 MiB, 2 folder,
//         3 link to a decoy file beside, 4 link to a decoy folder beside,
//         5 link to the file beside named by the content, 6 fifo; bits 3-5
//         pick a mode),
//   name (byte n: n >= 0x80 names a well-known file kNames[n & 0x3f]
//         (bit 6 set: stretched to 255 bytes), else the next n bytes),
//   content (16-bit big-endian length, then the bytes).
// An entry whose folder is missing gets it made; one whose folder is not a
// folder, or whose name is no file name, is dropped.
// Checked beyond "no fault": the card and the folder beside it are unchanged
// byte for byte (kinds, modes, link targets); the flash holds exactly what it
// held, less the leftover scratch copies of the copies made, plus every copy
// the rules ask for (wrap key, certificates, the device's own private key
// last, ownership files; each owner-only with the card's bytes), except a
// copy whose scratch name a folder holds; the keep-list holds both lines once
// more than it did (a list in the place of which stands something else is left
// alone); no descriptor is left open; a second start changes nothing.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Communication/ComID.h"
#include "FuzzSupport.h"
#include "Storage_Migrate.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x2a};
const char* const kOwnerFiles[] = {"owner.trust", "owner.trust.bak", "owner.trust.tmp"};
const char* const kPlaces[] = {"mnt/Tuvo", "mnt/Tuvo/certs", "etc", "etc/tuvo", "etc/tuvo/certs", "beside"};

void Mismatch(const char* what, const std::string& detail = "") {
  fprintf(stderr, "StorageMigrate: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  abort();
}

const std::string& DeviceId() {
  static std::string id;
  if (id.empty()) {
    char text[COMID_STRING_SIZE];
    Migrate_DeviceIdText(kMac, text, sizeof text);
    id = text;
  }
  return id;
}

std::vector<std::string> Names() {
  const std::string& id = DeviceId();
  return {id + ".key",        id + ".private",       id + ".public",         "owner.trust",
          "owner.trust.bak",  "owner.trust.tmp",     "certs",                "tuvo",
          "wrap.key",         "sysupgrade.conf",     "sysupgrade.conf.tmp",  ".wrap.key.migrating",
          "." + id + ".private.migrating",           ".owner.trust.migrating", "commissioning.verifier",
          ".hidden",          "a",                   ".a.migrating",         "decoy",
          "dir"};
}

// The platform root: in memory, as every copy syncs.
const std::string& Top() { return fuzz::Storage(); }
std::string At(const std::string& rel) { return Top() + "/" + rel; }

// ---- the trees ----

struct Entry {
  char kind;  // 'f' file, 'd' folder, 'l' link, 'p' fifo, '?' other
  int mode;   // -1: not compared (a folder the migration made)
  std::string bytes;  // file content or link target
  bool operator==(const Entry& o) const {
    return kind == o.kind && bytes == o.bytes && (mode == o.mode || mode < 0 || o.mode < 0);
  }
};
using Tree = std::map<std::string, Entry>;  // path below Top()

Tree* g_tree;
int Note(const char* path, const struct stat* st, int, struct FTW*) {
  std::string rel = path + Top().size();
  if (rel.empty()) return 0;
  rel = rel.substr(1);
  Entry e{'?', (int)(st->st_mode & 07777), ""};
  if (S_ISREG(st->st_mode)) {
    e.kind = 'f';
    e.bytes = fuzz::ReadWhole(path, "<unreadable>");
  } else if (S_ISDIR(st->st_mode)) {
    e.kind = 'd';
  } else if (S_ISLNK(st->st_mode)) {
    e.kind = 'l';
    e.mode = 0;
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target);
    if (n >= 0) e.bytes.assign(target, (size_t)n);
  } else if (S_ISFIFO(st->st_mode)) {
    e.kind = 'p';
  }
  (*g_tree)[rel] = e;
  return 0;
}

Tree Snapshot() {
  Tree t;
  g_tree = &t;
  nftw(Top().c_str(), Note, 16, FTW_PHYS);
  return t;
}

int Remove(const char* path, const struct stat*, int, struct FTW* f) {
  if (f->level > 0) remove(path);
  return 0;
}

void Clear() { nftw(Top().c_str(), Remove, 16, FTW_PHYS | FTW_DEPTH); }

// The lowest descriptor number free: a descriptor left open by the run takes
// it, so the number moves up.
int LowestFree() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

// A real folder (not a link) at rel, made when missing; false when something
// else stands there.
bool Folder(const std::string& rel) {
  struct stat st;
  if (lstat(At(rel).c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos && !Folder(rel.substr(0, slash))) return false;
  return mkdir(At(rel).c_str(), 0755) == 0;
}

// ---- building the trees from the input ----

void Put(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

struct Reader {
  const uint8_t* p;
  size_t left;
  bool Byte(uint8_t* b) {
    if (left == 0) return false;
    *b = *p++;
    left--;
    return true;
  }
  std::string Bytes(size_t n) {
    if (n > left) n = left;
    std::string s((const char*)p, n);
    p += n;
    left -= n;
    return s;
  }
};

const int kModes[] = {0644, 0600, 0400, 0000, 0755, 0640, 04755, 0666};

void Build(Reader& in) {
  static const std::vector<std::string> names = Names();
  Folder("beside");
  Put(At("beside/decoy"), "decoy secret");
  Folder("beside/dir");
  uint8_t place, kind, n;
  while (in.Byte(&place) && in.Byte(&kind) && in.Byte(&n)) {
    std::string name;
    if (n >= 0x80) {
      name = names[(n & 0x3f) % names.size()];
      if ((n & 0x40) && name.size() < 255) name += std::string(255 - name.size(), 'z');
    } else {
      name = in.Bytes(n);
    }
    uint8_t hi = 0, lo = 0;
    in.Byte(&hi);
    in.Byte(&lo);
    std::string content = in.Bytes((size_t)hi << 8 | lo);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      continue;
    std::string folder = kPlaces[place % 6];
    if (!Folder(folder)) continue;
    std::string path = At(folder + "/" + name);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) continue;  // the first entry of a name holds
    int mode = kModes[(kind >> 3) & 7];
    switch (kind & 7) {
      case 1:
        if (!content.empty()) {
          std::string big;
          while (big.size() <= 1024 * 1024) big += content;
          content = big;
        }
        [[fallthrough]];
      case 0:
        Put(path, content);
        chmod(path.c_str(), (mode_t)mode);
        break;
      case 2:
        mkdir(path.c_str(), (mode_t)(mode | 0700));
        break;
      case 3:
        if (symlink(At("beside/decoy").c_str(), path.c_str()) != 0) continue;
        break;
      case 4:
        if (symlink(At("beside/dir").c_str(), path.c_str()) != 0) continue;
        break;
      case 5: {
        // Always into the folder beside, dangling or not: nothing the run could
        // write through a link may lie outside the made root.
        std::string target = content.substr(0, 200);
        for (char& c : target)
          if (c == '/' || c == 0) c = '_';
        if (target.empty() || target == "." || target == "..") target = "none";
        if (symlink(At("beside/" + target).c_str(), path.c_str()) != 0) continue;
        break;
      }
      default:
        mkfifo(path.c_str(), (mode_t)mode);
        break;
    }
  }
}

// ---- what the start must leave ----

bool Absent(const Tree& t, const std::string& rel) { return t.find(rel) == t.end(); }
bool Is(const Tree& t, const std::string& rel, char kind) {
  auto it = t.find(rel);
  return it != t.end() && it->second.kind == kind;
}

// The scratch name of a copy's target, as the flash has room for it (a name
// cut to 244 bytes on a whole character).
std::string Scratch(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string folder = target.substr(0, slash + 1), name = target.substr(slash + 1);
  size_t keep = name.size();
  if (keep > 244) {
    keep = 244;
    while (keep > 0 && ((unsigned char)name[keep] & 0xC0) == 0x80) keep--;
  }
  return folder + "." + name.substr(0, keep) + ".migrating";
}

void Copy(const Tree& before, Tree& expected, const std::string& src, const std::string& dst) {
  if (!Absent(before, dst) || !Is(before, src, 'f')) return;
  std::string scratch = Scratch(dst);
  if (Is(expected, scratch, 'd')) return;  // fails at every start
  expected.erase(scratch);
  expected[dst] = Entry{'f', 0600, before.at(src).bytes};
}

// Each line of text without its leading spaces and tabs and trailing blanks.
bool HasLine(const std::string& text, const std::string& line) {
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    size_t b = p, f = e;
    while (b < f && (text[b] == ' ' || text[b] == '\t')) b++;
    while (f > b && (text[f - 1] == ' ' || text[f - 1] == '\t' || text[f - 1] == '\r')) f--;
    if (text.compare(b, f - b, line) == 0 && f - b == line.size()) return true;
    p = e + 1;
  }
  return false;
}

void KeepLine(Tree& expected, const std::string& line) {
  const std::string conf = "etc/sysupgrade.conf", scratch = conf + ".tmp";
  auto it = expected.find(conf);
  if (it != expected.end() && it->second.kind != 'f') return;  // refused
  if (it != expected.end() && HasLine(it->second.bytes, line)) return;
  if (Is(expected, scratch, 'd')) return;  // the new list cannot be written
  expected.erase(scratch);
  Entry e = it != expected.end() ? it->second : Entry{'f', 0644, ""};
  if (!e.bytes.empty() && e.bytes.back() != '\n') e.bytes += '\n';
  e.bytes += line + "\n";
  expected[conf] = e;
}

Tree Part(const Tree& t, bool flash) {
  Tree out;
  for (const auto& [rel, e] : t)
    if ((rel.compare(0, 3, "etc") == 0) == flash) out[rel] = e;
  return out;
}

// The flash after a start on the trees before it.
Tree Expected(const Tree& before, bool macKnown) {
  Tree expected = Part(before, true);
  bool tuvo = Absent(before, "etc/tuvo") || Is(before, "etc/tuvo", 'd');
  bool certs = Absent(before, "etc/tuvo/certs") || Is(before, "etc/tuvo/certs", 'd');
  if (tuvo && certs) {
    if (Absent(before, "etc/tuvo")) expected["etc/tuvo"] = Entry{'d', -1, ""};
    if (Absent(before, "etc/tuvo/certs")) expected["etc/tuvo/certs"] = Entry{'d', -1, ""};
    if (macKnown) {
      const std::string& id = DeviceId();
      auto key = before.find("mnt/Tuvo/" + id + ".key");
      if (key != before.end() && key->second.kind == 'f' && key->second.bytes.size() == 32)
        Copy(before, expected, key->first, "etc/wrap.key");
      const std::string own = id + ".private";
      if (Absent(before, "etc/tuvo/certs/" + own) && Is(before, "mnt/Tuvo/certs", 'd')) {
        const std::string prefix = "mnt/Tuvo/certs/";
        for (auto it = before.lower_bound(prefix); it != before.end() && it->first.compare(0, prefix.size(), prefix) == 0;
             ++it) {
          std::string name = it->first.substr(prefix.size());
          if (name.find('/') != std::string::npos || name[0] == '.' || name == own) continue;
          Copy(before, expected, it->first, "etc/tuvo/certs/" + name);
        }
        // Last, whatever failed before it.
        Copy(before, expected, prefix + own, "etc/tuvo/certs/" + own);
      }
    }
    for (const char* f : kOwnerFiles) Copy(before, expected, std::string("mnt/Tuvo/") + f, std::string("etc/tuvo/") + f);
  }
  KeepLine(expected, "/etc/tuvo/");
  KeepLine(expected, "/etc/wrap.key");
  return expected;
}

std::string Describe(const Tree& t, const std::string& rel) {
  auto it = t.find(rel);
  if (it == t.end()) return "absent";
  char m[16];
  snprintf(m, sizeof m, "%o", it->second.mode);
  return std::string(1, it->second.kind) + " mode " + m + " " + std::to_string(it->second.bytes.size()) + " bytes";
}

void Same(const Tree& want, const Tree& got, const char* what) {
  for (const auto& [rel, e] : want) {
    auto it = got.find(rel);
    if (it == got.end() || !(it->second == e))
      Mismatch(what, rel + ": wanted " + Describe(want, rel) + ", found " + Describe(got, rel));
  }
  for (const auto& [rel, e] : got)
    if (want.find(rel) == want.end()) Mismatch(what, rel + " appeared (" + Describe(got, rel) + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static bool rooted = false;
  if (!rooted) {
    rooted = true;
    if (Platform_SetRoot(Top().c_str()) != 0) abort();
  }
  if (size < 1) return 0;
  Clear();
  Folder("etc");
  Folder("mnt/Tuvo");
  Reader in{data + 1, size - 1};
  Build(in);
  const bool macKnown = (data[0] & 1) != 0;

  const Tree before = Snapshot();
  const Tree expected = Expected(before, macKnown);
  const int descriptors = LowestFree();
  if (Storage_Migrate_RunWithMac(macKnown ? kMac : nullptr) != 0) Mismatch("the migration did not answer 0");
  const Tree after = Snapshot();
  if (LowestFree() != descriptors) Mismatch("a descriptor was left open");
  Same(Part(before, false), Part(after, false), "the card or the folder beside it changed");
  Same(expected, Part(after, true), "the flash is not as the rules make it");

  if (Storage_Migrate_RunWithMac(macKnown ? kMac : nullptr) != 0) Mismatch("the second start did not answer 0");
  Same(after, Snapshot(), "a second start changed something");
  return 0;
}
