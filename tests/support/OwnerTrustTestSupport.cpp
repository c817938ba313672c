#include "OwnerTrustTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Platform/Platform.h"
#include "Uuid/Uuid.h"

namespace tuvotest {

TestOwner::TestOwner(int slot, const std::string& mail, int keyType, const std::string& uuidText) : mail_(mail) {
  memset(&private_, 0, sizeof private_);
  ComPrivateKey_Initialize(&private_, nullptr, (uint8_t)keyType);
  struct uuid u;
  if (uuidText.empty()) {
    uuid_Generate(&u);
  } else if (uuid_Parse(&u, uuidText.c_str()) != 0) {
    return;
  }
  uuidText_ = u.text;
  memcpy(uuid_, u.data, 16);
  pair_ = SharedTestKey(2048, slot);
  if (pair_ == nullptr || pair_->der.size() > sizeof(private_.keyBytes)) return;
  record_ = MakePublicRecord(*pair_, uuidText_, keyType, std::string(), nullptr, mail);
  memcpy(private_.keyBytes, pair_->der.data(), pair_->der.size());
  private_.keyBytesLength = (uint16_t)pair_->der.size();
  private_.keySize = 2;
  private_.keyType = (uint8_t)keyType;
  uuid_Copy(&private_.uuid, &u);
  ComPrivateKey_SetMail(&private_, mail.c_str());
  memcpy(signer_.uuid, uuid_, 16);
  signer_.key = pair_->key;
  ok_ = !record_.empty() && ComPrivateKey_SoftUnlock(&private_) != nullptr;
}

TestOwner::~TestOwner() {
  ComPrivateKey_Dispose(&private_);
  if (master_) ComPublicKey_SetMasterRecord(nullptr, 0);
  if (claimed_) OwnerTrust_Dispose();
  if (root_ != nullptr) {
    Platform_SetRoot(nullptr);
    delete root_;
  }
}

std::string TestOwner::Certificate(const AuthServerStandIn& auth) const {
  return pair_ != nullptr ? auth.MasterSigned(*pair_, uuidText_, private_.keyType, mail_) : std::string();
}

bool TestOwner::Claim() {
  if (!ok_) return false;
  const char* root = Platform_GetRoot();
  if (root == nullptr || root[0] == 0) {
    root_ = new TempDir();
    if (Platform_SetRoot(root_->path().c_str()) != 0) return false;
  }
  std::string etc = std::string(Platform_GetRoot()) + "/etc";
  mkdir(etc.c_str(), 0755);
  mkdir((etc + "/tuvo").c_str(), 0755);
  mkdir((etc + "/tuvo/certs").c_str(), 0755);
  if (OwnerTrust_Initialize() != 0) return false;
  claimed_ = true;
  if (OwnerTrust_IsOwned() && OwnerTrust_Reset() != 0) return false;  // an earlier claim of the same root
  ParsedKey key(record_);
  return key.p != nullptr && OwnerTrust_SetPendingOwner(key.p) == 0;
}

bool TestOwner::ClaimVerified() {
  if (!Claim()) return false;
  static const char kMasterUuid[] = "4d415354-4552-4000-8000-0000000000aa";
  const TestKeyPair* master = SharedTestKey(2048, 0);
  if (master == nullptr) return false;
  std::string record = MakePublicRecord(*master, kMasterUuid, 255, kMasterUuid, master);
  if (record.empty() || ComPublicKey_SetMasterRecord((const uint8_t*)record.data(), record.size()) != 0) return false;
  master_ = true;
  std::string cert = MakePublicRecord(*pair_, uuidText_, private_.keyType, kMasterUuid, master, mail_);
  ParsedKey key(cert);
  return key.p != nullptr && OwnerTrust_SetVerifiedOwner(key.p) == 0;
}

void TestOwner::Sign(ComMessage* m) const {
  m->cryptography.RSA_Signed = 1;
  m->cryptography.RSA_Validated = 1;
  memcpy(m->cryptography.signerId, uuid_, 16);
}

OwnerTrustRoot::OwnerTrustRoot() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
  ok_ = RunCommand("mkdir -p '" + dir.file("root/etc/tuvo/certs") + "' '" + dir.file("work") + "'") == 0 &&
        Platform_SetRoot(dir.file("root").c_str()) == 0 && chdir(dir.file("work").c_str()) == 0;
  OwnerTrust_ResetForTests();
}

OwnerTrustRoot::~OwnerTrustRoot() {
  OwnerTrust_ResetForTests();
  Platform_SetRoot(nullptr);
  if (!old_.empty() && chdir(old_.c_str()) != 0) old_.clear();
}

ParsedKey::ParsedKey(const std::string& record) {
  ComPublicKey_InitializePtr(nullptr, 0, &p);
  size_t n = record.size();
  if (p != nullptr && ComPublicKey_FromBytes(p, (const uint8_t*)record.data(), &n) < 0) ComPublicKey_DisposePtr(&p);
}

ParsedKey::~ParsedKey() { ComPublicKey_DisposePtr(&p); }

static std::string ToolCommand(const std::string& args) {
  return std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR + "/support/ownertrust_record.py " + args;
}

bool WriteOwnerRecord(const std::string& path, const std::string& specJson) {
  TempDir dir;
  std::string desc = dir.file("desc.json");
  if (!WriteFile(desc, specJson)) return false;
  return Sh(ToolCommand("write '" + desc + "' '" + path + "'"));
}

json_t* ReadOwnerRecord(const std::string& path) {
  std::string out;
  if (!Sh(ToolCommand("read '" + path + "'"), &out)) return nullptr;
  json_error_t error;
  return json_loads(out.c_str(), 0, &error);
}

namespace {
int SaveNoState(void*, uint8_t*, int) { return 0; }
void RestoreNoState(void*, const uint8_t*, int) {}
}  // namespace

bool RegisterTestModule(int (*allow)(void*)) {
  OwnerTrust_Module m;
  memset(&m, 0, sizeof m);
  uuid type;
  if (uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE) != 0) return false;
  memcpy(m.deviceType, type.data, 16);
  m.permissive = 1;
  m.multiOwner = 1;
  m.admit = allow;
  m.resetAllowed = allow;
  return OwnerTrust_RegisterModule(&m) == 0 && OwnerTrust_Module_SetPersistence(SaveNoState, RestoreNoState) == 0;
}

}  // namespace tuvotest
