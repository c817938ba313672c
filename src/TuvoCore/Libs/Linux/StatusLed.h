#pragma once
// Three status LEDs on sysfs GPIO lines (the controller uses GPIO 22, 18 and 23
// for channels 0, 1 and 2). Each channel is off (0), on (1), blinking slowly
// (2, 500 ms phases) or fast (3, 100 ms phases); any other mode shows off. All
// LEDs blinking at one speed share one phase, so they light together. The
// value file is written only when the wanted level changes. A line that cannot
// be exported or opened leaves its channel silent; write failures are logged
// once per channel. Log tag: "StatusLed".
#include <cstdint>

#define STATUSLED_CHANNELS 3
#define STATUSLED_SLOW_MS 500
#define STATUSLED_FAST_MS 100

enum {
  STATUSLED_OFF = 0,
  STATUSLED_ON = 1,
  STATUSLED_BLINK_SLOW = 2,
  STATUSLED_BLINK_FAST = 3,
};

typedef struct s_Channel {
  int gpio;
  int fd;     // value file, -1 when unavailable
  int mode;
  int level;  // last level written, -1 unknown (the next turn writes)
  uint8_t failLogged;
} s_Channel;

// 0, or the first channel's error (the channels that did open still work).
int StatusLed_Initiate(int gpio0, int gpio1, int gpio2);
// Ignored before StatusLed_Initiate and for a channel of 3 or more.
void StatusLed_Set(int channel, int mode);
// Mode of a channel (0 for an unknown one).
int StatusLed_Get(int channel);
// Called on every turn of the controller service's Work; now in monotonic ms.
void StatusLed_Work(uint64_t now);
// Writes 0 to every open LED, closes the files and forgets the modes.
void StatusLed_Dispose(void);
