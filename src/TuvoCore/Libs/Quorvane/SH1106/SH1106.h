#pragma once
// The front panel's 128 x 64 OLED, an SH1106 at I2C address 0x78 behind the
// serial bridge. The driver knows the command set and the 132-column display
// memory (the panel's columns start at 2), probes for the display every
// 1500 ms and debounces the answers (four in a row that differ from the
// current presence flip it), brings the display up and down, and copies dirty
// 16-column blocks of the frame buffer. It never touches the port: it is given
// a ready and a write operation (the bridge's I2C_Serial_Ready / _Write).
//
// Frames: a command is one write of 80 cmd; display data one write of 40 and
// 16 column bytes.
#include <cstdint>

#define SH1106_ADDRESS 0x78
#define SH1106_PROBE_MS 1500
// Answers in a row, differing from the presence, that flip it.
#define SH1106_DEBOUNCE 4
#define SH1106_INIT_SETTLE_MS 100
#define SH1106_RUN_SETTLE_MS 1000

enum {
  SH1106_WAITING = 0,  // for the transport
  SH1106_INITIALISING = 1,
  SH1106_SETTLING = 2,
  SH1106_RUNNING = 3,
  SH1106_TURNING_OFF = 4,
  SH1106_PARKED = 5,
};

struct SH1106;
typedef int (*SH1106ReadyFn)(void* user);
typedef int (*SH1106WriteFn)(void* user, uint8_t address, const uint8_t* data, int length);
typedef void (*SH1106PresenceFn)(struct SH1106* driver, int present, void* user);
typedef void (*SH1106AckFn)(void* context, uint8_t address, int acknowledged);
// The bridge's I2C_Serial_RegisterDevice.
typedef int (*SH1106RegisterFn)(void* bridge, uint8_t address, SH1106AckFn ack, void* context);

typedef struct SH1106 {
  SH1106ReadyFn ready;
  SH1106WriteFn write;
  void* user;
  uint8_t address;
  int32_t geometry;  // 0: 128 x 64; any other value: the 32-row wiring
  int32_t state;
  uint64_t nextStep;  // monotonic ms, 0 = at once
  uint8_t flipRequested;
  uint8_t flipped;
  uint8_t displayOn;
  uint8_t active;  // the owner wants the display up
  uint8_t probeEnabled;
  uint64_t nextProbe;
  uint8_t present;
  int32_t differing;
  SH1106PresenceFn presence;
  void* presenceUser;
  uint8_t probeInFlight;
  SH1106RegisterFn ackSource;
  // Running or parked, a pass before this monotonic time has nothing to do
  // (0 = look now); the bring-up calls and the presence reset clear it.
  uint64_t quietUntil;
} SH1106;

// 0; -1 no memory.
int SH1106_Initialize(uint8_t address, int32_t geometry, SH1106ReadyFn ready, SH1106WriteFn write, void* user,
                      SH1106** out);
void SH1106_Dispose(SH1106* driver);
void SH1106_SetPresenceCallback(SH1106* driver, SH1106PresenceFn callback, void* user);
// Registers the driver's ack handler at once when reg is not NULL.
void SH1106_SetAckSource(SH1106* driver, SH1106RegisterFn reg);
void SH1106_OnBridgeAck(void* driver, uint8_t address, int acknowledged);
// The bring-up state machine and the probe, every main-loop pass.
void SH1106_Work(SH1106* driver, uint64_t now);
// 1 started; 0 already active.
int SH1106_Bringup(SH1106* driver);
void SH1106_Bringdown(SH1106* driver);
// Presence 0 without a callback, so the next four ACKs report it again.
void SH1106_ResetPresence(SH1106* driver);
// The frame buffer's flush operation: 0 sent, 1 transport not ready, 2 display not initialised.
int SH1106_OnUpdate(const uint8_t* buffer, const uint8_t* dirty, void* driver);
int SH1106_Update(SH1106* driver, const uint8_t* dirty, const uint8_t* buffer);
// The write operation's result.
int SH1106_SendCommand(SH1106* driver, uint8_t command);
void SH1106_BringupNow(SH1106* driver);
void SH1106_SetBrightness(SH1106* driver, uint8_t brightness);
void SH1106_SetContrast(SH1106* driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect);
void SH1106_ResetOrientation(SH1106* driver);
void SH1106_FlipScreenVertically(SH1106* driver);
void SH1106_MirrorScreen(SH1106* driver);
// Both return the write result (0 taken).
int SH1106_DisplayOn(SH1106* driver);
int SH1106_DisplayOff(SH1106* driver);
void SH1106_InvertDisplay(SH1106* driver);
void SH1106_NormalDisplay(SH1106* driver);
