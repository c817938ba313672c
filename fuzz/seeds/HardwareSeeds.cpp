// Seeds of the Hardware target: the board's answers and requests as the
// program's own record writers build them, in the target's steps.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComValue.h"
#include "FuzzBoard.h"
#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "Hardware/Hardware.h"
#include "Hardware/Peripheral.h"

namespace {

enum { kDeviceAnswer = 0, kDeviceRequest = 1, kIoAnswer = 2, kIoRequest = 3, kValue = 4, kHeartbeat = 5,
       kFirmware = 6, kBootloader = 7, kWork = 8, kIoTimeout = 9 };

std::string DeviceRecord(uint64_t saveTime, uint16_t count, int32_t fwTarget) {
  Hardware b{};
  b.saveTime = saveTime;
  b.peripheralCount = count;
  b.fwTarget = fwTarget;
  snprintf(b.fwRelease, sizeof b.fwRelease, "stable");
  uint8_t record[HARDWARE_DEVICE_RECORD_SIZE];
  Hardware_BuildRecord(&b, record);
  return std::string((const char*)record, sizeof record);
}

std::string IoRecord(uint8_t type, uint8_t direction, const char* name, uint64_t saveTime) {
  Peripheral p{};
  p.saveTime = saveTime;
  p.type = type;
  p.id = 1;
  p.direction = direction;
  p.enabled = 1;
  p.configured = 1;
  Peripheral_SetName(&p, name);
  p.logInterval = 60;
  Peripheral_SetupType(&p, type, nullptr);
  Buffer b;
  Buffer_Allocate(&b, 256, 1);
  Peripheral_BuildBuffer(&p, &b);
  std::string out((const char*)b.data, b.length);
  Buffer_Free(&b);
  Peripheral_Dispose(&p);
  return out;
}

std::string Work(uint16_t ms) {
  std::string s;
  fuzz::PutU16(s, ms);
  return s;
}

std::string Value(uint16_t index, const char* text) {
  ComValue v;
  ComValue_Parse(text, &v);
  Buffer b;
  Buffer_Allocate(&b, 64, 1);
  Buffer_AddUInt16(&b, index);
  Buffer_AddComValue(&b, &v);
  std::string out((const char*)b.data, b.length);
  Buffer_Free(&b);
  return out;
}

void Write() {
  const uint64_t t = 1700000000000ULL;
  struct {
    const char* name;
    uint16_t count;
  } counts[] = {{"device-answer-4", 4}, {"device-answer-124", 124}, {"device-answer-200", 200}};
  for (auto& c : counts) {
    std::string s;
    fuzz::PutStep(s, kWork, Work(1000));
    fuzz::PutStep(s, kDeviceAnswer, std::string(1, 2) + DeviceRecord(t, c.count, 0));
    fuzz::PutStep(s, kWork, Work(1000));
    fuzz::PutStep(s, kHeartbeat, "");
    fuzz::PutStep(s, kWork, Work(10));
    fuzz::WriteSeed("Hardware", c.name, s);
  }
  // The board's own "Device" request, then its I/O records answered and asked.
  static const char* names[] = {"None", "Data", "DI1", "DO1", "DINT", "AI1", "AO1", "AINT", "SER", "RGB", "INT/RTC"};
  static const uint8_t dirs[] = {0, 0, 1, 2, 0, 1, 2, 0, 0, 2, 0};
  std::string s;
  fuzz::PutStep(s, kDeviceRequest, DeviceRecord(t, PERIPHERAL_TYPE_COUNT, -1));
  for (uint8_t type = 0; type < PERIPHERAL_TYPE_COUNT; type++) {
    std::string answer;
    fuzz::PutU16(answer, type);
    answer.push_back(2);
    answer += IoRecord(type, dirs[type], names[type], t + type);
    fuzz::PutStep(s, kWork, Work(100));
    fuzz::PutStep(s, kIoAnswer, answer);
  }
  fuzz::WriteSeed("Hardware", "io-answers", s);
  s.clear();
  fuzz::PutStep(s, kDeviceRequest, DeviceRecord(t, PERIPHERAL_TYPE_COUNT, -1));
  for (uint8_t type = 0; type < PERIPHERAL_TYPE_COUNT; type++) {
    std::string request;
    fuzz::PutU16(request, type);
    request += IoRecord(type, dirs[type], names[type], t + 100 + type);
    fuzz::PutStep(s, kIoRequest, request);
  }
  fuzz::PutStep(s, kValue, Value(2, "BOOL(true)"));
  fuzz::PutStep(s, kValue, Value(5, "FLOAT(21.5)"));
  fuzz::PutStep(s, kValue, Value(10, "UI64(1700000000000)"));
  fuzz::PutStep(s, kWork, Work(500));
  fuzz::PutStep(s, kIoTimeout, std::string("\x00\x03\x00", 3));
  fuzz::PutStep(s, kWork, Work(2000));
  fuzz::WriteSeed("Hardware", "io-requests-values", s);
  // Answers the controller refuses (an error code, a record of an unknown
  // version, settings with a NaN), work passes during the wait and after it,
  // then a sound record.
  s.clear();
  fuzz::PutStep(s, kWork, Work(1000));
  fuzz::PutStep(s, kDeviceAnswer, std::string(1, 2) + DeviceRecord(t, 2, -1));
  fuzz::PutStep(s, kWork, Work(10));
  std::string refused;
  fuzz::PutU16(refused, 0);
  refused.push_back((char)-3);
  fuzz::PutStep(s, kIoAnswer, refused);
  fuzz::PutStep(s, kWork, Work(10));
  std::string unknown;
  fuzz::PutU16(unknown, 1);
  unknown.push_back(2);
  unknown += IoRecord(PERIPHERAL_TYPE_DIGITAL_OUTPUT, 2, "DO1", t + 5);
  unknown[3] = 9;
  fuzz::PutStep(s, kIoAnswer, unknown);
  fuzz::PutStep(s, kWork, Work(10));
  std::string nan;
  fuzz::PutU16(nan, 0);
  nan.push_back(2);
  nan += IoRecord(PERIPHERAL_TYPE_ANALOG_OUTPUT, 2, "AO1", t + 6);
  for (size_t k = nan.size() - 28; k < nan.size() - 24; k++) nan[k] = k == nan.size() - 28 ? 0x7F : (char)0xC0;
  fuzz::PutStep(s, kIoAnswer, nan);
  fuzz::PutStep(s, kWork, Work(500));
  fuzz::PutStep(s, kWork, Work(1000));
  fuzz::PutStep(s, kWork, Work(3000));
  std::string sound;
  fuzz::PutU16(sound, 0);
  sound.push_back(2);
  sound += IoRecord(PERIPHERAL_TYPE_DIGITAL_OUTPUT, 2, "DO1", t + 7);
  fuzz::PutStep(s, kIoAnswer, sound);
  fuzz::PutStep(s, kWork, Work(10));
  fuzz::WriteSeed("Hardware", "io-refused", s);
  // "Firmware" and the bootloader's heartbeats (application and bootloader mode).
  s.clear();
  std::string fw = std::string("\x01\x02\x03", 3) + "KIO8" + std::string(1, 0) + std::string("\x01\x00", 2);
  fuzz::PutU32(fw, 5);
  fuzz::PutStep(s, kFirmware, fw);
  std::string beat = std::string(1, 0) + std::string("\x01\x02\x03", 3) + "KIO8" + std::string(1, 0) +
                     std::string("\x01\x00", 2);
  fuzz::PutU32(beat, 5);
  fuzz::PutU32(beat, 0);
  beat += std::string("stable") + std::string(1, 0);
  fuzz::PutStep(s, kBootloader, beat);
  fuzz::PutStep(s, kWork, Work(1000));
  fuzz::PutStep(s, kBootloader, std::string(1, 2));
  fuzz::WriteSeed("Hardware", "firmware-bootloader", s);
}

fuzz::SeedRegistration registration(Write);

}  // namespace
