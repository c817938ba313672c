#include "Quorvane/I2C_Serial/I2C_Serial.h"

#include <cstring>

#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"

#define TAG "I2C_Serial"

static int busy(const I2C_Serial* b) { return b->ackAwaited || b->readPending; }

int I2C_Serial_Initialize(I2C_SerialEventFn event, void* user, I2C_Serial** out) {
  if (out == NULL) return -1;
  *out = NULL;
  I2C_Serial* b = (I2C_Serial*)WAllocator_Calloc(sizeof(I2C_Serial));
  if (b == NULL) return -1;
  b->event = event;
  b->user = user;
  b->task = StateMachineWorker_CreatePrio(b, I2C_Serial_Task);
  if (b->task == NULL) {
    WAllocator_Free(b);
    return -1;
  }
  *out = b;
  return 0;
}

void I2C_Serial_Dispose(I2C_Serial* b) {
  if (b == NULL) return;
  if (b->task != NULL) {
    b->task->context = NULL;
    StateMachineWorker_DeleteTask(b->task);
  }
  WAllocator_Free(b);
}

static void report(I2C_Serial* b, int event, int value) {
  if (b->event != NULL) b->event(b, event, value, b->user);
}

int I2C_Serial_Ready(void* bridge) {
  I2C_Serial* b = (I2C_Serial*)bridge;
  return b != NULL && b->answered && !busy(b) ? 1 : 0;
}

static int sendFrame(I2C_Serial* b, const uint8_t* frame, int length) {
  int n = b->transport.Write != NULL ? b->transport.Write(b->transport.ctx, frame, length) : -1;
  b->answered = 0;
  b->keepaliveDue = 0;
  if (n != length) {
    report(b, I2C_SERIAL_EVENT_SHORT_WRITE, 0);
    return 0;
  }
  return 1;
}

int I2C_Serial_Write(void* bridge, uint8_t address, const uint8_t* data, int length) {
  I2C_Serial* b = (I2C_Serial*)bridge;
  if (b == NULL || b->linkState != I2C_SERIAL_LINK_CONNECTED || b->readPending || length < 0 ||
      length > I2C_SERIAL_WRITE_MAX || (length > 0 && data == NULL)) {
    return -1;
  }
  uint8_t frame[I2C_SERIAL_WRITE_MAX + 4];
  frame[0] = 0xFF;
  frame[1] = (uint8_t)length;
  frame[2] = (uint8_t)(address & 0xFE);
  if (length > 0) memcpy(frame + 3, data, (size_t)length);
  frame[3 + length] = 0x1F;
  if (sendFrame(b, frame, length + 4)) {
    b->lastAddress = (uint8_t)(address & 0xFE);
    b->ackAwaited = 1;
  }
  return 0;
}

static I2C_SerialSlot* readSlot(I2C_Serial* b, uint8_t address) {
  for (int i = 0; i < I2C_SERIAL_SLOTS; i++) {
    I2C_SerialSlot* s = &b->slots[i];
    if (s->inUse && s->address == address && s->read != NULL) return s;
  }
  return NULL;
}

// The monotonic clock of the read deadline: the worker's pass time when
// running there (tests set it through I2C_Serial_Work).
static uint64_t s_Now = 0;

static int startRead(I2C_Serial* b, uint8_t address, const uint8_t* frame, int length, int count) {
  if (sendFrame(b, frame, length)) {
    b->readAddress = address;
    b->readPending = 1;
    b->readLength = count;
    b->replyPhase = 0;
    b->readDeadline = s_Now + I2C_SERIAL_READ_TIMEOUT_MS;
  }
  return 0;
}


int I2C_Serial_Read(I2C_Serial* b, uint8_t address, int count) {
  if (b == NULL || b->linkState != I2C_SERIAL_LINK_CONNECTED || count < 1 || count > I2C_SERIAL_READ_MAX || busy(b)) {
    return -1;
  }
  address &= 0xFE;
  if (readSlot(b, address) == NULL) {
    NLOG(NLOG_ERR, TAG, "I2C_Serial_Read(0x%02X): no read handler registered; refusing read", address);
    return -1;
  }
  uint8_t frame[3] = {0xFE, (uint8_t)(address | 1), (uint8_t)count};
  return startRead(b, address, frame, 3, count);
}

int I2C_Serial_ReadFromReg(I2C_Serial* b, uint8_t address, uint8_t reg, int count) {
  if (b == NULL || b->linkState != I2C_SERIAL_LINK_CONNECTED || count < 1 || count > I2C_SERIAL_READ_MAX || busy(b)) {
    return -1;
  }
  address &= 0xFE;
  if (readSlot(b, address) == NULL) {
    NLOG(NLOG_ERR, TAG, "I2C_Serial_ReadFromReg(0x%02X): no read handler registered; refusing read", address);
    return -1;
  }
  uint8_t frame[4] = {0xFD, address, reg, (uint8_t)count};
  return startRead(b, address, frame, 4, count);
}

static I2C_SerialSlot* slotOf(I2C_Serial* b, uint8_t address) {
  for (int i = 0; i < I2C_SERIAL_SLOTS; i++) {
    if (b->slots[i].inUse && b->slots[i].address == address) return &b->slots[i];
  }
  for (int i = 0; i < I2C_SERIAL_SLOTS; i++) {
    if (!b->slots[i].inUse) {
      memset(&b->slots[i], 0, sizeof b->slots[i]);
      b->slots[i].inUse = 1;
      b->slots[i].address = address;
      return &b->slots[i];
    }
  }
  return NULL;
}

int I2C_Serial_RegisterDevice(void* bridge, uint8_t address, I2C_SerialAckFn ack, void* context) {
  I2C_Serial* b = (I2C_Serial*)bridge;
  if (b == NULL) return -1;
  address &= 0xFE;
  I2C_SerialSlot* s = slotOf(b, address);
  if (s == NULL) {
    NLOG(NLOG_ERR, TAG, "I2C_Serial registry full (%d slots); device 0x%02X NOT registered", I2C_SERIAL_SLOTS, address);
    return -1;
  }
  s->ack = ack;
  s->ackContext = context;
  return 0;
}

int I2C_Serial_SetReadHandler(I2C_Serial* b, uint8_t address, I2C_SerialReadFn read, void* context) {
  if (b == NULL) return -1;
  address &= 0xFE;
  I2C_SerialSlot* s = slotOf(b, address);
  if (s == NULL) {
    NLOG(NLOG_ERR, TAG, "I2C_Serial registry full (%d slots); read handler for 0x%02X NOT set", I2C_SERIAL_SLOTS,
         address);
    return -1;
  }
  s->read = read;
  s->readContext = context;
  return 0;
}

void I2C_Serial_UnregisterDevice(I2C_Serial* b, uint8_t address) {
  if (b == NULL) return;
  address &= 0xFE;
  for (int i = 0; i < I2C_SERIAL_SLOTS; i++) {
    if (b->slots[i].inUse && b->slots[i].address == address) memset(&b->slots[i], 0, sizeof b->slots[i]);
  }
}

static void deliverRead(I2C_Serial* b, const uint8_t* data, int length) {
  if (!b->readPending) return;
  b->answered = 1;
  b->readPending = 0;
  I2C_SerialSlot* s = readSlot(b, b->readAddress);
  if (s == NULL) {
    NLOG(NLOG_ERR, TAG, "I2C_Serial read reply for 0x%02X dropped: no registered read handler", b->readAddress);
    return;
  }
  s->read(s->readContext, b->readAddress, data, length);
}

static int inputOf(uint8_t c) {
  switch (c) {
    case 0x0A: return 0;
    case 0x0B: return 1;
    case 0x0C: return 2;
    case 0x0D: return 3;
    case 0xAD: return 4;
    case 0xBD: return 5;
    case 0xCD: return 6;
    case 0x0E: return 7;
    case 0x0F: return 8;
    default: return -1;
  }
}

static void interpret(I2C_Serial* b, uint8_t c) {
  switch (c) {
    case 0x2C:
      b->answered = 1;
      if (b->readPending) b->replyPhase = 1;
      return;
    case 0x2E:
    case 0x2F: {
      b->answered = 1;
      if (!b->ackAwaited) return;
      b->ackAwaited = 0;
      for (int i = 0; i < I2C_SERIAL_SLOTS; i++) {
        I2C_SerialSlot* s = &b->slots[i];
        if (s->inUse && s->address == b->lastAddress && s->ack != NULL) {
          s->ack(s->ackContext, b->lastAddress, c == 0x2F ? 1 : 0);
          break;
        }
      }
      return;
    }
    case 0x2D:
      // The bridge restarted: everything in flight is lost, and every device
      // hears a NACK so presence logic above counts the silence.
      b->ackAwaited = 0;
      if (b->readPending) deliverRead(b, NULL, 0);
      b->replyPhase = 0;
      for (int i = 0; i < I2C_SERIAL_SLOTS; i++) {
        I2C_SerialSlot* s = &b->slots[i];
        if (s->inUse && s->ack != NULL) s->ack(s->ackContext, s->address, 0);
      }
      b->linkState = I2C_SERIAL_LINK_HELLO;
      return;
    default: {
      int input = inputOf(c);
      if (input >= 0) report(b, I2C_SERIAL_EVENT_INPUT, input);
      return;
    }
  }
}

// Out of line: a pass before notBefore (the hello poll's wait) costs a comparison.
__attribute__((noinline)) static void step(I2C_Serial* b, uint64_t now) {
  I2C_SerialTransport* t = &b->transport;
  switch (b->linkState) {
    case I2C_SERIAL_LINK_CLOSED:
      if (t->Open != NULL && t->Read != NULL && t->Write != NULL && t->Close != NULL) {
        t->Open(t->ctx);
        b->linkState = I2C_SERIAL_LINK_OPENED;
      }
      return;
    case I2C_SERIAL_LINK_OPENED: {
      uint8_t stale[8];
      // Bounded: a line that never stops talking cannot hold the pass.
      for (int i = 0; i < 4096 && t->Read(t->ctx, stale, sizeof stale) > 0; i++) {
      }
      b->notBefore = now + I2C_SERIAL_HELLO_POLL_MS;
      b->answered = 0;
      b->ackAwaited = 0;
      b->readPending = 0;
      b->replyPhase = 0;
      b->linkState = I2C_SERIAL_LINK_HELLO;
      report(b, I2C_SERIAL_EVENT_OPENED, 0);
      return;
    }
    case I2C_SERIAL_LINK_HELLO: {
      uint8_t c = 0;
      if (t->Read(t->ctx, &c, 1) == 1 && c == 0x2D) {
        b->linkState = I2C_SERIAL_LINK_CONNECTED;
        b->answered = 1;
        b->ackAwaited = 0;
        b->readPending = 0;
        b->replyPhase = 0;
        report(b, I2C_SERIAL_EVENT_CONNECTED, 0);
      }
      b->notBefore = now + I2C_SERIAL_HELLO_POLL_MS;
      return;
    }
    default: break;
  }
  b->notBefore = 0;
  if (!busy(b) && now >= b->keepaliveDue) {
    uint8_t k = 0x1F;
    t->Write(t->ctx, &k, 1);
    b->keepaliveDue = now + I2C_SERIAL_KEEPALIVE_MS;
  }
  uint8_t c = 0;
  int got = t->Read(t->ctx, &c, 1) == 1;
  if (b->readPending && now >= b->readDeadline) {
    deliverRead(b, NULL, 0);
    b->replyPhase = 0;
    if (!got) return;
  } else if (!got) {
    return;
  }
  if (b->replyPhase != 0) {
    b->answered = 1;
    if (b->replyPhase == 1) {
      if (c >= 1 && c <= I2C_SERIAL_READ_MAX && c <= b->readLength) {
        b->replyLength = c;
        b->replyReceived = 0;
        b->replyPhase = 2;
      } else {
        deliverRead(b, NULL, 0);
        b->replyPhase = 0;
      }
    } else {
      b->reply[b->replyReceived++] = c;
      if (b->replyReceived >= b->replyLength) {
        b->replyPhase = 0;
        deliverRead(b, b->reply, b->replyLength);
      }
    }
    return;
  }
  interpret(b, c);
}

void I2C_Serial_Work(I2C_Serial* b, uint64_t now) {
  if (b == NULL) return;
  s_Now = now;
  if (b->keepaliveDue == 0) b->keepaliveDue = now + I2C_SERIAL_KEEPALIVE_MS;
  if (b->notBefore != 0 && now < b->notBefore) return;
  step(b, now);
}

void I2C_Serial_Task(StateMachineTask* task, uint64_t now) {
  if (task->context != NULL) I2C_Serial_Work((I2C_Serial*)task->context, now);
}
