// The ownership store's files as a damaged card or a restored backup hands
// them over: "owner.trust" and "owner.trust.bak" through the load and
// recovery of the controller's start, then the shares region kept in them.
//
// Input: byte 0 bit 0 clear: the rest is the primary. Set: two bytes give the
// primary's length, the primary follows and the rest is the backup. Bit 1 set:
// the harness writes each file's CRC, so that mutations reach the checks
// behind it.
// Checked beyond "no fault": a store that loads is saved again and the next
// start accepts what the save wrote with the same owners, regions and module
// state; a store that does not load is kept byte for byte; a grant of the
// shares region writes back to the bytes it was read from.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Platform/Platform.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "OwnerTrust/OwnerTrustStore.h"
#include "crc16/crc16.h"

namespace {

void Mismatch(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

// Every save syncs its scratch file and the folder: on tmpfs that costs nothing.
const std::string& Etc() {
  static std::string etc;
  if (etc.empty()) {
    char pattern[] = "/dev/shm/tuvo-fuzz-ot-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) abort();
    static std::string root = made;
    Platform_SetRoot(root.c_str());
    atexit([] {
      std::string command = "rm -rf '" + root + "'";
      if (system(command.c_str()) != 0) {
      }
    });
    etc = root + "/etc/tuvo";
    std::string command = "mkdir -p '" + etc + "/certs'";
    if (system(command.c_str()) != 0) abort();
  }
  return etc;
}

std::string Path(const char* name) { return Etc() + "/" + name; }

void Put(const char* name, const std::string& bytes) {
  FILE* f = fopen(Path(name).c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

std::string Get(const char* name) {
  std::string out;
  FILE* f = fopen(Path(name).c_str(), "rb");
  if (f == nullptr) return "<none>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

void WithCrc(std::string* b) {
  if (b->size() < OWNERTRUST_STORE_MIN) return;
  uint16_t crc = crc16(OWNERTRUST_STORE_CRC_INIT, b->data() + 4, b->size() - 6);
  (*b)[b->size() - 2] = (char)(crc >> 8);
  (*b)[b->size() - 1] = (char)crc;
}

// What a start takes over, as one text.
std::string Taken() {
  std::string s = std::to_string(OwnerTrust_GetState()) + "/" + std::to_string(OwnerTrust_OwnerCount());
  for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
    OwnerTrustOwnerView v;
    if (OwnerTrust_GetOwner(i, &v) != 0) Mismatch("an owner below the count has no view");
    s += "|" + std::string((const char*)v.uuid, 16) + std::to_string(v.state) + "," + std::to_string(v.keyType) +
         "," + v.mail;
  }
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  OwnerTrust_GetSharesRegion(&bytes, &n);
  s += "|S" + std::string((const char*)bytes, bytes != nullptr ? n : 0);
  const uint8_t* rights = nullptr;
  uint32_t r = 0;
  OwnerTrust_GetRights(&rights, &r);
  s += "|R" + std::string((const char*)rights, rights != nullptr ? r : 0);
  uint8_t module[OWNERTRUST_MODULE_STATE_SIZE];
  OwnerTrust_GetModuleState(module);
  s += "|M" + std::string((const char*)module, sizeof module);
  return s;
}

// The grants the region holds write back to the bytes they were read from.
void Grants() {
  int count = OwnerTrust_Share_Count();
  const uint8_t* region = nullptr;
  uint32_t n = 0;
  OwnerTrust_GetSharesRegion(&region, &n);
  for (int i = 0; i < count; i++) {
    OwnerTrustShareGrant g;
    if (OwnerTrust_Share_GetByIndex(i, &g) != 0) Mismatch("a grant below the count cannot be read");
    uint8_t out[OWNERTRUST_GRANT_SIZE];
    if (OwnerTrust_Share_SerializeGrant(&g, out, sizeof out) != OWNERTRUST_GRANT_SIZE ||
        n < 16u + OWNERTRUST_GRANT_SIZE * (uint32_t)(i + 1) ||
        memcmp(out, region + 16 + OWNERTRUST_GRANT_SIZE * i, OWNERTRUST_GRANT_SIZE) != 0)
      Mismatch("a stored grant does not write back as it was read");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  Etc();
  if (size == 0 || size > 2 * OWNERTRUST_STORE_MAX) return 0;
  uint8_t mode = data[0];
  std::string rest((const char*)data + 1, size - 1), primary = rest, backup;
  bool split = (mode & 1) != 0;
  if (split) {
    if (rest.size() < 2) return 0;
    size_t n = ((uint8_t)rest[0] << 8) | (uint8_t)rest[1];
    if (n > rest.size() - 2) n = rest.size() - 2;
    primary = rest.substr(2, n);
    backup = rest.substr(2 + n);
  }
  if (mode & 2) {
    WithCrc(&primary);
    WithCrc(&backup);
  }
  OwnerTrust_ResetForTests();
  unlink(Path("owner.trust").c_str());
  unlink(Path("owner.trust.bak").c_str());
  unlink(Path("owner.trust.tmp").c_str());
  Put("owner.trust", primary);
  if (split) Put("owner.trust.bak", backup);

  OwnerTrustStoreRecord direct;
  OwnerTrust_Store_Deserialize(&direct, (const uint8_t*)primary.data(), (int)primary.size());

  OwnerTrust_Initialize();
  if (OwnerTrust_IsLocked()) {
    if (Get("owner.trust") != primary || (split && Get("owner.trust.bak") != backup))
      Mismatch("an unusable store was not kept byte for byte");
    OwnerTrust_ResetForTests();
    return 0;
  }
  OwnerTrust_Work(0);  // a self-heal the load could not finish
  Grants();
  const std::string first = Taken();
  const std::string before = Get("owner.trust");
  uint8_t module[OWNERTRUST_MODULE_STATE_SIZE];
  OwnerTrust_GetModuleState(module);
  int saved = OwnerTrust_SetModuleState(module);  // the whole record again
  if (saved != 0 && Get("owner.trust") != before) Mismatch("a failed save changed the primary");

  OwnerTrust_ResetForTests();
  if (OwnerTrust_Initialize() != 0 || OwnerTrust_IsLocked()) Mismatch("what the save wrote does not load");
  if (Taken() != first) Mismatch("the saved record loads differently");
  Grants();
  OwnerTrust_ResetForTests();
  return 0;
}
