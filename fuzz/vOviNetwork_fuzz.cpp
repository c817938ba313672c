// Network headers from a peer: packets as a link hands them up, through
// vOviNetwork_MessageReceived into a real transport, device and session (replies,
// confirmations, segment receivers, JSON bodies, the "UTC" time message, the
// signature block, RSA "Encrypt" requests and AES-encrypted bodies), with the
// stack working between packets.
//
// Input: packets, each a big-endian u16 and bytes. The low 14 bits are the
// length; the top two say what the harness does to the packet's payload before
// it goes in, so that mutations reach the layers behind the cryptography:
//   0 nothing (the packet as received)
//   1 signs it with the peer key whose public record is in the certs folder
//   2 encrypts it (first 117 bytes) under the device's own public key
//   3 encrypts it with the key of the newest encrypted session a peer opened
//     here (an earlier packet's "Encrypt"), addressed to that session
// After each packet the clock moves by (length & 0xFF) ms and the stack works.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "FuzzStack.h"
#include "FuzzSupport.h"
#include "Platform/Platform.h"
#include "ZQM_AESEncryption/ZQM_AESEncryption.h"

namespace {

struct Keys {
  ComPrivateKey device;  // also saved as the device's own key record
  ComPrivateKey peer;    // its public record is saved
  ComPublicKey devicePublic;
};

// Made once per process, in the platform root's certs folder.
Keys& TheKeys() {
  static Keys k;
  static bool made = false;
  if (made) return k;
  made = true;
  std::string certs = fuzz::Root() + "/etc";
  mkdir(certs.c_str(), 0700);
  certs += "/tuvo";
  mkdir(certs.c_str(), 0700);
  certs += "/certs";
  mkdir(certs.c_str(), 0700);
  ComValue own, peer;
  ComValue_Parse(fuzz::kOwnId, &own);
  ComValue_Parse(fuzz::kPeerId, &peer);
  std::string ownText = std::string(fuzz::kOwnId).substr(5, 36);
  std::string peerText = std::string(fuzz::kPeerId).substr(5, 36);
  ComPublicKey peerPublic;
  if (ComPrivateKey_Initialize(&k.device, nullptr, COMKEY_TYPE_DEVICE) < 0 ||
      ComPrivateKey_Generate(&k.device, 1, ownText.c_str(), COMKEY_TYPE_DEVICE) != 0 ||
      ComPrivateKey_Save(&k.device) != 0 || ComPublicKey_Initialize(&k.devicePublic, nullptr, COMKEY_TYPE_DEVICE) < 0 ||
      ComPrivateKey_ExportPublicKey(&k.device, &k.devicePublic) != 0 || ComPublicKey_Save(&k.devicePublic) != 0 ||
      ComPrivateKey_Initialize(&k.peer, nullptr, COMKEY_TYPE_ACCOUNT) < 0 ||
      ComPrivateKey_Generate(&k.peer, 1, peerText.c_str(), COMKEY_TYPE_ACCOUNT) != 0 ||
      ComPublicKey_Initialize(&peerPublic, nullptr, COMKEY_TYPE_ACCOUNT) < 0 ||
      ComPrivateKey_ExportPublicKey(&k.peer, &peerPublic) != 0 || ComPublicKey_Save(&peerPublic) != 0)
    abort();
  ComPublicKey_Dispose(&peerPublic);
  return k;
}

vOviSession* NewestKeyed(fuzz::Stack& stack) {
  vOviSession* found = nullptr;
  if (stack.core == nullptr) return nullptr;
  for (LinkedListNode* n = stack.core->peerSessions.first; n != nullptr; n = n->next) {
    vOviSession* s = (vOviSession*)n->item;
    if (s->cryptoState == vOviSession_Crypto_Keyed) found = s;
  }
  return found;
}

// The packet with its payload signed or encrypted; unchanged when its header
// does not parse.
std::string Transform(fuzz::Stack& stack, const std::string& packet, int mode) {
  Keys& keys = TheKeys();
  std::string copy = packet;
  ComMessage m;
  ComMessage_Clear(&m);
  Buffer_Set(&m.body, copy.data(), (uint32_t)copy.size());
  Buffer_ForwardWrite(&m.body, (uint32_t)copy.size());
  vOviNetwork header;
  vOviNetwork_Initialize(&header);  // no upper layer: only the header is read
  if (vOviNetwork_MessageReceived(&header, &m, stack.now) != 0) return packet;
  std::string payload((const char*)m.body.readPtr, m.body.unread);
  std::string body;
  if (mode == 1) {
    uint8_t signature[256];
    size_t n = sizeof signature;
    if (ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&keys.peer), (const uint8_t*)payload.data(), payload.size(),
                               signature, &n) != 0)
      return packet;
    body.assign((const char*)keys.peer.uuid.data, 16);
    body.push_back((char)(n == 256 ? 0 : n));
    body += std::string((const char*)signature, n) + payload;
    m.cryptography.RSA_Signed = 1;
  } else if (mode == 2) {
    uint8_t cipher[256];
    size_t n = sizeof cipher;
    if (payload.size() > 117) payload.resize(117);
    if (ComKey_Encrypt(ComPublicKey_GetKey(&keys.devicePublic), (const uint8_t*)payload.data(), payload.size(),
                       cipher, &n) != 0)
      return packet;
    body.assign((const char*)cipher, n);
    m.cryptography.RSA_Encrypted = 1;
  } else {
    vOviSession* keyed = NewestKeyed(stack);
    if (keyed == nullptr) return packet;
    ZQM_AESKey key;
    memcpy(key.key, keyed->sessionKey, VOVISESSION_KEY_SIZE);
    key.keyLength = VOVISESSION_KEY_SIZE;
    memset(key.iv, 0x24, sizeof key.iv);
    std::string cipher(payload.size() + 16, '\0');
    size_t n = cipher.size();
    if (ZQM_AESEncryption_QuickEncrypt(&key, (const uint8_t*)payload.data(), payload.size(), (uint8_t*)cipher.data(),
                                       &n) != 0)
      return packet;
    body = std::string((const char*)key.iv, 16) + cipher.substr(0, n);
    m.function = keyed->function;
    m.cryptography.AES_Encrypted = 1;
  }
  ComMessage in;
  ComMessage_Initialize(&in, m.type, -1);
  ComMessage_Set(&in, &m);
  Buffer_AddBuffer(&in.body, body.data(), (uint32_t)body.size());
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, -1);
  std::string result = packet;
  if (vOviNetwork_BuildMessage(&header, &out, &in) == 0) result.assign((const char*)out.body.data, out.body.length);
  ComMessage_Dispose(&in);
  ComMessage_Dispose(&out);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  TheKeys();
  fuzz::Stack stack;
  size_t at = 0;
  for (int packets = 0; at + 2 <= size && packets < 64; packets++) {
    int mode = data[at] >> 6;
    size_t length = (size_t)(data[at] & 0x3F) << 8 | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    std::string packet((const char*)data + at, length);
    if (mode != 0) packet = Transform(stack, packet, mode);
    stack.Receive((const uint8_t*)packet.data(), packet.size());
    at += length;
    stack.Tick(length & 0xFF);
  }
  stack.Tick(1000);
  return 0;
}
