// Firmware files (".kfw", downloaded or local) through the bootloader client's
// file check and, when the check passes, through the programming it leads to:
// "Erase", one "Program" per chunk with its progress, "Verify" with the
// file's record, each answered as the MCU does.
//
// Input: u8 flags, then the file. Flags bit 0: the harness writes a correct
// MD5 over the bytes from offset 20 (bit 1: with L set to the whole rest), so
// mutations pass the digest; bit 2: the file is local (else downloaded); bit 3:
// the MCU is beta hardware. The MCU is "KIO8" revision 3 on "stable".
//
// Properties besides "no crash": a file that passes the check is sent as
// exactly the chunks its header counts, whole and in order, with progress
// below 100 %, then its 10-byte verification record; the only failure on the
// way is a last chunk that runs past the end (error 16).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "FuzzSupport.h"
#include "Hardware/Hardware.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"
#include "md5/md5.h"

namespace {

void Answer(QuorvaneBootloaderClient* c, const char* method, uint64_t now) {
  ComMessage m;
  ComMessage_Clear(&m);
  m.type = ComMessage_Type_UnAck;
  ComValue_SetString(&m.function, QBC_FUNCTION, 0);
  ComValue_SetString(&m.method, method, 0);
  QuorvaneBootloaderClient_MessageReceived(c, &m, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size < 1 || size > 65536) return 0;
  uint8_t flags = data[0];
  std::string file((const char*)data + 1, size - 1);
  if ((flags & 1) && file.size() >= 20) {
    if (flags & 2) {
      uint32_t l = (uint32_t)(file.size() - 20);
      for (int k = 0; k < 4; k++) file[16 + k] = (char)(l >> (24 - 8 * k));
    }
    uint32_t l = ((uint32_t)(uint8_t)file[16] << 24) | ((uint32_t)(uint8_t)file[17] << 16) |
                 ((uint32_t)(uint8_t)file[18] << 8) | (uint8_t)file[19];
    if ((uint64_t)l + 20 <= file.size()) MD5_Hash(file.data() + 20, l, (uint8_t*)&file[0]);
  }

  static HWInfo info;
  memset(&info, 0, sizeof info);
  info.mode = 1;
  info.modelID = 3;
  snprintf(info.modelName, sizeof info.modelName, "KIO8");
  snprintf(info.fwRelease, sizeof info.fwRelease, "stable");
  info.hwBeta = (flags >> 3) & 1;
  static QuorvaneBootloaderClient* c = nullptr;
  if (c == nullptr && QuorvaneBootloaderClient_Initialize(QBC_FOLDER, "https://127.0.0.1", nullptr, nullptr, &info,
                                                          &c) != 0)
    abort();
  int local = (flags >> 2) & 1;
  c->state = QBC_STATE_IDLE;
  c->lastState = QBC_STATE_IDLE;
  c->error = 0;
  c->attempts = 0;
  c->target = 7;
  c->stateDeadline = 0;
  c->resendTime = 0;
  c->chunksSent = 0;
  c->progress = 0;
  snprintf(c->filePath, sizeof c->filePath, "%s", local ? "fuzz.kfw" : "");
  Buffer_Reset(&c->firmware);
  if (Buffer_AddBuffer(&c->firmware, file.data(), (uint32_t)file.size()) != 0) abort();
  if (QuorvaneBootloaderClient_CheckFile(c, local) != 0) return 0;

  // Programming, answered at once.
  const uint32_t count = c->chunkCount;
  const std::string expected = file.substr(c->chunkStart, file.size() - c->chunkStart - 10);
  std::string sent;
  uint32_t programs = 0;
  uint64_t now = 1000;
  c->state = QBC_STATE_ERASE;
  for (int k = 0; k < 4 * 70000 && c->state != QBC_STATE_ERROR && c->state != QBC_STATE_ERRORWAIT; k++) {
    now += 1;
    QuorvaneBootloaderClient_Work(c, now);
    uint8_t area[600];
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, area, sizeof area);
    if (QuorvaneBootloaderClient_NextMessage(c, &m, now) != 1) continue;
    const char* method = m.method.type == ComValue_Type_STRING ? m.method.payload.text : "";
    if (strcmp(method, "Erase") == 0) {
      Answer(c, "Erased", now);
    } else if (strcmp(method, "Program") == 0) {
      float progress = 0;
      uint8_t n = 0;
      if (Buffer_ReadFloat(&m.body, &progress) != 0 || Buffer_ReadUInt8(&m.body, &n) != 0) abort();
      if (!(progress >= 0 && progress < 100.0f) || m.body.unread != n) abort();
      sent.push_back((char)n);
      sent.append((const char*)m.body.readPtr, n);
      if (++programs > count) abort();
      Answer(c, "Programmed", now);
    } else if (strcmp(method, "Verify") == 0) {
      if (programs != count || sent != expected) abort();
      if (m.body.length != 10 || memcmp(m.body.data, file.data() + file.size() - 10, 10) != 0) abort();
      return 0;
    }
  }
  // Only a last chunk that announces more than is left stops the sending.
  if (c->error != QBC_ERROR_CHUNK_TOO_LONG || programs + 1 != count) abort();
  return 0;
}
