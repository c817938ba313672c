// The I/O board's messages into the board object (controller side, over a
// fresh in-memory "hardware.dat"): answers to its "Device" and "Peripheral"
// requests, the board's own "Device" and "Peripheral" requests, I/O value
// reports, heartbeats, "Firmware" and bootloader messages, with work passes
// between them. The board names any I/O count it likes.
//
// Input: steps of u8 op, u16 length, that many body bytes (FuzzBoard.h's
// PutStep). op % 10: 0 answer to "Device", 1 "Device" request, 2 answer to an
// I/O's "Peripheral" (body: u16 index, the answer), 3 "Peripheral" request,
// 4 I/O value, 5 "Heartbeat", 6 "Firmware", 7 bootloader message (body: u8
// method pick, the rest), 8 a work pass (body: u16 ms the clock moves first),
// 9 a time-out or removal of an I/O's request (body: u16 index, u8 which).
//
// Properties besides "no crash": the I/O list never holds more than the file
// table can, and holds each index once; the settings record and every I/O's
// record read back to what was written (the I/O's settings object rebuilt from
// its own bytes writes the same bytes); an answer to an I/O's request that
// leaves it unsynced sets a wait, and no work pass asks for that I/O again
// before the wait is over unless its settings changed or the board came back
// online.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "FuzzBoard.h"
#include "FuzzSupport.h"
#include "Hardware/Hardware.h"
#include "Hardware/Peripheral.h"

namespace {

struct Body {
  std::string bytes;
  ComMessage m;
  explicit Body(std::string b) : bytes(std::move(b)) {
    ComMessage_Clear(&m);
    m.state = ComMessage_State_RECEIVED;
    Buffer_Set(&m.body, bytes.data(), (uint32_t)bytes.size());
    Buffer_ForwardWrite(&m.body, (uint32_t)bytes.size());
  }
};

uint16_t U16(const std::string& s) { return s.size() < 2 ? 0 : (uint16_t)(((uint8_t)s[0] << 8) | (uint8_t)s[1]); }

std::string Built(Peripheral* p) {
  Buffer b;
  if (Buffer_Allocate(&b, 256, 1) != 0) abort();
  if (Peripheral_BuildBuffer(p, &b) != 0) abort();
  std::string out((const char*)b.data, b.length);
  Buffer_Free(&b);
  return out;
}

void CheckRecords(Hardware* b) {
  if (b->peripherals.count > HARDWARE_PERIPHERAL_MAX) abort();
  std::set<uint16_t> seen;
  for (LinkedListNode* n = b->peripherals.first; n != nullptr; n = n->next) {
    Peripheral* p = (Peripheral*)n->item;
    if (!seen.insert(p->index).second || p->index >= b->peripherals.count) abort();
    std::string bytes = Built(p);
    PeripheralRecord r;
    if (Peripheral_ParseRecord((const uint8_t*)bytes.data(), (uint32_t)bytes.size(), &r) != 0) abort();
    Peripheral q{};
    q.board = b;
    Buffer settings;
    Buffer_Set(&settings, (void*)r.settings, r.settingsLength);
    Buffer_ForwardWrite(&settings, r.settingsLength);
    if (Peripheral_SetupType(&q, r.type, r.settingsLength > 0 ? &settings : nullptr) != 0) abort();
    Peripheral_TakeRecord(&q, &r);
    if (Built(&q) != bytes) abort();
    Peripheral_Dispose(&q);
  }
  uint8_t record[HARDWARE_DEVICE_RECORD_SIZE];
  Hardware_BuildRecord(b, record);
  Buffer body;
  Buffer_Set(&body, record, sizeof record);
  Buffer_ForwardWrite(&body, sizeof record);
  HardwareRecord r;
  if (Hardware_ParseRecord(&body, &r) != 0) abort();
  if (r.saveTime != b->saveTime || r.peripheralCount != b->peripheralCount || r.fwTarget != b->fwTarget ||
      strcmp(r.fwRelease, b->fwRelease) != 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static const char* btl[] = {"Heartbeat", "HeartBeat", "Erased", "Programmed", "Verified"};
  // A freshly formatted image, formatted once (formatting is most of the cost).
  static std::string formatted;
  fuzz::BoardImage image;
  if (formatted.empty()) {
    image.Open("");
    formatted = image.bytes;
  }
  image.Open(formatted);
  Hardware* board = (Hardware*)calloc(1, sizeof(Hardware));
  if (board == nullptr || Hardware_Initialize(board, HARDWARE_MODE_CONTROLLER, nullptr, &image.fs) != 0) abort();
  uint64_t now = 1000000;
  size_t at = 0;
  uint8_t op = 0;
  std::string bytes;
  for (int steps = 0; steps < 64 && fuzz::TakeStep(data, size, &at, &op, &bytes); steps++) {
    switch (op % 10) {
      case 0: {
        Body reply(bytes);
        reply.m.type = ComMessage_Type_Response;
        Hardware_Sync_Device_Callback(board, ComMessage_Event_RESPONSE, nullptr, &reply.m, now);
        break;
      }
      case 1:
      case 3:
      case 4:
      case 5:
      case 6: {
        static const char* methods[] = {nullptr, "Device", nullptr, "Peripheral", nullptr, "Heartbeat", "Firmware"};
        Body m(bytes);
        m.m.type = op % 10 == 4 || op % 10 == 5 ? ComMessage_Type_UnAck : ComMessage_Type_Request;
        if (methods[op % 10] != nullptr) ComValue_SetString(&m.m.method, methods[op % 10], 0);
        Hardware_MessageReceived(board, &m.m, now);
        break;
      }
      case 2:
      case 9: {
        Peripheral* p = Hardware_GetPeripheral(board, U16(bytes));
        if (p == nullptr) break;
        if (op % 10 == 2) {
          Body reply(bytes.size() > 2 ? bytes.substr(2) : "");
          reply.m.type = ComMessage_Type_Response;
          Peripheral_Sync_Callback(p, ComMessage_Event_RESPONSE, nullptr, &reply.m, now);
          // A readable answer that leaves the I/O to be synced was refused: it waits.
          if (bytes.size() > 2 && p->syncState == PERIPHERAL_SYNC_NEEDED && p->retryAt <= now) abort();
        } else {
          int event = bytes.size() > 2 && (bytes[2] & 1) ? ComMessage_Event_REMOVED : ComMessage_Event_TIMEOUT;
          Peripheral_Sync_Callback(p, event, nullptr, nullptr, now);
        }
        break;
      }
      case 7: {
        Body m(bytes.size() > 1 ? bytes.substr(1) : "");
        m.m.type = ComMessage_Type_UnAck;
        ComValue_SetString(&m.m.function, "QRV-BTL", 0);
        ComValue_SetString(&m.m.method, btl[(bytes.empty() ? 0 : (uint8_t)bytes[0]) % 5], 0);
        Hardware_MessageReceived(board, &m.m, now);
        break;
      }
      case 8: {
        now += U16(bytes);
        // The I/Os waiting after a refusal, with the settings they were refused with.
        std::map<uint16_t, uint64_t> waiting;
        for (LinkedListNode* n = board->peripherals.first; n != nullptr; n = n->next) {
          Peripheral* p = (Peripheral*)n->item;
          if (p->syncState == PERIPHERAL_SYNC_NEEDED && p->retryAt > now && p->saveTime == p->refusedSaveTime)
            waiting[p->index] = p->saveTime;
        }
        const uint8_t wasOnline = board->peerOnline;
        Hardware_Work(board, now);
        // A board back online ends every wait.
        if (!wasOnline && board->peerOnline) waiting.clear();
        for (const auto& [index, saveTime] : waiting) {
          Peripheral* p = Hardware_GetPeripheral(board, index);
          if (p != nullptr && p->saveTime == saveTime && p->syncState == PERIPHERAL_SYNC_INFLIGHT) abort();
        }
        for (int k = 0; k < 8; k++) {
          uint8_t area[600];
          ComMessage out;
          ComMessage_Clear(&out);
          Buffer_Set(&out.body, area, sizeof area);
          if (Hardware_NextMessage(board, &out, now) != 1) break;
        }
        break;
      }
    }
  }
  CheckRecords(board);
  Hardware_Dispose(board);
  free(board);
  return 0;
}
