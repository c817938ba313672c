#include "Button/Button.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "SysfsGpio/SysfsGpio.h"
#include "WAllocator/WAllocator.h"

#define TAG "Button"

Button* g_Button = NULL;

int Button_Initiate(Button* button, int gpio, uint64_t idleTime) {
  if (button == NULL) return -1;
  memset(button, 0, sizeof(*button));
  button->gpio = gpio;
  button->idleTime = idleTime;
  button->fd = -1;
  LinkedList_Initialize(&button->callbacks);
  return 0;
}

int Button_InitiateLinux(Button* button, int gpio, uint64_t idleTime, uint8_t polarity) {
  if (Button_Initiate(button, gpio, idleTime) != 0) return -1;
  button->polarity = polarity;
  int r = SysfsGpio_Export(gpio, 0, polarity);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Button_InitiateLinux: gpio%d export failed (%i); the button will never fire", gpio, r);
    return -1;
  }
  int fd = SysfsGpio_Open(gpio);
  if (fd < 0) {
    NLOG(NLOG_ERR, TAG, "Button_InitiateLinux: gpio%d open failed (%i); the button will never fire", gpio, fd);
    return -1;
  }
  button->fd = fd;
  return 0;
}

int Button_InitiatePtr(Button** out, int gpio, uint64_t idleTime) {
  if (out == NULL) return -1;
  Button* button = (Button*)WAllocator_Alloc(sizeof(Button));
  if (button == NULL) return -1;
  int r = Button_Initiate(button, gpio, idleTime);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Button_InitiatePtr: Button_Initiate failed: %i", r);
    WAllocator_Free(button);
    return -2;
  }
  *out = button;
  return 0;
}

int Button_InitiateGlobal(int gpio, uint64_t idleTime) {
  if (g_Button != NULL) return 1;
  return Button_InitiatePtr(&g_Button, gpio, idleTime);
}

int Button_Attach(Button* button, Button_Callback function, void* context) {
  if (button == NULL || function == NULL) return -1;
  ButtonCallback* callback = (ButtonCallback*)WAllocator_Alloc(sizeof(ButtonCallback));
  if (callback == NULL) return -2;
  callback->context = context;
  callback->function = function;
  if (LinkedList_AddLast(&button->callbacks, callback) != 0) {
    WAllocator_Free(callback);
    return -2;
  }
  return 0;
}

void Button_Detach(Button* button, Button_Callback function, void* context) {
  if (button == NULL) return;
  for (LinkedListNode* node = button->callbacks.first; node != NULL; node = node->next) {
    ButtonCallback* callback = (ButtonCallback*)node->item;
    if (callback->function == function && callback->context == context) {
      LinkedList_Remove(&button->callbacks, callback);
      WAllocator_Free(callback);
      return;
    }
  }
}

// Kept out of line so that the quiet pass below costs a few loads, not this frame.
__attribute__((noinline)) static void Sample(Button* button, uint64_t now) {
  uint8_t sample = (button->fd >= 0 && SysfsGpio_Read(button->fd) == 1) ? 1 : 0;

  if (sample != button->raw) button->lastChange = now;

  // A level counts once it has held longer than the debounce time; bounces
  // shorter than that never reach the debounced state.
  if (now >= button->lastChange && now - button->lastChange > BUTTON_DEBOUNCE_MS && sample != button->state) {
    button->state = sample;
    if (sample) {
      button->presses++;
      if (button->presses == 1) button->firstPress = now;
    } else {
      if (button->presses == 1) button->firstPress = now >= button->firstPress ? now - button->firstPress : 0;
      button->lastRelease = now;
      button->pending = 1;
    }
  }

  button->raw = sample;

  if (button->pending && !button->state && now >= button->lastRelease &&
      now - button->lastRelease >= button->idleTime) {
    button->pending = 0;
    int presses = (int)button->presses;
    uint64_t firstPress = button->firstPress;
    LinkedListNode* node = button->callbacks.first;
    while (node != NULL) {
      LinkedListNode* next = node->next;
      ButtonCallback* callback = (ButtonCallback*)node->item;
      callback->function(callback->context, presses, firstPress);
      node = next;
    }
    button->presses = 0;
  }
}

void Button_Work(Button* button, uint64_t now) {
  if (button == NULL) return;
  // Without a line every sample is 0: once released and reported nothing can change.
  if (button->fd < 0 && !button->raw && !button->state && !button->pending) return;
  Sample(button, now);
}

void Button_Dispose(Button* button) {
  if (button == NULL) return;
  SysfsGpio_Close(button->fd);
  void* item;
  while ((item = LinkedList_RemoveFirst(&button->callbacks)) != NULL) WAllocator_Free(item);
  LinkedList_Dispose(&button->callbacks);
  memset(button, 0, sizeof(*button));
  LinkedList_Initialize(&button->callbacks);
  button->gpio = -1;
  button->fd = -1;
}

void Button_DisposePtr(Button** button) {
  if (button == NULL || *button == NULL) return;
  Button_Dispose(*button);
  WAllocator_Free(*button);
  *button = NULL;
}

void Button_DisposeGlobal(void) { Button_DisposePtr(&g_Button); }

int kbhit(void) {
  // Without ICANON a key counts before its line ends; without ECHO it is not
  // printed by the poll. When standard input is no terminal the attribute
  // calls fail and the non-blocking read still answers.
  struct termios saved;
  int haveAttributes = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveAttributes) {
    struct termios raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
  int c = getchar();
  if (haveAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags);
  if (c != EOF) {
    ungetc(c, stdin);
    return 1;
  }
  // "Nothing yet" (EAGAIN) must not stick to the stream.
  clearerr(stdin);
  return 0;
}
