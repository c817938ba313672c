#include "Quorvane/SH1106/SH1106.h"

#include <cstring>

#include "WAllocator/WAllocator.h"

int SH1106_Initialize(uint8_t address, int32_t geometry, SH1106ReadyFn ready, SH1106WriteFn write, void* user,
                      SH1106** out) {
  if (out == NULL) return -1;
  *out = NULL;
  SH1106* d = (SH1106*)WAllocator_Calloc(sizeof(SH1106));
  if (d == NULL) return -1;
  d->address = address;
  d->geometry = geometry;
  d->ready = ready;
  d->write = write;
  d->user = user;
  d->state = SH1106_WAITING;  // inactive: the first run turns the display off and parks
  d->displayOn = 1;
  *out = d;
  return 0;
}

void SH1106_Dispose(SH1106* d) { WAllocator_Free(d); }

void SH1106_SetPresenceCallback(SH1106* d, SH1106PresenceFn callback, void* user) {
  if (d == NULL) return;
  d->presence = callback;
  d->presenceUser = user;
}

void SH1106_SetAckSource(SH1106* d, SH1106RegisterFn reg) {
  if (d == NULL) return;
  d->ackSource = reg;
  if (reg != NULL) reg(d->user, d->address, SH1106_OnBridgeAck, d);
}

void SH1106_OnBridgeAck(void* driver, uint8_t address, int acknowledged) {
  SH1106* d = (SH1106*)driver;
  if (d == NULL || address != (d->address & 0xFE)) return;
  d->probeInFlight = 0;
  uint8_t answer = acknowledged ? 1 : 0;
  if (answer == d->present) {
    d->differing = 0;
    return;
  }
  if (++d->differing < SH1106_DEBOUNCE) return;
  d->present = answer;
  d->differing = 0;
  if (d->presence != NULL) d->presence(d, answer, d->presenceUser);
}

int SH1106_SendCommand(SH1106* d, uint8_t command) {
  if (d == NULL || d->write == NULL) return -1;
  uint8_t frame[2] = {0x80, command};
  return d->write(d->user, d->address, frame, 2);
}

static void sendAll(SH1106* d, const uint8_t* commands, size_t n) {
  for (size_t i = 0; i < n; i++) SH1106_SendCommand(d, commands[i]);
}

static void sendInit(SH1106* d) {
  const uint8_t small = d->geometry != 0;
  const uint8_t seq[] = {0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA0, 0xC0,
                         0xDA, (uint8_t)(small ? 0x02 : 0x12), 0x81, (uint8_t)(small ? 0x8F : 0xCF),
                         0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF};
  sendAll(d, seq, sizeof seq);
}

void SH1106_ResetOrientation(SH1106* d) {
  const uint8_t c[] = {0xA0, 0xC0};
  sendAll(d, c, 2);
}

void SH1106_FlipScreenVertically(SH1106* d) {
  const uint8_t c[] = {0xA1, 0xC8};
  sendAll(d, c, 2);
  if (d != NULL) d->flipped = 1;
}

void SH1106_MirrorScreen(SH1106* d) {
  const uint8_t c[] = {0xA0, 0xC8};
  sendAll(d, c, 2);
}

int SH1106_DisplayOn(SH1106* d) {
  int rc = SH1106_SendCommand(d, 0xAF);
  if (rc == 0) d->displayOn = 1;
  return rc;
}

int SH1106_DisplayOff(SH1106* d) {
  int rc = SH1106_SendCommand(d, 0xAE);
  if (rc == 0) d->displayOn = 0;
  return rc;
}

void SH1106_InvertDisplay(SH1106* d) { SH1106_SendCommand(d, 0xA7); }
void SH1106_NormalDisplay(SH1106* d) { SH1106_SendCommand(d, 0xA6); }

void SH1106_SetContrast(SH1106* d, uint8_t contrast, uint8_t precharge, uint8_t comDetect) {
  const uint8_t c[] = {0xD9, precharge, 0x81, contrast, 0xDB, comDetect, 0xA4, 0xA6, 0xAF};
  sendAll(d, c, sizeof c);
}

void SH1106_SetBrightness(SH1106* d, uint8_t brightness) {
  double v = brightness * 1.171;
  if (brightness >= 128) v -= 43;
  int contrast = (int)v;
  if (contrast > 255) contrast = 255;
  SH1106_SetContrast(d, (uint8_t)contrast, brightness == 0 ? 0 : 0xF1, (uint8_t)(brightness / 8));
}

void SH1106_BringupNow(SH1106* d) {
  if (d == NULL) return;
  sendInit(d);
  if (d->flipRequested) SH1106_FlipScreenVertically(d);
  d->displayOn = 1;
  d->active = 1;
  d->state = SH1106_RUNNING;
  d->quietUntil = 0;
}

int SH1106_Bringup(SH1106* d) {
  if (d == NULL || d->active) return 0;
  d->active = 1;
  d->state = SH1106_WAITING;
  d->nextStep = 0;
  d->quietUntil = 0;
  return 1;
}

void SH1106_Bringdown(SH1106* d) {
  if (d == NULL || !d->active) return;
  d->active = 0;
  d->nextStep = 0;
  d->quietUntil = 0;
}

void SH1106_ResetPresence(SH1106* d) {
  if (d == NULL) return;
  d->present = 0;
  d->differing = 0;
  d->probeInFlight = 0;
  d->quietUntil = 0;
}

static void probe(SH1106* d, uint64_t now) {
  if (!d->probeEnabled || now < d->nextProbe) return;
  d->nextProbe = now + SH1106_PROBE_MS;
  if (d->ackSource != NULL) {
    if (!d->probeInFlight && SH1106_SendCommand(d, 0xE3) == 0) d->probeInFlight = 1;
  } else {
    SH1106_OnBridgeAck(d, d->address & 0xFE, SH1106_SendCommand(d, 0xE3) == 0);
  }
}

// Running with nothing to flip, or parked: only the probe has a time.
static void quiet(SH1106* d) {
  int settled = d->active ? d->state == SH1106_RUNNING && !(d->flipRequested && !d->flipped)
                          : d->state == SH1106_PARKED;
  if (settled) d->quietUntil = d->probeEnabled ? d->nextProbe : UINT64_MAX;
}

// Out of line: the quiet pass in SH1106_Work costs a comparison, not this frame.
__attribute__((noinline)) static void step(SH1106* d, uint64_t now) {
  d->quietUntil = 0;
  if (d->nextStep != 0 && now < d->nextStep) return;
  if (!d->active && d->state != SH1106_TURNING_OFF && d->state != SH1106_PARKED) d->state = SH1106_TURNING_OFF;
  switch (d->state) {
    case SH1106_WAITING:
      if (d->ready != NULL && d->ready(d->user) == 1) d->state = SH1106_INITIALISING;
      break;
    case SH1106_INITIALISING:
      sendInit(d);
      if (d->flipRequested) SH1106_FlipScreenVertically(d);
      d->nextStep = now + SH1106_INIT_SETTLE_MS;
      d->state = SH1106_SETTLING;
      break;
    case SH1106_SETTLING:
      d->nextStep = now + SH1106_RUN_SETTLE_MS;
      d->state = SH1106_RUNNING;
      break;
    case SH1106_RUNNING:
      if (d->flipRequested && !d->flipped) SH1106_FlipScreenVertically(d);
      probe(d, now);
      quiet(d);
      break;
    case SH1106_TURNING_OFF:
      SH1106_DisplayOff(d);
      d->state = SH1106_PARKED;
      break;
    default:
      probe(d, now);
      quiet(d);
      break;
  }
}

void SH1106_Work(SH1106* d, uint64_t now) {
  if (d == NULL || now < d->quietUntil) return;
  step(d, now);
}

int SH1106_Update(SH1106* d, const uint8_t* dirty, const uint8_t* buffer) {
  if (d == NULL || dirty == NULL || buffer == NULL) return 2;
  if (d->ready == NULL || d->ready(d->user) != 1) return 1;
  if (d->state != SH1106_SETTLING && d->state != SH1106_RUNNING) return 2;
  for (int p = 0; p < 8; p++) {
    int started = 0;
    for (int j = 0; j < 8; j++) {
      if (dirty[8 * p + j] != 1) continue;
      if (!started) {
        SH1106_SendCommand(d, (uint8_t)(0xB0 + p));
        started = 1;
      }
      SH1106_SendCommand(d, 0x02);
      SH1106_SendCommand(d, (uint8_t)(0x10 + j));
      uint8_t frame[17];
      frame[0] = 0x40;
      memcpy(frame + 1, buffer + 128 * p + 16 * j, 16);
      d->write(d->user, d->address, frame, 17);
    }
  }
  return 0;
}

int SH1106_OnUpdate(const uint8_t* buffer, const uint8_t* dirty, void* driver) {
  return SH1106_Update((SH1106*)driver, dirty, buffer);
}
