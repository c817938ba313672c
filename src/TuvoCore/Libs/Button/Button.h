#pragma once
// Service push button and console key poll.
//
// Button: a push button on a sysfs GPIO input turned into click events. It is
// sampled once per main-loop pass (Button_Work with the pass's monotonic time),
// debounced (a level must hold 51 ms), counts the presses of one click sequence
// and measures the first press; once the button has stayed released for its idle
// time, every attached callback gets (context, presses, first-press length in
// ms). A press that is still held is never reported. Log tag: "Button".
//
// The controller service reads state, presses and firstPress directly for its
// long-hold timing and simulates a press by setting state to pressed, counting
// one press and, for the first press of a sequence, setting firstPress to now;
// the next sample sees the input released and completes the press.
#include <cstdint>

#include "LinkedList/LinkedList.h"

// Called as function(context, presses, first-press length in ms). The result is
// not looked at.
typedef int (*Button_Callback)(void* context, int presses, uint64_t firstPressMs);

typedef struct ButtonCallback {
  void* context;
  Button_Callback function;
} ButtonCallback;

typedef struct Button {
  int gpio;              // -1 after Button_Dispose
  uint32_t presses;      // press count of the current click sequence
  uint64_t firstPress;   // start of the first press while held, then its length
  uint64_t lastChange;   // last change of the raw input
  uint64_t lastRelease;  // last debounced release
  uint64_t idleTime;     // released this long before the sequence is reported
  uint8_t raw;           // raw input of the previous sample (1 pressed)
  uint8_t state;         // debounced state (1 pressed, 0 released)
  uint8_t pending;       // a sequence waits to be reported
  int fd;                // GPIO value descriptor, -1 when none
  uint8_t polarity;      // given to the GPIO as active-low
  LinkedList callbacks;  // ButtonCallback*, called in attach order
} Button;

#define BUTTON_DEBOUNCE_MS 50

extern Button* g_Button;

// Clears every member: no descriptor, no callbacks. 0, -1 for NULL.
int Button_Initiate(Button* button, int gpio, uint64_t idleTime);
// As Button_Initiate, then exports the GPIO as an input with the active-low
// setting and opens its value. 0; -1 when that fails (logged once): the button
// then reads as released forever.
int Button_InitiateLinux(Button* button, int gpio, uint64_t idleTime, uint8_t polarity);
// Allocates and initiates (no GPIO is opened). 0, -1 no memory or no out
// pointer, -2 Button_Initiate failed.
int Button_InitiatePtr(Button** out, int gpio, uint64_t idleTime);
// 1 when g_Button exists, else as Button_InitiatePtr into g_Button.
int Button_InitiateGlobal(int gpio, uint64_t idleTime);
// 0; -1 no function (or no button), -2 no memory. The same pair may be attached
// more than once and is then called once per attachment.
int Button_Attach(Button* button, Button_Callback function, void* context);
// Removes the first callback with that function and context.
void Button_Detach(Button* button, Button_Callback function, void* context);
// One sample at the monotonic time now (ms).
void Button_Work(Button* button, uint64_t now);
// Closes the descriptor, clears the GPIO number (-1), counters, times and flags,
// frees every callback.
void Button_Dispose(Button* button);
void Button_DisposePtr(Button** button);
void Button_DisposeGlobal(void);

// Console key poll: 1 when a key is waiting on standard input (it stays there
// for the next read), 0 when none. Never blocks.
int kbhit(void);
