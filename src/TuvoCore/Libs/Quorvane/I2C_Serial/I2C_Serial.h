#pragma once
// The front panel's serial bridge ("/dev/ttyUSB3", 115200 8N1): a small MCU
// that turns short frames into I2C writes and reads for the display and
// reports the knob and the button. I2C_Serial speaks its byte protocol, routes
// its ACK/NACK answers and read replies to the driver that registered the I2C
// address, keeps the idle line alive and reports input to its owner as events.
//
// Frames to the bridge: Write FF n addr(bit 0 clear) data[n] 1F; Read FE
// addr|1 count; Register read FD addr reg count; Keepalive 1F.
// Bytes from it: "-" hello, "," answer / read reply follows (length 1..32,
// then the data), "." NACK, "/" ACK of the last write, 0A 0B 0C 0D AD BD CD 0E 0F
// inputs 0 to 8. Any other byte is ignored.
//
// Events to the owner: 0 port opened and drained, 1 hello (connected), 3 a
// frame was written short, 4 input (value 0 to 8).
//
// A priority task runs it on every main-loop pass and takes at most one
// received byte per pass (one per 100 ms while the hello is awaited). Frames
// are built on the stack; nothing is allocated after creation.
// Log tag: "I2C_Serial" (ERR).
#include <cstdint>

struct StateMachineTask;

#define I2C_SERIAL_SLOTS 8
#define I2C_SERIAL_READ_MAX 32
#define I2C_SERIAL_WRITE_MAX 255
#define I2C_SERIAL_KEEPALIVE_MS 1000
#define I2C_SERIAL_HELLO_POLL_MS 100
#define I2C_SERIAL_READ_TIMEOUT_MS 250

enum {
  I2C_SERIAL_EVENT_OPENED = 0,
  I2C_SERIAL_EVENT_CONNECTED = 1,
  I2C_SERIAL_EVENT_SHORT_WRITE = 3,
  I2C_SERIAL_EVENT_INPUT = 4,
};

enum {
  I2C_SERIAL_LINK_CLOSED = 0,
  I2C_SERIAL_LINK_OPENED = 1,
  I2C_SERIAL_LINK_HELLO = 2,
  I2C_SERIAL_LINK_CONNECTED = 3,
};

struct I2C_Serial;
typedef void (*I2C_SerialEventFn)(struct I2C_Serial* bridge, int event, int value, void* user);
// acknowledged: 1 ACK, 0 NACK.
typedef void (*I2C_SerialAckFn)(void* context, uint8_t address, int acknowledged);
// data NULL and length 0 when the read failed.
typedef void (*I2C_SerialReadFn)(void* context, uint8_t address, const uint8_t* data, int length);

typedef struct I2C_SerialTransport {
  void* ctx;
  int (*Open)(void* ctx);
  // Non-blocking: bytes read, 0 when nothing waits, negative when closed or failed.
  int (*Read)(void* ctx, void* buffer, int size);
  int (*Write)(void* ctx, const void* data, int length);
  int (*Close)(void* ctx);
  int (*FlushRX)(void* ctx);
  int (*FlushTX)(void* ctx);
} I2C_SerialTransport;

typedef struct I2C_SerialSlot {
  uint8_t inUse;
  uint8_t address;  // 8-bit write form, bit 0 clear
  I2C_SerialAckFn ack;
  void* ackContext;
  I2C_SerialReadFn read;
  void* readContext;
} I2C_SerialSlot;

typedef struct I2C_Serial {
  I2C_SerialTransport transport;  // filled by the owner after creation
  I2C_SerialEventFn event;
  void* user;
  int32_t linkState;
  uint8_t answered;  // the bridge answered since the last frame
  I2C_SerialSlot slots[I2C_SERIAL_SLOTS];
  uint8_t lastAddress;
  uint8_t ackAwaited;
  uint8_t readAddress;
  uint8_t readPending;
  int32_t readLength;
  uint64_t readDeadline;
  int32_t replyPhase;  // 0 none, 1 announced, 2 receiving data
  int32_t replyLength;
  int32_t replyReceived;
  uint8_t reply[I2C_SERIAL_READ_MAX];
  uint64_t keepaliveDue;  // 0 restarts the idle timer at the next run
  uint64_t notBefore;     // 0 none
  struct StateMachineTask* task;
} I2C_Serial;

// 0; -1 no memory (no task either).
int I2C_Serial_Initialize(I2C_SerialEventFn event, void* user, I2C_Serial** out);
void I2C_Serial_Dispose(I2C_Serial* bridge);
// One run of the task (tests call it with their clock).
void I2C_Serial_Work(I2C_Serial* bridge, uint64_t now);
void I2C_Serial_Task(struct StateMachineTask* task, uint64_t now);
// 1 when the bridge answered since the last frame and is not busy.
int I2C_Serial_Ready(void* bridge);
// 0 sent (or written short, event 3); -1 not connected, a read pending, or length over 255.
int I2C_Serial_Write(void* bridge, uint8_t address, const uint8_t* data, int length);
// 0 sent; -1 not connected, count outside 1..32, busy, or no read handler (logged).
int I2C_Serial_Read(I2C_Serial* bridge, uint8_t address, int count);
int I2C_Serial_ReadFromReg(I2C_Serial* bridge, uint8_t address, uint8_t reg, int count);
// 0; -1 all 8 slots taken (logged).
int I2C_Serial_RegisterDevice(void* bridge, uint8_t address, I2C_SerialAckFn ack, void* context);
int I2C_Serial_SetReadHandler(I2C_Serial* bridge, uint8_t address, I2C_SerialReadFn read, void* context);
void I2C_Serial_UnregisterDevice(I2C_Serial* bridge, uint8_t address);
