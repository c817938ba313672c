#pragma once
// The Verified owner of the fuzz targets that drive a session's JSON handler:
// messages it signs pass every rights gate, so the methods' own code is reached.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Communication/ComKey.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "FuzzSupport.h"
#include "OwnerTrust/OwnerTrust.h"

namespace fuzz {

// A master key of the run's own as the trust anchor and an Account key that is
// the Verified owner; messages carry the owner's uuid as a validated signer.
struct Owner {
  ComPrivateKey master{}, account{};
  uint8_t uuid[16] = {0};
  bool ok = false;

  Owner() {
    std::string certs = fuzz::Root() + "/etc/tuvo/certs";
    mkdir((fuzz::Root() + "/etc").c_str(), 0755);
    mkdir((fuzz::Root() + "/etc/tuvo").c_str(), 0755);
    mkdir(certs.c_str(), 0755);
    ComPublicKey masterPublic{}, ownerPublic{};
    uint8_t record[4096];
    size_t length = sizeof record;
    // The step that failed is said: a harness that cannot set up finds nothing.
    int step = 0;
    ok = ++step && ComPrivateKey_Initialize(&master, nullptr, 255) >= 0 && ++step &&
         ComPrivateKey_Generate(&master, 1, "4d415354-4552-4000-8000-0000000000aa", 255) == 0 && ++step &&
         ComPublicKey_Initialize(&masterPublic, nullptr, 255) >= 0 && ++step &&
         ComPrivateKey_ExportPublicKey(&master, &masterPublic) == 0 && ++step &&
         ComPublicKey_Sign(&masterPublic, 0, &master.uuid, ComPrivateKey_SoftUnlock(&master)) == 0 && ++step &&
         ComPublicKey_ToBytes(&masterPublic, record, &length) > 0 && ++step &&
         ComPublicKey_SetMasterRecord(record, length) == 0 && ++step && OwnerTrust_Initialize() == 0 && ++step &&
         ComPrivateKey_Initialize(&account, nullptr, COMKEY_TYPE_ACCOUNT) >= 0 && ++step &&
         ComPrivateKey_Generate(&account, 1, "0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60", COMKEY_TYPE_ACCOUNT) == 0 &&
         ++step && ComPublicKey_Initialize(&ownerPublic, nullptr, COMKEY_TYPE_ACCOUNT) >= 0 && ++step &&
         ComPrivateKey_ExportPublicKey(&account, &ownerPublic) == 0 && ++step &&
         OwnerTrust_SetPendingOwner(&ownerPublic) == 0 && ++step &&
         ComPublicKey_Sign(&ownerPublic, 0, &master.uuid, ComPrivateKey_SoftUnlock(&master)) == 0 && ++step &&
         OwnerTrust_SetVerifiedOwner(&ownerPublic) == 0;
    if (!ok) fprintf(stderr, "fuzz: the owner's set-up failed at step %d\n", step);
    memcpy(uuid, account.uuid.data, 16);
    ComPublicKey_Dispose(&masterPublic);
    ComPublicKey_Dispose(&ownerPublic);
  }
  void Sign(ComMessage* m) const {
    m->cryptography.RSA_Signed = 1;
    m->cryptography.RSA_Validated = 1;
    memcpy(m->cryptography.signerId, uuid, 16);
  }
};

}  // namespace fuzz
